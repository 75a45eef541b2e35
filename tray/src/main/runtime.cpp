/*
 * Starts and ends the worker threads that run the shared io_context; teardown joins them before
 * the members they use are destroyed.
 */
#include "tray/src/main/runtime.h"

#include "platform/src/thread.h"

namespace kv::shell {

Result<std::unique_ptr<Runtime>> Runtime::start() {
  std::unique_ptr<Runtime> rt(new Runtime);
  try {
    for (int i = 0; i < kWorkers; ++i) {
      rt->workers_.emplace_back([r = rt.get(), i] {
        platform::set_thread_name("tarvolk-rt-" + std::to_string(i));
        r->io_.run();
      });
    }
  } catch (const std::system_error& e) {
    // Returning destroys rt, whose destructor stops and joins the workers already started.
    return Error::from_errno(e.code().value(), "couldn't start a worker thread");
  }
  return rt;
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  blocking_.stop();
  blocking_.join();
}

}  // namespace kv::shell
