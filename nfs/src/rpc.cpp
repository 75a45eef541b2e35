/*
 * Turns bytes from a TCP stream into RPC calls and builds the headers of the replies. Stream
 * chunks go through RecordReader::feed, which keeps its place between calls and hands out whole
 * records; parse_call then sorts each record into a call to run, a refusal already encoded, or
 * something to ignore. Every reply starts with a zeroed record mark that Reply::finish must fill
 * in once head and payload are complete.
 */
#include "nfs/src/rpc.h"

#include <algorithm>

namespace kv::nfs {

namespace {
constexpr std::uint32_t kCall = 0;
constexpr std::uint32_t kReply = 1;
constexpr std::uint32_t kMsgAccepted = 0;
constexpr std::uint32_t kMsgDenied = 1;
constexpr std::uint32_t kRpcMismatch = 0;
constexpr std::uint32_t kAuthError = 1;
constexpr std::size_t kMaxAuthBody = 400;
constexpr std::size_t kMaxMachineName = 255;
constexpr std::size_t kMaxGids = 16;

XdrWriter reply_start(std::uint32_t xid) {
  XdrWriter w;
  w.u32(0);  // record mark, set by finish()
  w.u32(xid);
  w.u32(kReply);
  return w;
}

// A version mismatch carries two words, the lowest and highest version supported, while an auth
// error carries one, hence `two`. Nothing follows a denial, so it is finished here.
Reply denied(std::uint32_t xid, std::uint32_t reject, std::uint32_t a, std::uint32_t b, bool two) {
  XdrWriter w = reply_start(xid);
  w.u32(kMsgDenied);
  w.u32(reject);
  w.u32(a);
  if (two) w.u32(b);
  Reply r{w.take(), {}};
  r.finish();
  return r;
}

Reply auth_error(std::uint32_t xid, AuthStat stat) {
  return denied(xid, kAuthError, std::uint32_t(stat), 0, false);
}

// Reads an AUTH_SYS body (RFC 5531 appendix A); false when malformed.
bool parse_auth_sys(std::span<const std::uint8_t> body, Credentials& cred) {
  XdrReader r(body);
  r.u32();  // stamp
  cred.machine = r.string(kMaxMachineName);
  cred.uid = r.u32();
  cred.gid = r.u32();
  std::uint32_t n = r.u32();
  if (n > kMaxGids) return false;
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) cred.gids.push_back(r.u32());
  // Leftover bytes make the body malformed too.
  return r.ok() && r.remaining() == 0;
}
}  // namespace

Status RecordReader::feed(std::span<const std::uint8_t> bytes, std::vector<std::vector<std::uint8_t>>& records) {
  while (!bytes.empty()) {
    if (!in_fragment_) {
      // A header may be split across feeds: with 3 bytes kept from the last one, only 1 is taken
      // now.
      std::size_t n = std::min(bytes.size(), 4 - header_len_);
      std::copy_n(bytes.begin(), n, header_ + header_len_);
      header_len_ += n;
      bytes = bytes.subspan(n);
      if (header_len_ < 4) break;
      header_len_ = 0;
      std::uint32_t mark = std::uint32_t(header_[0]) << 24 | std::uint32_t(header_[1]) << 16 |
                           std::uint32_t(header_[2]) << 8 | header_[3];
      last_fragment_ = (mark & 0x80000000u) != 0;
      fragment_left_ = mark & 0x7fffffffu;
      // Checked before the fragment's bytes are stored, against the room left by earlier
      // fragments: with a cap of 1000 and 900 held, 100 passes and 101 fails. The std::min keeps
      // the subtraction from wrapping.
      if (fragment_left_ > max_record_ - std::min(max_record_, record_.size()))
        return Error("RPC record longer than " + std::to_string(max_record_) + " bytes", ErrorKind::InvalidData);
      in_fragment_ = true;
    }
    // Runs even when the header used up the input, so an empty last fragment completes its record
    // at once.
    std::size_t n = std::min(bytes.size(), fragment_left_);
    record_.insert(record_.end(), bytes.begin(), bytes.begin() + n);
    bytes = bytes.subspan(n);
    fragment_left_ -= n;
    if (fragment_left_ == 0) {
      in_fragment_ = false;
      if (last_fragment_) {
        records.push_back(std::move(record_));
        record_.clear();
      }
    }
  }
  return ok();
}

void Reply::finish() {
  // The mark doesn't count its own 4 bytes: a 32-byte head with 5 payload bytes and 3 of padding
  // gives 36.
  std::size_t len = head.size() - 4 + payload() + xdr_pad(payload());
  XdrWriter w(std::move(head));
  w.patch_u32(0, 0x80000000u | std::uint32_t(len));
  head = w.take();
}

// `args` is a span into `record`, so the record must outlive the dispatch.
ParsedCall parse_call(std::span<const std::uint8_t> record) {
  ParsedCall out;
  XdrReader r(record);
  std::uint32_t xid = r.u32();
  std::uint32_t type = r.u32();
  if (!r.ok() || type != kCall) return out;  // replies and scraps are not ours to answer
  std::uint32_t rpcvers = r.u32();
  if (!r.ok()) return out;
  if (rpcvers != kRpcVersion) {
    out.kind = ParsedCall::Kind::Reject;
    out.reply = denied(xid, kRpcMismatch, kRpcVersion, kRpcVersion, true);
    return out;
  }
  Call& c = out.call;
  c.xid = xid;
  c.prog = r.u32();
  c.vers = r.u32();
  c.proc = r.u32();
  std::uint32_t flavor = r.u32();
  auto body = r.opaque(kMaxAuthBody);
  std::uint32_t verf_flavor = r.u32();
  r.opaque(kMaxAuthBody);
  // Reads are checked once here, so a header cut short anywhere after the RPC version gets
  // BadCred.
  if (!r.ok()) {
    out.kind = ParsedCall::Kind::Reject;
    out.reply = auth_error(xid, AuthStat::BadCred);
    return out;
  }
  c.cred.flavor = flavor;
  bool cred_ok = false;
  if (flavor == kAuthNone) {
    cred_ok = body.empty();
  } else if (flavor == kAuthSys) {
    cred_ok = parse_auth_sys(body, c.cred);
  }
  if (!cred_ok) {
    out.kind = ParsedCall::Kind::Reject;
    out.reply = auth_error(xid, AuthStat::BadCred);
    return out;
  }
  if (verf_flavor != kAuthNone) {
    out.kind = ParsedCall::Kind::Reject;
    out.reply = auth_error(xid, AuthStat::BadVerf);
    return out;
  }
  out.kind = ParsedCall::Kind::Call;
  out.args = r.rest();
  return out;
}

// Left unfinished so that results can be appended; the caller must call finish() afterwards.
Reply accepted_reply(std::uint32_t xid, AcceptStat stat) {
  XdrWriter w = reply_start(xid);
  w.u32(kMsgAccepted);
  w.u32(kAuthNone);  // verifier
  w.u32(0);
  w.u32(std::uint32_t(stat));
  return Reply{w.take(), {}};
}

Reply prog_mismatch_reply(std::uint32_t xid, std::uint32_t low, std::uint32_t high) {
  Reply r = accepted_reply(xid, AcceptStat::ProgMismatch);
  XdrWriter w(std::move(r.head));
  w.u32(low);
  w.u32(high);
  r.head = w.take();
  return r;
}

}  // namespace kv::nfs
