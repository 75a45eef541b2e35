// kelvarun-mount: shows the program's local NFS export of a paired computer's drives at
// a folder, read-only, through FUSE (a desktop user may mount FUSE but not NFS).
//
//   kelvarun-mount PORT EXPORT FOLDER
//
// It connects to 127.0.0.1:PORT over TCP (NFSv3, MOUNT on the same port, no lock
// protocol), mounts "/EXPORT", then mounts FOLDER and goes to the background; the
// exit status tells whether the folder is mounted, and its standard output the process
// id it goes on as, so that the program can end it. FUSE reads are of at most 131,072
// bytes, NFS reads of at most 1 MiB; attributes are cached for 10 s, and every request
// is given up after 5 s (a folder's listing after 60 s) and tried 3 more times. Should the
// server go, it is tried again at once when a call comes, and while calls wait, at
// intervals growing from 50 ms to a second; a mount nobody reads then tries nothing. It
// ends when the folder is unmounted.
//
// Several programs are served at once: FUSE requests are answered on a pool of threads,
// and their NFS requests go out side by side on the one NFS connection. libnfs's context
// is not safe to share between threads, so one service thread owns it: it runs every
// libnfs call and takes in every answer, and the FUSE threads hand it their calls
// through a queue (an eventfd wakes its poll) and wait for the answers. A slow answer
// for one file holds up only the requests that need it.
//
// It speaks FUSE's low-level protocol: a folder's listing carries every entry's
// attributes, and the kernel keeps the listing until the folder's modification time
// changes, so a folder listed again costs no round trip.
//
// FUSE hands over at most 128 KiB per read, so a file read in order would wait for one
// NFS round trip per 128 KiB. Instead each open file keeps NFS reads out ahead of its
// reader: reads in order double the reach, from 128 KiB up to 2 MiB, and the reads grow
// with it up to 1 MiB, each ending on a multiple of 1 MiB, the server's own piece of a
// file: a read in order is then answered whole from one of the server's pieces, and a
// file read in order costs one NFS round trip, one answer to take in and one copy per
// MiB rather than eight. While the server answers as fast as the file is read (its
// pieces are in the server's cache), every read sends what keeps the reach out, so
// answers keep coming while FUSE is served from those already in. While the server has
// to fetch them, the next 2 MiB are asked for only once the reader has used those out:
// the server's own read-ahead waits as long as any read waits, and runs in between. A
// jump starts again at one read of 128 KiB.
// The kernel's own read-ahead sends several reads of one file at once, which the FUSE
// threads may take up in any order: a read near where the last one ended counts as in
// order, and the pieces just behind the reader are kept for the reads that come late.

