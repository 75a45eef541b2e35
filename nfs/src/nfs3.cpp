// The NFSv3 program (RFC 1813): each procedure decodes its arguments, turns its
// handles into ids through the file system, calls one operation and encodes the
// answer. Failure arms carry the post-op attributes and wcc data the protocol
// gives them, read back from the file system where a handle was valid.

#include <algorithm>

#include "nfs/src/dispatch.h"

namespace kv::nfs {

namespace {

// These are the procedure numbers a call carries on the wire, so their values are fixed by the
// protocol. run() switches on them, and a number with no case there is answered ProcUnavail.
enum Proc : std::uint32_t {
  kNull = 0,
  kGetattr = 1,
  kSetattr = 2,
  kLookup = 3,
  kAccess = 4,
  kReadlink = 5,
  kRead = 6,
  kWrite = 7,
  kCreate = 8,
  kMkdir = 9,
  kSymlink = 10,
  kMknod = 11,
  kRemove = 12,
  kRmdir = 13,
  kRename = 14,
  kLink = 15,
  kReaddir = 16,
  kReaddirplus = 17,
  kFsstat = 18,
  kFsinfo = 19,
  kPathconf = 20,
  kCommit = 21,
};

// These bits serve both ways in ACCESS: the client sends a mask of the rights it asks about,
// allowed() builds the mask of rights held, and access() returns the bits set in both.
constexpr std::uint32_t kAccessRead = 0x01;
constexpr std::uint32_t kAccessLookup = 0x02;
constexpr std::uint32_t kAccessModify = 0x04;
constexpr std::uint32_t kAccessExtend = 0x08;
constexpr std::uint32_t kAccessDelete = 0x10;
constexpr std::uint32_t kAccessExecute = 0x20;

// This bounds the data of one WRITE to 1 MiB (1,048,576 bytes), as the limit handed to the
// argument reader.
constexpr std::size_t kMaxWrite = 1u << 20;
constexpr std::size_t kMaxDirEntries = 4096;  // entries asked of the file system per page

using Bytes = std::span<const std::uint8_t>;
using MaybeAttr = std::optional<Attr>;

void put_time(XdrWriter& w, Time t) {
  w.u32(t.seconds);
  w.u32(t.nanos);
}

// The order and widths are the wire layout of fattr3, so fields must not be reordered. The total
// is fixed at 84 bytes: five words, two 64-bit sizes, two device words, two 64-bit ids and three
// 8-byte times.
void put_attr(XdrWriter& w, const Attr& a) {
  w.u32(std::uint32_t(a.type));
  w.u32(a.mode);
  w.u32(a.nlink);
  w.u32(a.uid);
  w.u32(a.gid);
  w.u64(a.size);
  w.u64(a.used);
  w.u32(a.rdev_major);
  w.u32(a.rdev_minor);
  w.u64(a.fsid);
  w.u64(a.fileid);
  put_time(w, a.atime);
  put_time(w, a.mtime);
  put_time(w, a.ctime);
}

// A flag word comes first and the attributes follow only when it is true, so an absent value costs
// 4 bytes and a present one 88. Failure arms can therefore pass nullopt and still give a
// well-formed reply.
void put_post_op(XdrWriter& w, const MaybeAttr& a) {
  w.boolean(a.has_value());
  if (a) put_attr(w, *a);
}

// wcc_data with no pre-op attributes (this server keeps none) and the post-op ones.
void put_wcc(XdrWriter& w, const MaybeAttr& after) {
  w.boolean(false);
  put_post_op(w, after);
}

void put_post_op_fh(XdrWriter& w, const std::optional<Handle>& fh) {
  w.boolean(fh.has_value());
  if (fh) w.opaque(*fh);
}

Time get_time(XdrReader& r) {
  Time t;
  t.seconds = r.u32();
  t.nanos = r.u32();
  return t;
}

// Mode, uid, gid and size each follow a flag of their own, and one whose flag is false stays unset
// in the result. The two times follow, access time first. Errors are not returned here: the caller
// must check the reader's ok() before using the result.
SetAttr get_sattr(XdrReader& r) {
  SetAttr s;
  if (r.boolean()) s.mode = r.u32();
  if (r.boolean()) s.uid = r.u32();
  if (r.boolean()) s.gid = r.u32();
  if (r.boolean()) s.size = r.u64();
  for (int i = 0; i < 2; ++i) {
    std::uint32_t how = r.u32();
    // A `how` of 2 means the client sends the time itself, and it is the one choice followed by a
    // time on the wire; 0 and 1 carry nothing more. A larger value has no known layout, so the
    // reader is marked failed and the procedure answers GarbageArgs.
    if (how > 2) r.fail();
    Time t = how == 2 ? get_time(r) : Time{};
    if (i == 0) {
      s.atime_how = SetTime(how);
      s.atime = t;
    } else {
      s.mtime_how = SetTime(how);
      s.mtime = t;
    }
  }
  return s;
}

// The handle is a view that does not own its bytes, so the buffer behind it must stay alive while
// the DirOp is in use. The name is a copy of its own.
struct DirOp {
  Bytes fh;
  std::string name;
};

// A name is read whatever its length (filename3 has no bound in XDR, and the
// record's cap bounds it anyway): one too long is answered NFS3ERR_NAMETOOLONG.
DirOp get_dirop(XdrReader& r) {
  DirOp d;
  d.fh = r.opaque(kMaxHandle);
  d.name = r.string(SIZE_MAX);
  return d;
}

// One object serves one call and holds references alone. Each procedure reads all its arguments
// first and checks args_.ok() once, before writing to out_, so GarbageArgs goes out with no
// partial result. File system errors are different: they are encoded as a status in the result,
// and the RPC itself still returns Success.
class Procedures {
 public:
  Procedures(FileSystem& fs, const Call& call, XdrReader& args, XdrWriter& out, Reply& reply)
      : fs_(fs), call_(call), args_(args), out_(out), reply_(reply) {}

