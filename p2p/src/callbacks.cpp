// What ngtcp2 tells a connection: handshake progress, stream data and acknowledgements,
// streams opened, closed, reset and stopped, connection ids.

#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include "p2p/src/endpoint_internal.h"

namespace kv::p2p {

namespace {

// Every callback here gets the ConnCore as its user_data pointer. The cast is unchecked, so T must
// be the exact type that was registered with ngtcp2.
template <class T>
T& ctx(void* user_data) {
  return *static_cast<T*>(user_data);
}

void rand_cb(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx*) { random_bytes(dest, destlen); }

// ---- ngtcp2 callbacks ----

// On a server (whose handshake paid for its place before it was set up): handshake data
// past the Initial level means the client answered this side's first flight, and the
// handshake moves.
int on_recv_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level, uint64_t offset, const uint8_t* data,
                        size_t datalen, void* user_data) {
  auto& c = ctx<ConnCore>(user_data);
  // This can run several times in one handshake, once for each piece of later-level crypto data,
  // until the state leaves Handshaking. The data itself then goes on to ngtcp2's TLS helper,
  // whatever the role.
  if (c.server && c.state == ConnCore::State::Handshaking && level != NGTCP2_CRYPTO_LEVEL_INITIAL) {
    c.ep->handshake_moved(c);
  }
  return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, datalen, user_data);
}

int on_handshake_completed(ngtcp2_conn*, void* user_data) {
  // The two roles differ here. A server is Open at once and starts the protocol's handler, while a
  // client only checks the chosen protocol and stays Handshaking until on_handshake_confirmed. A
  // failure stores fail_text first, because fail() prefers that text to ngtcp2's general one.
  auto& c = ctx<ConnCore>(user_data);
  gnutls_datum_t proto;
  if (gnutls_alpn_get_selected_protocol(c.tls, &proto) != 0) {
    c.fail_text = "the peer does not serve protocol \"" + c.alpn + "\"";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  std::string selected(reinterpret_cast<const char*>(proto.data), proto.size);
  if (c.server) {
    if (!c.ep->protocols.count(selected)) {
      c.fail_text = "protocol \"" + selected + "\" is not served here";
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    c.alpn = selected;
    c.set_state(ConnCore::State::Open);
    auto handler = c.ep->protocols[selected];
    auto core = c.shared_from_this();
    // The pointer holds nothing; its deleter is what matters. When the last copy of `keep` goes,
    // the connection is closed with code 0. The close is posted because that copy can be dropped
    // off the strand, where close_app must not run.
    auto keep = std::shared_ptr<void>(nullptr, [core](void*) { asio::post(core->ep->strand, [core] { core->close_app(0, ""); }); });
    asio::co_spawn(c.ep->executor, handler(Connection(core, keep)), asio::detached);
  } else if (selected != c.alpn) {
    c.fail_text = "the peer chose protocol \"" + selected + "\", not \"" + c.alpn + "\"";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c.notify_all();
  return 0;
}

int on_handshake_confirmed(ngtcp2_conn*, void* user_data) {
  auto& c = ctx<ConnCore>(user_data);
  c.handshake_confirmed = true;
  // Only a client still has a state change to make here, since a server became Open when the
  // handshake completed.
  if (!c.server && c.state == ConnCore::State::Handshaking) {
    c.set_state(ConnCore::State::Open);
  }
  c.notify_all();
  return 0;
}

int on_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t, const uint8_t* data,
                        size_t datalen, void* user_data, void*) {
  auto& c = ctx<ConnCore>(user_data);
  auto s = c.stream(stream_id);
  if (!s) return 0;
  // Nobody will read these bytes, so their credit goes back at once on both levels. Without the
  // connection-level part, discarded data would use up the window that the other streams share.
  if (s->stopped) {
    ngtcp2_conn_extend_max_stream_offset(c.conn, stream_id, datalen);
    ngtcp2_conn_extend_max_offset(c.conn, datalen);
  } else if (datalen > 0) {
    // Small frames are packed into the last buffer while they fit whole. With a capacity of 16384
    // and 16000 bytes used, 384 are left, so a 1200-byte frame starts a new buffer and is not
    // split.
    if (s->received.empty() || s->received.back().capacity() - s->received.back().size() < datalen) {
      s->received.push_back(s->take_buffer(datalen));
    }
    auto& back = s->received.back();
    back.insert(back.end(), data, data + datalen);
    // Connection credit is returned here, on arrival, but the stream's own credit only when the
    // data is read (extend_read). A slow reader therefore holds back its own stream and not the
    // others.
    c.add_unread(datalen);
  }
  // The end can come with no data at all, so it is handled outside the branches above and the
  // reader is woken either way.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->eof = true;
  s->readable.notify();
  return 0;
}

int on_acked_stream_data_offset(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t datalen, void* user_data,
                                void*) {
  auto& c = ctx<ConnCore>(user_data);
  auto s = c.stream(stream_id);
  if (!s) return 0;
  s->acked = std::max(s->acked, offset + datalen);
  // A chunk must stay in place until all of it is acknowledged, because ngtcp2 keeps pointers into
  // it for retransmission. With chunks of 100 and 50 bytes from base 0 and 120 acknowledged, the
  // first is released and the base becomes 100; the second ends at 150 and stays.
  while (!s->chunks.empty() && s->chunks_base + s->chunks.front().size() <= s->acked) {
    s->chunks_base += s->chunks.front().size();
    s->give_back(std::move(s->chunks.front()));
    s->chunks.pop_front();
    // send_idx counts from the front of `chunks`, so it drops by one to keep naming the same
    // chunk. At 0 the chunk it named has just gone, and send_off moves on to the start of the new
    // front.
    if (s->send_idx > 0) {
      --s->send_idx;
    } else {
      s->send_off = s->chunks_base;
    }
  }
  c.count_acked(*s);
  return 0;
}

int on_stream_open(ngtcp2_conn*, int64_t stream_id, void* user_data) {
  auto& c = ctx<ConnCore>(user_data);
  // Unidirectional streams get no StreamCore. Callbacks that come for them later find no stream
  // and do nothing.
  if (!ngtcp2_is_bidi_stream(stream_id)) return 0;
  auto s = std::make_shared<StreamCore>(c.shared_from_this(), stream_id);
  c.streams[stream_id] = s;
  c.incoming.push_back(s);
  c.changed.notify();
  return 0;
}

int on_stream_close(ngtcp2_conn* conn, uint32_t, int64_t stream_id, uint64_t, void* user_data, void*) {
  auto& c = ctx<ConnCore>(user_data);
  auto s = c.stream(stream_id);
  if (s) {
    // The flag is set before the wake-ups, and handles that still hold the StreamCore can see it
    // after the map entry is gone. release_send takes the stream's unacknowledged bytes out of the
    // connection's send budget.
    s->closed = true;
    s->readable.notify();
    s->writable.notify();
    c.release_send(*s);
    c.streams.erase(stream_id);
  }
  // A finished stream of the peer's makes room for one more. Without this the peer would use up
  // its stream allowance and could open no others.
  if (!ngtcp2_conn_is_local_stream(conn, stream_id) && ngtcp2_is_bidi_stream(stream_id)) {
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  }
  return 0;
}

int on_stream_reset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t code, void* user_data, void*) {
  auto& c = ctx<ConnCore>(user_data);
  if (auto s = c.stream(stream_id)) {
    // A reset ends only the receiving direction, so the writer is left alone.
    s->reset_code = code;
    s->readable.notify();
  }
  return 0;
}

int on_extend_max_local_streams_bidi(ngtcp2_conn*, uint64_t, void* user_data) {
  // Wakes open_bi calls that wait because the peer's stream limit was reached.
  ctx<ConnCore>(user_data).changed.notify();
  return 0;
}

int on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user_data) {
  auto& c = ctx<ConnCore>(user_data);
  random_bytes(cid->data, cidlen);
  cid->datalen = cidlen;
  // The token is derived from the id and the endpoint's secret, so the same secret gives the same
  // token for that id again.
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c.ep->reset_secret.data(), c.ep->reset_secret.size(), cid) !=
      0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // The id is routed before ngtcp2 can announce it, so packets sent to it find this connection.
  c.ep->route(cid_key(*cid), c.shared_from_this());
  return 0;
}

