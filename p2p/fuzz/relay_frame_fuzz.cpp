// The relay frame reader on arbitrary bytes, fed in pieces of varying size, and the
// hellos, lookup records and relayed datagrams' origins in the frames it reads.

#include <cstddef>
#include <cstdint>

#include "p2p/src/lookup_record.h"
#include "p2p/src/relay_proto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kv::p2p::relay_proto;
  FrameReader reader;
  size_t off = 0;
  size_t step = size > 0 ? (data[0] % 7) + 1 : 1;
  while (off < size) {
    size_t n = std::min(step, size - off);
    reader.feed(data + off, n);
    off += n;
    for (;;) {
      auto f = reader.next();
      if (!f || !*f) break;
      if ((*f)->type == FrameType::Hello) (void)parse_hello((*f)->payload);
      if ((*f)->type == FrameType::RecvFrom) (void)parse_recv_from((*f)->payload);
      if ((*f)->type == FrameType::Publish || (*f)->type == FrameType::Found) {
        if (auto r = kv::p2p::LookupRecord::decode((*f)->payload)) (void)r->signed_by_id();
      }
    }
  }
  return 0;
}
