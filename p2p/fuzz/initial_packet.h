#pragma once
// Client Initial packets of QUIC v1 sealed and opened as a client and the endpoint would,
// for the Initial checker's fuzzing program, the program that writes its seeds and tests
// that look into a client's first flight: the keys come from the destination id alone
// (RFC 9001, 5.2), so anyone can make or read one.

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace kv::p2p::fuzz {

struct InitialKeys {
  uint8_t key[16];
  uint8_t iv[12];
  uint8_t hp[16];
};

inline bool client_keys(InitialKeys& out, std::string_view dcid) {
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

// A client Initial to `dcid` from `scid` whose frames are `frames`, padded to at least
// 1,200 bytes; none when sealing fails. `frames` may be up to a 4-byte length's worth.
inline std::optional<std::string> seal(std::string_view dcid, std::string_view scid, std::string frames,
                                       uint32_t pn) {
  constexpr size_t kPnLen = 4, kTag = 16, kMin = 1200;
  std::string p;
  p.push_back(static_cast<char>(0xc0 | (kPnLen - 1)));  // long header, Initial
  p.append(std::string("\0\0\0\1", 4));                   // QUIC v1
  p.push_back(static_cast<char>(dcid.size()));
  p.append(dcid);
  p.push_back(static_cast<char>(scid.size()));
  p.append(scid);
  p.push_back('\0');  // no token
  const size_t header = p.size() + 4;  // with a 4-byte length
  if (header + kPnLen + frames.size() + kTag < kMin) frames.resize(kMin - header - kPnLen - kTag, '\0');
  const size_t length = kPnLen + frames.size() + kTag;
  if (length >= (size_t(1) << 30)) return std::nullopt;
  for (int i = 3; i >= 0; --i) p.push_back(static_cast<char>((i == 3 ? 0x80 : 0) | ((length >> (8 * i)) & 0xff)));
  const size_t pn_at = p.size();
  for (size_t i = 0; i < kPnLen; ++i) p.push_back(static_cast<char>(pn >> (8 * (kPnLen - 1 - i))));

  InitialKeys keys;
  if (!client_keys(keys, dcid)) return std::nullopt;
  uint8_t nonce[12];
  std::memcpy(nonce, keys.iv, 12);
  for (size_t i = 0; i < kPnLen; ++i) nonce[12 - kPnLen + i] ^= static_cast<uint8_t>(p[pn_at + i]);
  std::string sealed(frames.size() + kTag, '\0');
  ngtcp2_crypto_aead aead{reinterpret_cast<void*>(GNUTLS_CIPHER_AES_128_GCM), kTag};
  ngtcp2_crypto_aead_ctx ctx{};
  if (ngtcp2_crypto_aead_ctx_encrypt_init(&ctx, &aead, keys.key, 12) != 0) return std::nullopt;
  const int rv = ngtcp2_crypto_encrypt(reinterpret_cast<uint8_t*>(sealed.data()), &aead, &ctx,
                                       reinterpret_cast<const uint8_t*>(frames.data()), frames.size(), nonce, 12,
                                       reinterpret_cast<const uint8_t*>(p.data()), p.size());
  ngtcp2_crypto_aead_ctx_free(&ctx);
  if (rv != 0) return std::nullopt;
  p += sealed;
  uint8_t mask[5];
  if (!hp_mask(mask, keys.hp, reinterpret_cast<const uint8_t*>(p.data()) + pn_at + 4)) return std::nullopt;
  p[0] = static_cast<char>(p[0] ^ (mask[0] & 0x0f));
  for (size_t i = 0; i < kPnLen; ++i) p[pn_at + i] = static_cast<char>(p[pn_at + i] ^ mask[1 + i]);
  return p;
}

// The frames of the datagram's first packet, a client Initial of QUIC v1, opened with the
// keys `first_dcid` gives (the destination id of the client's first Initial: it keeps those
// keys when it sends to the id the server chose), or by default its own destination id;
// none when it isn't one or doesn't open.
inline std::optional<std::string> open(std::string_view datagram, std::optional<std::string_view> first_dcid = {}) {
  const auto* data = reinterpret_cast<const uint8_t*>(datagram.data());
  ngtcp2_pkt_hd hd;
  const ngtcp2_ssize header = ngtcp2_pkt_decode_hd_long(&hd, data, datagram.size());
  if (header < 0 || hd.type != NGTCP2_PKT_INITIAL || hd.version != NGTCP2_PROTO_VER_V1) return std::nullopt;
  const size_t pn_at = static_cast<size_t>(header);
  if (hd.len < 4 + 16 || hd.len > datagram.size() - pn_at) return std::nullopt;
  InitialKeys keys;
  if (!client_keys(keys, first_dcid ? *first_dcid
                                    : std::string_view(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen))) {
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

}  // namespace kv::p2p::fuzz

namespace kv::p2p::fuzz {

// Whether frames carry CRYPTO data (some of a client hello, in a client's Initial).
inline bool carries_crypto(std::string_view frames) {
  auto varint = [&](size_t& at) -> std::optional<uint64_t> {
    if (at >= frames.size()) return std::nullopt;
    const size_t n = size_t(1) << (static_cast<uint8_t>(frames[at]) >> 6);
    if (frames.size() - at < n) return std::nullopt;
    uint64_t v = static_cast<uint8_t>(frames[at]) & 0x3f;
    for (size_t i = 1; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(frames[at + i]);
    at += n;
    return v;
  };
  for (size_t at = 0; at < frames.size();) {
    const uint8_t type = static_cast<uint8_t>(frames[at++]);
    if (type == 0x00 || type == 0x01) continue;
    if (type == 0x06) return true;
    if (type != 0x02 && type != 0x03) return false;
    auto largest = varint(at), delay = varint(at), ranges = varint(at), first = varint(at);
    if (!largest || !delay || !ranges || !first || *ranges > frames.size()) return false;
    for (uint64_t i = 0; i < 2 * *ranges + (type == 0x03 ? 3 : 0); ++i) {
      if (!varint(at)) return false;
    }
  }
  return false;
}

}  // namespace kv::p2p::fuzz
