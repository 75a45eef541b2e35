#include "p2p/src/relay_proto.h"

#include <cstring>

namespace kv::p2p::relay_proto {
namespace {

constexpr std::string_view kChallengeTag{"kvrelay challenge 1\0", 20};

size_t min_payload(FrameType t) {
  switch (t) {
    case FrameType::Challenge: return 32;
    case FrameType::Hello: return 96;
    case FrameType::Send:
    case FrameType::Recv: return 32;
    case FrameType::Resolve: return 32;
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
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(reinterpret_cast<const char*>(data), len);
}

Result<std::optional<Frame>> FrameReader::next() {
  if (buf_.size() - pos_ < 5) return std::optional<Frame>();
  auto* p = reinterpret_cast<const uint8_t*>(buf_.data() + pos_);
  uint8_t type = p[0];
  if (type < 1 || type > kMaxFrameType) return Error("relay frame of unknown type " + std::to_string(type), ErrorKind::InvalidData);
  uint32_t len = (uint32_t(p[1]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 8) | uint32_t(p[4]);
  if (len > kMaxPayload) return Error("relay frame of " + std::to_string(len) + " bytes is too large", ErrorKind::InvalidData);
  auto t = static_cast<FrameType>(type);
  if (len < min_payload(t)) return Error("relay frame is too short for its type", ErrorKind::InvalidData);
  if (buf_.size() - pos_ < 5 + size_t(len)) return std::optional<Frame>();
  Frame f{t, buf_.substr(pos_ + 5, len)};
  pos_ += 5 + len;
  if (pos_ == buf_.size()) {
    std::string().swap(buf_);
    pos_ = 0;
  }
  return std::optional<Frame>(std::move(f));
}

std::string challenge_message(std::string_view challenge) {
  std::string m(kChallengeTag);
  m.append(challenge);
  return m;
}

std::string make_hello(const SecretKey& key, std::string_view challenge, std::string_view token) {
  auto msg = challenge_message(challenge);
  auto sig = key.sign(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  std::string out(reinterpret_cast<const char*>(key.public_key().bytes().data()), 32);
  out.append(reinterpret_cast<const char*>(sig.data()), 64);
  out.append(token);
  return out;
}

Result<Hello> parse_hello(std::string_view payload) {
  if (payload.size() < 96) return Error("relay hello is too short", ErrorKind::InvalidData);
  Hello h;
  std::array<uint8_t, 32> id;
  std::memcpy(id.data(), payload.data(), 32);
  h.id = EndpointId(id);
  std::memcpy(h.signature.data(), payload.data() + 32, 64);
  h.token = std::string(payload.substr(96));
  return h;
}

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
  if (dot != 64) return bad;
  auto signer = EndpointId::parse(rest.substr(0, dot));
  if (!signer) return bad;
  auto sig = from_base64url(rest.substr(dot + 1));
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
