#pragma once
// Strangers that start handshakes and never finish them: endpoints of their own that send
// real client Initials to a target and drop whatever comes back, and a look at what the
// target holds meanwhile.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>

#include "p2p/src/endpoint.h"
#include "p2p/src/endpoint_internal.h"

namespace kv::p2p::test_support {

// Runs `f` on the endpoint's strand, where its inner state lives, and gives its value.
// Not for a thread of the endpoint's own runtime.
template <class F>
auto on_core(Endpoint& ep, F f) -> decltype(f(*ep.core())) {
  std::promise<decltype(f(*ep.core()))> out;
  asio::post(ep.core()->strand, [&] { out.set_value(f(*ep.core())); });
  return out.get_future().get();
}

// An endpoint bound to `at` that only dials, and whose handshakes outlast any test.
inline std::shared_ptr<Endpoint> stranger_endpoint(asio::any_io_executor ex, const SocketAddr& at) {
  TransportConfig patient;
  patient.handshake_timeout = std::chrono::minutes(5);
  auto ep = Endpoint::builder().bind_addr(at).transport(patient).bind(ex);
  EXPECT_TRUE(ep.ok()) << to_string(at) << ": " << ep.error().to_string();
  return ep.ok() ? *ep : nullptr;
}

// From now on `from` loses every datagram it receives, and it starts `n` handshakes with
// `to`: at its first direct address, or through its first relay when it has none. Each
// sends its Initial again as the client's time-outs pass, and never gets further. Gives
// the count of datagrams `from` has received (and lost) since.
inline std::shared_ptr<std::atomic<uint64_t>> start_half_open(Endpoint& from, const EndpointAddr& to,
                                                              const std::string& alpn, int n) {
  auto received = std::make_shared<std::atomic<uint64_t>>(0);
  on_core(from, [&](EndpointCore& core) {
    core.lose_received = [received](const uint8_t*, size_t) {
      ++*received;
      return true;
    };
    for (int i = 0; i < n; ++i) {
      auto target = to.direct.empty() ? core.relay_addr(*to.relay_urls.begin(), to.id)
                                      : *core.direct_target(*to.direct.begin());
      EXPECT_TRUE(core.dial(target, to.id, alpn).ok());
    }
    return true;
  });
  return received;
}

// The target's handshakes in progress, and the most any source or block of them holds.
struct Held {
  size_t all = 0;
  size_t most_of_a_source = 0;
  size_t most_of_a_block = 0;
};

inline Held held(Endpoint& target) {
  return on_core(target, [](EndpointCore& core) {
    Held h;
    const FairShare& share = core.handshakes.share();
    h.all = share.size();
    for (auto& [ticket, c] : core.handshaking) {
      const Source s = core.source_of(c->remote);
      h.most_of_a_source = std::max(h.most_of_a_source, share.of_source(s));
      h.most_of_a_block = std::max(h.most_of_a_block, share.of_block(s.block));
    }
    return h;
  });
}

}  // namespace kv::p2p::test_support
