#pragma once
// Client Initial packets of QUIC v1 sealed and opened as a client and the endpoint would:
// the keys come from the destination id alone, so anyone can make or read one. For the
// tests, the Initial checker's fuzzing program and the program that writes its seeds:
// strangers' Initials that begin no handshake, a client's Initial sent again after a
// Retry, and a look into a client's first flight.

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>

namespace kv::p2p::test_support {

// The keys that protect a client's Initial packets of QUIC v1 sent to a destination id.
struct InitialKeys {
  uint8_t key[16];
  uint8_t iv[12];
  uint8_t hp[16];
};

inline bool client_initial_keys(InitialKeys& out, std::string_view dcid) {
  static constexpr uint8_t kSalt[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                      0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
  ngtcp2_crypto_md md;
  ngtcp2_crypto_md_init(&md, reinterpret_cast<void*>(GNUTLS_DIG_SHA256));
  uint8_t initial[32], client[32];
  auto expand = [&](uint8_t* dest, size_t len, const uint8_t* secret, std::string_view label) {
    return ngtcp2_crypto_hkdf_expand_label(dest, len, &md, secret, 32, reinterpret_cast<const uint8_t*>(label.data()),
                                           label.size()) == 0;
  };
  return ngtcp2_crypto_hkdf_extract(initial, &md, reinterpret_cast<const uint8_t*>(dcid.data()), dcid.size(), kSalt,
                                    sizeof kSalt) == 0 &&
         expand(client, 32, initial, "client in") && expand(out.key, 16, client, "quic key") &&
         expand(out.iv, 12, client, "quic iv") && expand(out.hp, 16, client, "quic hp");
}

// The header protection mask for a 16-byte sample: one AES block.
inline bool hp_mask(uint8_t mask[5], const uint8_t hp[16], const uint8_t* sample) {
  gnutls_cipher_hd_t hd;
  gnutls_datum_t key{const_cast<uint8_t*>(hp), 16};
  if (gnutls_cipher_init(&hd, GNUTLS_CIPHER_AES_128_CBC, &key, nullptr) != 0) return false;
  ngtcp2_crypto_cipher cipher{reinterpret_cast<void*>(GNUTLS_CIPHER_AES_128_CBC)};
  ngtcp2_crypto_cipher_ctx ctx{hd};
  const bool ok = ngtcp2_crypto_hp_mask(mask, &cipher, &ctx, sample) == 0;
  gnutls_cipher_deinit(hd);
  return ok;
}

// A variable-length integer of QUIC at `at` in `bytes`, `at` moved past it; none when
// `bytes` end inside it.
inline std::optional<uint64_t> read_varint(std::string_view bytes, size_t& at) {
  if (at >= bytes.size()) return std::nullopt;
  const size_t n = size_t(1) << (static_cast<uint8_t>(bytes[at]) >> 6);
  if (bytes.size() - at < n) return std::nullopt;
  uint64_t v = static_cast<uint8_t>(bytes[at]) & 0x3f;
  for (size_t i = 1; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
  at += n;
  return v;
}

// A client Initial to `dcid` from `scid`, carrying `token`, whose frames are `frames` and
// then PADDING to 1,200 bytes (none when the frames need more), sealed with the keys `dcid`
// gives; empty when sealing fails. The frames may be up to a 4-byte length's worth.
inline std::string seal_initial(std::string_view dcid, std::string_view scid, std::string_view token,
                                std::string frames, uint32_t pn) {
  constexpr size_t kPnLen = 4, kTag = 16, kMin = 1200;
  if (token.size() >= (size_t(1) << 14)) return "";
  std::string p;
  p.push_back(static_cast<char>(0xc0 | (kPnLen - 1)));  // long header, Initial
  p.append(std::string("\0\0\0\1", 4));                   // QUIC v1
  p.push_back(static_cast<char>(dcid.size()));
  p.append(dcid);
  p.push_back(static_cast<char>(scid.size()));
  p.append(scid);
  if (token.size() >= 64) p.push_back(static_cast<char>(0x40 | (token.size() >> 8)));  // a 2-byte length
  p.push_back(static_cast<char>(token.size() & 0xff));
  p.append(token);
  const size_t header = p.size() + 4;  // with a 4-byte length
  if (header + kPnLen + frames.size() + kTag < kMin) frames.resize(kMin - header - kPnLen - kTag, '\0');
  const size_t length = kPnLen + frames.size() + kTag;
  if (length >= (size_t(1) << 30)) return "";
  for (int i = 3; i >= 0; --i) p.push_back(static_cast<char>((i == 3 ? 0x80 : 0) | ((length >> (8 * i)) & 0xff)));
  const size_t pn_at = p.size();
  for (size_t i = 0; i < kPnLen; ++i) p.push_back(static_cast<char>(pn >> (8 * (kPnLen - 1 - i))));

  InitialKeys keys;
  if (!client_initial_keys(keys, dcid)) return "";
  uint8_t nonce[12];
  std::memcpy(nonce, keys.iv, 12);
  for (size_t i = 0; i < kPnLen; ++i) nonce[12 - kPnLen + i] ^= static_cast<uint8_t>(p[pn_at + i]);
  std::string sealed(frames.size() + kTag, '\0');
  ngtcp2_crypto_aead aead{reinterpret_cast<void*>(GNUTLS_CIPHER_AES_128_GCM), kTag};
  ngtcp2_crypto_aead_ctx ctx{};
  if (ngtcp2_crypto_aead_ctx_encrypt_init(&ctx, &aead, keys.key, 12) != 0) return "";
  const int rv = ngtcp2_crypto_encrypt(reinterpret_cast<uint8_t*>(sealed.data()), &aead, &ctx,
                                       reinterpret_cast<const uint8_t*>(frames.data()), frames.size(), nonce, 12,
                                       reinterpret_cast<const uint8_t*>(p.data()), p.size());
  ngtcp2_crypto_aead_ctx_free(&ctx);
  if (rv != 0) return "";
  p += sealed;
  // Header protection over the first byte's low bits and the packet number.
  uint8_t mask[5];
  if (!hp_mask(mask, keys.hp, reinterpret_cast<const uint8_t*>(p.data()) + pn_at + 4)) return "";
  p[0] = static_cast<char>(p[0] ^ (mask[0] & 0x0f));
  for (size_t i = 0; i < kPnLen; ++i) p[pn_at + i] = static_cast<char>(p[pn_at + i] ^ mask[1 + i]);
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

// The frames of the datagram's first packet, a client Initial of QUIC v1, opened with the
// keys `first_dcid` gives (the destination id of the client's first Initial: it keeps those
// keys when it sends to the id the server chose), or by default its own destination id;
// none when it isn't one or doesn't open.
inline std::optional<std::string> open_initial(std::string_view datagram,
                                               std::optional<std::string_view> first_dcid = {}) {
  const auto* data = reinterpret_cast<const uint8_t*>(datagram.data());
  ngtcp2_pkt_hd hd;
  const ngtcp2_ssize header = ngtcp2_pkt_decode_hd_long(&hd, data, datagram.size());
  if (header < 0 || hd.type != NGTCP2_PKT_INITIAL || hd.version != NGTCP2_PROTO_VER_V1) return std::nullopt;
  const size_t pn_at = static_cast<size_t>(header);
  if (hd.len < 4 + 16 || hd.len > datagram.size() - pn_at) return std::nullopt;
  InitialKeys keys;
  if (!client_initial_keys(keys, first_dcid ? *first_dcid
                                            : std::string_view(reinterpret_cast<const char*>(hd.dcid.data),
                                                               hd.dcid.datalen))) {
    return std::nullopt;
  }
  uint8_t mask[5];
  if (!hp_mask(mask, keys.hp, data + pn_at + 4)) return std::nullopt;
  std::string ad(datagram.substr(0, pn_at + 4));
  ad[0] = static_cast<char>(ad[0] ^ (mask[0] & 0x0f));
  const size_t pnlen = (static_cast<uint8_t>(ad[0]) & 0x03) + 1;
  ad.resize(pn_at + pnlen);
  uint8_t nonce[12];
  std::memcpy(nonce, keys.iv, 12);
  for (size_t i = 0; i < pnlen; ++i) {
    ad[pn_at + i] = static_cast<char>(ad[pn_at + i] ^ mask[1 + i]);
    nonce[12 - pnlen + i] ^= static_cast<uint8_t>(ad[pn_at + i]);
  }
  const size_t sealed = hd.len - pnlen;
  std::string frames(sealed - 16, '\0');
  ngtcp2_crypto_aead aead{reinterpret_cast<void*>(GNUTLS_CIPHER_AES_128_GCM), 16};
  ngtcp2_crypto_aead_ctx ctx{};
  if (ngtcp2_crypto_aead_ctx_decrypt_init(&ctx, &aead, keys.key, 12) != 0) return std::nullopt;
  const int rv = ngtcp2_crypto_decrypt(reinterpret_cast<uint8_t*>(frames.data()), &aead, &ctx, data + pn_at + pnlen,
                                       sealed, nonce, 12, reinterpret_cast<const uint8_t*>(ad.data()), ad.size());
  ngtcp2_crypto_aead_ctx_free(&ctx);
  if (rv != 0) return std::nullopt;
  return frames;
}

// Whether frames carry CRYPTO data (some of a client hello, in a client's Initial).
inline bool carries_crypto(std::string_view frames) {
  for (size_t at = 0; at < frames.size();) {
    const uint8_t type = static_cast<uint8_t>(frames[at++]);
    if (type == 0x00 || type == 0x01) continue;
    if (type == 0x06) return true;
    if (type != 0x02 && type != 0x03) return false;
    auto largest = read_varint(frames, at), delay = read_varint(frames, at), ranges = read_varint(frames, at),
         first = read_varint(frames, at);
    if (!largest || !delay || !ranges || !first || *ranges > frames.size()) return false;
    for (uint64_t i = 0; i < 2 * *ranges + (type == 0x03 ? 3 : 0); ++i) {
      if (!read_varint(frames, at)) return false;
    }
  }
  return false;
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
  auto frames = open_initial(initial);
  if (ngtcp2_pkt_decode_hd_long(&hd, reinterpret_cast<const uint8_t*>(initial.data()), initial.size()) < 0 ||
      !frames) {
    return std::nullopt;
  }
  // Only the frames that carry something (a client's first Initial holds CRYPTO, PING and
  // PADDING): the padding is made again to fit.
  size_t end = 0;
  for (size_t at = 0; at < frames->size();) {
    const uint8_t type = static_cast<uint8_t>((*frames)[at++]);
    if (type == 0x06) {
      const auto offset = read_varint(*frames, at), length = read_varint(*frames, at);
      if (!offset || !length || *length > frames->size() - at) return std::nullopt;
      at += *length;
    } else if (type != 0x00 && type != 0x01) {
      return std::nullopt;
    }
    if (type != 0x00) end = at;
  }
  frames->resize(end);
  return seal_initial(new_dcid, std::string_view(reinterpret_cast<const char*>(hd.scid.data), hd.scid.datalen), token,
                      std::move(*frames), 1);
}

}  // namespace kv::p2p::test_support
