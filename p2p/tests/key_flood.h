#pragma once
// Strangers that dial an endpoint through its relay with keys they just made, many from
// one address, as clients whose handshakes never get further, and the real client
// Initials they send.

#include <poll.h>

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "p2p/src/endpoint.h"
#include "p2p/src/endpoint_internal.h"
#include "p2p/src/key.h"
#include "p2p/src/relay_proto.h"
#include "p2p/tests/initial_packets.h"
#include "p2p/tests/relay_peer.h"

namespace kv::p2p::test_support {

// The first datagrams of `n` dials of a real endpoint offering `alpn`: its client Initials,
// each with a destination id of its own, of the size they have on a network (on loopback
// an endpoint pads them to the larger datagrams loopback carries). Made on `ex` (not from
// one of its threads) by dialling, through the relay at `relay_url`, an endpoint that loses
// all it receives. Fewer when something failed.
inline std::vector<std::string> real_initials(size_t n, const std::string& relay_url, const std::string& alpn,
                                              asio::any_io_executor ex) {
  std::vector<std::string> out;
  std::mutex mu;
  const SocketAddr lo(asio::ip::make_address("127.0.0.1"), 0);
  TransportConfig patient;
  patient.handshake_timeout = std::chrono::minutes(5);  // its dials never end by themselves
  auto sink = Endpoint::builder().relay_map({{relay_url, std::nullopt}}).bind_addr(lo).bind(ex);
  auto client = Endpoint::builder().transport(patient).bind_addr(lo).bind(ex);
  if (!sink.ok() || !client.ok()) return out;
  auto on_strand = [](Endpoint& ep, auto f) {
    std::promise<void> done;
    asio::post(ep.core()->strand, [&] {
      f(*ep.core());
      done.set_value();
    });
    done.get_future().wait();
  };
  auto made = [&] {
    std::lock_guard lock(mu);
    return out.size();
  };
  std::set<std::string> ids;
  on_strand(**sink, [&](EndpointCore& core) {
    core.lose_received = [&](const uint8_t* data, size_t len) {
      ngtcp2_pkt_hd hd;
      if (ngtcp2_pkt_decode_hd_long(&hd, data, len) < 0) return true;
      std::lock_guard lock(mu);
      if (ids.insert(std::string(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen)).second) {
        out.emplace_back(reinterpret_cast<const char*>(data), len);
      }
      return true;
    };
  });
  const EndpointId to = (*sink)->id();
  auto theirs = (*sink)->core()->relay_client(relay_url, std::nullopt, false);
  auto mine = (*client)->core()->relay_client(relay_url, std::nullopt, true);
  if (theirs && mine && theirs->wait_ready(std::chrono::seconds(10)).ok() &&
      mine->wait_ready(std::chrono::seconds(10)).ok()) {
    for (size_t dialled = 0; dialled < n;) {
      const size_t batch = std::min<size_t>(n - dialled, 50);
      on_strand(**client, [&](EndpointCore& core) {
        for (size_t i = 0; i < batch; ++i) (void)core.dial(core.relay_addr(relay_url, to), to, alpn);
      });
      dialled += batch;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (made() < dialled && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (made() < dialled) break;
    }
  }
  (*client)->close();
  (*sink)->close();
  // Nothing more is taken once the sink is closed.
  on_strand(**sink, [](EndpointCore& core) { core.lose_received = nullptr; });
  std::lock_guard lock(mu);
  out.resize(std::min(out.size(), n));
  return out;
}

// Strangers with keys they just made, each admitted by the relay on a connection of its
// own from one address, each dialling `to` again and again with its own real client
// Initial, as a client whose handshake gets no further does. A stranger answered with a
// Retry sends its Initial again with the Retry's token from then on, as a client does, and
// starts over without it once the token is about to expire (a new dial); nothing else it
// is sent is answered.
class KeyFlood {
 public:
  KeyFlood(uint16_t port, const std::string& from, const EndpointId& to, const std::vector<std::string>& initials,
           std::chrono::milliseconds every)
      : to_(to) {
    constexpr size_t kThreads = 8;
    std::vector<std::vector<Stranger>> groups(kThreads);
    std::vector<std::thread> openers;
    for (size_t t = 0; t < kThreads; ++t) {
      openers.emplace_back([&, t] {
        for (size_t i = t; i < initials.size(); i += kThreads) {
          auto p = RelayPeer::over(tcp_connect(port, from.c_str()), std::chrono::seconds(20));
          if (!p || !p->hello(SecretKey::generate())) continue;
          groups[t].push_back(Stranger{std::move(*p), initials[i], initials[i]});
        }
      });
    }
    for (auto& t : openers) t.join();
    for (auto& g : groups) {
      admitted_ += g.size();
      senders_.emplace_back([this, every, group = std::move(g)]() mutable { run(group, every); });
    }
  }
  ~KeyFlood() { stop(); }
  void stop() {
    flooding_ = false;
    for (auto& t : senders_) {
      if (t.joinable()) t.join();
    }
  }
  size_t admitted() const { return admitted_; }
  size_t retried() const { return retried_; }

 private:
  struct Stranger {
    RelayPeer peer;
    std::string initial;  // as first sent
    std::string sending;  // what it sends now: the first, or the one after a Retry
    std::chrono::steady_clock::time_point retried{};
  };
  // Less than the life of an endpoint's Retry token.
  static constexpr auto kTokenUse = std::chrono::seconds(5);
  // Each stranger of the group sends once in `every`, spread evenly over it, as many
  // clients on their own would: a flood without gaps.
  void run(std::vector<Stranger>& group, std::chrono::milliseconds every) {
    if (group.empty()) return;
    std::vector<pollfd> fds;
    for (auto& s : group) fds.push_back({s.peer.fd(), POLLIN, 0});
    const auto step = std::chrono::duration_cast<std::chrono::microseconds>(every) / group.size();
    auto next = std::chrono::steady_clock::now();
    for (size_t turn = 0; flooding_; turn = (turn + 1) % group.size()) {
      Stranger& s = group[turn];
      if (s.sending != s.initial && std::chrono::steady_clock::now() - s.retried > kTokenUse) s.sending = s.initial;
      (void)s.peer.send_to(to_, s.sending);
      next += step;
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
        if (::poll(fds.data(), fds.size(), int(std::max<long>(left.count(), 0))) <= 0) break;
        for (size_t i = 0; i < fds.size(); ++i) {
          if (fds[i].revents == 0) continue;
          fds[i].revents = 0;
          read(group[i]);
        }
      }
    }
  }
  // What came for one stranger: all of it is dropped but a Retry.
  void read(Stranger& s) {
    auto f = s.peer.next();
    while (f) {
      if (f->type == relay_proto::FrameType::Recv && f->payload.size() > 32) {
        if (auto again = after_retry(s.initial, f->payload.substr(32))) {
          s.sending = std::move(*again);
          s.retried = std::chrono::steady_clock::now();
          ++retried_;
        }
      }
      auto more = s.peer.buffered();
      if (more && *more) {
        f = std::move(**more);
      } else if (s.peer.pending()) {
        f = s.peer.next();
      } else {
        break;
      }
    }
  }

  EndpointId to_;
  std::atomic<bool> flooding_{true};
  size_t admitted_ = 0;
  std::atomic<size_t> retried_{0};
  std::vector<std::thread> senders_;
};

}  // namespace kv::p2p::test_support
