/*
 * Turns inotify's per-folder watches into batches of Event. start() opens the descriptors, watches
 * the tree on the caller's thread and only then launches run(), so the watch map and the batch
 * need no lock: from there on the stream's thread alone touches them. run() polls and passes each
 * raw record to handle(), which finds the folder by its watch descriptor and queues events through
 * push(); a batch that falls due goes to the callback. The destructor wakes the thread through an
 * eventfd and joins it before the descriptors are closed.
 */
#include "platform/src/watch/inotify_stream.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <fcntl.h>
#include <thread>

#include "platform/src/thread.h"

namespace kv::platform::watch {

namespace {
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY |
                           IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
}

struct InotifyStream::Impl {
  std::string root;
  Callback callback;
  std::function<bool(const std::string&)> skip;
  std::chrono::milliseconds latency;
  int ifd = -1;
  int stop_fd = -1;
  int root_wd = -1;
  std::map<int, std::string> paths;  // watch descriptor -> absolute folder path
  std::thread thread;
  std::vector<Event> batch;

  ~Impl() {
    if (ifd >= 0) ::close(ifd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  // Watches `dir` and every folder below it.
  int watch_errno = 0;  // the first failure to add a watch for lack of watches

  void add_tree(const std::string& dir) {
    int wd = inotify_add_watch(ifd, dir.c_str(), kMask);
    if (wd < 0) {
      if ((errno == ENOSPC || errno == ENOMEM) && watch_errno == 0) watch_errno = errno;
      return;
    }
    // inotify returns the same descriptor for a folder already watched, so one moved within the
    // tree has its old path replaced here.
    paths[wd] = dir;
    // The watch comes before the listing: a subfolder made around this moment shows up in the
    // listing, as an event, or both, and adding it twice does no harm.
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> subs;
    while (dirent* e = ::readdir(d)) {
      const char* n = e->d_name;
      if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        is_dir = ::fstatat(dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (!is_dir || (skip && skip(n))) continue;
      subs.push_back(dir + "/" + n);
    }
    ::closedir(d);
    // Recursing after closedir keeps one directory stream open at a time, however deep the tree.
    for (const auto& s : subs) add_tree(s);
  }

  void push(std::string path, uint32_t flags) {
    batch.push_back(Event{std::move(path), flags, next_event_id()});
  }

  void handle(const inotify_event* ev) {
    // An overflow record carries descriptor -1, so it must be tested before the lookup in paths,
    // which would discard it.
    if (ev->mask & IN_Q_OVERFLOW) {
      push(root, kKernelDropped);
      return;
    }
    auto it = paths.find(ev->wd);
    if (it == paths.end()) return;
    std::string dir = it->second;
    // The kernel has removed this watch, so its entry can go. For a deleted root this follows
    // IN_DELETE_SELF, and kRootChanged is pushed a second time.
    if (ev->mask & IN_IGNORED) {
      paths.erase(it);
      if (ev->wd == root_wd) push(root, kRootChanged);
      return;
    }
    if (ev->mask & IN_UNMOUNT) {
      if (ev->wd == root_wd) push(root, kRootChanged);
      return;
    }
    // A subfolder's own deletion or move is left to the watch of its parent, which sees it by
    // name.
    if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      if (ev->wd == root_wd) push(root, kRootChanged);
      return;
    }
    std::string name = ev->len ? std::string(ev->name) : std::string();
    if ((ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO)) && !name.empty()) {
      if (skip && skip(name)) {
        push(dir, 0);
        return;
      }
      std::string sub = dir + "/" + name;
      add_tree(sub);
      if (watch_errno != 0) {
        // Out of watches: changes below may go unseen, so the whole tree is suspect.
        watch_errno = 0;
        push(root, kUserDropped);
      }
      // With root /r, creating folder a queues {/r, 0} and then {/r/a, 0x01}.
      push(dir, 0);
      push(sub, kMustScanSubDirs);
      return;
    }
    push(dir, 0);
  }

  void run() {
    set_thread_name("tarvolk-watch");
    alignas(inotify_event) char buf[64 * 1024];
    // When the batch is due, once it holds something (a plain time and a flag: GCC takes
    // an optional time for uninitialised in the ThreadSanitizer build).
    std::chrono::steady_clock::time_point deliver_at{};
    bool due = false;
    for (;;) {
      int timeout = -1;
      if (due) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deliver_at -
                                                                          std::chrono::steady_clock::now());
        timeout = left.count() < 0 ? 0 : static_cast<int>(left.count());
      }
      pollfd fds[2] = {{ifd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      int n = ::poll(fds, 2, timeout);
      if (n < 0 && errno != EINTR) return;
      // Tested before the delivery below: a stop drops whatever the batch still holds.
      if (fds[1].revents) return;
      if (n > 0 && (fds[0].revents & POLLIN)) {
        ssize_t len = ::read(ifd, buf, sizeof buf);
        // A read returns whole records of varying size: a 16-byte header plus len, so one with a
        // 16-byte name field takes 32 bytes.
        for (ssize_t off = 0; len > 0 && off < len;) {
          auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
          handle(ev);
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
        // Only the first event of a batch sets the deadline. With a latency of 1000 ms, events at
        // 0 and 900 ms both go out at about 1000 ms, so a steady flow of changes can't put off
        // delivery.
        if (!batch.empty() && !due) {
          deliver_at = std::chrono::steady_clock::now() + latency;
          due = true;
        }
      }
      if (due && std::chrono::steady_clock::now() >= deliver_at) {
        std::vector<Event> out;
        out.swap(batch);
        due = false;
        if (!out.empty()) callback(out);
      }
    }
  }
};

InotifyStream::InotifyStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<InotifyStream>> InotifyStream::start(const std::string& root, Callback callback,
                                                            std::function<bool(const std::string&)> skip_folder,
                                                            std::chrono::milliseconds latency) {
  auto impl = std::make_unique<Impl>();
  impl->root = root;
  impl->callback = std::move(callback);
  impl->skip = std::move(skip_folder);
  impl->latency = latency;
  impl->ifd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->ifd < 0) return Error::from_errno(errno, "inotify wouldn't start for " + root);
  impl->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->stop_fd < 0) return Error::from_errno(errno, "inotify wouldn't start for " + root);
  // Added here first, because add_tree() returns silently when a folder is missing or unreadable;
  // for the root that must fail the start.
  impl->root_wd = inotify_add_watch(impl->ifd, root.c_str(), kMask);
  if (impl->root_wd < 0) return Error::from_errno(errno, "inotify wouldn't watch " + root);
  impl->add_tree(root);  // the root keeps its watch descriptor
  // Folders left without a watch would change unseen: rather no stream (the drive is
  // then rescanned on a timer) than a blind one.
  if (impl->watch_errno != 0)
    return Error::from_errno(impl->watch_errno, "inotify can't watch every folder of " + root +
                                                    " (see fs.inotify.max_user_watches)");
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<InotifyStream>(new InotifyStream(std::move(impl)));
}

InotifyStream::~InotifyStream() {
  if (!impl_) return;
  // The eventfd is never read, so it stays readable and run() sees the stop even if the callback
  // is running now. The callback must not destroy the stream itself: the thread would be joining
  // itself.
  uint64_t one = 1;
  (void)!::write(impl_->stop_fd, &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace kv::platform::watch
