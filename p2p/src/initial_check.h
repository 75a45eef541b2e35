#pragma once
// Telling a client's Initial packet from bytes shaped like one, before anything is set up
// for it.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv::p2p {

enum class InitialKind {
  Unopened,  // not a client Initial that its keys open
  NoHello,   // opens, but doesn't begin a client hello (PING and PADDING, say)
  Hello,     // opens, and carries the start of a client hello
  HelloPiece,  // opens, and carries only a later piece of a client hello (one split over
               // several Initials, whose start comes in another)
};

// What the datagram's first packet is: a client Initial that opens with the keys its
// destination connection id gives, and whether it begins a client hello. Anyone can derive
// those keys, so this proves nothing about the sender: it only costs junk a key derivation
// and one decryption where it would cost a connection and a TLS session. Packets coalesced
// after the first are not read. Of the frames, only those an Initial may carry are read.
InitialKind read_initial(const uint8_t* data, size_t len);
inline bool initial_opens(const uint8_t* data, size_t len) { return read_initial(data, len) != InitialKind::Unopened; }

// The frames of a client Initial (the datagram's first packet), opened with the keys its
// destination id gives; false when they don't open it.
bool open_client_initial(const uint8_t* data, size_t len, std::vector<uint8_t>& frames);

// The keys that protect a client's Initial packets of QUIC v1 sent to `dcid`, and the
// header protection mask they give for a sample; for tests that build such packets.
struct InitialKeys {
  uint8_t key[16];
  uint8_t iv[12];
  uint8_t hp[16];
};
bool client_initial_keys(InitialKeys& out, uint32_t version, const uint8_t* dcid, size_t dcidlen);
bool initial_hp_mask(uint8_t mask[5], const uint8_t hp[16], const uint8_t* sample);

}  // namespace kv::p2p
