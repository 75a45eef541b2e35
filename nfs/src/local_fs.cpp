/*
 * Serves one local folder read-only. Each file met gets an id tied to its identity (device, inode
 * and kernel file handle) and is remembered with the path it was last seen under. An operation
 * looks up that node and opens its path below the root descriptor; attributes, reads and listings
 * also compare the identity, so a different file at the old path is reported as Stale. The node
 * tables and the stored directory listings are shared between threads under mu_, which is taken
 * for short table work and not held during file system calls.
 */
#include "nfs/src/local_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kv::nfs {

namespace {

// Errors without a case of their own, such as running out of descriptors, become Io. Callers turn
// ENOENT into Stale themselves where it is the remembered path that has gone.
Stat stat_from_errno(int err) {
  switch (err) {
    case ENOENT: return Stat::NoEnt;
    case ENOTDIR: return Stat::NotDir;
    case EISDIR: return Stat::IsDir;
    case EACCES:
    case EPERM: return Stat::Acces;
    case ENAMETOOLONG: return Stat::NameTooLong;
    case ELOOP:
    case EXDEV: return Stat::Acces;  // a link on the way, or a way out of the folder
    default: return Stat::Io;
  }
}

// A slash would let one lookup walk several components, and a NUL would cut the name short at
// c_str(). "." and ".." pass this test, so lookup_now deals with them beforehand.
bool valid_name(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Children of the root carry no "./" prefix: "." and "a" give "a", "a" and "b" give "a/b".
// getattr_now and readlink rely on this when they take a path without a slash to lie directly in
// the root.
std::string join(const std::string& dir, const std::string& name) { return dir == "." ? name : dir + "/" + name; }

}  // namespace

// The descriptor is opened with O_PATH, as an anchor to resolve paths from and not to read
// through. The random tail is drawn anew at each open, so handles given out by an earlier instance
// no longer match and come back as BadHandle.
Result<std::shared_ptr<LocalFolderFs>> LocalFolderFs::open(const std::string& root) {
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno, "couldn't open the folder " + root);
  std::array<std::uint8_t, 16> tail{};
  if (getrandom(tail.data(), tail.size(), 0) != ssize_t(tail.size())) {
    // errno is saved first because close may overwrite it.
    int err = errno;
    ::close(fd);
    return Error::from_errno(err, "couldn't make random handle bytes");
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Error::from_errno(err, "couldn't read the folder " + root);
  }
  // From here the object owns fd and its destructor closes it; the error paths above had to close
  // it by hand.
  std::shared_ptr<LocalFolderFs> fs(new LocalFolderFs(fd, tail));
  Identity identity = identify(fd, "", st);
  // The root is id 1, its own parent, with the path ".". Being its own parent makes ".." at the
  // top stay at the top.
  fs->nodes_[1] = Node{1, ".", identity};
  fs->by_identity_[identity] = 1;
  return fs;
}

LocalFolderFs::LocalFolderFs(int root_fd, std::array<std::uint8_t, 16> tail) : root_fd_(root_fd), tail_(tail) {}

LocalFolderFs::~LocalFolderFs() { ::close(root_fd_); }

// Returns a copy, so the caller can work on it without the lock while remember rewrites the entry.
std::optional<LocalFolderFs::Node> LocalFolderFs::node(FileId id) {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::nullopt;
  return it->second;
}

// Inode numbers can be reused after a file is deleted, so the kernel's file handle, type and
// bytes, is added to tell the new file from the old. Where the file system offers no such handle
// the field stays empty and device and inode decide alone.
LocalFolderFs::Identity LocalFolderFs::identify(int fd, const char* name, const struct stat& st) {
  Identity identity{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), {}};
  // file_handle ends in an array of no fixed size; the union gives it room for the largest handle.
  union {
    file_handle fh;
    char room[sizeof(file_handle) + MAX_HANDLE_SZ];
  } h;
  // Goes in as the room available and comes back as the length used, which the append below
  // depends on.
  h.fh.handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  int flags = name[0] == '\0' ? AT_EMPTY_PATH : 0;  // a link is named, never followed
  if (::name_to_handle_at(fd, name, &h.fh, &mount_id, flags) == 0) {
    identity.handle.assign(reinterpret_cast<const char*>(&h.fh.handle_type), sizeof h.fh.handle_type);
    identity.handle.append(reinterpret_cast<const char*>(h.fh.f_handle), h.fh.handle_bytes);
  }
  return identity;
}

