#pragma once
// Client Initials as strangers send them: real ones, each the start of a handshake of its
// own, and ones that open with their keys (anyone can make those) but begin no client hello.

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <gnutls/crypto.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "p2p/src/endpoint.h"
#include "p2p/src/endpoint_internal.h"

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

// The keys that protect a client's Initial packets of QUIC v1 sent to `dcid`, derived as
// any client derives them.
struct InitialKeys {
  uint8_t key[16];
  uint8_t iv[12];
  uint8_t hp[16];
};
inline bool client_initial_keys(InitialKeys& out, const std::string& dcid) {
  static constexpr uint8_t kSalt[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                      0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
  ngtcp2_crypto_md md;
  ngtcp2_crypto_md_init(&md, reinterpret_cast<void*>(GNUTLS_DIG_SHA256));
  uint8_t initial[32], client[32];
  auto expand = [&](uint8_t* dest, size_t len, const uint8_t* secret, const std::string& label) {
    return ngtcp2_crypto_hkdf_expand_label(dest, len, &md, secret, 32, reinterpret_cast<const uint8_t*>(label.data()),
                                           label.size()) == 0;
  };
  return ngtcp2_crypto_hkdf_extract(initial, &md, reinterpret_cast<const uint8_t*>(dcid.data()), dcid.size(), kSalt,
                                    sizeof kSalt) == 0 &&
         expand(client, 32, initial, "client in") && expand(out.key, 16, client, "quic key") &&
         expand(out.iv, 12, client, "quic iv") && expand(out.hp, 16, client, "quic hp");
}

// The header protection mask of `sample`: its first 5 bytes encrypted with AES-128 under `hp`.
inline bool hp_mask(uint8_t mask[5], const uint8_t hp[16], const uint8_t* sample) {
  gnutls_cipher_hd_t hd;
  gnutls_datum_t key{const_cast<uint8_t*>(hp), 16};
  uint8_t zero_iv[16] = {};
  gnutls_datum_t iv{zero_iv, 16};
  if (gnutls_cipher_init(&hd, GNUTLS_CIPHER_AES_128_CBC, &key, &iv) != 0) return false;
  uint8_t block[16];
  const bool ok = gnutls_cipher_encrypt2(hd, sample, 16, block, 16) == 0;
  gnutls_cipher_deinit(hd);
  std::memcpy(mask, block, 5);
  return ok;
}

// The frames of a client Initial of QUIC v1 (the datagram's first packet); none when its
// keys don't open it.
inline std::optional<std::vector<uint8_t>> client_initial_frames(const std::string& packet) {
  const auto* data = reinterpret_cast<const uint8_t*>(packet.data());
  ngtcp2_pkt_hd hd;
  const ngtcp2_ssize header = ngtcp2_pkt_decode_hd_long(&hd, data, packet.size());
  if (header < 0 || hd.type != NGTCP2_PKT_INITIAL || hd.len < 4 + 16 || hd.len > packet.size() - size_t(header)) {
    return std::nullopt;
  }
  const size_t pn_offset = size_t(header);
  InitialKeys keys;
  uint8_t mask[5];
  if (!client_initial_keys(keys, std::string(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen)) ||
      !hp_mask(mask, keys.hp, data + pn_offset + 4)) {
    return std::nullopt;
  }
  std::vector<uint8_t> ad(data, data + pn_offset);
  ad[0] ^= mask[0] & 0x0f;
  const size_t pnlen = (ad[0] & 0x03) + 1;
  uint8_t nonce[12];
  std::memcpy(nonce, keys.iv, 12);
  for (size_t i = 0; i < pnlen; ++i) {
    ad.push_back(data[pn_offset + i] ^ mask[1 + i]);
    nonce[12 - pnlen + i] ^= ad.back();
  }
  const size_t sealed = hd.len - pnlen;
  std::vector<uint8_t> frames(sealed - 16);
  ngtcp2_crypto_aead aead{reinterpret_cast<void*>(GNUTLS_CIPHER_AES_128_GCM), 16};
  ngtcp2_crypto_aead_ctx ctx{};
  if (ngtcp2_crypto_aead_ctx_decrypt_init(&ctx, &aead, keys.key, 12) != 0) return std::nullopt;
  const bool ok = ngtcp2_crypto_decrypt(frames.data(), &aead, &ctx, data + pn_offset + pnlen, sealed, nonce, 12,
                                        ad.data(), ad.size()) == 0;
  ngtcp2_crypto_aead_ctx_free(&ctx);
  if (!ok) return std::nullopt;
  return frames;
}

// A client Initial of QUIC v1 to `dcid` from `scid`, carrying `token`, 1,200 bytes, sealed
// with the keys `dcid` gives, whose frames are `frames` and then PADDING.
inline std::string seal_initial(const std::string& dcid, const std::string& scid, const std::string& token,
                                std::string frames, uint32_t pn) {
  constexpr size_t kPnLen = 4, kTag = 16, kTotal = 1200;
  std::string p;
  p.push_back(static_cast<char>(0xc0 | (kPnLen - 1)));  // long header, Initial
  p.append(std::string("\0\0\0\1", 4));                   // QUIC v1
  p.push_back(static_cast<char>(dcid.size()));
  p.append(dcid);
  p.push_back(static_cast<char>(scid.size()));
  p.append(scid);
  p.push_back(static_cast<char>(0x40 | (token.size() >> 8)));  // a 2-byte length
  p.push_back(static_cast<char>(token.size() & 0xff));
  p.append(token);
  const size_t length = kTotal - p.size() - 2;  // packet number, payload and tag
  p.push_back(static_cast<char>(0x40 | (length >> 8)));
  p.push_back(static_cast<char>(length & 0xff));
  const size_t pn_offset = p.size();
  for (size_t i = 0; i < kPnLen; ++i) p.push_back(static_cast<char>(pn >> (8 * (kPnLen - 1 - i))));
  frames.resize(length - kPnLen - kTag, '\0');  // PADDING

  InitialKeys keys;
  if (!client_initial_keys(keys, dcid)) return "";
  uint8_t nonce[12];
  std::memcpy(nonce, keys.iv, 12);
  for (size_t i = 0; i < kPnLen; ++i) nonce[12 - kPnLen + i] ^= static_cast<uint8_t>(p[pn_offset + i]);
  std::string sealed(frames.size() + kTag, '\0');
  ngtcp2_crypto_aead aead{reinterpret_cast<void*>(GNUTLS_CIPHER_AES_128_GCM), kTag};
  ngtcp2_crypto_aead_ctx ctx{};
  if (ngtcp2_crypto_aead_ctx_encrypt_init(&ctx, &aead, keys.key, 12) != 0) return "";
  const int sealed_ok = ngtcp2_crypto_encrypt(reinterpret_cast<uint8_t*>(sealed.data()), &aead, &ctx,
                                              reinterpret_cast<const uint8_t*>(frames.data()), frames.size(), nonce,
                                              12, reinterpret_cast<const uint8_t*>(p.data()), p.size());
  ngtcp2_crypto_aead_ctx_free(&ctx);
  if (sealed_ok != 0) return "";
  p += sealed;
  // Header protection over the first byte's low bits and the packet number.
  uint8_t mask[5];
  if (!hp_mask(mask, keys.hp, reinterpret_cast<const uint8_t*>(p.data()) + pn_offset + 4)) return "";
  p[0] = static_cast<char>(p[0] ^ (mask[0] & 0x0f));
  for (size_t i = 0; i < kPnLen; ++i) p[pn_offset + i] = static_cast<char>(p[pn_offset + i] ^ mask[1 + i]);
  return p;
}

// The same to a random destination id, from a random source id, with no token.
inline std::string sealed_initial(std::mt19937_64& rng, std::string frames) {
  std::string dcid(16, '\0'), scid(16, '\0');
  for (auto* id : {&dcid, &scid}) {
    for (auto& c : *id) c = static_cast<char>(rng());
  }
  return seal_initial(dcid, scid, "", std::move(frames), static_cast<uint32_t>(rng() & 0xffff));
}

// What a client sends once its Initial is answered with `retry`: the same frames, to the
// id the Retry gives, with its token. None when `retry` is no Retry.
inline std::optional<std::string> after_retry(const std::string& initial, const std::string& retry) {
  const auto* r = reinterpret_cast<const uint8_t*>(retry.data());
  // first byte, version, destination id, source id, token, 16 bytes of integrity tag
  if (retry.size() < 7 + 16 || (r[0] & 0xf0) != 0xf0) return std::nullopt;
  size_t at = 5;
  const size_t dcid_len = r[at++];
  at += dcid_len;
  if (at >= retry.size()) return std::nullopt;
  const size_t scid_len = r[at++];
  if (at + scid_len + 16 > retry.size()) return std::nullopt;
  const std::string new_dcid = retry.substr(at, scid_len);
  const std::string token = retry.substr(at + scid_len, retry.size() - at - scid_len - 16);
  ngtcp2_pkt_hd hd;
  const auto* i = reinterpret_cast<const uint8_t*>(initial.data());
  auto opened = client_initial_frames(initial);
  if (ngtcp2_pkt_decode_hd_long(&hd, i, initial.size()) < 0 || !opened) return std::nullopt;
  std::vector<uint8_t> frames = std::move(*opened);
  // Only the frames that carry something (a client's first Initial holds CRYPTO, PING and
  // PADDING): the padding is made again to fit.
  auto varint = [&](size_t& at) {
    const size_t n = size_t(1) << (frames[at] >> 6);
    uint64_t v = frames[at] & 0x3f;
    for (size_t k = 1; k < n; ++k) v = (v << 8) | frames[at + k];
    at += n;
    return v;
  };
  size_t end = 0;
  for (size_t at = 0; at < frames.size();) {
    const uint8_t type = frames[at++];
    if (type == 0x06) {
      varint(at);
      at += varint(at);
    } else if (type != 0x00 && type != 0x01) {
      return std::nullopt;
    }
    if (type != 0x00) end = at;
  }
  frames.resize(end);
  return seal_initial(new_dcid, std::string(reinterpret_cast<const char*>(hd.scid.data), hd.scid.datalen), token,
                      std::string(frames.begin(), frames.end()), 1);
}

}  // namespace kv::p2p::test_support