#include "mount/bridge/bridge.h"

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-nfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <malloc.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kv::mount::bridge {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kReadSize = 131'072;
constexpr double kAttrSeconds = 10.0;
constexpr int kTimeoutMs = 5000;
constexpr int kRetries = 3;
// A folder's listing is one libnfs call of as many requests as the folder needs pages,
// and the computer may take as long as any call to it to list the folder: each of those
// requests is given up only after 60 s (the options may say otherwise), and the listing
// only once no answer came for that long, never for its pages taking longer together.
int g_list_timeout_ms = 60'000;
// How long past libnfs's own time-out a caller waits for an answer before it gives the
// call up itself (libnfs answers a call it gave up on; this covers one it never does).
constexpr int kSlackMs = 2000;
// The reach of the reads out ahead of a reader at its widest.
constexpr uint64_t kReach = 2 * 1'048'576;
// NFS reads end at multiples of this, the server's own piece of a file: a read in order
// is then answered from one of the server's pieces, without putting two together.
constexpr uint64_t kPiece = 1'048'576;
// Reads in a row that find their pieces answered in time before answers count as
// coming as fast as they are read.
constexpr int kQuickReads = 16;
// Reads this close to where the last one ended count as in order.
constexpr uint64_t kNear = kReach;
// What is kept behind the reader for reads that come late.
constexpr uint64_t kTrail = kPiece;
// A wait for an answer longer than this means the server is fetching the piece.
constexpr std::chrono::milliseconds kSlowWait{1};
// FUSE threads at most: each waits on at most one NFS answer at a time.
constexpr unsigned kThreads = 16;
// The waits between tries to connect again to a server that is gone: the first, doubled
// after each try that fails, up to the last.
constexpr std::chrono::milliseconds kFirstRetry{50};
constexpr std::chrono::milliseconds kLastRetry{1000};

// --- the service thread ---

// Owns the libnfs context: runs the calls handed to it, in the order they came, and
// takes in the answers, whose callbacks run on it too. Nothing else touches the context
// once it runs.
class Service {
 public:
  using Job = std::function<void(nfs_context*)>;

  explicit Service(nfs_context* nfs) : nfs_(nfs), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Service() {
    stop();
    if (wake_ >= 0) ::close(wake_);
  }
  bool start() {
    if (wake_ < 0) return false;
    thread_ = std::thread([this] { run(); });
    return true;
  }
  void stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    wake();
    thread_.join();
  }
  void post(Job job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    last_post_ = Clock::now();
    wake();
  }
  // When the server's answers last came in.
  Clock::time_point last_answer() const { return last_answer_.load(); }

 private:
  void wake() {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  void run() {
    std::vector<Job> jobs;
    while (!stopping_) {
      // While calls are out, a bounded wait also lets libnfs look at their time-outs.
      // Once none is (a second after the last was handed over), the thread sleeps until a
      // call or an answer comes: a mount nobody reads lets the processor sleep. A caller
      // never depends on libnfs's time-outs alone: each gives up or asks again at its own.
      const bool quiet = rpc_queue_length(nfs_get_rpc_context(nfs_)) == 0 &&
                         Clock::now() - last_post_.load() > std::chrono::seconds(1);
      int wait_ms = quiet ? -1 : 100;
      // While the connection is down its socket is left alone until the next try.
      const bool down = link_ == Link::Down;
      if (down && !quiet) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(retry_at_ - Clock::now()).count();
        wait_ms = static_cast<int>(std::clamp<int64_t>(left, 0, wait_ms));
      }
      pollfd fds[2] = {{down ? -1 : nfs_get_fd(nfs_), static_cast<short>(nfs_which_events(nfs_)), 0},
                       {wake_, POLLIN, 0}};
      if (::poll(fds, 2, wait_ms) < 0) fds[0].revents = fds[1].revents = 0;
      if (fds[1].revents & POLLIN) {
        uint64_t n = 0;
        (void)!::read(wake_, &n, sizeof n);
      }
      {
        std::lock_guard lock(mu_);
        jobs.swap(jobs_);
      }
      const bool called = !jobs.empty();
      for (auto& job : jobs) job(nfs_);
      jobs.clear();
      serve(fds[0].revents, called);
    }
  }

  // The connection as the service thread sees it. libnfs connects again by itself, at
  // once, whenever its socket fails or its server closes the connection: to a server that
  // has gone, that is one refused connection after another, as fast as the processor
  // goes. So a failure is handed on to libnfs, which then tries again, only after a wait
  // that doubles with each failure up to its longest, or at once when a call comes (a
  // caller finds a server that is back without waiting); an answer takes the wait back to
  // its shortest. Meanwhile libnfs still gives up the calls that time out.
  enum class Link {
    Up,    // connected or connecting: its socket is watched for what libnfs asks
    Down,  // failed: its socket is left alone until `retry_at_` or a call
  };

  // Hands libnfs what its socket showed (`revents`), once the calls just handed over
  // (`called`) have gone in.
  void serve(short revents, bool called) {
    const auto now = Clock::now();
    switch (link_) {
      case Link::Down:
        if (called || now >= retry_at_) {
          link_ = Link::Up;
          (void)nfs_service(nfs_, std::exchange(failed_, 0));
        } else {
          (void)nfs_service(nfs_, 0);
        }
        return;
      case Link::Up:
        if (revents & (POLLERR | POLLHUP)) {
          failed(revents, now);
          (void)nfs_service(nfs_, 0);
          return;
        }
        if (revents & POLLIN) last_answer_ = now;
        (void)nfs_service(nfs_, revents);
        // libnfs asks to read only while connected: after a read, one that no longer
        // does found the connection closed, and is connecting again already.
        if (revents & POLLIN) {
          if (nfs_which_events(nfs_) & POLLIN) {
            retry_wait_ = kFirstRetry;
          } else {
            failed(0, now);
          }
        }
        return;
    }
  }
  void failed(short revents, Clock::time_point now) {
    link_ = Link::Down;
    failed_ = revents;
    retry_at_ = now + retry_wait_;
    retry_wait_ = std::min<Clock::duration>(retry_wait_ * 2, kLastRetry);
  }

  nfs_context* nfs_;
  int wake_;
  std::mutex mu_;
  std::vector<Job> jobs_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<Clock::time_point> last_post_{Clock::now()};
  std::atomic<Clock::time_point> last_answer_{Clock::now()};
  // The service thread's own.
  Link link_ = Link::Up;
  short failed_ = 0;  // what poll showed of the failed socket, for libnfs once it tries again
  Clock::time_point retry_at_;
  Clock::duration retry_wait_ = kFirstRetry;
};

Service* g_service = nullptr;

// Listings out now (service thread only): while any is, calls go out with the listing's
// time-out, as libnfs has one for the whole context and a listing's later pages are sent
// from its answers.
int g_listings_out = 0;

void listing_sent(nfs_context* nfs) {
  if (g_listings_out++ == 0) nfs_set_timeout(nfs, g_list_timeout_ms);
}
void listing_ended(nfs_context* nfs) {
  if (--g_listings_out == 0) nfs_set_timeout(nfs, kTimeoutMs);
}

// --- calls handed to the service thread ---

// An entry of a folder's listing, with its attributes.
struct DirEntry {
  std::string name;
  struct stat st;
};

// One libnfs call as its caller waits for it. The callback holds it too, so an answer
// that comes after its caller gave up lands in memory of its own.
struct Call {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;  // the caller gave up waiting
  int status = 0;
  nfs_stat_64 st{};
  nfsfh* fh = nullptr;
  nfs_statvfs_64 vfs{};
  std::vector<DirEntry> entries;

  void finish(int s) {
    {
      std::lock_guard lock(mu);
      status = s;
      done = true;
    }
    cv.notify_all();
  }
};
using CallPtr = std::shared_ptr<Call>;

void* hold(CallPtr c) { return new CallPtr(std::move(c)); }
CallPtr take(void* held) {
  std::unique_ptr<CallPtr> h(static_cast<CallPtr*>(held));
  return std::move(*h);
}

