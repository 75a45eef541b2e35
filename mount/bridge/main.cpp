// kelvarun-mount: shows the program's local NFS export of a paired computer's drives at
// a folder, read-only, through FUSE (a desktop user may mount FUSE but not NFS).
//
//   kelvarun-mount PORT EXPORT FOLDER
//
// It connects to 127.0.0.1:PORT over TCP (NFSv3, MOUNT on the same port, no lock
// protocol), mounts "/EXPORT", then mounts FOLDER and goes to the background; the
// exit status tells whether the folder is mounted. Reads go out in pieces of at most
// 131,072 bytes, attributes are cached for 10 s, and every request is given up after
// 5 s and tried 3 more times. It ends when the folder is unmounted.
//
// FUSE hands over at most 128 KiB per read, one at a time, so a file read in order
// would wait for one NFS round trip per 128 KiB. Instead each open file keeps a window
// read ahead of its reader: sequential reads widen it up to 16 reads (2 MiB), fetched as 128 KiB
// NFS reads that are all in flight at once, and the reads that follow are answered from
// it. A jump starts again at the size asked for, so random reads fetch nothing extra.

#define FUSE_USE_VERSION 35
#include <fuse.h>
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw-nfs.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

namespace {

constexpr uint64_t kReadSize = 131'072;
constexpr double kAttrSeconds = 10.0;
constexpr int kTimeoutMs = 5000;
constexpr int kRetries = 3;
constexpr uint64_t kWindowMax = 16 * kReadSize;

nfs_context* g_nfs = nullptr;

// The attributes that folder listings brought, by path, for as long as attributes are
// cached: a program that lists a folder and then looks at each entry (ls -l) costs one
// listing, not a lookup per entry. One thread uses it.
struct Seen {
  struct stat st;
  std::chrono::steady_clock::time_point at;
};
std::unordered_map<std::string, Seen> g_seen;

bool fresh(const Seen& s, std::chrono::steady_clock::time_point now) {
  return now - s.at < std::chrono::duration<double>(kAttrSeconds);
}

// Forgets what is older than the attribute cache time, when the map has grown.
void forget_old(std::chrono::steady_clock::time_point now) {
  if (g_seen.size() < 4096) return;
  for (auto it = g_seen.begin(); it != g_seen.end();) it = fresh(it->second, now) ? std::next(it) : g_seen.erase(it);
}

// Runs a libnfs call, trying again after a time-out; gives a negative errno on failure.
template <class F>
int with_retries(F f) {
  int r = 0;
  for (int attempt = 0; attempt <= kRetries; ++attempt) {
    r = f();
    if (r != -ETIMEDOUT && r != -EAGAIN) break;
  }
  if (r < 0 && r != -ENOENT && r != -ENOTDIR && r != -EISDIR && r != -EACCES && r != -EROFS) return -EIO;
  return r;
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

void* on_init(fuse_conn_info* conn, fuse_config* cfg) {
  conn->max_read = kReadSize;
  cfg->use_ino = 1;
  cfg->attr_timeout = kAttrSeconds;
  cfg->entry_timeout = kAttrSeconds;
  cfg->negative_timeout = kAttrSeconds;
  return nullptr;
}

int on_getattr(const char* path, struct stat* st, fuse_file_info*) {
  if (auto it = g_seen.find(path); it != g_seen.end()) {
    if (fresh(it->second, std::chrono::steady_clock::now())) {
      *st = it->second.st;
      return 0;
    }
    g_seen.erase(it);
  }
  nfs_stat_64 s{};
  int r = with_retries([&] { return nfs_stat64(g_nfs, path, &s); });
  if (r < 0) return r;
  fill_stat(st, s);
  return 0;
}

int on_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info*, fuse_readdir_flags) {
  nfsdir* dir = nullptr;
  int r = with_retries([&] { return nfs_opendir(g_nfs, path, &dir); });
  if (r < 0) return r;
  const auto now = std::chrono::steady_clock::now();
  forget_old(now);
  const std::string prefix = std::strcmp(path, "/") == 0 ? "/" : std::string(path) + "/";
  while (nfsdirent* e = nfs_readdir(g_nfs, dir)) {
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
    if (std::strcmp(e->name, ".") != 0 && std::strcmp(e->name, "..") != 0) g_seen[prefix + e->name] = Seen{st, now};
    if (filler(buf, e->name, &st, 0, FUSE_FILL_DIR_PLUS) != 0) break;
  }
  nfs_closedir(g_nfs, dir);
  return 0;
}

// An open file and the bytes read ahead of its reader.
struct OpenFile {
  nfsfh* fh = nullptr;
  std::vector<char> window;
  uint64_t window_at = 0;       // the file offset of window[0]
  uint64_t next = 0;            // where a read in order continues
  uint64_t width = kReadSize;   // what the next fetch reads at least
};

// One NFS read of a pipelined fetch, answered by libnfs's callback.
struct Piece {
  char* out = nullptr;  // none once the fetch has given up on it
  uint64_t asked = 0;
  int result = 0;  // bytes read or a negative errno
  bool done = false;
};

void piece_done(int status, nfs_context*, void* data, void* private_data) {
  auto* p = static_cast<Piece*>(private_data);
  p->result = status;
  if (status > 0 && p->out) std::memcpy(p->out, data, std::min<uint64_t>(static_cast<uint64_t>(status), p->asked));
  p->done = true;
}

// Reads [at, at + len) as NFS reads of at most 128 KiB, all sent before any answer is
// awaited; the bytes read without a gap from `at`, or a negative errno when none were.
// libnfs answers a read it gave up on after the request time-out; should an answer
// still be missing well after that, the fetch fails and leaves its pieces to the
// late callbacks.
int pread_pipelined(nfsfh* fh, uint64_t at, uint64_t len, char* out) {
  auto* pieces = new std::vector<Piece>((len + kReadSize - 1) / kReadSize);
  size_t sent = 0;
  for (; sent < pieces->size(); ++sent) {
    Piece& p = (*pieces)[sent];
    p.out = out + sent * kReadSize;
    p.asked = std::min<uint64_t>(kReadSize, len - sent * kReadSize);
    if (nfs_pread_async(g_nfs, fh, at + sent * kReadSize, p.asked, piece_done, &p) != 0) break;
  }
  auto all_done = [&] {
    for (size_t i = 0; i < sent; ++i)
      if (!(*pieces)[i].done) return false;
    return true;
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs + 2000);
  while (!all_done()) {
    if (std::chrono::steady_clock::now() > give_up) {
      for (auto& p : *pieces) p.out = nullptr;
      return -ETIMEDOUT;  // `pieces` stays for the callbacks still to come
    }
    pollfd pfd{nfs_get_fd(g_nfs), static_cast<short>(nfs_which_events(g_nfs)), 0};
    // A bounded wait, so that libnfs also looks at its time-outs while nothing arrives.
    if (::poll(&pfd, 1, 100) < 0 && errno != EINTR) pfd.revents = 0;
    (void)nfs_service(g_nfs, pfd.revents);
  }
  int got = 0;
  for (size_t i = 0; i < sent; ++i) {
    const Piece& p = (*pieces)[i];
    if (p.result < 0) {
      if (got == 0) got = p.result;
      break;
    }
    got += p.result;
    if (static_cast<uint64_t>(p.result) < p.asked) break;  // the file ends here
  }
  if (sent == 0) got = -EIO;
  delete pieces;
  return got;
}

int on_open(const char* path, fuse_file_info* fi) {
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  nfsfh* fh = nullptr;
  int r = with_retries([&] { return nfs_open(g_nfs, path, O_RDONLY, &fh); });
  if (r < 0) return r;
  fi->fh = reinterpret_cast<uint64_t>(new OpenFile{.fh = fh});
  return 0;
}

int on_read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  auto* f = reinterpret_cast<OpenFile*>(fi->fh);
  const auto at = static_cast<uint64_t>(offset);
  // In order: the window widens; after a jump it starts again at the size asked for.
  f->width = at == f->next ? std::min(f->width * 2, kWindowMax) : kReadSize;
  const uint64_t window_end = f->window_at + f->window.size();
  if (at < f->window_at || at >= window_end || at + size > window_end) {
    const uint64_t len = std::max<uint64_t>(size, f->width);
    f->window.resize(static_cast<size_t>(len));
    int r = with_retries([&] { return pread_pipelined(f->fh, at, len, f->window.data()); });
    if (r < 0) {
      f->window.clear();
      return r;
    }
    f->window.resize(static_cast<size_t>(r));
    f->window_at = at;
  }
  const uint64_t from = at - f->window_at;
  const uint64_t n = std::min<uint64_t>(size, f->window.size() - std::min<uint64_t>(from, f->window.size()));
  if (n > 0) std::memcpy(buf, f->window.data() + from, static_cast<size_t>(n));
  f->next = at + n;
  return static_cast<int>(n);
}

