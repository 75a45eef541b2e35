/*
 * Builds and parses the relay's frames, the hello that answers a challenge, the origin a relayed
 * datagram carries, and access tokens. Stream bytes go in through feed, and next is called until
 * it gives no frame; a payload then goes to the parser for its type. Signer and verifier each
 * rebuild the signed message from a fixed tag and the variable part, so changing a tag or a byte
 * layout on one side alone breaks the exchange.
 */
#include "p2p/src/relay_proto.h"

#include <algorithm>
#include <cstring>

namespace kv::p2p::relay_proto {
namespace {

// The explicit length of 20 makes the trailing NUL part of the tag; taken from the literal alone,
// the view would stop before it.
constexpr std::string_view kChallengeTag{"kvrelay challenge 1\0", 20};

// next refuses or skips anything shorter, so code that gets a frame may rely on its fixed fields:
// the relay subtracts 32 from a Send's size, which would wrap around below that. RecvFrom's 37
// covers the id, the kind byte and an IPv4 address; an IPv6 origin needs 41, which parse_recv_from
// checks.
size_t min_payload(FrameType t) {
  switch (t) {
    case FrameType::Challenge: return 32;
    case FrameType::Hello: return 96;
    case FrameType::Send:
    case FrameType::Recv: return 32;
    case FrameType::Resolve: return 32;
    case FrameType::RecvFrom: return 32 + 1 + 4;
    case FrameType::Ok:
    case FrameType::Refused:
    case FrameType::Publish:
    case FrameType::Found:
    case FrameType::NotFound:
    case FrameType::Published:
    case FrameType::NotPublished: return 0;
  }
  return 0;
}

}  // namespace

std::string encode(FrameType type, std::string_view payload) {
  std::string out;
  out.reserve(5 + payload.size());
  out.push_back(static_cast<char>(type));
  // Big-endian: a payload of 300 bytes gets the length bytes 0, 0, 1, 44.
  uint32_t n = static_cast<uint32_t>(payload.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(payload);
  return out;
}

void FrameReader::feed(const uint8_t* data, size_t len) {
  // What was taken goes before more comes, once it is at least half of what is held.
  if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
    // Waiting for half keeps the bytes moved no more than those dropped: with 10 of 16 taken, 6
    // move.
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(reinterpret_cast<const char*>(data), len);
}

void FrameReader::release_taken() {
  if (pos_ == buf_.size()) {
    // Swapping with an empty string gives the memory back, where clear() may keep the capacity
    // that memory() counts.
    std::string().swap(buf_);
    pos_ = 0;
  }
}

// A bad frame isn't consumed, so another call after an error meets the same header and fails
// again.
Result<std::optional<Frame>> FrameReader::next() {
  for (;;) {
    if (skip_ > 0) {
      // A skipped payload may arrive over several feeds: of 70000 bytes with 3000 at hand, 67000
      // stay in skip_ for later calls.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(skip_, buf_.size() - pos_));
      pos_ += n;
      skip_ -= n;
      release_taken();
      if (skip_ > 0) return std::optional<Frame>();
    }
    if (buf_.size() - pos_ < 5) return std::optional<Frame>();
    auto* p = reinterpret_cast<const uint8_t*>(buf_.data() + pos_);
    uint8_t type = p[0];
    if (type < 1 || type > kMaxFrameType) {
      return Error("relay frame of unknown type " + std::to_string(type), ErrorKind::InvalidData);
    }
    // Each byte is widened before its shift, since as an int the top one could run into the sign
    // bit.
    uint32_t len = (uint32_t(p[1]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 8) | uint32_t(p[4]);
    auto t = static_cast<FrameType>(type);
    if (len > kMaxPayload || len < min_payload(t)) {
      if (skips_datagrams_ && (t == FrameType::Recv || t == FrameType::RecvFrom)) {
        pos_ += 5;
        skip_ = len;
        ++skipped_;
        continue;
      }
      if (len > kMaxPayload) {
        return Error("relay frame of " + std::to_string(len) + " bytes is too large", ErrorKind::InvalidData);
      }
      return Error("relay frame is too short for its type", ErrorKind::InvalidData);
    }
    // The header stays untaken until its whole payload is there, so the next call reads it again.
    if (buf_.size() - pos_ < 5 + size_t(len)) return std::optional<Frame>();
    // The payload is copied out before release_taken may free the buffer under it.
    Frame f{t, buf_.substr(pos_ + 5, len)};
    pos_ += 5 + len;
    release_taken();
    return std::optional<Frame>(std::move(f));
  }
}

std::string challenge_message(std::string_view challenge) {
  std::string m(kChallengeTag);
  m.append(challenge);
  return m;
}

std::string make_hello(const SecretKey& key, std::string_view challenge, std::string_view token, uint8_t asks) {
  auto msg = challenge_message(challenge);
  auto sig = key.sign(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  std::string out(reinterpret_cast<const char*>(key.public_key().bytes().data()), 32);
  out.append(reinterpret_cast<const char*>(sig.data()), 64);
  out.append(token);
  // Only to a server that offered it: one that didn't would take the rest for the token.
  asks &= offered(challenge);
  if (asks != 0) {
    out.push_back('\0');
    out.push_back(static_cast<char>(asks));
  }
  return out;
}

// A challenge of just 32 bytes offers nothing; of a longer one only the byte after those 32 is
// read.
uint8_t offered(std::string_view challenge) {
  return challenge.size() > 32 ? static_cast<uint8_t>(challenge[32]) : 0;
}

// Checks the form only: the caller still has to verify the signature against its own challenge,
// and the token.
Result<Hello> parse_hello(std::string_view payload) {
  if (payload.size() < 96) return Error("relay hello is too short", ErrorKind::InvalidData);
  Hello h;
  std::array<uint8_t, 32> id;
  std::memcpy(id.data(), payload.data(), 32);
  h.id = EndpointId(id);
  std::memcpy(h.signature.data(), payload.data() + 32, 64);
  auto rest = payload.substr(96);
  // A token never holds a NUL: what follows one is what the client asks for.
  if (auto nul = rest.find('\0'); nul != std::string_view::npos) {
    // A NUL with nothing after it asks for nothing.
    h.asks = nul + 1 < rest.size() ? static_cast<uint8_t>(rest[nul + 1]) : 0;
    rest = rest.substr(0, nul);
  }
  h.token = std::string(rest);
  return h;
}

std::string encode_origin(const asio::ip::address& a) {
  // An IPv4-mapped address is unwrapped first: its leading 8 bytes are all zero, so cut to a /64
  // all such senders would look the same.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return encode_origin(asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6())));
  }
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return std::string(1, '\x04') + std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  const auto b = a.to_v6().to_bytes();
  return std::string(1, '\x06') + std::string(reinterpret_cast<const char*>(b.data()), 8);
}

Result<RelayedFrom> parse_recv_from(std::string_view payload) {
  const Error bad("relay datagram with a bad origin", ErrorKind::InvalidData);
  if (payload.size() < 33) return bad;
  RelayedFrom r;
  std::array<uint8_t, 32> id;
  std::memcpy(id.data(), payload.data(), 32);
  r.id = EndpointId(id);
  const uint8_t kind = static_cast<uint8_t>(payload[32]);
  // An unknown kind gives 0 and is refused below, together with an origin that is cut short.
  const size_t len = kind == 4 ? 4 : kind == 6 ? 8 : 0;
  if (len == 0 || payload.size() < 33 + len) return bad;
  if (kind == 4) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), payload.data() + 33, 4);
    r.origin = source_of(asio::ip::address(asio::ip::address_v4(b)));
  } else {
    // Zeroed because only the upper 8 bytes are carried; the lower half of the address stays zero.
    asio::ip::address_v6::bytes_type b{};
    std::memcpy(b.data(), payload.data() + 33, 8);
    r.origin = source_of(asio::ip::address(asio::ip::address_v6(b)));
  }
  // A view into payload, not a copy, so the payload's bytes must outlive the result.
  r.datagram = payload.substr(33 + len);
  return r;
}