// Hands a call to the service thread and waits for its answer at most `wait_ms`; 0 or a
// negative errno (-ETIMEDOUT when nobody answered in time). `start` sends the call with
// the private data it is given and gives libnfs's result. A call of many requests
// (`paged`) is waited for while the server's answers keep coming, at most `wait_ms` from
// the last.
int run_call(const CallPtr& c, std::function<int(nfs_context*, void*)> start, int wait_ms, bool paged = false) {
  const auto sent = Clock::now();
  g_service->post([c, start = std::move(start)](nfs_context* nfs) {
    void* h = hold(c);
    if (start(nfs, h) != 0) take(h)->finish(-EIO);
  });
  const auto limit = std::chrono::milliseconds(wait_ms);
  std::unique_lock lock(c->mu);
  for (;;) {
    const auto from = paged ? std::max(sent, g_service->last_answer()) : sent;
    if (c->cv.wait_until(lock, from + limit, [&] { return c->done; })) return c->status;
    if (!paged || Clock::now() - g_service->last_answer() >= limit) break;
  }
  c->abandoned = true;
  return -ETIMEDOUT;
}

void fill_stat(struct stat* st, const nfs_stat_64& s) {
  std::memset(st, 0, sizeof(*st));
  st->st_ino = s.nfs_ino;
  st->st_mode = static_cast<mode_t>(s.nfs_mode);
  st->st_nlink = static_cast<nlink_t>(s.nfs_nlink);
  st->st_uid = static_cast<uid_t>(s.nfs_uid);
  st->st_gid = static_cast<gid_t>(s.nfs_gid);
  st->st_size = static_cast<off_t>(s.nfs_size);
  st->st_blksize = 4096;
  st->st_blocks = static_cast<blkcnt_t>((s.nfs_used + 511) / 512);
  st->st_atim = {static_cast<time_t>(s.nfs_atime), static_cast<long>(s.nfs_atime_nsec)};
  st->st_mtim = {static_cast<time_t>(s.nfs_mtime), static_cast<long>(s.nfs_mtime_nsec)};
  st->st_ctim = {static_cast<time_t>(s.nfs_ctime), static_cast<long>(s.nfs_ctime_nsec)};
}

void stat_done(int status, nfs_context*, void* data, void* held) {
  CallPtr c = take(held);
  if (status == 0) c->st = *static_cast<nfs_stat_64*>(data);
  c->finish(status);
}

void closed(int, nfs_context*, void*, void*) {}

void open_done(int status, nfs_context* nfs, void* data, void* held) {
  CallPtr c = take(held);
  nfsfh* fh = status == 0 ? static_cast<nfsfh*>(data) : nullptr;
  {
    std::lock_guard lock(c->mu);
    // Opened for a caller that gave up: closed again, not kept.
    if (c->abandoned && fh) {
      (void)nfs_close_async(nfs, fh, closed, nullptr);
      fh = nullptr;
    }
    c->fh = fh;
  }
  c->finish(status);
}

void statvfs_done(int status, nfs_context*, void* data, void* held) {
  CallPtr c = take(held);
  if (status == 0) c->vfs = *static_cast<nfs_statvfs_64*>(data);
  c->finish(status);
}

void opendir_done(int status, nfs_context* nfs, void* data, void* held) {
  listing_ended(nfs);
  CallPtr c = take(held);
  if (status == 0) {
    auto* dir = static_cast<nfsdir*>(data);
    std::vector<DirEntry> entries;
    while (nfsdirent* e = nfs_readdir(nfs, dir)) {
      struct stat st {};
      st.st_ino = e->inode;
      st.st_mode = static_cast<mode_t>((e->type == NF3DIR ? S_IFDIR : S_IFREG) | (e->mode & 07777));
      st.st_nlink = e->nlink;
      st.st_uid = e->uid;
      st.st_gid = e->gid;
      st.st_size = static_cast<off_t>(e->size);
      st.st_blocks = static_cast<blkcnt_t>((e->used + 511) / 512);
      st.st_atim = {e->atime.tv_sec, static_cast<long>(e->atime_nsec)};
      st.st_mtim = {e->mtime.tv_sec, static_cast<long>(e->mtime_nsec)};
      st.st_ctim = {e->ctime.tv_sec, static_cast<long>(e->ctime_nsec)};
      st.st_blksize = 4096;
      entries.push_back({e->name, st});
    }
    nfs_closedir(nfs, dir);
    std::lock_guard lock(c->mu);
    c->entries = std::move(entries);
  }
  c->finish(status);
}

// Whether a libnfs call's failure is a time-out worth another try. libnfs gives a
// command that timed out as -EINTR ("Command timed out"); this program never
// interrupts its calls otherwise.
bool timed_out(int r) { return r == -ETIMEDOUT || r == -EAGAIN || r == -EINTR; }

// Runs a libnfs call, trying again after a time-out; gives a negative errno on failure.
template <class F>
int with_retries(F f) {
  int r = 0;
  for (int attempt = 0; attempt <= kRetries; ++attempt) {
    r = f();
    if (!timed_out(r)) break;
  }
  if (r < 0 && r != -ENOENT && r != -ENOTDIR && r != -EISDIR && r != -EACCES && r != -EROFS) return -EIO;
  return r;
}

// The attributes that folder listings brought, by path, for as long as attributes are
// cached: a program that lists a folder and then looks at each entry (ls -l) costs one
// listing, not a lookup per entry.
struct Seen {
  struct stat st;
  Clock::time_point at;
};
std::mutex g_seen_mu;
std::unordered_map<std::string, Seen> g_seen;

bool fresh(const Seen& s, Clock::time_point now) { return now - s.at < std::chrono::duration<double>(kAttrSeconds); }

// Forgets what is older than the attribute cache time, when the map has grown. Lock held.
void forget_old(Clock::time_point now) {
  if (g_seen.size() < 4096) return;
  for (auto it = g_seen.begin(); it != g_seen.end();) it = fresh(it->second, now) ? std::next(it) : g_seen.erase(it);
}

