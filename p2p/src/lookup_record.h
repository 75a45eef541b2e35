#pragma once
// Address-lookup records: where an endpoint can be reached now (its home relay and
// direct addresses), signed with the endpoint's key, with the time it was made and an
// expiry. Lookup servers keep the newest valid record per endpoint id; whoever resolves
// an id checks the record again, trusting no server.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/error.h"
#include "p2p/src/endpoint.h"

namespace kv::p2p {

inline constexpr size_t kMaxRecordRelayBytes = 512;
inline constexpr size_t kMaxRecordDirect = 16;
// The largest encoded record: what one server keeps per endpoint id.
inline constexpr size_t kMaxRecordBytes = 32 + 8 + 8 + 2 + kMaxRecordRelayBytes + 1 + kMaxRecordDirect * 64 + 64;

struct LookupRecord {
  EndpointId id;
  uint64_t issued_ms = 0;  // wall-clock milliseconds when signed: the newer record wins
  uint64_t expires = 0;    // Unix seconds
  std::string home_relay;  // empty when the endpoint has none
  std::vector<SocketAddr> direct;
  std::array<uint8_t, 64> signature{};

  // Signs the record's fields with `key`, whose public key becomes the record's id.
  // Addresses beyond kMaxRecordDirect are left out.
  static LookupRecord make(const SecretKey& key, uint64_t issued_ms, uint64_t expires, std::string home_relay,
                           std::vector<SocketAddr> direct);
  // The record's fields as bytes, and the signature last.
  std::string encode() const;
  // Reads the fields; says nothing about the signature or the expiry.
  static Result<LookupRecord> decode(std::string_view bytes);
  bool signed_by_id() const;
  EndpointAddr addr() const;
};

// A record read from a server, checked: well formed, signed by `id`'s key, not expired
// at `now_unix`.
Result<LookupRecord> check_record(std::string_view bytes, const EndpointId& id, uint64_t now_unix);

}  // namespace kv::p2p
