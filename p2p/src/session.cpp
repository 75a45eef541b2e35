// TLS 1.3 with raw Ed25519 keys, and the transport settings each connection starts with.

#include <gnutls/abstract.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>

#include "p2p/src/endpoint_internal.h"

namespace kv::p2p {

namespace {

// AES-128-GCM first: the cheapest cipher on machines with AES instructions.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK"
    ":-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305";
// SubjectPublicKeyInfo of an Ed25519 key, up to the 32 key bytes.
constexpr uint8_t kEd25519Spki[12] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

// Gets back from a TLS session to its connection. setup_session stores the address of `conn_ref`
// as the session pointer, and this relies on that ref's `user_data` holding the ConnCore, so the
// cast is only valid on sessions set up there.
ConnCore* conn_of(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return static_cast<ConnCore*>(ref->user_data);
}

// Checks the peer's raw public key after GnuTLS has verified its signature.
int verify_peer(gnutls_session_t session) {
  ConnCore* c = conn_of(session);
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  // A raw public key comes without a chain, so exactly one entry is acceptable. fail_text keeps
  // the readable reason, since GnuTLS only sees the -1 that ends the handshake.
  if (certs == nullptr || count != 1) {
    c->fail_text = "the peer presented no endpoint key";
    return -1;
  }
  // The 12-byte header plus the 32 key bytes makes 44. The size test stands before the memcmp so
  // that a shorter key is rejected without reading past its end.
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK || certs[0].size != 44 ||
      std::memcmp(certs[0].data, kEd25519Spki, sizeof kEd25519Spki) != 0) {
    c->fail_text = "the peer's key is not an Ed25519 endpoint key";
    return -1;
  }
  std::array<uint8_t, 32> key;
  std::memcpy(key.data(), certs[0].data + 12, 32);
  EndpointId peer(key);
  // With `expected_peer` unset, any well-formed Ed25519 key passes and is simply recorded. When it
  // is set, the key has to match the dialled id exactly.
  if (c->expected_peer && *c->expected_peer != peer) {
    c->fail_text = "the peer's endpoint id is " + peer.to_hex() + ", not the dialled " + c->expected_peer->to_hex();
    return -1;
  }
  // Written after every check has passed, so a rejected peer leaves no id behind.
  c->remote_id = peer;
  return 0;
}

// Runs on the server once the ClientHello has been processed, when the protocol choice is known. A
// non-zero return ends the handshake with that error, and fail_text gets a readable reason.
int alpn_hook(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  gnutls_datum_t proto;
  if (gnutls_alpn_get_selected_protocol(session, &proto) != 0) {
    conn_of(session)->fail_text = "the peer offered no protocol this endpoint serves";
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  return 0;
}

}  // namespace

// The socket is built on the strand, so its completion handlers run there by default. `id` is
// derived from the member `key`, not from the moved-from `k`, which means `key` has to be declared
// before `id`.
EndpointCore::EndpointCore(asio::any_io_executor ex, SecretKey k)
    : executor(ex), strand(asio::make_strand(ex)), socket(strand), key(std::move(k)), id(key.public_key()) {
  random_bytes(reset_secret.data(), reset_secret.size());
  random_bytes(retry_secret.data(), retry_secret.size());
}

EndpointCore::~EndpointCore() {
  if (lookup) lookup->stop();  // its publisher reads the relay map
  // Freeing the credentials also frees the private key handed to them in init_tls, so `privkey`
  // must not be released here a second time.
  if (cred) gnutls_certificate_free_credentials(cred);
}

// Builds one credentials object that setup_session attaches to each session, client or server. It
// has to succeed before the first session is set up.
Status EndpointCore::init_tls() {
  if (gnutls_certificate_allocate_credentials(&cred) != 0) return Error("couldn't set up TLS credentials");
  if (gnutls_privkey_init(&privkey) != 0) return Error("couldn't set up the endpoint key");
  // An Ed25519 public key is a single 32-byte string, so it goes in as x and the y argument stays
  // null. The const_casts are there because gnutls_datum_t has no const form.
  gnutls_datum_t x{const_cast<uint8_t*>(id.bytes().data()), 32};
  gnutls_datum_t k{const_cast<uint8_t*>(key.bytes().data()), 32};
  if (int rv = gnutls_privkey_import_ecc_raw(privkey, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k); rv != 0) {
    gnutls_privkey_deinit(privkey);
    privkey = nullptr;
    return Error(std::string("couldn't load the endpoint key: ") + gnutls_strerror(rv));
  }
  gnutls_pubkey_t pub;
  gnutls_pubkey_init(&pub);
  gnutls_pubkey_import_privkey(pub, privkey, 0, 0);
  // On success `pcert` takes over `pub`, which is why `pub` is released only in the failure
  // branch.
  int rv = gnutls_pcert_import_rawpk(&pcert, pub, 0);
  if (rv != 0) {
    gnutls_pubkey_deinit(pub);
    gnutls_privkey_deinit(privkey);
    privkey = nullptr;
    return Error(std::string("couldn't load the endpoint key: ") + gnutls_strerror(rv));
  }
  // The credentials own the key and its public form from here on.
  rv = gnutls_certificate_set_key(cred, nullptr, 0, &pcert, 1, privkey);
  if (rv < 0) return Error(std::string("couldn't load the endpoint key: ") + gnutls_strerror(rv));
  // Both roles share these credentials, so verify_peer checks the server's key on a client and the
  // client's key on a server.
  gnutls_certificate_set_verify_function(cred, verify_peer);
  return ok();
}

// Fills in our local settings and the transport parameters announced to the peer. It only reads
// `transport`, so a change there affects connections made afterwards.
void EndpointCore::fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params,
                                 size_t max_payload) const {
  ngtcp2_settings_default(&settings);
  // ngtcp2 compares later timestamps with this one, so they must come from the same clock.
  settings.initial_ts = now_ns();
  switch (transport.congestion) {
    case TransportConfig::Congestion::Reno: settings.cc_algo = NGTCP2_CC_ALGO_RENO; break;
    case TransportConfig::Congestion::Cubic: settings.cc_algo = NGTCP2_CC_ALGO_CUBIC; break;
    case TransportConfig::Congestion::Bbr: settings.cc_algo = NGTCP2_CC_ALGO_BBR; break;
    case TransportConfig::Congestion::Bbr2: settings.cc_algo = NGTCP2_CC_ALGO_BBR2; break;
  }
  settings.max_tx_udp_payload_size = max_payload;
  // ngtcp2 normally begins with smaller packets and grows them as the path proves able to carry
  // them. Above kMaxUdpPayload that is turned off, so the full max_payload is used from the start.
  if (max_payload > kMaxUdpPayload) settings.no_tx_udp_payload_size_shaping = 1;
  // These two are ceilings for window auto-tuning; the windows the peer is first granted are set
  // in `params` below.
  settings.max_window = transport.max_connection_window;
  settings.max_stream_window = transport.max_stream_window;
  // ngtcp2 counts durations in nanoseconds, hence the conversion here and for the idle and
  // keep-alive times.
  settings.handshake_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(transport.handshake_timeout).count());
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = transport.stream_window;
  params.initial_max_stream_data_bidi_remote = transport.stream_window;
  // Zero here and for initial_max_streams_uni means the peer can't open unidirectional streams.
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = transport.connection_window;
  params.initial_max_streams_bidi = transport.max_concurrent_bidi_streams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(transport.idle_timeout).count());
  params.active_connection_id_limit = 4;
}