  // NULL reads and writes nothing. REMOVE and RMDIR share one method, as do READDIR and
  // READDIRPLUS, with a flag to tell them apart.
  asio::awaitable<AcceptStat> run() {
    switch (call_.proc) {
      case kNull: co_return AcceptStat::Success;
      case kGetattr: co_return co_await getattr();
      case kSetattr: co_return co_await setattr();
      case kLookup: co_return co_await lookup();
      case kAccess: co_return co_await access();
      case kReadlink: co_return co_await readlink();
      case kRead: co_return co_await read();
      case kWrite: co_return co_await write();
      case kCreate: co_return co_await create();
      case kMkdir: co_return co_await mkdir();
      case kSymlink: co_return co_await symlink();
      case kMknod: co_return co_await mknod();
      case kRemove: co_return co_await remove(false);
      case kRmdir: co_return co_await remove(true);
      case kRename: co_return co_await rename();
      case kLink: co_return co_await link();
      case kReaddir: co_return co_await readdir(false);
      case kReaddirplus: co_return co_await readdir(true);
      case kFsstat: co_return co_await fsstat();
      case kFsinfo: co_return co_await fsinfo();
      case kPathconf: co_return co_await pathconf();
      case kCommit: co_return co_await commit();
      default: co_return AcceptStat::ProcUnavail;
    }
  }

 private:
  // The changing procedures ask this before they call the file system, so a read-only one is never
  // asked to change anything and the client gets RoFs. It comes after the handle and name checks,
  // whose errors therefore win.
  bool read_only() { return fs_.capabilities() == Capabilities::ReadOnly; }

  // A failed getattr becomes absent attributes here, so it cannot replace the status a procedure
  // has already chosen. Taking an optional lets a failure arm pass on an id that was never
  // decoded.
  asio::awaitable<MaybeAttr> attr_of(std::optional<FileId> id) {
    if (!id) co_return std::nullopt;
    auto a = co_await fs_.getattr(*id);
    if (!a.ok()) co_return std::nullopt;
    co_return a.value();
  }

  // For procedures that answer from the attributes alone: the handle's status
  // (bad handle, or getattr's) and the attributes when there are any.
  asio::awaitable<std::pair<Stat, MaybeAttr>> status_and_attr(const Bytes& fh) {
    Stat st = Stat::Ok;
    auto id = decode(fh, st);
    MaybeAttr a;
    if (id) {
      // Status and attributes come from the same getattr, so they agree with each other; two
      // separate calls could differ if the file vanished in between.
      auto got = co_await fs_.getattr(*id);
      st = got.status();
      if (got.ok()) a = got.value();
    }
    co_return std::pair<Stat, MaybeAttr>(st, a);
  }

