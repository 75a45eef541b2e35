/*
 * Names and reads back the calling thread, cutting first because pthread_setname_np refuses a
 * longer name outright.
 */
#include "platform/src/thread.h"

#include <pthread.h>

namespace kv::platform {

void set_thread_name(std::string_view name) {
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::string thread_name() {
  char buf[16] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

}  // namespace kv::platform