// Needs `c.conn` to exist already and init_tls to have succeeded. Priorities, credentials and
// protocol names are all in place before the session is handed to ngtcp2.
Status EndpointCore::setup_session(ConnCore& c) {
  // Raw keys must be enabled at init for the RAWPK types in kPriority to take effect. QUIC doesn't
  // use TLS's EndOfEarlyData message, so it is switched off.
  unsigned flags = (c.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA;
  if (gnutls_init(&c.tls, flags) != 0) return Error("couldn't start TLS");
  const char* err = nullptr;
  if (gnutls_priority_set_direct(c.tls, kPriority, &err) != 0) return Error("couldn't set the TLS priorities");
  int rv = c.server ? ngtcp2_crypto_gnutls_configure_server_session(c.tls)
                    : ngtcp2_crypto_gnutls_configure_client_session(c.tls);
  if (rv != 0) return Error("couldn't set up QUIC on TLS");
  // ngtcp2's GnuTLS callbacks expect a conn_ref here, as conn_of does. The pointer goes into `c`
  // itself, so `c` must stay at its address while the session lives.
  gnutls_session_set_ptr(c.tls, &c.conn_ref);
  if (gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, cred) != 0) return Error("couldn't set TLS credentials");
  std::vector<gnutls_datum_t> protos;
  if (c.server) {
    // Without this a client could finish the handshake without showing a key, and the server would
    // have no remote_id.
    gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
    for (auto& a : alpn_list) {
      protos.push_back(gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                                      static_cast<unsigned>(a.size())});
    }
    gnutls_handshake_set_hook_function(c.tls, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, alpn_hook);
  } else {
    protos.push_back(gnutls_datum_t{reinterpret_cast<unsigned char*>(c.alpn.data()),
                                    static_cast<unsigned>(c.alpn.size())});
  }
  // With server precedence the order of alpn_list decides: if it holds "a" then "b", a client
  // offering "b" then "a" gets "a".
  unsigned alpn_flags = GNUTLS_ALPN_MANDATORY | (c.server ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0);
  if (gnutls_alpn_set_protocols(c.tls, protos.data(), static_cast<unsigned>(protos.size()), alpn_flags) != 0) {
    return Error("couldn't set the protocol names");
  }
  if (tls_session_made) tls_session_made(c.tls, c.server);
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  // Keep-alive only holds a quiet connection open if it is shorter than the idle timeouts in
  // force.
  ngtcp2_conn_set_keep_alive_timeout(
      c.conn, static_cast<ngtcp2_duration>(
                  std::chrono::duration_cast<std::chrono::nanoseconds>(transport.keep_alive).count()));
  return ok();
}

}  // namespace kv::p2p