// Folders and files as FUSE knows them: a node per path the kernel has been told of,
// kept while the kernel counts lookups of it. Node ids are never reused.
struct Node {
  std::string path;
  uint64_t lookups = 0;
};
std::mutex g_nodes_mu;
std::unordered_map<fuse_ino_t, Node> g_nodes;
std::unordered_map<std::string, fuse_ino_t> g_ids;
fuse_ino_t g_next_id = FUSE_ROOT_ID + 1;

std::optional<std::string> path_of(fuse_ino_t ino) {
  std::lock_guard lock(g_nodes_mu);
  auto it = g_nodes.find(ino);
  if (it == g_nodes.end()) return std::nullopt;
  return it->second.path;
}

std::string child_path(const std::string& parent, const char* name) {
  return parent == "/" ? "/" + std::string(name) : parent + "/" + name;
}

// The node of `path`, made when new, with one more lookup counted.
fuse_ino_t looked_up(const std::string& path) {
  std::lock_guard lock(g_nodes_mu);
  auto [it, added] = g_ids.try_emplace(path, g_next_id);
  if (added) g_nodes.emplace(g_next_id++, Node{path, 0});
  ++g_nodes[it->second].lookups;
  return it->second;
}

void forget_node(fuse_ino_t ino, uint64_t n) {
  if (ino == FUSE_ROOT_ID) return;
  std::lock_guard lock(g_nodes_mu);
  auto it = g_nodes.find(ino);
  if (it == g_nodes.end()) return;
  it->second.lookups -= std::min(n, it->second.lookups);
  if (it->second.lookups == 0) {
    g_ids.erase(it->second.path);
    g_nodes.erase(it);
  }
}

// The attributes of `path`: those a listing brought while fresh, else asked for.
int attributes(const std::string& path, struct stat* st) {
  {
    std::lock_guard lock(g_seen_mu);
    if (auto it = g_seen.find(path); it != g_seen.end()) {
      if (fresh(it->second, Clock::now())) {
        *st = it->second.st;
        return 0;
      }
      g_seen.erase(it);
    }
  }
  nfs_stat_64 s{};
  int r = with_retries([&] {
    auto c = std::make_shared<Call>();
    const int got = run_call(
        c, [path](nfs_context* nfs, void* h) { return nfs_stat64_async(nfs, path.c_str(), stat_done, h); },
        kTimeoutMs + kSlackMs);
    if (got == 0) s = c->st;
    return got;
  });
  if (r < 0) return r;
  fill_stat(st, s);
  return 0;
}

void on_init(void*, fuse_conn_info* conn) {
  conn->max_read = kReadSize;
  std::lock_guard lock(g_nodes_mu);
  g_nodes.emplace(FUSE_ROOT_ID, Node{"/", 1});
  g_ids.emplace("/", FUSE_ROOT_ID);
}

void on_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  const auto dir = path_of(parent);
  if (!dir) return (void)fuse_reply_err(req, ESTALE);
  const std::string path = child_path(*dir, name);
  fuse_entry_param e{};
  e.attr_timeout = kAttrSeconds;
  e.entry_timeout = kAttrSeconds;
  const int r = attributes(path, &e.attr);
  if (r == -ENOENT) return (void)fuse_reply_entry(req, &e);  // remembered as absent
  if (r < 0) return (void)fuse_reply_err(req, -r);
  e.ino = looked_up(path);
  // Should the kernel not take the entry (the request was interrupted), it won't
  // forget it either.
  if (fuse_reply_entry(req, &e) != 0) forget_node(e.ino, 1);
}

void on_forget(fuse_req_t req, fuse_ino_t ino, uint64_t n) {
  forget_node(ino, n);
  fuse_reply_none(req);
}

void on_forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  for (size_t i = 0; i < count; ++i) forget_node(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void on_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  const auto path = path_of(ino);
  if (!path) return (void)fuse_reply_err(req, ESTALE);
  struct stat st {};
  if (const int r = attributes(*path, &st); r < 0) return (void)fuse_reply_err(req, -r);
  fuse_reply_attr(req, &st, kAttrSeconds);
}

// What the kernel holds open, from its open to its release. When the folder is unmounted
// the kernel drops the releases it hasn't handed over yet: what is still held when the
// session ends is let go of then.
template <class T>
class Held {
 public:
  T* add(T* t) {
    std::lock_guard lock(mu_);
    all_.insert(t);
    return t;
  }
  void remove(T* t) {
    std::lock_guard lock(mu_);
    all_.erase(t);
  }
  std::vector<T*> take_all() {
    std::lock_guard lock(mu_);
    std::vector<T*> out(all_.begin(), all_.end());
    all_.clear();
    return out;
  }

 private:
  std::mutex mu_;
  std::unordered_set<T*> all_;
};

// An open folder: its entries, listed when first read from the start.
struct OpenDir {
  std::mutex mu;
  std::vector<DirEntry> entries;
  bool listed = false;
};
Held<OpenDir> g_open_dirs;

// The kernel keeps a folder's entries once listed, until its modification time changes
// (seen when its attributes are next asked for): a second listing costs no round trip.
void on_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if (!path_of(ino)) return (void)fuse_reply_err(req, ESTALE);
  auto* d = g_open_dirs.add(new OpenDir);
  fi->fh = reinterpret_cast<uint64_t>(d);
  fi->cache_readdir = 1;
  fi->keep_cache = 1;
  if (fuse_reply_open(req, fi) != 0) {
    g_open_dirs.remove(d);
    delete d;
  }
}

