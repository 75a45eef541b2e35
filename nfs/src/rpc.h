#pragma once
// ONC RPC version 2 (RFC 5531) over TCP: record marking, call headers,
// credentials and reply headers.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/src/error.h"
#include "nfs/src/types.h"
#include "nfs/src/xdr.h"

namespace kv::nfs {

constexpr std::uint32_t kRpcVersion = 2;
constexpr std::uint32_t kAuthNone = 0;
constexpr std::uint32_t kAuthSys = 1;

enum class AcceptStat : std::uint32_t {
  Success = 0,
  ProgUnavail = 1,
  ProgMismatch = 2,
  ProcUnavail = 3,
  GarbageArgs = 4,
  SystemErr = 5,
};

enum class AuthStat : std::uint32_t { BadCred = 1, RejectedCred = 2, BadVerf = 3, RejectedVerf = 4, TooWeak = 5 };

// Splits a TCP byte stream into records (RFC 5531 section 11): each fragment has a
// 4-byte header whose top bit marks the last fragment of a record and whose low
// 31 bits give its length. A record longer than the cap is an error.
class RecordReader {
 public:
  explicit RecordReader(std::size_t max_record) : max_record_(max_record) {}

  // Takes the next bytes of the stream; appends every record it completes.
  Status feed(std::span<const std::uint8_t> bytes, std::vector<std::vector<std::uint8_t>>& records);
  // A record has begun and is not complete yet.
  bool partial() const { return header_len_ > 0 || in_fragment_ || !record_.empty(); }

 private:
  std::size_t max_record_;
  std::uint8_t header_[4] = {};
  std::size_t header_len_ = 0;
  std::size_t fragment_left_ = 0;
  bool last_fragment_ = false;
  bool in_fragment_ = false;
  std::vector<std::uint8_t> record_;
};

struct Credentials {
  std::uint32_t flavor = kAuthNone;
  // AUTH_SYS identity; "nobody" for AUTH_NONE.
  std::uint32_t uid = 65534;
  std::uint32_t gid = 65534;
  std::vector<std::uint32_t> gids;
  std::string machine;
};

struct Call {
  std::uint32_t xid = 0;
  std::uint32_t prog = 0;
  std::uint32_t vers = 0;
  std::uint32_t proc = 0;
  Credentials cred;
};

// An encoded reply ready to be sent: `head` begins with the record mark; `data`
// or `file` (bulk file data, may be empty) follows it, then its XDR padding.
struct Reply {
  std::vector<std::uint8_t> head;
  std::vector<std::uint8_t> data;
  std::optional<FileBytes> file;  // in place of `data`
  std::optional<HeldBytes> held;  // in place of `data`
  // Writes the record mark for the whole reply (one fragment).
  void finish();
  std::size_t payload() const { return file ? file->length : held ? held->bytes.size() : data.size(); }
  // Bytes on the wire.
  std::size_t size() const { return head.size() + payload() + xdr_pad(payload()); }
};

// What a record holds.
struct ParsedCall {
  enum class Kind {
    Call,    // a call to dispatch: `call` and `args` are set
    Reject,  // a call refused by RPC itself: `reply` is set
    Ignore,  // not a call (or too short to name one): nothing to answer
  } kind = Kind::Ignore;
  Call call;
  std::span<const std::uint8_t> args;
  Reply reply;
};

ParsedCall parse_call(std::span<const std::uint8_t> record);

// Begins an accepted reply (verifier AUTH_NONE) with the given status; the result
// of the procedure follows for Success.
Reply accepted_reply(std::uint32_t xid, AcceptStat stat);
// An accepted reply of PROG_MISMATCH naming the supported versions.
Reply prog_mismatch_reply(std::uint32_t xid, std::uint32_t low, std::uint32_t high);

}  // namespace kv::nfs
