#pragma once
// A change stream over inotify: the whole folder tree is watched (folders added as
// they appear), changes are reported per folder and handed out in batches once a
// second on the stream's own thread.
//
// - a new folder is reported with kMustScanSubDirs (files may have landed in it
//   before its watch was set);
// - a lost queue (IN_Q_OVERFLOW) is reported on the root with kKernelDropped;
// - the root deleted, moved or unmounted is reported with kRootChanged.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/src/error.h"
#include "platform/src/watch/events.h"

namespace kv::platform::watch {

class InotifyStream {
 public:
  using Callback = std::function<void(const std::vector<Event>&)>;

  // Starts watching `root` (an absolute, canonical folder path). `skip_folder` tells
  // which folder names need no watch (their changes are not wanted).
  static Result<std::unique_ptr<InotifyStream>> start(
      const std::string& root, Callback callback,
      std::function<bool(const std::string& name)> skip_folder = {},
      std::chrono::milliseconds latency = std::chrono::milliseconds(1000));

  // Stops the thread; no callback runs after this returns.
  ~InotifyStream();

  struct Impl;

 private:
  explicit InotifyStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv::platform::watch
