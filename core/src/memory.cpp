#include "core/src/memory.h"

#include <malloc.h>

#include <atomic>
#include <chrono>

namespace kv {

void release_freed_memory(bool idle) {
  using namespace std::chrono;
  static std::atomic<int64_t> last{0};
  const int64_t now = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  int64_t before = last.load();
  if (!idle && now - before < 1000) return;
  if (!last.compare_exchange_strong(before, now) && !idle) return;
  ::malloc_trim(0);
}

}  // namespace kv