// Lists the folder into `d` (its lock held).
int list(const std::string& path, OpenDir* d) {
  std::vector<DirEntry> entries;
  int r = with_retries([&] {
    auto c = std::make_shared<Call>();
    const int got = run_call(
        c,
        [path](nfs_context* nfs, void* h) {
          listing_sent(nfs);
          const int sent = nfs_opendir_async(nfs, path.c_str(), opendir_done, h);
          if (sent != 0) listing_ended(nfs);
          return sent;
        },
        g_list_timeout_ms + kSlackMs, true);
    if (got == 0) {
      std::lock_guard lock(c->mu);
      entries = std::move(c->entries);
    }
    return got;
  });
  if (r < 0) return r;
  const auto now = Clock::now();
  {
    std::lock_guard lock(g_seen_mu);
    forget_old(now);
    for (const auto& e : entries) {
      if (e.name != "." && e.name != "..") g_seen[child_path(path, e.name.c_str())] = Seen{e.st, now};
    }
  }
  d->entries = std::move(entries);
  d->listed = true;
  return 0;
}

bool is_dot(const std::string& name) { return name == "." || name == ".."; }

// Fills `buf` with the folder's entries from `off` on, as many as fit, and cuts it to them;
// the folder is listed first when read from the start. The nodes the entries count a
// lookup of go into `counted`. 0 or a negative errno.
int fill_dir(fuse_req_t req, const std::string& path, OpenDir* d, off_t off, bool plus, std::vector<char>& buf,
             std::vector<fuse_ino_t>& counted) {
  std::lock_guard lock(d->mu);
  if (off == 0 || !d->listed) {
    if (const int r = list(path, d); r < 0) return r;
  }
  const size_t size = buf.size();
  size_t used = 0;
  for (size_t i = static_cast<size_t>(std::max<off_t>(off, 0)); i < d->entries.size(); ++i) {
    const auto& entry = d->entries[i];
    const auto next = static_cast<off_t>(i + 1);
    const char* name = entry.name.c_str();
    const size_t need = plus ? fuse_add_direntry_plus(req, nullptr, 0, name, nullptr, 0)
                             : fuse_add_direntry(req, nullptr, 0, name, nullptr, 0);
    if (need > size - used) break;
    size_t n = 0;
    if (plus) {
      fuse_entry_param e{};
      e.attr = entry.st;
      e.attr_timeout = kAttrSeconds;
      e.entry_timeout = kAttrSeconds;
      if (!is_dot(entry.name)) counted.push_back(e.ino = looked_up(child_path(path, name)));
      n = fuse_add_direntry_plus(req, buf.data() + used, size - used, name, &e, next);
    } else {
      n = fuse_add_direntry(req, buf.data() + used, size - used, name, &entry.st, next);
    }
    used += n;
  }
  buf.resize(used);
  return 0;
}

// Answers a folder read from entry `off` on; with `plus`, each entry (but "." and "..")
// carries its attributes and counts as a lookup.
//
// Once answered, the kernel may release the folder on another thread at once, which frees
// it: the answer is put together under the folder's lock, and sent once the lock is let go.
void read_dir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi, bool plus) {
  auto* d = reinterpret_cast<OpenDir*>(fi->fh);
  const auto path = path_of(ino);
  if (!path) return (void)fuse_reply_err(req, ESTALE);
  std::vector<char> buf(size);
  std::vector<fuse_ino_t> counted;
  if (const int r = fill_dir(req, *path, d, off, plus, buf, counted); r < 0) return (void)fuse_reply_err(req, -r);
  if (fuse_reply_buf(req, buf.data(), buf.size()) != 0) {
    for (fuse_ino_t id : counted) forget_node(id, 1);
  }
}

void on_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  read_dir(req, ino, size, off, fi, false);
}

void on_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  read_dir(req, ino, size, off, fi, true);
}

void on_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  auto* d = reinterpret_cast<OpenDir*>(fi->fh);
  g_open_dirs.remove(d);
  delete d;
  fuse_reply_err(req, 0);
}

// What an open file's reads and their answers share: the answers come in on the service
// thread and wake the readers waiting for them.
struct Answers {
  std::mutex mu;
  std::condition_variable cv;
  int unanswered = 0;  // reads out, kept or let go
};

// One NFS read of at most 1 MiB out ahead of a reader, answered by libnfs's callback.
// A piece nobody wants any more while its answer is still out is left to the callback,
// which frees it. Its fields change under its file's `Answers` lock; its bytes are
// written once, before it is marked done.
struct Piece {
  uint64_t at = 0;
  uint64_t asked = 0;
  std::vector<char> data;
  int result = 0;  // bytes read or a negative errno
  int tries = 0;
  bool done = false;
  bool orphaned = false;
  Clock::time_point sent;
  std::shared_ptr<Answers> answers;
};

void piece_done(int status, nfs_context*, void* data, void* private_data) {
  auto* p = static_cast<Piece*>(private_data);
  auto answers = p->answers;
  std::vector<char> bytes;
  if (status > 0 && data) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(status), p->asked));
    bytes.assign(static_cast<const char*>(data), static_cast<const char*>(data) + n);
  }
  bool orphaned = false;
  {
    std::lock_guard lock(answers->mu);
    --answers->unanswered;
    orphaned = p->orphaned;
    if (!orphaned) {
      p->result = status;
      p->data = std::move(bytes);
      p->done = true;
    }
  }
  if (orphaned) delete p;
  answers->cv.notify_all();
}

// Gives a piece up: freed now when answered, else by its callback.
void let_go(Piece* p) {
  bool answered;
  {
    std::lock_guard lock(p->answers->mu);
    answered = p->done;
    if (!answered) p->orphaned = true;
  }
  if (answered) delete p;
}