  // The id behind a handle, or none with the status written.
  std::optional<FileId> decode(Bytes fh, Stat& status) {
    // On success `status` is left untouched, which is why callers set it to Stat::Ok beforehand.
    Answer<FileId> id = fs_.fh_to_id(fh);
    if (!id.ok()) {
      status = id.status();
      return std::nullopt;
    }
    return id.value();
  }

  // The folder behind a name-taking argument. A name over kMaxName bytes sets
  // the status but keeps the folder, whose attributes the failure arm carries.
  std::optional<FileId> decode_dir(const DirOp& d, Stat& status) {
    // Callers must test both the returned folder and the status. A bad handle gives no folder, but
    // a name that is too long gives a folder with the status NameTooLong; testing the folder alone
    // would let that name through to the file system.
    auto dir = decode(d.fh, status);
    if (dir && d.name.size() > kMaxName) status = Stat::NameTooLong;
    return dir;
  }

  asio::awaitable<AcceptStat> getattr() {
    Bytes fh = args_.opaque(kMaxHandle);
    if (!args_.ok()) co_return AcceptStat::GarbageArgs;
    Stat st = Stat::Ok;
    auto id = decode(fh, st);
    // GETATTR has no attributes in its failure arm, so the status word is the whole result.
    if (!id) {
      out_.u32(std::uint32_t(st));
      co_return AcceptStat::Success;
    }
    auto a = co_await fs_.getattr(*id);
    out_.u32(std::uint32_t(a.status()));
    if (a.ok()) put_attr(out_, a.value());
    co_return AcceptStat::Success;
  }

  asio::awaitable<AcceptStat> setattr() {
    Bytes fh = args_.opaque(kMaxHandle);
    SetAttr s = get_sattr(args_);
    if (args_.boolean()) get_time(args_);  // guard ctime
    if (!args_.ok()) co_return AcceptStat::GarbageArgs;
    Stat st = Stat::Ok;
    auto id = decode(fh, st);
    if (id) {
      if (read_only()) {
        st = Stat::RoFs;
      } else {
        // Success writes its own reply and returns at once. The other outcomes fall through to the
        // shared tail below, which sends `st` with the attributes as they are then.
        auto a = co_await fs_.setattr(*id, s);
        st = a.status();
        if (a.ok()) {
          out_.u32(0);
          put_wcc(out_, a.value());
          co_return AcceptStat::Success;
        }
      }
    }
    out_.u32(std::uint32_t(st));
    put_wcc(out_, co_await attr_of(id));
    co_return AcceptStat::Success;
  }

  asio::awaitable<AcceptStat> lookup() {
    DirOp d = get_dirop(args_);
    if (!args_.ok()) co_return AcceptStat::GarbageArgs;
    Stat st = Stat::Ok;
    auto dir = decode_dir(d, st);
    if (dir && st == Stat::Ok) {
      auto found = co_await fs_.lookup(*dir, d.name);
      st = found.status();
      if (found.ok()) {
        // The object's attributes are fetched before anything is written, because a failure here
        // turns the whole LOOKUP into a failure with a different layout. On success the order is
        // the handle, the object's attributes, then the folder's.
        auto obj = co_await fs_.getattr(found.value());
        if (obj.ok()) {
          out_.u32(0);
          out_.opaque(fs_.id_to_fh(found.value()));
          put_post_op(out_, obj.value());
          put_post_op(out_, co_await attr_of(dir));
          co_return AcceptStat::Success;
        }
        st = obj.status();
      }
    }
    out_.u32(std::uint32_t(st));
    put_post_op(out_, co_await attr_of(dir));
    co_return AcceptStat::Success;
  }

  asio::awaitable<AcceptStat> access() {
    Bytes fh = args_.opaque(kMaxHandle);
    std::uint32_t wanted = args_.u32();
    if (!args_.ok()) co_return AcceptStat::GarbageArgs;
    auto [st, a] = co_await status_and_attr(fh);
    out_.u32(std::uint32_t(st));
    put_post_op(out_, a);
    // The mask belongs to the success arm alone; the attributes are there just when
    // status_and_attr's getattr succeeded.
    if (a) out_.u32(wanted & allowed(*a));
    co_return AcceptStat::Success;
  }

