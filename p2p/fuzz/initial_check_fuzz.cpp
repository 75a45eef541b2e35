// The endpoint's check of a stranger's first datagram, before anything is set up for it.
// The first byte chooses what the rest is: even, a datagram as it arrives (real Initials,
// whole, in pieces of a split hello, of another version, cut anywhere); odd, the frames of
// an Initial, sealed here with the keys its destination id gives, so that the frame walk
// behind the decryption is reached too. A packet sealed so must always open.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "p2p/src/initial_check.h"
#include "p2p/tests/initial_packets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kv::p2p::InitialKind;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  if ((mode & 1) == 0) {
    (void)kv::p2p::read_initial(data, size);
    return 0;
  }
  static const std::string dcid("\x83\x94\xc8\xf0\x3e\x51\x57\x08", 8);
  const std::string packet = kv::p2p::test_support::seal_initial(
      dcid, "", "", std::string(reinterpret_cast<const char*>(data), size), mode >> 1);
  if (packet.empty()) std::abort();
  const auto* p = reinterpret_cast<const uint8_t*>(packet.data());
  if (kv::p2p::read_initial(p, packet.size()) == InitialKind::Unopened) std::abort();
  return 0;
}