// The delegate's key is signed but not written in the token: the verifier supplies it, so a token
// made for one id fails for another.
std::string make_access_token(const SecretKey& signer, const EndpointId& delegate) {
  std::string message(kAccessTag);
  message.append(reinterpret_cast<const char*>(delegate.bytes().data()), 32);
  auto sig = signer.sign(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
  return "KVRELAY1." + signer.public_key().to_hex() + "." + to_base64url(sig);
}

Result<EndpointId> verify_access_token(std::string_view token, const EndpointId& delegate) {
  const Error bad("bad access token", ErrorKind::PermissionDenied);
  if (!token.starts_with("KVRELAY1.")) return bad;
  auto rest = token.substr(9);
  auto dot = rest.find('.');
  // This also refuses a missing dot, as npos isn't 64, the number of hex digits in a 32-byte key.
  if (dot != 64) return bad;
  auto signer = EndpointId::parse(rest.substr(0, dot));
  if (!signer) return bad;
  auto sig = from_base64url(rest.substr(dot + 1));
  // An Ed25519 signature is 64 bytes, and any other decoded length is refused before verify sees
  // it.
  if (!sig || sig->size() != 64) return bad;
  std::string message(kAccessTag);
  message.append(reinterpret_cast<const char*>(delegate.bytes().data()), 32);
  if (!signer->verify(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message.data()), message.size()),
                      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sig->data()), sig->size()))) {
    return bad;
  }
  return *signer;
}

}  // namespace kv::p2p::relay_proto
