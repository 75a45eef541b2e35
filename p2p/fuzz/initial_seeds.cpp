// Writes the seeds of initial_check_fuzz: the first datagrams a real endpoint sends when it
// dials another through a relay on loopback (so of the size they have on a network), as the
// dialled endpoint receives them. Whole; the two pieces of a client hello too large for one
// Initial (as one with post-quantum key shares is); QUIC v2; the whole one cut at places
// that matter; and the frames of each (behind the mode byte that asks the fuzzing program
// to seal them). Run as `p2p_initial_seeds p2p/fuzz/initial_check_fuzz_corpus`.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "p2p/src/endpoint.h"
#include "p2p/src/endpoint_internal.h"
#include "p2p/tests/half_open.h"
#include "p2p/tests/initial_packets.h"
#include "p2p/tests/test_certificate.h"
#include "p2p/tests/test_relay.h"
#include "p2p/tests/test_runtime.h"

namespace {

using namespace kv::p2p;
using namespace std::chrono_literals;

// A private-use extension in the client's hello, `bytes` long, makes the hello that much larger.
int add_bytes(gnutls_session_t, gnutls_buffer_t extdata, size_t bytes) {
  const std::string filler(bytes, '\x5a');
  return gnutls_buffer_append_data(extdata, filler.data(), filler.size()) == 0 ? int(bytes) : -1;
}
template <size_t N>
int add_filler(gnutls_session_t s, gnutls_buffer_t extdata) {
  return add_bytes(s, extdata, N);
}
int ignore_extension(gnutls_session_t, const unsigned char*, size_t) { return 0; }

// The first `want` datagrams one dial of a client endpoint sends, offering QUIC `version`,
// its hello 2,000 bytes larger when `larger_hello` (over two Initials of a network's size).
std::vector<std::string> first_flight(test_support::Runtime& rt, const std::string& relay_url, uint32_t version,
                                      bool larger_hello, size_t want) {
  std::vector<std::string> out;
  std::mutex mu;
  const SocketAddr lo(asio::ip::make_address("127.0.0.1"), 0);
  TransportConfig patient;
  patient.handshake_timeout = std::chrono::minutes(5);
  auto sink = Endpoint::builder().relay_map({{relay_url, std::nullopt}}).bind_addr(lo).bind(rt.ex());
  auto client = Endpoint::builder().transport(patient).bind_addr(lo).bind(rt.ex());
  if (!sink.ok() || !client.ok()) return out;
  test_support::on_core(**sink, [&](EndpointCore& core) {
    core.lose_received = [&](const uint8_t* data, size_t len) {
      std::lock_guard lock(mu);
      if (out.size() < want) out.emplace_back(reinterpret_cast<const char*>(data), len);
      return true;
    };
    return true;
  });
  const EndpointId to = (*sink)->id();
  auto theirs = (*sink)->core()->relay_client(relay_url, std::nullopt, false);
  auto mine = (*client)->core()->relay_client(relay_url, std::nullopt, true);
  if (theirs && mine && theirs->wait_ready(10s).ok() && mine->wait_ready(10s).ok()) {
    test_support::on_core(**client, [&](EndpointCore& core) {
      core.dial_version = version;
      if (larger_hello) {
        core.tls_session_made = [](gnutls_session_t s, bool server) {
          if (!server) {
            gnutls_session_ext_register(s, "filler", 0xff5a, GNUTLS_EXT_TLS, ignore_extension, add_filler<2000>,
                                        nullptr, nullptr, nullptr, GNUTLS_EXT_FLAG_CLIENT_HELLO);
          }
        };
      }
      return core.dial(core.relay_addr(relay_url, to), to, "test/seeds/1").ok();
    });
    test_support::eventually(
        [&] {
          std::lock_guard lock(mu);
          return out.size() >= want;
        },
        20s);
  }
  (*client)->close();
  (*sink)->close();
  test_support::on_core(**sink, [](EndpointCore& core) {
    core.lose_received = nullptr;
    return true;
  });
  std::lock_guard lock(mu);
  return out;
}

bool write(const std::string& dir, const std::string& name, char mode, const std::string& bytes) {
  std::ofstream f(dir + "/" + name, std::ios::binary);
  f.put(mode);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bool(f);
}

// The frames of an Initial without their padding, as the fuzzing program pads them again.
std::string without_padding(std::string frames) {
  while (!frames.empty() && frames.back() == '\0') frames.pop_back();
  return frames;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: p2p_initial_seeds FOLDER\n";
    return 2;
  }
  const std::string dir = argv[1];
  test_support::CertificateDir certificate("initial-seeds");
  test_support::TestRelay relay(certificate.path());
  test_support::Runtime rt;
  const auto whole = first_flight(rt, relay.url(), NGTCP2_PROTO_VER_V1, false, 1);
  const auto split = first_flight(rt, relay.url(), NGTCP2_PROTO_VER_V1, true, 2);
  const auto v2 = first_flight(rt, relay.url(), NGTCP2_PROTO_VER_V2_DRAFT, false, 1);
  if (whole.size() != 1 || split.size() != 2 || v2.size() != 1) {
    std::cerr << "p2p_initial_seeds: the dials sent " << whole.size() << ", " << split.size() << " and " << v2.size()
              << " datagrams\n";
    return 1;
  }
  const std::string& initial = whole.front();
  ngtcp2_pkt_hd hd;
  const auto header = ngtcp2_pkt_decode_hd_long(&hd, reinterpret_cast<const uint8_t*>(initial.data()), initial.size());
  if (header <= 0) return 1;
  const size_t pn_at = size_t(header);
  bool ok = write(dir, "whole", 0, initial) && write(dir, "hello-start", 0, split[0]) &&
            write(dir, "hello-rest", 0, split[1]) && write(dir, "quic-v2", 0, v2.front()) &&
            write(dir, "whole-then-handshake", 0, initial + std::string("\xe3\0\0\0\1", 5) + std::string(200, '\x5a'));
  const std::pair<const char*, size_t> cuts[] = {
      {"cut-in-version", 3},          {"cut-in-ids", 8},           {"cut-at-packet-number", pn_at},
      {"cut-in-sample", pn_at + 10},  {"cut-in-payload", initial.size() / 2},
      {"cut-in-tag", initial.size() - 8}, {"cut-one-short", initial.size() - 1},
  };
  for (const auto& [name, at] : cuts) ok = ok && write(dir, name, 0, initial.substr(0, at));
  const std::pair<const char*, const std::string*> opened[] = {
      {"frames-whole", &initial}, {"frames-hello-start", &split[0]}, {"frames-hello-rest", &split[1]}};
  for (const auto& [name, datagram] : opened) {
    auto frames = test_support::open_initial(*datagram);
    ok = ok && frames && write(dir, name, 1, without_padding(*frames));
  }
  if (!ok) {
    std::cerr << "p2p_initial_seeds: couldn't write the seeds into " << dir << '\n';
    return 1;
  }
  std::cout << "p2p_initial_seeds: 15 seeds in " << dir << '\n';
  return 0;
}