  // What the caller may do by the mode bits that apply to it.
  std::uint32_t allowed(const Attr& a) {
    // The first class that matches decides alone, with no fallback to a wider one. With mode 0640
    // the owner gets 6 (read, modify, extend), a member of the group 4 (read) and others 0; an
    // owner facing mode 0040 gets nothing even when in the group. Ids count only under kAuthSys,
    // so callers with another flavor are judged as others. Uid 0 gets all three bits whatever the
    // mode.
    std::uint32_t bits;
    if (call_.cred.flavor == kAuthSys && call_.cred.uid == 0) {
      bits = 07;
    } else if (call_.cred.flavor == kAuthSys && call_.cred.uid == a.uid) {
      bits = (a.mode >> 6) & 7;
    } else if (call_.cred.flavor == kAuthSys &&
               (call_.cred.gid == a.gid ||
                std::find(call_.cred.gids.begin(), call_.cred.gids.end(), a.gid) != call_.cred.gids.end())) {
      bits = (a.mode >> 3) & 7;
    } else {
      bits = a.mode & 7;
    }
    std::uint32_t out = 0;
    bool dir = a.type == FileType::Dir;
    if (bits & 4) out |= kAccessRead;
    // The execute bit means searching on a folder and running on anything else. A folder of mode
    // 0750 seen by its group gives bits 5, hence kAccessRead | kAccessLookup, which is 0x03.
    if (bits & 1) out |= dir ? kAccessLookup : kAccessExecute;
    // The write bit gives 0x1c on a folder and 0x0c on other types, since deleting is a right over
    // a folder's entries. A read-only file system withholds all of these, even from uid 0.
    if ((bits & 2) && !read_only()) out |= kAccessModify | kAccessExtend | (dir ? kAccessDelete : 0);
    return out;
  }

  asio::awaitable<AcceptStat> readlink() {
    Bytes fh = args_.opaque(kMaxHandle);
    if (!args_.ok()) co_return AcceptStat::GarbageArgs;
    Stat st = Stat::Ok;
    auto id = decode(fh, st);
    if (id) {
      auto target = co_await fs_.readlink(*id);
      st = target.status();
      if (target.ok()) {
        out_.u32(0);
        put_post_op(out_, co_await attr_of(id));
        out_.string(target.value());
        co_return AcceptStat::Success;
      }
    }
    out_.u32(std::uint32_t(st));
    put_post_op(out_, co_await attr_of(id));
    co_return AcceptStat::Success;
  }

  asio::awaitable<AcceptStat> read() {
    Bytes fh = args_.opaque(kMaxHandle);
    std::uint64_t offset = args_.u64();
    std::uint32_t count = args_.u32();
    if (!args_.ok()) co_return AcceptStat::GarbageArgs;
    Stat st = Stat::Ok;
    auto id = decode(fh, st);
    if (id) {
      FsInfo limits;
      // The cap is the rtmax of a default FsInfo. A client that asks for more gets a shorter read
      // and must ask again from where it ended.
      count = std::min(count, limits.rtmax);
      auto got = co_await fs_.read(*id, offset, count);
      st = got.status();
      if (got.ok()) {
        ReadResult& r = got.value();
        // The bytes may come as a file range, a held buffer or plain data. Clearing the plain data
        // when another form is present leaves one source, so the lengths written below describe
        // what is really sent.
        if (r.from_file || r.held) r.data.clear();
        if (r.size() > count) {  // more than asked: the rest is not the end
          // The form in use is cut down to `count`. If 5000 bytes came back for a count of 4096,
          // 4096 are sent and eof is false, so the client comes back for the other 904.
          if (r.from_file) r.from_file->length = count;
          if (r.held) r.held->bytes = r.held->bytes.first(count);
          r.data.resize(std::min<std::size_t>(r.data.size(), count));
          r.eof = false;
        }
        out_.u32(0);
        // Attributes that came with the data are used as they are, which saves a second getattr.
        put_post_op(out_, r.attr ? r.attr : co_await attr_of(id));
        // The length goes out twice because READ carries its own count and then the length word of
        // the opaque data. Both must be written before the moves below, which empty the parts
        // being measured.
        out_.u32(std::uint32_t(r.size()));
        out_.boolean(r.eof);
        out_.u32(std::uint32_t(r.size()));  // the bytes follow in the reply's data or file
        reply_.data = std::move(r.data);
        reply_.file = std::move(r.from_file);
        // A file range takes precedence, and a held buffer is passed on only without one.
        if (!reply_.file) reply_.held = std::move(r.held);
        co_return AcceptStat::Success;
      }
    }
    out_.u32(std::uint32_t(st));
    put_post_op(out_, co_await attr_of(id));
    co_return AcceptStat::Success;
  }

