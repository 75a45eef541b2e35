#pragma once
// Telling a client's Initial packet from bytes shaped like one, before anything is set up
// for it.

#include <cstddef>
#include <cstdint>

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

}  // namespace kv::p2p