// An open file and the reads out ahead of its reader: pieces in file order, without gaps.
// One read of the file runs at a time (`reading`); the kernel's reads of it that come
// meanwhile wait their turn, while reads of other files go on.
struct OpenFile {
  nfsfh* fh = nullptr;
  std::mutex reading;
  std::deque<Piece*> pieces;
  std::shared_ptr<Answers> answers = std::make_shared<Answers>();
  uint64_t next = 0;   // where a read in order continues
  uint64_t width = kReadSize;  // how far past the reader to keep reads out, and their size at most
  bool ended = false;  // a piece came back short: the file ends there
  // Whether answers come as fast as they are read: then every read keeps `width` pieces
  // out; otherwise more are asked for only once the reader has used those out.
  bool streaming = false;
  int quick = 0;  // reads in a row that found their pieces answered in time

  uint64_t held_from() const { return pieces.empty() ? 0 : pieces.front()->at; }
  uint64_t held_to() const { return pieces.empty() ? 0 : pieces.back()->at + pieces.back()->asked; }
  void drop_all() {
    for (Piece* p : pieces) let_go(p);
    pieces.clear();
    ended = false;
  }
  // Sends a piece (again) through the service thread; a call libnfs refuses answers
  // as a failure.
  void send(Piece* p) {
    {
      std::lock_guard lock(answers->mu);
      p->done = false;
      p->result = 0;
      ++p->tries;
      p->sent = Clock::now();
      p->answers = answers;
      ++answers->unanswered;
    }
    g_service->post([fh = fh, p, at = p->at, asked = p->asked](nfs_context* nfs) {
      if (nfs_pread_async(nfs, fh, at, asked, piece_done, p) != 0) piece_done(-EIO, nfs, nullptr, p);
    });
  }
  // Drops the pieces wholly before what is kept behind `from` and asks for pieces
  // until [from, until) and `width` pieces from `from` on are out (none past a short
  // answer).
  void ask_ahead(uint64_t from, uint64_t until) {
    const uint64_t keep_from = from > kTrail ? from - kTrail : 0;
    while (!pieces.empty() && pieces.front()->at + pieces.front()->asked <= keep_from) {
      let_go(pieces.front());
      pieces.pop_front();
    }
    uint64_t end = pieces.empty() ? from : held_to();
    const uint64_t want = std::max(until, from + width);
    while (!ended && end < want) {
      const uint64_t size = std::min(width, (end / kPiece + 1) * kPiece - end);
      auto* p = new Piece{.at = end, .asked = size};
      send(p);
      pieces.push_back(p);
      end += size;
    }
  }
};
Held<OpenFile> g_open_files;

// Waits for the piece's answer, sending it again after a time-out (3 times at most);
// 0 or a negative errno. libnfs answers a read it gave up on after the request
// time-out; should an answer still be missing well after that, it is asked again.
int await_piece(OpenFile* f, size_t i) {
  for (;;) {
    Piece* p = f->pieces[i];
    int r = 0;
    {
      std::unique_lock lock(f->answers->mu);
      if (!p->done) {
        const auto from = Clock::now();
        f->answers->cv.wait_until(lock, p->sent + std::chrono::milliseconds(kTimeoutMs + kSlackMs),
                                  [&] { return p->done; });
        if (Clock::now() - from > kSlowWait) {
          f->streaming = false;
          f->quick = -1;
        }
      }
      r = p->done ? p->result : -ETIMEDOUT;
    }
    if (r >= 0) return 0;
    if (!timed_out(r) || p->tries > kRetries) {
      return r == -ENOENT || r == -EISDIR || r == -EACCES ? r : -EIO;
    }
    auto* again = new Piece{.at = p->at, .asked = p->asked, .tries = p->tries};
    let_go(p);
    f->pieces[i] = again;
    f->send(again);
  }
}

void on_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return (void)fuse_reply_err(req, EROFS);
  const auto path = path_of(ino);
  if (!path) return (void)fuse_reply_err(req, ESTALE);
  nfsfh* fh = nullptr;
  int r = with_retries([&] {
    auto c = std::make_shared<Call>();
    const int got = run_call(
        c, [p = *path](nfs_context* nfs, void* h) { return nfs_open_async(nfs, p.c_str(), O_RDONLY, open_done, h); },
        kTimeoutMs + kSlackMs);
    if (got == 0) fh = c->fh;
    return got;
  });
  if (r < 0) return (void)fuse_reply_err(req, -r);
  auto* f = g_open_files.add(new OpenFile{.fh = fh});
  fi->fh = reinterpret_cast<uint64_t>(f);
  if (fuse_reply_open(req, fi) != 0) {
    g_service->post([fh](nfs_context* nfs) { (void)nfs_close_async(nfs, fh, closed, nullptr); });
    g_open_files.remove(f);
    delete f;
  }
}