  asio::awaitable<AcceptStat> write() {
    Bytes fh = args_.opaque(kMaxHandle);
    std::uint64_t offset = args_.u64();
    std::uint32_t count = args_.u32();
    std::uint32_t stable = args_.u32();
    Bytes bytes = args_.opaque(kMaxWrite);
    // `stable` has three legal values, 0 to 2, so a larger one is a malformed call, not a file
    // system error.
    if (!args_.ok() || stable > 2) co_return AcceptStat::GarbageArgs;
    Stat st = Stat::Ok;
    auto id = decode(fh, st);
    if (id) {
      if (read_only()) {
        st = Stat::RoFs;
      } else {
        // The smaller of the stated count and the bytes received is written, which keeps the copy
        // inside the buffer. A count of 8192 with 4096 bytes sent writes 4096, and that is the
        // number reported back.
        std::size_t n = std::min<std::size_t>(count, bytes.size());
        auto a = co_await fs_.write(*id, offset, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + n));
        st = a.status();
        if (a.ok()) {
          out_.u32(0);
          put_wcc(out_, a.value());
          out_.u32(std::uint32_t(n));
          // The reply says FILE_SYNC whatever level the client asked for. commit() relies on this,
          // as it asks the file system to flush nothing.
          out_.u32(2);  // FILE_SYNC
          out_.fixed(fs_.serverid());
          co_return AcceptStat::Success;
        }
      }
    }
    out_.u32(std::uint32_t(st));
    put_wcc(out_, co_await attr_of(id));
    co_return AcceptStat::Success;
  }

  // The answer shared by CREATE, MKDIR, SYMLINK and MKNOD.
  asio::awaitable<void> put_created(Stat st, std::optional<FileId> dir, std::optional<FileId> made, MaybeAttr attr) {
    // On Ok the handle and attributes of the new object come before the folder's wcc data; on
    // failure the wcc data follows the status directly. An exclusive create returns an id alone,
    // so its attributes are fetched here. The folder's attributes are read last and so show it
    // after the change.
    out_.u32(std::uint32_t(st));
    if (st == Stat::Ok) {
      put_post_op_fh(out_, made ? std::optional<Handle>(fs_.id_to_fh(*made)) : std::nullopt);
      if (!attr && made) attr = co_await attr_of(made);
      put_post_op(out_, attr);
    }
    put_wcc(out_, co_await attr_of(dir));
  }

  asio::awaitable<AcceptStat> create() {
    DirOp d = get_dirop(args_);
    std::uint32_t how = args_.u32();
    SetAttr s;
    // What follows depends on `how`: 0 and 1 bring attributes, 2 brings an 8-byte verifier. For
    // any other value the rest cannot be decoded, so the reader is failed and the call ends as
    // GarbageArgs.
    if (how == 0 || how == 1) {
      s = get_sattr(args_);
    } else if (how == 2) {
      args_.fixed(8);  // verifier
    } else {
      args_.fail();
    }
    if (!args_.ok()) co_return AcceptStat::GarbageArgs;
    Stat st = Stat::Ok;
    auto dir = decode_dir(d, st);
    std::optional<FileId> made;
    MaybeAttr attr;
    if (dir && st == Stat::Ok) {
      if (read_only()) {
        st = Stat::RoFs;
      } else if (how == 2) {
        auto r = co_await fs_.create_exclusive(*dir, d.name);
        st = r.status();
        if (r.ok()) made = r.value();
      } else {
        auto r = co_await fs_.create(*dir, d.name, s);
        st = r.status();
        if (r.ok()) {
          made = r.value().first;
          attr = r.value().second;
        }
      }
    }
    co_await put_created(st, dir, made, attr);
    co_return AcceptStat::Success;
  }

  asio::awaitable<AcceptStat> mkdir() {
    DirOp d = get_dirop(args_);
    get_sattr(args_);
    if (!args_.ok()) co_return AcceptStat::GarbageArgs;
    Stat st = Stat::Ok;
    auto dir = decode_dir(d, st);
    std::optional<FileId> made;
    MaybeAttr attr;
    if (dir && st == Stat::Ok) {
      if (read_only()) {
        st = Stat::RoFs;
      } else {
        auto r = co_await fs_.mkdir(*dir, d.name);
        st = r.status();
        if (r.ok()) {
          made = r.value().first;
          attr = r.value().second;
        }
      }
    }
    co_await put_created(st, dir, made, attr);
    co_return AcceptStat::Success;
  }

