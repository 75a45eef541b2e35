#include "p2p/src/initial_check.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstring>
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

// The client's Initial keys for a destination connection id.
struct ClientKeys {
  uint8_t key[kKeyLen];
  uint8_t iv[kIvLen];
  uint8_t hp[kKeyLen];
};

bool client_keys(ClientKeys& out, std::string_view salt, const ngtcp2_cid& dcid) {
  ngtcp2_crypto_md md;
  ngtcp2_crypto_md_init(&md, reinterpret_cast<void*>(GNUTLS_DIG_SHA256));
  uint8_t initial[kSecretLen];
  uint8_t client[kSecretLen];
  return ngtcp2_crypto_hkdf_extract(initial, &md, dcid.data, dcid.datalen,
                                    reinterpret_cast<const uint8_t*>(salt.data()), salt.size()) == 0 &&
         expand(client, kSecretLen, md, initial, "client in") && expand(out.key, kKeyLen, md, client, "quic key") &&
         expand(out.iv, kIvLen, md, client, "quic iv") && expand(out.hp, kKeyLen, md, client, "quic hp");
}

// The header protection mask for `sample`: one AES block, as the library's backend makes it
// from a cipher context of its own kind.
bool hp_mask(uint8_t mask[NGTCP2_HP_SAMPLELEN], const uint8_t hp_key[kKeyLen], const uint8_t* sample) {
  ngtcp2_crypto_cipher hp{reinterpret_cast<void*>(GNUTLS_CIPHER_AES_128_CBC)};
  gnutls_cipher_hd_t hd;
  gnutls_datum_t key{const_cast<uint8_t*>(hp_key), kKeyLen};
  if (gnutls_cipher_init(&hd, GNUTLS_CIPHER_AES_128_CBC, &key, nullptr) != 0) return false;
  ngtcp2_crypto_cipher_ctx ctx{hd};
  const bool ok = ngtcp2_crypto_hp_mask(mask, &hp, &ctx, sample) == 0;
  gnutls_cipher_deinit(hd);
  return ok;
}

}  // namespace

bool initial_opens(const uint8_t* data, size_t len) {
  ngtcp2_pkt_hd hd;
  const ngtcp2_ssize header = ngtcp2_pkt_decode_hd_long(&hd, data, len);
  if (header < 0 || hd.type != NGTCP2_PKT_INITIAL) return false;
  const size_t pn_offset = static_cast<size_t>(header);
  // The length covers the packet number and the payload; the sample starts as if the
  // packet number were 4 bytes long.
  if (hd.len < kMaxPnLen + NGTCP2_HP_SAMPLELEN || hd.len > len - pn_offset) return false;
  const std::string_view salt = initial_salt(hd.version);
  if (salt.empty()) return false;
  ClientKeys keys;
  if (!client_keys(keys, salt, hd.dcid)) return false;

  uint8_t mask[NGTCP2_HP_SAMPLELEN];
  if (!hp_mask(mask, keys.hp, data + pn_offset + kMaxPnLen)) return false;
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
  std::vector<uint8_t> plain(sealed - kTagLen);

  ngtcp2_crypto_aead aead{reinterpret_cast<void*>(GNUTLS_CIPHER_AES_128_GCM), kTagLen};
  ngtcp2_crypto_aead_ctx ctx{};
  if (ngtcp2_crypto_aead_ctx_decrypt_init(&ctx, &aead, keys.key, kIvLen) != 0) return false;
  const bool ok = ngtcp2_crypto_decrypt(plain.data(), &aead, &ctx, data + pn_offset + pnlen, sealed, nonce, kIvLen,
                                        ad.data(), ad.size()) == 0;
  ngtcp2_crypto_aead_ctx_free(&ctx);
  return ok;
}

}  // namespace kv::p2p