void on_read(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
  auto* f = reinterpret_cast<OpenFile*>(fi->fh);
  const auto at = static_cast<uint64_t>(offset);
  std::lock_guard turn(f->reading);
  // Near where the last read ended: the reads out ahead widen. After a jump they start
  // again at one piece, and what is out stays only when the jump lands inside it.
  const bool near = at + kNear >= f->next && at <= f->next + kNear;
  if (near) {
    f->width = std::min(f->width * 2, kReach);
  } else {
    f->width = kReadSize;
  }
  if (!f->pieces.empty() && (at < f->held_from() || at >= f->held_to() + (near ? kNear : 0))) f->drop_all();
  if (f->streaming || at + size > f->held_to()) f->ask_ahead(at, at + size);
  // The answer is sent straight from the pieces' buffers, with the file's turn held: the
  // release the answer lets the kernel send takes the turn before it frees them.
  iovec parts[4];
  int count = 0;
  uint64_t copied = 0;
  for (size_t i = 0; i < f->pieces.size() && copied < size && count < 4; ++i) {
    const uint64_t from = f->pieces[i]->at;
    if (from + f->pieces[i]->asked <= at) continue;
    if (const int r = await_piece(f, i); r < 0) {
      f->drop_all();
      if (copied == 0) return (void)fuse_reply_err(req, -r);
      break;
    }
    Piece* p = f->pieces[i];
    const uint64_t skip = at + copied - from;
    if (skip < p->data.size()) {
      const uint64_t n = std::min<uint64_t>(size - copied, p->data.size() - skip);
      parts[count++] = {p->data.data() + skip, static_cast<size_t>(n)};
      copied += n;
    }
    if (p->data.size() < p->asked) {  // the file ends inside this piece
      f->ended = true;
      break;
    }
  }
  f->next = near ? std::max(f->next, at + copied) : at + copied;
  if (++f->quick >= kQuickReads) f->streaming = true;
  fuse_reply_iov(req, parts, count);
}

void on_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  auto* f = reinterpret_cast<OpenFile*>(fi->fh);
  {
    // The kernel may send the release while a read of the file is still answering on
    // another thread (its answer is in, the thread not yet done): that read ends first.
    std::lock_guard turn(f->reading);
    // The answers still out, kept or let go, are taken in before the handle goes; should
    // one never come, the handle stays open rather than freed under a read libnfs holds.
    bool settled;
    {
      std::unique_lock lock(f->answers->mu);
      settled = f->answers->cv.wait_for(lock, std::chrono::milliseconds(kTimeoutMs + kSlackMs),
                                        [&] { return f->answers->unanswered == 0; });
    }
    f->drop_all();
    if (settled) g_service->post([fh = f->fh](nfs_context* nfs) { (void)nfs_close_async(nfs, fh, closed, nullptr); });
  }
  g_open_files.remove(f);
  delete f;
  fuse_reply_err(req, 0);
}

// Lets go of the files and folders the kernel never released, once the session has ended
// and the service thread has stopped (this thread then has the NFS context to itself). A
// file's reads still out are let go of when the context goes; its handle then stays open,
// as on its release.
void let_go_of_unreleased(nfs_context* nfs) {
  for (OpenDir* d : g_open_dirs.take_all()) delete d;
  for (OpenFile* f : g_open_files.take_all()) {
    bool settled;
    {
      std::lock_guard lock(f->answers->mu);
      settled = f->answers->unanswered == 0;
    }
    f->drop_all();
    if (settled) (void)nfs_close_async(nfs, f->fh, closed, nullptr);
    delete f;
  }
}

void on_statfs(fuse_req_t req, fuse_ino_t ino) {
  const auto path = path_of(ino);
  if (!path) return (void)fuse_reply_err(req, ESTALE);
  nfs_statvfs_64 s{};
  int r = with_retries([&] {
    auto c = std::make_shared<Call>();
    const int got = run_call(
        c, [p = *path](nfs_context* nfs, void* h) { return nfs_statvfs64_async(nfs, p.c_str(), statvfs_done, h); },
        kTimeoutMs + kSlackMs);
    if (got == 0) s = c->vfs;
    return got;
  });
  if (r < 0) return (void)fuse_reply_err(req, -r);
  struct statvfs out {};
  out.f_bsize = static_cast<unsigned long>(s.f_bsize);
  out.f_frsize = static_cast<unsigned long>(s.f_frsize);
  out.f_blocks = s.f_blocks;
  out.f_bfree = s.f_bfree;
  out.f_bavail = s.f_bavail;
  out.f_files = s.f_files;
  out.f_ffree = s.f_ffree;
  out.f_namemax = 255;
  out.f_flag = ST_RDONLY;
  fuse_reply_statfs(req, &out);
}

void refuse_mkdir(fuse_req_t req, fuse_ino_t, const char*, mode_t) { fuse_reply_err(req, EROFS); }

bool number(const char* text, unsigned long max, unsigned long* out) {
  if (!*text) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text, &end, 10);
  if (errno || *end || v == 0 || v > max) return false;
  *out = v;
  return true;
}

// The word the background sends the foreground once it has let go of the caller's output.
constexpr char kRunning = 1;