  asio::awaitable<AcceptStat> symlink() {
    DirOp d = get_dirop(args_);
    SetAttr s = get_sattr(args_);
    std::string target = args_.string(SIZE_MAX);
    if (!args_.ok()) co_return AcceptStat::GarbageArgs;
    Stat st = Stat::Ok;
    auto dir = decode_dir(d, st);
    // The target is read without a bound so that one too long is answered NameTooLong and not
    // GarbageArgs. A bad handle or an overlong name is reported ahead of it.
    if (dir && st == Stat::Ok && target.size() > kMaxPath) st = Stat::NameTooLong;
    std::optional<FileId> made;
    MaybeAttr attr;
    if (dir && st == Stat::Ok) {
      if (read_only()) {
        st = Stat::RoFs;
      } else {
        auto r = co_await fs_.symlink(*dir, d.name, target, s);
        st = r.status();
        if (r.ok()) {
          made = r.value().first;
          attr = r.value().second;
        }
      }
    }
    co_await put_created(st, dir, made, attr);
    co_return AcceptStat::Success;
  }

  asio::awaitable<AcceptStat> mknod() {
    DirOp d = get_dirop(args_);
    std::uint32_t type = args_.u32();
    // The type decides what follows: devices bring attributes and two device numbers, sockets and
    // pipes attributes alone, other types nothing. It is all read even though no node will be
    // made, so that a truncated call is still answered GarbageArgs.
    switch (FileType(type)) {
      case FileType::Chr:
      case FileType::Blk:
        get_sattr(args_);
        args_.u32();
        args_.u32();
        break;
      case FileType::Sock:
      case FileType::Fifo:
        get_sattr(args_);
        break;
      default:
        break;
    }
    if (!args_.ok() || type < 1 || type > 7) co_return AcceptStat::GarbageArgs;
    Stat st = Stat::Ok;
    auto dir = decode_dir(d, st);
    if (dir && st == Stat::Ok) st = read_only() ? Stat::RoFs : Stat::NotSupp;  // no operation makes special files
    co_await put_created(st, dir, std::nullopt, std::nullopt);
    co_return AcceptStat::Success;
  }

  asio::awaitable<AcceptStat> remove(bool rmdir) {
    DirOp d = get_dirop(args_);
    if (!args_.ok()) co_return AcceptStat::GarbageArgs;
    Stat st = Stat::Ok;
    auto dir = decode_dir(d, st);
    if (dir && st == Stat::Ok) {
      if (read_only()) {
        st = Stat::RoFs;
      } else {
        // The file system has one remove operation for both procedures, so RMDIR first looks the
        // name up and reads its type, giving NotDir for anything but a folder. A failed lookup is
        // carried through as a failed Answer<Attr>, so a single expression picks the status.
        if (rmdir) {
          auto found = co_await fs_.lookup(*dir, d.name);
          auto a = found.ok() ? co_await fs_.getattr(found.value()) : Answer<Attr>(found.status());
          st = !a.ok() ? a.status() : a.value().type != FileType::Dir ? Stat::NotDir : Stat::Ok;
        }
        if (st == Stat::Ok) st = co_await fs_.remove(*dir, d.name);
      }
    }
    out_.u32(std::uint32_t(st));
    put_wcc(out_, co_await attr_of(dir));
    co_return AcceptStat::Success;
  }

  asio::awaitable<AcceptStat> rename() {
    DirOp from = get_dirop(args_);
    DirOp to = get_dirop(args_);
    if (!args_.ok()) co_return AcceptStat::GarbageArgs;
    Stat st = Stat::Ok;
    auto from_dir = decode_dir(from, st);
    // With a bad source handle the target is not decoded, so the source's error stands and the
    // target's wcc data goes out empty. When just the source name is too long the target is still
    // decoded, for its attributes, and a bad target handle then replaces the status.
    auto to_dir = from_dir ? decode_dir(to, st) : std::nullopt;
    if (from_dir && to_dir && st == Stat::Ok) {
      st = read_only() ? Stat::RoFs : co_await fs_.rename(*from_dir, from.name, *to_dir, to.name);
    }
    out_.u32(std::uint32_t(st));
    // Success and failure have the same layout here: status, then the source folder's wcc data,
    // then the target's.
    put_wcc(out_, co_await attr_of(from_dir));
    put_wcc(out_, co_await attr_of(to_dir));
    co_return AcceptStat::Success;
  }