int on_release(const char*, fuse_file_info* fi) {
  auto* f = reinterpret_cast<OpenFile*>(fi->fh);
  nfs_close(g_nfs, f->fh);
  delete f;
  return 0;
}

int on_statfs(const char* path, struct statvfs* out) {
  nfs_statvfs_64 s{};
  int r = with_retries([&] { return nfs_statvfs64(g_nfs, path, &s); });
  if (r < 0) return r;
  std::memset(out, 0, sizeof(*out));
  out->f_bsize = static_cast<unsigned long>(s.f_bsize);
  out->f_frsize = static_cast<unsigned long>(s.f_frsize);
  out->f_blocks = s.f_blocks;
  out->f_bfree = s.f_bfree;
  out->f_bavail = s.f_bavail;
  out->f_files = s.f_files;
  out->f_ffree = s.f_ffree;
  out->f_namemax = 255;
  out->f_flag = ST_RDONLY;
  return 0;
}

int refuse_path(const char*, mode_t) { return -EROFS; }

bool number(const char* text, unsigned long max, unsigned long* out) {
  if (!*text) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text, &end, 10);
  if (errno || *end || v == 0 || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 0;
  if (argc != 4 || !number(argv[1], 65535, &port) || !*argv[2] || std::strchr(argv[2], '/') || !*argv[3]) {
    std::fprintf(stderr, "usage: kelvarun-mount PORT EXPORT FOLDER\n");
    return 2;
  }
  g_nfs = nfs_init_context();
  if (!g_nfs) {
    std::fprintf(stderr, "kelvarun-mount: couldn't start the NFS client\n");
    return 1;
  }
  nfs_set_version(g_nfs, NFS_V3);
  nfs_set_timeout(g_nfs, kTimeoutMs);
  const std::string url = "nfs://127.0.0.1/" + std::string(argv[2]) + "?version=3&nfsport=" + std::to_string(port) +
                          "&mountport=" + std::to_string(port);
  nfs_url* u = nfs_parse_url_dir(g_nfs, url.c_str());
  if (!u) {
    std::fprintf(stderr, "kelvarun-mount: %s\n", nfs_get_error(g_nfs));
    return 1;
  }
  if (nfs_mount(g_nfs, u->server, u->path) != 0) {
    std::fprintf(stderr, "kelvarun-mount: couldn't reach the local NFS server: %s\n", nfs_get_error(g_nfs));
    nfs_destroy_url(u);
    return 1;
  }
  nfs_destroy_url(u);

  fuse_operations ops{};
  ops.init = on_init;
  ops.getattr = on_getattr;
  ops.readdir = on_readdir;
  ops.open = on_open;
  ops.read = on_read;
  ops.release = on_release;
  ops.statfs = on_statfs;
  ops.mkdir = refuse_path;
  // One thread: the NFS client context serves one request at a time.
  std::vector<std::string> args = {"kelvarun-mount", "-s", "-o",
                                   "ro,default_permissions,fsname=kelvarun,subtype=kelvarun,max_read=131072",
                                   argv[3]};
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  const int code = fuse_main(static_cast<int>(cargs.size()), cargs.data(), &ops, nullptr);
  nfs_destroy_context(g_nfs);
  return code;
}