// Goes to the background as libfuse's daemonize does, except that the foreground prints
// the background process's id before it ends. The foreground ends with status 0 only
// once the background said it runs and the id is printed; otherwise it ends the
// background and unmounts the folder first, then ends with status 1, so that the caller
// is never told of a failure while the folder stays mounted. The background that can't
// tell the foreground (gone, killed by its caller) returns false, as this process does
// when it can't go to the background at all; `main` then unmounts and ends.
// `fault` makes the word between the two fail in one way, for tests.
bool go_to_background(fuse_session* se, ReportFault fault) {
  // A write to a reader that went away fails instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  int ready[2];
  if (::pipe(ready) != 0) return false;
  // Taken before the fork: the background may first run once the foreground is gone.
  const pid_t foreground = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return false;
  }
  if (child > 0) {
    // The foreground: once the background has let go of the caller's output, it tells
    // which process that is and ends.
    ::close(ready[1]);
    if (fault == ReportFault::Unreadable) ::close(ready[0]);
    char said = 0;
    ssize_t n;
    while ((n = ::read(ready[0], &said, 1)) < 0 && errno == EINTR) {
    }
    std::string why;
    if (n == 1 && said == kRunning) {
      if (fault == ReportFault::Stalled) ::pause();
      if (fault == ReportFault::Unprinted) ::close(STDOUT_FILENO);
      if (std::printf("%d\n", static_cast<int>(child)) > 0 && std::fflush(stdout) == 0) _exit(0);
      why = std::string("couldn't print the background process's id: ") + std::strerror(errno);
    } else if (n == 1) {
      why = "the background process sent a word it doesn't know";
    } else if (n == 0) {
      why = "the background process ended without a word";
    } else {
      why = std::string("couldn't hear from the background process: ") + std::strerror(errno);
    }
    ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    fuse_session_unmount(se);
    std::fprintf(stderr, "kelvarun-mount: %s; the folder was unmounted again\n", why.c_str());
    _exit(1);
  }
  ::close(ready[0]);
  (void)::setsid();
  (void)!::chdir("/");
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (null > 2) ::close(null);
  }
  if (fault == ReportFault::Die) ::raise(SIGKILL);
  if (fault == ReportFault::Orphaned) {
    for (int i = 0; i < 6000 && ::getppid() == foreground; ++i) ::usleep(10'000);
  }
  const char word = fault == ReportFault::Garbled ? '?' : kRunning;
  const bool told = fault == ReportFault::Silent || ::write(ready[1], &word, 1) == 1;
  ::close(ready[1]);
  return told;
}

}  // namespace

int run(int argc, char** argv, const Options& options) {
  unsigned long port = 0;
  if (argc != 4 || !number(argv[1], 65535, &port) || !*argv[2] || std::strchr(argv[2], '/') || !*argv[3]) {
    std::fprintf(stderr, "usage: kelvarun-mount PORT EXPORT FOLDER\n");
    return 2;
  }
  // Pieces and libnfs's answers of 128 KiB come and go by the thousand: kept in the heap
  // and not handed back to the kernel, their pages aren't faulted in afresh every time.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  nfs_context* nfs = nfs_init_context();
  if (!nfs) {
    std::fprintf(stderr, "kelvarun-mount: couldn't start the NFS client\n");
    return 1;
  }
  g_list_timeout_ms = static_cast<int>(options.list_timeout.count());
  nfs_set_version(nfs, NFS_V3);
  nfs_set_timeout(nfs, kTimeoutMs);
  const std::string url = "nfs://127.0.0.1/" + std::string(argv[2]) + "?version=3&nfsport=" + std::to_string(port) +
                          "&mountport=" + std::to_string(port);
  nfs_url* u = nfs_parse_url_dir(nfs, url.c_str());
  if (!u) {
    std::fprintf(stderr, "kelvarun-mount: %s\n", nfs_get_error(nfs));
    return 1;
  }
  if (nfs_mount(nfs, u->server, u->path) != 0) {
    std::fprintf(stderr, "kelvarun-mount: couldn't reach the local NFS server: %s\n", nfs_get_error(nfs));
    nfs_destroy_url(u);
    return 1;
  }
  nfs_destroy_url(u);
  // Requests go out as they are made, not held back until earlier ones are answered.
  const int one = 1;
  (void)::setsockopt(nfs_get_fd(nfs), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  fuse_lowlevel_ops ops{};
  ops.init = on_init;
  ops.lookup = on_lookup;
  ops.forget = on_forget;
  ops.forget_multi = on_forget_multi;
  ops.getattr = on_getattr;
  ops.opendir = on_opendir;
  ops.readdir = on_readdir;
  ops.readdirplus = on_readdirplus;
  ops.releasedir = on_releasedir;
  ops.open = on_open;
  ops.read = on_read;
  ops.release = on_release;
  ops.statfs = on_statfs;
  ops.mkdir = refuse_mkdir;
  std::vector<std::string> args = {"kelvarun-mount", "-o",
                                   "ro,default_permissions,fsname=kelvarun,subtype=kelvarun,max_read=131072"};
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(cargs.size()), cargs.data());
  fuse_session* se = fuse_session_new(&fargs, &ops, sizeof ops, nullptr);
  if (!se) {
    nfs_destroy_context(nfs);
    return 1;
  }
  int code = 1;
  if (fuse_session_mount(se, argv[3]) == 0) {
    // The caller learns that the folder is mounted when this returns in the foreground.
    if (!go_to_background(se, options.report_fault)) {
      std::fprintf(stderr, "kelvarun-mount: couldn't go to the background: %s\n", std::strerror(errno));
      fuse_session_unmount(se);
      fuse_session_destroy(se);
      fuse_opt_free_args(&fargs);
      nfs_destroy_context(nfs);
      return 1;
    }
    // The service thread starts here, after the fork into the background: threads
    // don't outlive a fork.
    Service service(nfs);
    g_service = &service;
    fuse_loop_config* config = fuse_loop_cfg_create();
    if (config && service.start() && fuse_set_signal_handlers(se) == 0) {
      fuse_loop_cfg_set_max_threads(config, kThreads);
      code = fuse_session_loop_mt(se, config) < 0 ? 1 : 0;
      fuse_remove_signal_handlers(se);
    }
    if (config) fuse_loop_cfg_destroy(config);
    service.stop();
    g_service = nullptr;
    let_go_of_unreleased(nfs);
    fuse_session_unmount(se);
  }
  fuse_session_destroy(se);
  fuse_opt_free_args(&fargs);
  nfs_destroy_context(nfs);
  return code;
}

}  // namespace kv::mount::bridge