  asio::awaitable<AcceptStat> link() {
    Bytes fh = args_.opaque(kMaxHandle);
    DirOp d = get_dirop(args_);
    if (!args_.ok()) co_return AcceptStat::GarbageArgs;
    Stat st = Stat::Ok;
    auto file = decode(fh, st);
    auto dir = file ? decode_dir(d, st) : std::nullopt;
    // Handle and name errors have already been settled, so they win over this refusal.
    if (file && dir && st == Stat::Ok) st = read_only() ? Stat::RoFs : Stat::NotSupp;  // no operation makes hard links
    out_.u32(std::uint32_t(st));
    put_post_op(out_, co_await attr_of(file));
    put_wcc(out_, co_await attr_of(dir));
    co_return AcceptStat::Success;
  }

  asio::awaitable<AcceptStat> readdir(bool plus) {
    Bytes fh = args_.opaque(kMaxHandle);
    std::uint64_t cookie = args_.u64();
    CookieVerifier verifier{};  // the file system checks the cookie and the verifier together
    auto verifier_bytes = args_.fixed(verifier.size());
    std::copy(verifier_bytes.begin(), verifier_bytes.end(), verifier.begin());
    std::uint32_t dircount = args_.u32();
    // READDIR sends a single count, which stands in for both limits.
    std::uint32_t maxcount = plus ? args_.u32() : dircount;
    if (!args_.ok()) co_return AcceptStat::GarbageArgs;
    Stat st = Stat::Ok;
    auto dir = decode(fh, st);
    if (!dir) {
      out_.u32(std::uint32_t(st));
      put_post_op(out_, std::nullopt);
      co_return AcceptStat::Success;
    }
    // The smallest entry takes 24 bytes in a READDIR reply and far more in a
    // READDIRPLUS one; ask for what could fit and stop encoding at the limit.
    std::size_t fits = plus ? std::max<std::size_t>(dircount / 24, maxcount / 128) : dircount / 24;
    std::size_t max_entries = std::clamp<std::size_t>(fits, 1, kMaxDirEntries);
    auto page = co_await fs_.readdir_verified(*dir, cookie, verifier, max_entries);
    MaybeAttr dir_attr = co_await attr_of(dir);
    if (!page.ok()) {
      out_.u32(std::uint32_t(page.status()));
      put_post_op(out_, dir_attr);
      co_return AcceptStat::Success;
    }
    // Sizes are measured from this point, whatever out_ held before. It is also where the reply is
    // cut back to if the Ok status written next has to be withdrawn.
    const std::size_t status_at = out_.size();
    out_.u32(0);
    put_post_op(out_, dir_attr);
    out_.fixed(page.value().verifier);
    // The whole result from its status on, end markers (8 bytes) included, must
    // fit in maxcount; names, ids and cookies alone in dircount.
    std::size_t names_bytes = 0;
    std::size_t written = 0;
    const auto& entries = page.value().entries;
    for (const DirEntry& e : entries) {
      // A name takes a length word, its bytes and padding to a multiple of four. For "notes.txt"
      // that is 4 + 9 + 3 = 16, and entry_dir is 4 + 8 + 16 + 8 = 36.
      std::size_t name_len = 4 + e.name.size() + xdr_pad(e.name.size());
      std::size_t entry_dir = 4 + 8 + name_len + 8;
      std::size_t before = out_.size();
      out_.boolean(true);
      out_.u64(e.fileid);
      out_.string(e.name);
      out_.u64(e.cookie);
      if (plus) {
        put_post_op(out_, e.attr);
        put_post_op_fh(out_, fs_.id_to_fh(e.fileid));
      }
      // dircount never keeps out the first entry: maxcount alone decides TOOSMALL.
      bool over = out_.size() - status_at + 8 > maxcount || (plus && written > 0 && names_bytes + entry_dir > dircount);
      if (over) {
        // The entry is encoded first and measured afterwards, so one that does not fit is removed
        // whole by cutting back to where it began. The 8 in the test above keeps room for the two
        // end words.
        out_.bytes().resize(before);
        break;
      }
      names_bytes += entry_dir;
      ++written;
    }
    // An empty page from the file system is not an error: it goes on to the end markers. TooSmall
    // is for a page that had entries of which none fitted.
    if (written == 0 && !entries.empty()) {  // not even one entry fits
      out_.bytes().resize(status_at);
      out_.u32(std::uint32_t(Stat::TooSmall));
      put_post_op(out_, dir_attr);
      co_return AcceptStat::Success;
    }
    out_.boolean(false);
    // The end is reported only when this was the last page and all of it was written. If entries
    // were dropped for space, the client carries on from the last cookie it received.
    out_.boolean(written == entries.size() && page.value().end);
    co_return AcceptStat::Success;
  }

