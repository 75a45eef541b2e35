#include "platform/src/ui/event_channel.h"

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kv::platform::ui {

Waker::Waker() { fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

Waker::~Waker() {
  if (fd_ >= 0) ::close(fd_);
}

void Waker::wake() {
  uint64_t one = 1;
  // A full counter (EAGAIN) already means "wake up"; nothing else can fail here.
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Waker::drain() {
  uint64_t count = 0;
  while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

}  // namespace kv::platform::ui
