/*
 * Lowers the calling thread's CPU and disk priority, leaving the process's other threads alone.
 * The nice value is set first and stays lowered if the I/O step fails.
 */
#include "platform/src/priority/background.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace kv::platform {

namespace {
constexpr int kWhoProcess = 1;  // IOPRIO_WHO_PROCESS: a thread id, 0 for the caller
constexpr int kClassShift = 13;
constexpr int kClassIdle = 3;
}  // namespace

Status enter_background() {
  pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 19) != 0)
    return Error::from_errno(errno, "lowering the thread's priority");
  // The class sits above 13 bits of priority data: 3 << 13 is 24576, which io_priority_class
  // shifts back to 3.
  if (::syscall(SYS_ioprio_set, kWhoProcess, 0, kClassIdle << kClassShift) != 0)
    return Error::from_errno(errno, "setting the idle I/O class");
  return ok();
}

int io_priority_class() {
  long v = ::syscall(SYS_ioprio_get, kWhoProcess, 0);
  return v < 0 ? 0 : static_cast<int>(v >> kClassShift);
}

}  // namespace kv::platform
