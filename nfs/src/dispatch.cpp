/*
 * Takes one RPC record through call parsing, the program and version checks and the procedure, and
 * frames the outcome as a reply. NFS calls go on to nfs3_call and MOUNT calls are answered here,
 * with the mounted path resolved by the file system. Failures live on two levels: an AcceptStat
 * replaces the whole reply, while a MOUNT status travels inside a successful one. reply_bound
 * reads the same record separately, to estimate the reply's size without running the call.
 */
#include "nfs/src/dispatch.h"

#include <asio/error.hpp>
#include <algorithm>
#include <system_error>

namespace kv::nfs {

namespace {

enum MountProc : std::uint32_t { kMntNull = 0, kMnt = 1, kDump = 2, kUmnt = 3, kUmntAll = 4, kExport = 5 };

enum class MountStat : std::uint32_t {
  Ok = 0,
  Perm = 1,
  NoEnt = 2,
  Io = 5,
  Acces = 13,
  NotDir = 20,
  Inval = 22,
  NameTooLong = 63,
  NotSupp = 10004,
  ServerFault = 10006,
};

// MOUNT has no code for a stale handle, so Stale is told as NoEnt. Any Stat not listed, such as
// BadHandle or RoFs, ends up as Io.
MountStat to_mount_stat(Stat s) {
  switch (s) {
    case Stat::Perm: return MountStat::Perm;
    case Stat::NoEnt:
    case Stat::Stale: return MountStat::NoEnt;
    case Stat::Acces: return MountStat::Acces;
    case Stat::NotDir: return MountStat::NotDir;
    case Stat::Inval: return MountStat::Inval;
    case Stat::NameTooLong: return MountStat::NameTooLong;
    case Stat::NotSupp: return MountStat::NotSupp;
    case Stat::ServerFault: return MountStat::ServerFault;
    default: return MountStat::Io;
  }
}

}  // namespace

// Cuts the first path component out and compares it with the export name. With the name "x",
// "//x/a/b" gives "/a/b" and "/x" gives ""; "/xy" gives none because the lengths differ. A path of
// slashes alone, or an empty export name, matches nothing.
std::optional<std::string> match_export(std::string_view path, std::string_view export_name) {
  std::size_t start = path.find_first_not_of('/');
  if (start == std::string_view::npos || export_name.empty()) return std::nullopt;
  std::string_view rest = path.substr(start);
  std::size_t end = rest.find('/');
  std::string_view first = rest.substr(0, end);
  // Compare every byte whatever the outcome, so timing says nothing of the name.
  unsigned diff = first.size() == export_name.size() ? 0u : 1u;
  // The loop runs over the export name's length, not the path's. A shorter component reads as zero
  // bytes past its end, and `diff` already holds 1 from the length test.
  for (std::size_t i = 0; i < export_name.size(); ++i)
    diff |= unsigned(static_cast<unsigned char>(export_name[i]) ^
                     static_cast<unsigned char>(i < first.size() ? first[i] : 0));
  if (diff != 0) return std::nullopt;
  return std::string(end == std::string_view::npos ? std::string_view{} : rest.substr(end));
}

std::size_t reply_bound(std::span<const std::uint8_t> record) {
  constexpr std::size_t kSmall = 1024;      // a status, attributes, a handle
  constexpr std::size_t kPath = 4096;       // READLINK's path
  constexpr std::size_t kListing = 2u << 20;  // the most a listing page can hold
  ParsedCall parsed = parse_call(record);
  if (parsed.kind != ParsedCall::Kind::Call || parsed.call.prog != kNfsProgram) return kSmall;
  XdrReader args(parsed.args);
  // The file handle is the first argument of each procedure singled out below, so it has to be
  // read past before the counts.
  args.opaque(kMaxHandle);
  std::size_t more = 0;
  switch (parsed.call.proc) {
    case 5: more = kPath; break;
    case 6:  // READ: offset, count
      args.u64();
      // args.ok() is not consulted: the cap bounds the result whatever the count reads as. A READ
      // of 8192 bytes, when rtmax allows it, gives 1024 + 8192 = 9216.
      more = std::min<std::size_t>(args.u32(), FsInfo{}.rtmax);
      break;
    case 16:  // READDIR: cookie, verifier, count
    case 17:  // READDIRPLUS: cookie, verifier, dircount, maxcount
      args.u64();
      args.fixed(8);
      // READDIRPLUS sends dircount ahead of maxcount; reading it away lets both procedures share
      // the next line.
      if (parsed.call.proc == 17) args.u32();
      more = std::min<std::size_t>(args.u32(), kListing);
      break;
    default: break;
  }
  return kSmall + more;
}

asio::awaitable<std::optional<Reply>> Dispatcher::dispatch(std::span<const std::uint8_t> record) {
  ParsedCall parsed = parse_call(record);
  if (parsed.kind == ParsedCall::Kind::Ignore) co_return std::nullopt;
  // A rejected call leaves with the reply parse_call built, without passing through finish()
  // below.
  if (parsed.kind == ParsedCall::Kind::Reject) co_return std::move(parsed.reply);
  const Call& call = parsed.call;

  Reply reply;
  if (call.prog == kNfsProgram || call.prog == kMountProgram) {
    std::uint32_t version = call.prog == kNfsProgram ? kNfsVersion : kMountVersion;
    // One version of each program is served, so it is given as both the lowest and the highest
    // supported.
    if (call.vers != version) {
      reply = prog_mismatch_reply(call.xid, version, version);
    } else {
      reply = accepted_reply(call.xid, AcceptStat::Success);
      // The writer takes over the header bytes and the results are appended behind them. Until
      // out.take() puts them back, reply.head is moved-from and must not be used.
      XdrWriter out(std::move(reply.head));
      XdrReader args(parsed.args);
      // Stays in force when the procedure throws, so an exception becomes a SystemErr reply
      // instead of leaving the coroutine.
      AcceptStat stat = AcceptStat::SystemErr;
      try {
        stat = call.prog == kNfsProgram ? co_await nfs3_call(*fs_, call, args, out, reply)
                                        : co_await mount(call, args, out);
      } catch (const std::system_error& e) {
        if (e.code() == asio::error::operation_aborted) co_return std::nullopt;  // connection gone
      } catch (const std::exception&) {
      }
      if (stat == AcceptStat::Success) {
        reply.head = out.take();
      } else {
        // Starts the reply over, which drops any half-written results in `out` and any bulk data
        // already attached to `reply`.
        reply = accepted_reply(call.xid, stat);
      }
    }
  } else {
    reply = accepted_reply(call.xid, AcceptStat::ProgUnavail);
  }
  reply.finish();
  co_return reply;
}

// Returns the RPC-level outcome only. A refused mount is still AcceptStat::Success, with the
// MountStat written to `out` as its result.
asio::awaitable<AcceptStat> Dispatcher::mount(const Call& call, XdrReader& args, XdrWriter& out) {
  switch (call.proc) {
    case kMntNull:
      co_return AcceptStat::Success;
    case kMnt: {
      std::string path = args.string(kMaxPath);
      if (!args.ok()) co_return AcceptStat::GarbageArgs;
      auto rest = match_export(path, export_name_);
      if (!rest) {
        out.u32(std::uint32_t(MountStat::Acces));  // the file system never hears of it
        co_return AcceptStat::Success;
      }
      Answer<FileId> id = co_await fs_->path_to_id(std::move(*rest));
      if (!id.ok()) {
        out.u32(std::uint32_t(to_mount_stat(id.status())));
        co_return AcceptStat::Success;
      }
      out.u32(std::uint32_t(MountStat::Ok));
      // The order is fixed by the MOUNT protocol: status, handle, then the flavor count followed
      // by that many flavors. The 2 below must change along with the list.
      out.opaque(fs_->id_to_fh(id.value()));
      out.u32(2);  // auth flavors accepted
      out.u32(kAuthSys);
      out.u32(kAuthNone);
      co_return AcceptStat::Success;
    }
    case kDump:
      // No list of mounts: it would name the export to whoever asks.
      out.boolean(false);
      co_return AcceptStat::Success;
    // No mount state is kept, so there is nothing to undo; the path is decoded only to tell a
    // malformed call from a good one.
    case kUmnt:
      args.string(kMaxPath);
      co_return args.ok() ? AcceptStat::Success : AcceptStat::GarbageArgs;
    case kUmntAll:
      co_return AcceptStat::Success;
    case kExport:
      // The export name is a secret shared with the one client meant to mount it.
      out.boolean(false);
      co_return AcceptStat::Success;
    default:
      co_return AcceptStat::ProcUnavail;
  }
}

}  // namespace kv::nfs
