/*
 * Builds, signs, encodes and reads back the record that tells where an endpoint can be reached.
 * Signing and checking both rebuild the same byte string from the fields, so encoder and decoder
 * must agree exactly. Bytes from a server go through check_record, which decodes first, then
 * checks identity and signature, then expiry.
 */
#include "p2p/src/lookup_record.h"

#include <cstring>

namespace kv::p2p {
namespace {

// The explicit length of 18 keeps the final NUL in the view. The tag is signed but not sent;
// changing it invalidates existing signatures.
constexpr std::string_view kRecordTag{"kvlookup record 1\0", 18};

// Big-endian: 0x0102 becomes six zero bytes, then 1 and 2.
void put_u64(std::string& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

uint64_t get_u64(const char* p) {
  uint64_t v = 0;
  // Without the cast, a negative char would be sign-extended and set all the higher bits.
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

// Everything but the signature.
std::string fields(const LookupRecord& r) {
  std::string out(reinterpret_cast<const char*>(r.id.bytes().data()), 32);
  put_u64(out, r.issued_ms);
  put_u64(out, r.expires);
  // Two bytes hold the relay length, high byte first: 300 is written as 1, 44. The address count
  // and each address length get one byte.
  out.push_back(static_cast<char>(r.home_relay.size() >> 8));
  out.push_back(static_cast<char>(r.home_relay.size()));
  out.append(r.home_relay);
  out.push_back(static_cast<char>(r.direct.size()));
  for (const auto& a : r.direct) {
    std::string text = to_string(a);
    out.push_back(static_cast<char>(text.size()));
    out.append(text);
  }
  return out;
}

std::string signed_message(const std::string& fields) {
  std::string m(kRecordTag);
  m.append(fields);
  return m;
}

}  // namespace

LookupRecord LookupRecord::make(const SecretKey& key, uint64_t issued_ms, uint64_t expires, std::string home_relay,
                                std::vector<SocketAddr> direct) {
  LookupRecord r;
  r.id = key.public_key();
  r.issued_ms = issued_ms;
  r.expires = expires;
  // An overlong relay is dropped whole, as a cut URL would name something else. Both limits match
  // those decode enforces.
  if (home_relay.size() > kMaxRecordRelayBytes) home_relay.clear();
  r.home_relay = std::move(home_relay);
  if (direct.size() > kMaxRecordDirect) direct.resize(kMaxRecordDirect);
  r.direct = std::move(direct);
  auto msg = signed_message(fields(r));
  r.signature = key.sign(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  return r;
}

std::string LookupRecord::encode() const {
  std::string out = fields(*this);
  out.append(reinterpret_cast<const char*>(signature.data()), 64);
  return out;
}

Result<LookupRecord> LookupRecord::decode(std::string_view bytes) {
  const Error bad("malformed lookup record", ErrorKind::InvalidData);
  // The smallest record, with no relay and no addresses, is 115 bytes, which covers the
  // fixed-position reads below.
  if (bytes.size() > kMaxRecordBytes || bytes.size() < 32 + 8 + 8 + 2 + 1 + 64) return bad;
  LookupRecord r;
  std::array<uint8_t, 32> id;
  std::memcpy(id.data(), bytes.data(), 32);
  r.id = EndpointId(id);
  r.issued_ms = get_u64(bytes.data() + 32);
  r.expires = get_u64(bytes.data() + 40);
  size_t pos = 48;
  size_t relay_len = (size_t(uint8_t(bytes[pos])) << 8) | uint8_t(bytes[pos + 1]);
  pos += 2;
  // Room is required for the count byte and the signature as well as the relay, so the next read
  // stays in bounds.
  if (relay_len > kMaxRecordRelayBytes || bytes.size() < pos + relay_len + 1 + 64) return bad;
  r.home_relay = std::string(bytes.substr(pos, relay_len));
  pos += relay_len;
  size_t n = uint8_t(bytes[pos++]);
  if (n > kMaxRecordDirect) return bad;
  for (size_t i = 0; i < n; ++i) {
    if (bytes.size() < pos + 1 + 64) return bad;
    size_t len = uint8_t(bytes[pos++]);
    if (bytes.size() < pos + len + 64) return bad;
    auto addr = parse_socket_addr(bytes.substr(pos, len));
    if (!addr) return bad;
    r.direct.push_back(*addr);
    pos += len;
  }
  // The signature must end the input exactly; trailing bytes are refused.
  if (bytes.size() != pos + 64) return bad;
  std::memcpy(r.signature.data(), bytes.data() + pos, 64);
  return r;
}

bool LookupRecord::signed_by_id() const {
  // Signs off on the re-encoded fields, not the received bytes, so an address whose text prints
  // differently after parsing fails here.
  auto msg = signed_message(fields(*this));
  return id.verify(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), signature);
}

EndpointAddr LookupRecord::addr() const {
  EndpointAddr a;
  a.id = id;
  if (!home_relay.empty()) a.relay_urls.insert(home_relay);
  a.direct.insert(direct.begin(), direct.end());
  return a;
}

Result<LookupRecord> check_record(std::string_view bytes, const EndpointId& id, uint64_t now_unix) {
  KV_TRY(auto r, LookupRecord::decode(bytes));
  // The id comparison stops another endpoint's properly signed record from passing as this one's.
  if (r.id != id || !r.signed_by_id()) {
    return Error("the lookup record is not signed by " + id.short_text(), ErrorKind::PermissionDenied);
  }
  // A record expiring at 1000 is valid at 999 and expired at 1000.
  if (r.expires <= now_unix) return Error("the lookup record has expired", ErrorKind::InvalidData);
  return r;
}

}  // namespace kv::p2p