// Gives a file the same id each time its identity is seen. If "a" was met as id 5 and is later
// found renamed to "b", id 5 stays and its node now says "b", so handles held by clients keep
// working.
FileId LocalFolderFs::remember(FileId parent, const std::string& path, const Identity& identity) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = by_identity_.try_emplace(identity, next_id_);
  // The id counter moves only when the identity was new; otherwise try_emplace left the table as
  // it was.
  if (fresh) ++next_id_;
  // The root's node is left alone, since its path must remain "." for the special case in
  // getattr_now.
  if (it->second != 1) nodes_[it->second] = Node{parent, path, identity};  // latest name wins
  return it->second;
}

// Opens a remembered path relative to the root folder, with the kernel refusing symbolic links,
// ways out of the folder and mount crossings. Returns a raw descriptor, or -1 with errno set;
// callers wrap it in an OpenFile and read errno for the status.
int LocalFolderFs::open_beneath(const std::string& path, int flags) {
  // Must start zeroed: openat2 fails with EINVAL when mode is set without a creating flag.
  open_how how{};
  how.flags = std::uint64_t(flags | O_CLOEXEC | O_NOFOLLOW);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  int fd = int(::syscall(SYS_openat2, root_fd_, path.c_str(), &how, sizeof how));
  if (fd < 0 && errno == ENOSYS) {
    // Kernels before 5.6: every component was a folder when it was met; the
    // last one is still not followed.
    fd = ::openat(root_fd_, path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
  }
  return fd;
}

Attr LocalFolderFs::to_attr(FileId id, const struct stat& st) {
  Attr a;
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR: a.type = FileType::Dir; break;
    case S_IFLNK: a.type = FileType::Lnk; break;
    case S_IFBLK: a.type = FileType::Blk; break;
    case S_IFCHR: a.type = FileType::Chr; break;
    case S_IFSOCK: a.type = FileType::Sock; break;
    case S_IFIFO: a.type = FileType::Fifo; break;
    default: a.type = FileType::Reg; break;
  }
  // For example 0755 becomes 0555 and 0644 becomes 0444, while the set-id and sticky bits are
  // kept.
  a.mode = std::uint32_t(st.st_mode & 07555);  // no write bits: nothing can be changed here
  a.nlink = std::uint32_t(st.st_nlink);
  a.uid = st.st_uid;
  a.gid = st.st_gid;
  a.size = std::uint64_t(st.st_size);
  // st_blocks counts units of 512 bytes whatever the file system's own block size, so 8 blocks are
  // 4096 bytes.
  a.used = std::uint64_t(st.st_blocks) * 512;
  a.rdev_major = major(st.st_rdev);
  a.rdev_minor = minor(st.st_rdev);
  a.fsid = std::uint64_t(st.st_dev);
  a.fileid = id;
  auto t = [](const timespec& ts) { return Time{std::uint32_t(ts.tv_sec), std::uint32_t(ts.tv_nsec)}; };
  a.atime = t(st.st_atim);
  a.mtime = t(st.st_mtim);
  a.ctime = t(st.st_ctim);
  return a;
}

