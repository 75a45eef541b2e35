#pragma once
// The relay protocol, spoken over TLS on TCP between an endpoint and a relay server.
//
// Every frame is one type byte, a 4-byte big-endian payload length, then the payload.
// The server opens with a challenge; the client proves its endpoint id by signing it
// and may present an access token; then both sides exchange QUIC datagrams addressed
// by endpoint id. Instead of a hello, a client may ask address-lookup requests, one
// answer for each, as many as it likes.
//
// A server may say after the challenge's 32 random bytes what more it offers (a byte of
// flags, signed with the rest); a client asks for it after its token, past a NUL. Each
// side so offers and asks only what the other understands: a server that tells where
// relayed datagrams come from (RecvFrom) does so only to a client that asked.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "core/src/error.h"
#include "p2p/src/admission.h"
#include "p2p/src/key.h"

namespace kv::p2p::relay_proto {

enum class FrameType : uint8_t {
  Challenge = 1,  // server: 32 random bytes
  Hello = 2,      // client: id (32) | signature of the challenge message (64) | token text (may be empty)
  Ok = 3,         // server: the client is admitted
  Refused = 4,    // server: why, as text; the server then closes
  Send = 5,       // client: destination id (32) | datagram
  Recv = 6,       // server: source id (32) | datagram
  Publish = 7,    // client: a signed lookup record
  Resolve = 8,    // client: endpoint id (32)
  Found = 9,      // server: the newest valid record of the id asked for
  NotFound = 10,  // server: no valid record of that id
  Published = 11,     // server: the record is kept
  NotPublished = 12,  // server: why the record was refused, as text
  RecvFrom = 13,      // server: source id (32) | where the sender connects from | datagram
};
constexpr uint8_t kMaxFrameType = 13;

// What a server offers and a client asks for.
constexpr uint8_t kTellsSources = 0x01;  // RecvFrom instead of Recv

constexpr size_t kMaxPayload = 65536 + 128;
// Where a sender connects from takes this much of a RecvFrom at most (an IPv6 /64 and its kind).
constexpr size_t kMaxOrigin = 1 + 8;
// The largest datagram a Send may carry: relayed with its sender's id and where the sender
// connects from, it is still a frame any client reads. A relay drops a larger one.
constexpr size_t kMaxDatagram = kMaxPayload - 32 - kMaxOrigin;

struct Frame {
  FrameType type;
  std::string payload;
};

std::string encode(FrameType type, std::string_view payload);

// Reads frames out of a byte stream that arrives in pieces.
// It keeps no more memory than what it holds needs: once all it was given is taken, none.
class FrameReader {
 public:
  // A reader that skips datagrams passes over a relayed datagram's frame (Recv, RecvFrom)
  // that is over the limit or too short for its type, as a datagram lost: its length
  // still says where the next frame starts. What it passes over it never holds.
  explicit FrameReader(bool skips_datagrams = false) : skips_datagrams_(skips_datagrams) {}
  void feed(const uint8_t* data, size_t len);
  // The next whole frame, none when more bytes are needed, or an error for a bad frame
  // (unknown type, payload over the limit, a payload too short for its type).
  Result<std::optional<Frame>> next();
  // Bytes of memory it holds.
  size_t memory() const { return buf_.capacity(); }
  // Datagram frames passed over.
  uint64_t skipped() const { return skipped_; }

 private:
  // Lets go of what was taken, once that is all it holds.
  void release_taken();

  bool skips_datagrams_;
  std::string buf_;
  size_t pos_ = 0;
  uint64_t skip_ = 0;  // bytes still to pass over
  uint64_t skipped_ = 0;
};

// Fields of a Hello, checked for length.
struct Hello {
  EndpointId id;
  std::array<uint8_t, 64> signature;
  std::string token;
  uint8_t asks = 0;  // what the client asks for of what the server offered
};
Result<Hello> parse_hello(std::string_view payload);
std::string make_hello(const SecretKey& key, std::string_view challenge, std::string_view token, uint8_t asks = 0);
// What a challenge says the server offers.
uint8_t offered(std::string_view challenge);

// Where a relayed datagram's sender connects from, as RecvFrom carries it: an IPv4
// address, or the /64 of an IPv6 one (all the bounds on strangers look at).
std::string encode_origin(const asio::ip::address& a);
struct RelayedFrom {
  EndpointId id;
  Source origin;
  std::string_view datagram;
};
Result<RelayedFrom> parse_recv_from(std::string_view payload);
// What a client signs: a fixed tag, then the challenge.
std::string challenge_message(std::string_view challenge);

// Relay-access tokens: "KVRELAY1.{signer id hex}.{unpadded base64url of the Ed25519
// signature of kAccessTag followed by the delegate's 32-byte key}".
inline constexpr std::string_view kAccessTag{"kelvarun-relay-share:1\0", 23};
std::string make_access_token(const SecretKey& signer, const EndpointId& delegate);
// The signer of a valid token for `delegate`.
Result<EndpointId> verify_access_token(std::string_view token, const EndpointId& delegate);

}  // namespace kv::p2p::relay_proto
