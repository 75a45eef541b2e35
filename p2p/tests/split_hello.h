#pragma once
// Client hellos too large for one Initial, and a server that receives the first two
// Initials of a hello swapped.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/src/endpoint.h"
#include "p2p/src/endpoint_internal.h"
#include "p2p/tests/half_open.h"
#include "p2p/tests/initial_packets.h"

namespace kv::p2p::test_support {

// A private-use extension that makes a client's hello 20,000 bytes larger: more than one
// Initial holds on loopback (whose datagrams are 16 KiB), as post-quantum key shares make
// a hello more than one holds on a network.
inline int add_hello_filler(gnutls_session_t, gnutls_buffer_t extdata) {
  const std::string filler(20'000, '\x5a');
  return gnutls_buffer_append_data(extdata, filler.data(), filler.size()) == 0 ? int(filler.size()) : -1;
}
inline int ignore_hello_filler(gnutls_session_t, const unsigned char*, size_t) { return 0; }

// From now on the hellos `client` sends come in two Initials.
inline void send_larger_hellos(Endpoint& client) {
  on_core(client, [](EndpointCore& core) {
    core.tls_session_made = [](gnutls_session_t s, bool is_server) {
      if (!is_server) {
        gnutls_session_ext_register(s, "filler", 0xff5a, GNUTLS_EXT_TLS, ignore_hello_filler, add_hello_filler,
                                    nullptr, nullptr, nullptr, GNUTLS_EXT_FLAG_CLIENT_HELLO);
      }
    };
    return true;
  });
}

// What the server was handed of the hellos from one address.
struct SwappedHellos {
  std::mutex mu;
  std::string first_dcid;  // of the hello's first Initial, whose keys protect all its Initials
  int initials = 0;        // datagrams that begin with an Initial carrying some of the hello
  int lost = 0;            // of those, lost: all after the first two
  std::shared_ptr<std::string> first;
  std::vector<std::string> log;  // what came, for a failure's message
};

// From now on `server` takes the first two Initials of each hello from `from` (the only
// endpoint that sends it Initials) in the other order, and loses every further Initial carrying some of the hello that the client sends
// (so only what came first can complete the handshake). Another hello begins when
// `next_hello` is called.
inline std::shared_ptr<SwappedHellos> swap_hello_initials(Endpoint& server, const Sockaddr& from, bool lose_later = true) {
  auto seen = std::make_shared<SwappedHellos>();
  on_core(server, [seen, from, lose_later](EndpointCore& core) {
    core.lose_received = [seen, from, lose_later, core = core.shared_from_this()](const uint8_t* data, size_t len) {
      ngtcp2_pkt_hd hd;
      if (len == 0 || (data[0] & 0x80) == 0 || ngtcp2_pkt_decode_hd_long(&hd, data, len) < 0 ||
          hd.type != NGTCP2_PKT_INITIAL || hd.scid.datalen != kCidLen) {
        return false;  // not an endpoint's Initial (strangers' made-up ones have shorter ids)
      }
      std::lock_guard lock(seen->mu);
      if (seen->first && data == reinterpret_cast<const uint8_t*>(seen->first->data())) return false;  // handed back
      if (seen->first_dcid.empty()) seen->first_dcid.assign(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen);
      const std::string_view datagram(reinterpret_cast<const char*>(data), len);
      const auto frames = open_initial(datagram, seen->first_dcid);
      seen->log.push_back(std::to_string(len) + (frames ? (carries_crypto(*frames) ? " hello" : " ack") : " ?"));
      if (!frames || !carries_crypto(*frames)) return false;
      const int nth = ++seen->initials - seen->lost;
      if (nth > 2) {
        if (!lose_later) return false;
        ++seen->lost;
        return true;
      }
      if (nth == 1) {
        seen->first = std::make_shared<std::string>(datagram);
        return true;
      }
      // The second is taken in now, the first right after it.
      asio::post(core->strand, [core, first = seen->first, from] {
        core->on_datagram(reinterpret_cast<const uint8_t*>(first->data()), first->size(), from);
        core->flush_touched();  // as the socket's reader does after each batch
      });
      return false;
    };
    return true;
  });
  return seen;
}

// The next hello from that address is swapped again.
inline void next_hello(SwappedHellos& seen) {
  std::lock_guard lock(seen.mu);
  seen.first_dcid.clear();
  seen.log.clear();
  seen.initials = 0;
  seen.lost = 0;
  seen.first.reset();
}

}  // namespace kv::p2p::test_support