int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto& c = ctx<ConnCore>(user_data);
  auto key = cid_key(*cid);
  c.ep->unroute(key);
  std::erase(c.cids, key);
  return 0;
}

int on_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
  // Read by enter_draining, which then reports a reset and not a close frame from the peer.
  ctx<ConnCore>(user_data).stateless_reset = true;
  return 0;
}

}  // namespace

ngtcp2_callbacks make_callbacks(bool server) {
  // Zeroed first, so a callback not assigned below is null, which ngtcp2 takes as not provided.
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = on_recv_crypto_data;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = on_get_new_connection_id;
  cb.remove_connection_id = on_remove_connection_id;
  cb.handshake_completed = on_handshake_completed;
  cb.handshake_confirmed = on_handshake_confirmed;
  cb.recv_stream_data = on_recv_stream_data;
  cb.acked_stream_data_offset = on_acked_stream_data_offset;
  cb.stream_open = on_stream_open;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  // stream_stop_sending stays unset: ngtcp2 calls it when this side stops reading, which
  // says nothing about sending. A peer's STOP_SENDING shows as NGTCP2_ERR_STREAM_SHUT_WR
  // on the stream's next write, and then as its close.
  cb.extend_max_local_streams_bidi = on_extend_max_local_streams_bidi;
  cb.recv_stateless_reset = on_recv_stateless_reset;
  return cb;
}

void random_bytes(uint8_t* dest, size_t len) { randombytes_buf(dest, len); }

}  // namespace kv::p2p
