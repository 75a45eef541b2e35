#include "p2p/src/initial_check.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace kv::p2p {

namespace {

using namespace std::string_view_literals;

// Initial packets are protected with AES-128-GCM under secrets from HKDF-SHA256, with a
// salt that depends on the version.
constexpr size_t kSecretLen = 32;
constexpr size_t kKeyLen = 16;
constexpr size_t kIvLen = 12;
constexpr size_t kTagLen = 16;
constexpr size_t kMaxPnLen = 4;

std::string_view initial_salt(uint32_t version) {
  if (version == NGTCP2_PROTO_VER_V1) {
    return "\x38\x76\x2c\xf7\xf5\x59\x34\xb3\x4d\x17\x9a\xe6\xa4\xc8\x0c\xad\xcc\xbb\x7f\x0a"sv;
  }
  if (version >= NGTCP2_PROTO_VER_DRAFT_MIN && version <= NGTCP2_PROTO_VER_DRAFT_MAX) {
    return "\xaf\xbf\xec\x28\x99\x93\xd2\x4c\x9e\x97\x86\xf1\x9c\x61\x11\xe0\x43\x90\xa8\x99"sv;
  }
  return {};
}

bool expand(uint8_t* dest, size_t len, const ngtcp2_crypto_md& md, const uint8_t* secret, std::string_view label) {
  return ngtcp2_crypto_hkdf_expand_label(dest, len, &md, secret, kSecretLen,
                                         reinterpret_cast<const uint8_t*>(label.data()), label.size()) == 0;
}

// A variable-length integer at `p`, moving `p` past it; none when it runs past `end`.
std::optional<uint64_t> varint(const uint8_t*& p, const uint8_t* end) {
  if (p >= end) return std::nullopt;
  const size_t n = size_t(1) << (*p >> 6);
  if (size_t(end - p) < n) return std::nullopt;
  uint64_t v = *p & 0x3f;
  for (size_t i = 1; i < n; ++i) v = (v << 8) | p[i];
  p += n;
  return v;
}

// What an Initial's frames carry: the start of a client hello (a CRYPTO frame at offset 0
// whose first byte is the hello's type), only data past its start, or neither. Only the
// frames an Initial may carry are read; anything else makes it neither.
InitialKind hello_in(const uint8_t* p, const uint8_t* end) {
  constexpr uint8_t kClientHello = 1;
  bool piece = false;
  while (p < end) {
    const uint8_t type = *p++;
    switch (type) {
      case 0x00:  // PADDING
      case 0x01:  // PING
        break;
      case 0x02:    // ACK
      case 0x03: {  // ACK with ECN counts
        auto largest = varint(p, end), delay = varint(p, end), ranges = varint(p, end), first = varint(p, end);
        if (!largest || !delay || !ranges || !first || *ranges > uint64_t(end - p)) return InitialKind::NoHello;
        for (uint64_t i = 0; i < 2 * *ranges + (type == 0x03 ? 3 : 0); ++i) {
          if (!varint(p, end)) return InitialKind::NoHello;
        }
        break;
      }
      case 0x06: {  // CRYPTO
        auto offset = varint(p, end), length = varint(p, end);
        if (!offset || !length || *length > uint64_t(end - p)) return InitialKind::NoHello;
        if (*offset == 0 && *length > 0) return *p == kClientHello ? InitialKind::Hello : InitialKind::NoHello;
        piece = piece || *length > 0;
        p += *length;
        break;
      }
      case 0x1c: {  // CONNECTION_CLOSE
        auto code = varint(p, end), frame = varint(p, end), reason = varint(p, end);
        if (!code || !frame || !reason || *reason > uint64_t(end - p)) return InitialKind::NoHello;
        p += *reason;
        break;
      }
      default:
        return InitialKind::NoHello;
    }
  }
  return piece ? InitialKind::HelloPiece : InitialKind::NoHello;
}

// The keys that protect a client's Initial packets sent to `dcid`.
struct InitialKeys {
  uint8_t key[kKeyLen];
  uint8_t iv[kIvLen];
  uint8_t hp[kKeyLen];
};

bool client_initial_keys(InitialKeys& out, uint32_t version, const uint8_t* dcid, size_t dcidlen) {
  const std::string_view salt = initial_salt(version);
  if (salt.empty()) return false;
  ngtcp2_crypto_md md;
  ngtcp2_crypto_md_init(&md, reinterpret_cast<void*>(GNUTLS_DIG_SHA256));
  uint8_t initial[kSecretLen];
  uint8_t client[kSecretLen];
  return ngtcp2_crypto_hkdf_extract(initial, &md, dcid, dcidlen, reinterpret_cast<const uint8_t*>(salt.data()),
                                    salt.size()) == 0 &&
         expand(client, kSecretLen, md, initial, "client in") && expand(out.key, kKeyLen, md, client, "quic key") &&
         expand(out.iv, kIvLen, md, client, "quic iv") && expand(out.hp, kKeyLen, md, client, "quic hp");
}

// One AES block, as the library's backend makes it from a cipher context of its own kind.
bool initial_hp_mask(uint8_t mask[NGTCP2_HP_SAMPLELEN], const uint8_t hp_key[kKeyLen], const uint8_t* sample) {
  ngtcp2_crypto_cipher hp{reinterpret_cast<void*>(GNUTLS_CIPHER_AES_128_CBC)};
  gnutls_cipher_hd_t hd;
  gnutls_datum_t key{const_cast<uint8_t*>(hp_key), kKeyLen};
  if (gnutls_cipher_init(&hd, GNUTLS_CIPHER_AES_128_CBC, &key, nullptr) != 0) return false;
  ngtcp2_crypto_cipher_ctx ctx{hd};
  const bool ok = ngtcp2_crypto_hp_mask(mask, &hp, &ctx, sample) == 0;
  gnutls_cipher_deinit(hd);
  return ok;
}

// The frames of a client Initial (the datagram's first packet), opened with the keys its
// destination id gives; false when they don't open it.
bool open_client_initial(const uint8_t* data, size_t len, std::vector<uint8_t>& frames) {
  ngtcp2_pkt_hd hd;
  const ngtcp2_ssize header = ngtcp2_pkt_decode_hd_long(&hd, data, len);
  if (header < 0 || hd.type != NGTCP2_PKT_INITIAL) return false;
  const size_t pn_offset = static_cast<size_t>(header);
  // The length covers the packet number and the payload; the sample starts as if the
  // packet number were 4 bytes long.
  if (hd.len < kMaxPnLen + NGTCP2_HP_SAMPLELEN || hd.len > len - pn_offset) return false;
  InitialKeys keys;
  if (!client_initial_keys(keys, hd.version, hd.dcid.data, hd.dcid.datalen)) return false;

  uint8_t mask[NGTCP2_HP_SAMPLELEN];
  if (!initial_hp_mask(mask, keys.hp, data + pn_offset + kMaxPnLen)) return false;
  const uint8_t first = data[0] ^ (mask[0] & 0x0f);
  const size_t pnlen = (first & 0x03) + 1;
  // The unprotected header is the associated data; the packet number completes the nonce.
  std::vector<uint8_t> ad(data, data + pn_offset + pnlen);
  ad[0] = first;
  uint8_t nonce[kIvLen];
  std::memcpy(nonce, keys.iv, kIvLen);
  for (size_t i = 0; i < pnlen; ++i) {
    ad[pn_offset + i] ^= mask[1 + i];
    nonce[kIvLen - pnlen + i] ^= ad[pn_offset + i];
  }
  const size_t sealed = hd.len - pnlen;  // at least the tag, by the length check above
  frames.assign(sealed - kTagLen, 0);

  ngtcp2_crypto_aead aead{reinterpret_cast<void*>(GNUTLS_CIPHER_AES_128_GCM), kTagLen};
  ngtcp2_crypto_aead_ctx ctx{};
  if (ngtcp2_crypto_aead_ctx_decrypt_init(&ctx, &aead, keys.key, kIvLen) != 0) return false;
  const bool ok = ngtcp2_crypto_decrypt(frames.data(), &aead, &ctx, data + pn_offset + pnlen, sealed, nonce, kIvLen,
                                        ad.data(), ad.size()) == 0;
  ngtcp2_crypto_aead_ctx_free(&ctx);
  return ok;
}

}  // namespace

InitialKind read_initial(const uint8_t* data, size_t len) {
  std::vector<uint8_t> frames;
  if (!open_client_initial(data, len, frames)) return InitialKind::Unopened;
  return hello_in(frames.data(), frames.data() + frames.size());
}

}  // namespace kv::p2p