// Resolves one name in a folder and records the result, which is what gives the file an id. "."
// and ".." are answered from the node table without touching the disk.
Answer<FileId> LocalFolderFs::lookup_now(FileId dir, const std::string& name) {
  auto d = node(dir);
  if (!d) return Stat::Stale;
  if (name == ".") return dir;
  if (name == "..") return d->parent;
  if (!valid_name(name)) return Stat::NoEnt;
  OpenFile dfd(open_beneath(d->path, O_PATH | O_DIRECTORY));
  // ENOENT here means the folder's own remembered path is gone, hence Stale; a missing `name`
  // shows up in the fstatat below and gives NoEnt.
  if (dfd.fd() < 0) return errno == ENOENT ? Stat::Stale : stat_from_errno(errno);
  struct stat st;
  if (::fstatat(dfd.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return stat_from_errno(errno);
  if (std::uint64_t(st.st_dev) != d->identity.dev) return Stat::NoEnt;  // another file system mounted here
  return remember(dir, join(d->path, name), identify(dfd.fd(), name.c_str(), st));
}

// Stats the file by way of its parent folder, so that a symbolic link is described itself and not
// what it points to. "a/b/c" splits into parent "a/b" and leaf "c"; "c" alone has the parent ".".
Answer<Attr> LocalFolderFs::getattr_now(FileId id) {
  auto n = node(id);
  if (!n) return Stat::Stale;
  struct stat st;
  int rc;
  std::optional<Identity> now;
  if (n->path == ".") {
    rc = ::fstat(root_fd_, &st);
    if (rc == 0) now = identify(root_fd_, "", st);
  } else {
    std::size_t slash = n->path.rfind('/');
    std::string parent = slash == std::string::npos ? "." : n->path.substr(0, slash);
    std::string leaf = slash == std::string::npos ? n->path : n->path.substr(slash + 1);
    OpenFile dfd(open_beneath(parent, O_PATH | O_DIRECTORY));
    rc = dfd.fd() < 0 ? -1 : ::fstatat(dfd.fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (rc == 0) now = identify(dfd.fd(), leaf.c_str(), st);
  }
  if (rc != 0) return errno == ENOENT || errno == ENOTDIR ? Stat::Stale : stat_from_errno(errno);
  // `now` is filled whenever rc is 0, so it can be dereferenced here.
  if (*now != n->identity) return Stat::Stale;  // another file at the same path
  return to_attr(id, st);
}

asio::awaitable<Answer<FileId>> LocalFolderFs::lookup(FileId dir, std::string name) {
  co_return lookup_now(dir, name);
}

asio::awaitable<Answer<Attr>> LocalFolderFs::getattr(FileId id) { co_return getattr_now(id); }

// Returns a range of an open file instead of bytes. Type, size and identity are all taken from the
// descriptor that will be sent from, so renaming another file into place meanwhile cannot mix the
// two.
asio::awaitable<Answer<ReadResult>> LocalFolderFs::read(FileId id, std::uint64_t offset, std::uint32_t count) {
  auto n = node(id);
  if (!n) co_return Stat::Stale;
  OpenFile fd(open_beneath(n->path, O_RDONLY));
  if (fd.fd() < 0) co_return errno == ENOENT ? Stat::Stale : stat_from_errno(errno);
  struct stat st;
  if (::fstat(fd.fd(), &st) != 0) co_return stat_from_errno(errno);
  if (S_ISDIR(st.st_mode)) co_return Stat::IsDir;
  if (!S_ISREG(st.st_mode)) co_return Stat::Inval;
  if (identify(fd.fd(), "", st) != n->identity) co_return Stat::Stale;
  // The server sends the bytes straight from the file.
  ReadResult r;
  std::uint64_t size = std::uint64_t(st.st_size);
  // The offset test keeps size - offset from wrapping. In a file of 100 bytes, offset 90 with
  // count 50 gives length 10 and eof; offset 100 gives length 0 and eof.
  std::uint32_t length = offset < size ? std::uint32_t(std::min<std::uint64_t>(count, size - offset)) : 0;
  r.eof = offset + length >= size;
  // The shared OpenFile takes the descriptor over, so it stays open after this coroutine returns,
  // until the last holder of the result lets go.
  r.from_file = FileBytes{std::make_shared<const OpenFile>(fd.release()), offset, length};
  r.attr = to_attr(id, st);
  co_return r;
}

asio::awaitable<Answer<Attr>> LocalFolderFs::setattr(FileId, SetAttr) { co_return Stat::RoFs; }
asio::awaitable<Answer<Attr>> LocalFolderFs::write(FileId, std::uint64_t, std::vector<std::uint8_t>) {
  co_return Stat::RoFs;
}
asio::awaitable<Answer<std::pair<FileId, Attr>>> LocalFolderFs::create(FileId, std::string, SetAttr) {
  co_return Stat::RoFs;
}
asio::awaitable<Answer<FileId>> LocalFolderFs::create_exclusive(FileId, std::string) { co_return Stat::RoFs; }
asio::awaitable<Answer<std::pair<FileId, Attr>>> LocalFolderFs::mkdir(FileId, std::string) { co_return Stat::RoFs; }
asio::awaitable<Stat> LocalFolderFs::remove(FileId, std::string) { co_return Stat::RoFs; }
asio::awaitable<Stat> LocalFolderFs::rename(FileId, std::string, FileId, std::string) { co_return Stat::RoFs; }
asio::awaitable<Answer<std::pair<FileId, Attr>>> LocalFolderFs::symlink(FileId, std::string, std::string, SetAttr) {
  co_return Stat::RoFs;
}

// Verifier 0 makes readdir_now search for the newest listing of this folder that gave out the
// cookie.
asio::awaitable<Answer<DirPage>> LocalFolderFs::readdir(FileId dir, FileId start_after, std::size_t max_entries) {
  co_return readdir_now(dir, start_after, 0, max_entries);
}

asio::awaitable<Answer<DirPage>> LocalFolderFs::readdir_verified(FileId dir, FileId start_after,
                                                                 CookieVerifier verifier, std::size_t max_entries) {
  std::uint64_t v = 0;
  // Reads the verifier with the highest byte first, mirroring the loop that writes it at the end
  // of readdir_now; the two must stay in step. Final bytes 1, 2 after zeros give 258.
  for (std::uint8_t b : verifier) v = v << 8 | b;
  co_return readdir_now(dir, start_after, v, max_entries);
}

// Pages through a snapshot of the folder's names. A first page reads and sorts the whole folder
// and stores it under a new verifier; later pages look up where `start_after` left off in that
// snapshot, so files added or removed in between don't shift positions.
Answer<DirPage> LocalFolderFs::readdir_now(FileId dir, FileId start_after, std::uint64_t verifier,
                                           std::size_t max_entries) {
  auto d = node(dir);
  if (!d) return Stat::Stale;
  OpenFile dfd(open_beneath(d->path, O_RDONLY | O_DIRECTORY));
  if (dfd.fd() < 0) return errno == ENOENT ? Stat::Stale : stat_from_errno(errno);
  struct stat dst;
  if (::fstat(dfd.fd(), &dst) != 0) return stat_from_errno(errno);
  if (identify(dfd.fd(), "", dst) != d->identity) return Stat::Stale;

  // The page's names, from a new listing for a first page, else from the
  // listing the verifier names (a zero verifier: the newest listing of the
  // folder that gave out this cookie).
  std::vector<std::string> names;
  std::size_t pos = 0, total = 0;
  if (start_after == 0) {
    // closedir closes the descriptor it was given, and dfd is still needed for the fstatat calls
    // below, so the listing runs on a duplicate.
    int copy = ::fcntl(dfd.fd(), F_DUPFD_CLOEXEC, 0);  // closedir closes it
    DIR* listing = copy < 0 ? nullptr : ::fdopendir(copy);
    if (!listing) {
      if (copy >= 0) ::close(copy);
      return Stat::Io;
    }
    std::vector<std::string> all;
    while (dirent* e = ::readdir(listing)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) all.emplace_back(e->d_name);
    }
    ::closedir(listing);
    std::sort(all.begin(), all.end());
    total = all.size();
    // The page's names are copied before `all` is moved into the stored listing.
    names.assign(all.begin(), all.begin() + std::ptrdiff_t(std::min(total, max_entries)));
    std::lock_guard lock(mu_);
    verifier = next_verifier_++;
    listings_.push_front(Listing{dir, verifier, std::move(all), {}});
    // The list is kept in order of use, so the one dropped is the one unused for longest. A client
    // still paging through it gets BadCookie and has to start again.
    if (listings_.size() > kListings) listings_.pop_back();
  } else {
    std::lock_guard lock(mu_);
    auto it = std::find_if(listings_.begin(), listings_.end(), [&](const Listing& l) {
      return l.dir == dir && (verifier == 0 ? l.next.count(start_after) != 0 : l.verifier == verifier);
    });
    if (it == listings_.end()) return Stat::BadCookie;
    auto at = it->next.find(start_after);
    if (at == it->next.end()) return Stat::BadCookie;
    // splice moves the entry to the front without invalidating `it`, which is read again just
    // below.
    listings_.splice(listings_.begin(), listings_, it);  // used now
    verifier = it->verifier;
    pos = at->second;
    total = it->names.size();
    std::size_t end = std::min(total, pos + max_entries);
    names.assign(it->names.begin() + std::ptrdiff_t(pos), it->names.begin() + std::ptrdiff_t(end));
  }

  // Only the page's entries are looked at now; each gets its id, so that the
  // next page can start after it.
  DirPage page;
  // Collected without the lock because remember takes mu_ itself, then stored in one go
  // afterwards.
  std::vector<std::pair<FileId, std::size_t>> given;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    struct stat st;
    // A skipped name still uses up its position, so a page can hold fewer than max_entries
    // entries.
    if (::fstatat(dfd.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone since
    if (std::uint64_t(st.st_dev) != d->identity.dev) continue;  // mount points are not served
    FileId id = remember(dir, join(d->path, name), identify(dfd.fd(), name.c_str(), st));
    page.entries.push_back({id, name, to_attr(id, st), id});
    // The position after this entry within the whole listing: with pos 100 and i 2, the next page
    // starts at 103.
    given.emplace_back(id, pos + i + 1);
  }
  {
    std::lock_guard lock(mu_);
    // The listing is searched for again because the lock was released and other requests may have
    // pushed it out. In that case the positions are not recorded.
    auto it = std::find_if(listings_.begin(), listings_.end(), [&](const Listing& l) { return l.verifier == verifier; });
    if (it != listings_.end())
      for (auto [id, next] : given) it->next[id] = next;
  }
  // Counts names and not entries, so files that vanished don't hide the end: pos 3 with 2 names
  // out of 5 is the end even if both were skipped.
  page.end = pos + names.size() >= total;
  for (int i = 7; i >= 0; --i, verifier >>= 8) page.verifier[std::size_t(i)] = std::uint8_t(verifier);
  return page;
}

asio::awaitable<Answer<std::string>> LocalFolderFs::readlink(FileId id) {
  auto n = node(id);
  if (!n) co_return Stat::Stale;
  // Checks that the path still leads to the file this id was given for before its target is read.
  if (auto same = getattr_now(id); !same.ok()) co_return same.status();
  std::size_t slash = n->path.rfind('/');
  std::string parent = slash == std::string::npos ? "." : n->path.substr(0, slash);
  std::string leaf = slash == std::string::npos ? n->path : n->path.substr(slash + 1);
  OpenFile dfd(open_beneath(parent, O_PATH | O_DIRECTORY));
  if (dfd.fd() < 0) co_return stat_from_errno(errno);
  std::string target(4096, '\0');
  // readlinkat adds no terminating NUL and returns the length, so the buffer is cut to k below.
  // EINVAL is its answer for a file that is not a link.
  ssize_t k = ::readlinkat(dfd.fd(), leaf.c_str(), target.data(), target.size());
  if (k < 0) co_return errno == EINVAL ? Stat::Inval : stat_from_errno(errno);
  target.resize(std::size_t(k));
  co_return target;
}

// Lays out 24 bytes: the id with its lowest byte first, then the 16 random bytes. Id 258 starts
// with 2, 1 and six zeros.
Handle LocalFolderFs::id_to_fh(FileId id) {
  Handle h(8 + tail_.size());
  for (int i = 0; i < 8; ++i) h[i] = std::uint8_t(id >> (8 * i));
  std::copy(tail_.begin(), tail_.end(), h.begin() + 8);
  return h;
}

Answer<FileId> LocalFolderFs::fh_to_id(std::span<const std::uint8_t> handle) {
  // The size is tested first, so the tail comparison and the id loop stay within the handle.
  // Whether the id is known is left to node(), whose failure the operations report as Stale.
  if (handle.size() != 24 || !std::equal(tail_.begin(), tail_.end(), handle.begin() + 8)) return Stat::BadHandle;
  FileId id = 0;
  for (int i = 0; i < 8; ++i) id |= FileId(handle[i]) << (8 * i);
  return id;
}

// Walks the path one folder at a time from the root, giving each component an id on the way. An
// empty path is the root itself, and "/a//b/" visits just "a" and "b" because empty parts are
// skipped.
asio::awaitable<Answer<FileId>> LocalFolderFs::path_to_id(std::string path) {
  FileId id = 1;
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    // After the last part this lies beyond path.size(), which ends the loop.
    at = end + 1;
    if (part.empty()) continue;
    if (part == "." || part == "..") co_return Stat::NoEnt;
    auto next = lookup_now(id, part);
    if (!next.ok()) co_return next.status();
    auto a = getattr_now(next.value());
    if (!a.ok()) co_return a.status();
    // Tested for every component, the last one included, so a mount yields a folder and not a
    // file.
    if (a.value().type != FileType::Dir) co_return Stat::NotDir;
    id = next.value();
  }
  co_return id;
}

}  // namespace kv::nfs