  asio::awaitable<AcceptStat> fsstat() {
    Bytes fh = args_.opaque(kMaxHandle);
    if (!args_.ok()) co_return AcceptStat::GarbageArgs;
    auto [st, a] = co_await status_and_attr(fh);
    out_.u32(std::uint32_t(st));
    put_post_op(out_, a);
    if (st == Stat::Ok) {
      // No sizes to tell: nothing free, nothing to count.
      for (int i = 0; i < 6; ++i) out_.u64(0);
      out_.u32(0);  // invarsec
    }
    co_return AcceptStat::Success;
  }

  asio::awaitable<AcceptStat> fsinfo() {
    Bytes fh = args_.opaque(kMaxHandle);
    if (!args_.ok()) co_return AcceptStat::GarbageArgs;
    Stat st = Stat::Ok;
    auto id = decode(fh, st);
    if (id) {
      auto info = co_await fs_.fsinfo(*id);
      st = info.status();
      if (info.ok()) {
        const FsInfo& f = info.value();
        out_.u32(0);
        put_post_op(out_, co_await attr_of(id));
        // The order is the wire order: maximum, preferred size and multiple for reads, the same
        // three for writes, then the preferred READDIR size.
        for (std::uint32_t v : {f.rtmax, f.rtpref, f.rtmult, f.wtmax, f.wtpref, f.wtmult, f.dtpref}) out_.u32(v);
        out_.u64(f.maxfilesize);
        put_time(out_, f.time_delta);
        out_.u32(f.properties);
        co_return AcceptStat::Success;
      }
    }
    out_.u32(std::uint32_t(st));
    put_post_op(out_, co_await attr_of(id));
    co_return AcceptStat::Success;
  }

  asio::awaitable<AcceptStat> pathconf() {
    Bytes fh = args_.opaque(kMaxHandle);
    if (!args_.ok()) co_return AcceptStat::GarbageArgs;
    auto [st, a] = co_await status_and_attr(fh);
    out_.u32(std::uint32_t(st));
    put_post_op(out_, a);
    if (st == Stat::Ok) {
      // These answers are the same for each file; the file system is asked just for the
      // attributes. The name limit is a literal here while decode_dir enforces kMaxName, so the
      // two must be changed together.
      out_.u32(1);     // linkmax
      out_.u32(255);   // name_max
      out_.boolean(true);   // no_trunc
      out_.boolean(true);   // chown_restricted
      out_.boolean(false);  // case_insensitive
      out_.boolean(true);   // case_preserving
    }
    co_return AcceptStat::Success;
  }

  asio::awaitable<AcceptStat> commit() {
    Bytes fh = args_.opaque(kMaxHandle);
    // The offset and count are read to check the call and then dropped, since no range is flushed.
    args_.u64();
    args_.u32();
    if (!args_.ok()) co_return AcceptStat::GarbageArgs;
    Stat st = Stat::Ok;
    auto id = decode(fh, st);
    if (id && read_only()) st = Stat::RoFs;
    MaybeAttr a = co_await attr_of(id);
    out_.u32(std::uint32_t(st));
    put_wcc(out_, a);
    // This is the same value write() sends. A client compares the two and sends its data again if
    // they differ, so both must come from serverid().
    if (st == Stat::Ok) out_.fixed(fs_.serverid());  // writes are FILE_SYNC already
    co_return AcceptStat::Success;
  }

  FileSystem& fs_;
  const Call& call_;
  XdrReader& args_;
  XdrWriter& out_;
  Reply& reply_;
};

}  // namespace

// The Procedures object lives in this coroutine's frame until run() has finished. It keeps
// references to all five arguments, so the caller must keep them alive until the awaitable
// completes.
asio::awaitable<AcceptStat> nfs3_call(FileSystem& fs, const Call& call, XdrReader& args, XdrWriter& out,
                                      Reply& reply) {
  Procedures procedures(fs, call, args, out, reply);
  co_return co_await procedures.run();
}

}  // namespace kv::nfs
