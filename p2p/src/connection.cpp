// A connection's life: its timer, packets in, closing and draining, the end; and the
// public Connection handle.

#include "p2p/src/endpoint_internal.h"

namespace kv::p2p {

namespace {
// Lets ngtcp2's TLS helpers get from a TLS session to its connection. `conn` is read at each call,
// so the reference can be set up before `conn` exists.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnCore*>(ref->user_data)->conn; }
}  // namespace

// ---- connection ----

ConnCore::ConnCore(std::shared_ptr<EndpointCore> e, bool is_server)
    : ep(std::move(e)), server(is_server), timer(ep->strand) {
  // The reference keeps a raw `this`, so the object must stay at one address for as long as the
  // TLS session can use it.
  conn_ref.get_conn = get_conn;
  conn_ref.user_data = this;
}

ConnCore::~ConnCore() {
  // Either pointer can be null if set-up stopped early, hence the separate checks.
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
}

void ConnCore::set_state(State next) {
  // Repeating a state does nothing, which keeps path_up and path_down in pairs and gives up a
  // handshake's place once. `state` still holds the old value until the last line, and the tests
  // rely on that.
  if (next == state) return;
  // A handshake that ends, whichever way, leaves its place to others.
  if (state == State::Handshaking) ep->handshake_ended(*this);
  // The peer's address is in use for as long as the connection is open.
  if (next == State::Open) ep->path_up(remote_id, remote);
  if (state == State::Open) ep->path_down(remote_id, remote);
  state = next;
}

void ConnCore::notify_all() {
  // Waiters check their own condition again after waking, so one call serves every kind of change.
  // State and close reason must be set before it.
  changed.notify();
  if (dial_signal) dial_signal->notify();
  for (auto& [id, s] : streams) {
    s->readable.notify();
    s->writable.notify();
  }
}

void ConnCore::set_close(CloseReason reason) {
  // The first reason wins: a later failure or time-out can't replace it. close_info belongs to the
  // strand, while close_snapshot is the copy that other threads read under the mutex.
  // Connection::close may have filled the snapshot already, and then it stays.
  if (close_info) return;
  close_info = reason;
  closed_flag = true;
  std::lock_guard lock(snapshot_mu);
  if (!close_snapshot) close_snapshot = std::move(reason);
}

std::string ConnCore::failure_text() const {
  // The most specific explanation comes first: text stored by a callback, then the missing
  // protocol, then any other TLS alert.
  if (!fail_text.empty()) return fail_text;
  if (close_info) {
    if (close_info->kind == CloseReason::Kind::Transport && close_info->code == kAlertNoApplicationProtocol) {
      return "the peer does not serve protocol \"" + alpn + "\"";
    }
    // QUIC carries a TLS alert as 0x100 plus its number, so code 0x128 is reported as alert 40.
    if (close_info->kind == CloseReason::Kind::Transport && close_info->code > 0x100 && close_info->code < 0x200) {
      return "the peer refused the handshake (TLS alert " + std::to_string(close_info->code - 0x100) + ")";
    }
    if (close_info->kind == CloseReason::Kind::TimedOut && state != State::Open) return "handshake timed out";
    return close_info->to_string();
  }
  return "connection failed";
}

Error ConnCore::closed_error() const {
  return Error(close_info ? close_info->to_string() : std::string("connection closed"));
}

void ConnCore::arm_timer() {
  asio::steady_timer::time_point at;
  if (state == State::Closing || state == State::Draining) {
    at = armed;  // the removal deadline, set when closing began
  } else {
    ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
    // UINT64_MAX means that ngtcp2 has no deadline; it becomes the clock's maximum and is not
    // converted.
    at = expiry == UINT64_MAX ? asio::steady_timer::time_point::max() : to_time_point(expiry);
    if (state == State::Handshaking) at = std::min(at, confirm_by);
    // A wait already armed for this time or sooner stays: firing early costs one look at
    // the expiry, where re-arming would cost a system call on nearly every flush.
    if (armed != asio::steady_timer::time_point::max() && armed <= at) return;
  }
  if (at == armed && timer.expiry() == at) return;
  armed = at;
  timer.expires_at(at);
  // The handler holds the connection alive while it waits. A handler that was already queued when
  // the timer was set again gets no error code, so comparing `armed` with its own time is what
  // stops it.
  timer.async_wait([self = shared_from_this(), at](const asio::error_code& ec) {
    if (ec || self->armed != at) return;
    // Cleared before on_timer runs; otherwise arm_timer would take this past time for a wait still
    // pending and set no new one.
    self->armed = asio::steady_timer::time_point::max();
    self->on_timer();
  });
}

void ConnCore::on_timer() {
  if (state == State::Closing || state == State::Draining) {
    // The closing or draining period is over. The reason recorded at its start is passed on.
    end(close_info.value_or(CloseReason{CloseReason::Kind::LocallyClosed}));
    return;
  }
  if (state == State::Ended || !conn) return;
  // confirm_by limits the whole handshake, even if ngtcp2's own next deadline is later. For a
  // client that includes the wait for confirmation.
  if (state == State::Handshaking && to_time_point(now_ns()) >= confirm_by) {
    end(CloseReason{CloseReason::Kind::TimedOut});
    return;
  }
  // Expiry work such as loss detection can leave packets to send, and flush also sets the next
  // timer.
  if (handle_expiry(now_ns())) flush();
}

bool ConnCore::handle_expiry(ngtcp2_tstamp now) {
  // False means that the connection has ended or is closing, so the caller must stop there and
  // neither send nor arm the timer.
  int rv = ngtcp2_conn_handle_expiry(conn, now);
  if (rv == 0) return true;
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    end(CloseReason{CloseReason::Kind::TimedOut});
  } else {
    fail(rv);
  }
  return false;
}

void ConnCore::on_packet(const uint8_t* data, size_t len, const Sockaddr& from) {
  if (state == State::Closing) {
    // The peer may have missed the close packet, so its packets are answered with the stored copy,
    // but at most kClosingAnswers times. If no close packet could be written, nothing is sent.
    if (!close_packet.empty() && closing_answers < kClosingAnswers) {
      ++closing_answers;
      ep->send(remote, close_packet.data(), close_packet.size(), close_packet.size());
    }
    return;
  }
  // Draining and ended connections ignore what arrives; QUIC allows no sending while draining.
  if (state != State::Handshaking && state != State::Open) return;
  ngtcp2_path path{};
  path.local.addr = const_cast<sockaddr*>(local.get());
  // The remote address is the one this packet came from, which need not equal the stored `remote`.
  path.local.addrlen = local.len;
  path.remote.addr = const_cast<sockaddr*>(from.get());
  path.remote.addrlen = from.len;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, now_ns());
  if (rv != 0) {
    // ngtcp2 reports draining when the peer has closed or has sent a stateless reset.
    if (rv == NGTCP2_ERR_DRAINING) {
      enter_draining();
    } else if (rv == NGTCP2_ERR_DROP_CONN) {
      end(CloseReason{CloseReason::Kind::Transport, 0, "dropped"});
    } else {
      fail(rv);
    }
    return;
  }
  // The connection is only marked here and not flushed, so several packets can be read before one
  // flush answers them.
  ep->touched.insert(this);
}

void ConnCore::close_app(uint64_t code, std::string_view reason) {
  // Only the first close acts. If a failure or the peer's close came earlier, its reason and its
  // timer stay.
  if (state != State::Handshaking && state != State::Open) return;
  closed_flag = true;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                       reason.size());
  std::vector<uint8_t> pkt(kMaxUdpPayload);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // Written before the state changes, while the connection can still build packets. The bytes are
  // kept in close_packet for on_packet to repeat.
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, pkt.data(), pkt.size(), &ccerr, now_ns());
  set_close(CloseReason{CloseReason::Kind::LocallyClosed, code, std::string(reason)});
  if (n > 0) {
    pkt.resize(static_cast<size_t>(n));
    close_packet = std::move(pkt);
    ep->send(remote, close_packet.data(), close_packet.size(), close_packet.size());
  }
  // The reason is already recorded at this point, so whoever end_after_three_ptos wakes finds both
  // the new state and the reason. This holds even if no packet could be written.
  set_state(State::Closing);
  armed = asio::steady_timer::time_point::max();
  timer.cancel();
  end_after_three_ptos();
}

void ConnCore::fail(int liberr) {
  if (state != State::Handshaking && state != State::Open) return;
  ngtcp2_connection_close_error ccerr;
  if (liberr == NGTCP2_ERR_CRYPTO || liberr == NGTCP2_ERR_CALLBACK_FAILURE) {
    uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
    // Used when TLS left no alert of its own. A failed callback, such as a refused protocol, gives
    // 120, which is no_application_protocol in TLS; a crypto error gives 40, handshake_failure.
    if (alert == 0) alert = liberr == NGTCP2_ERR_CALLBACK_FAILURE ? 120 : 40;
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  }
  // fail_text stays local: the peer gets only the error code, as the reason bytes passed above are
  // null.
  std::string text = fail_text.empty() ? std::string(ngtcp2_strerror(liberr)) : fail_text;
  set_close(CloseReason{CloseReason::Kind::Transport, ccerr.error_code, text});
  std::vector<uint8_t> pkt(kMaxUdpPayload);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, pkt.data(), pkt.size(), &ccerr, now_ns());
  if (n > 0) {
    pkt.resize(static_cast<size_t>(n));
    close_packet = std::move(pkt);
    ep->send(remote, close_packet.data(), close_packet.size(), close_packet.size());
  }
  set_state(State::Closing);
  end_after_three_ptos();
}

// Closing and draining both last three probe time-outs; waiters see the new state at once.
void ConnCore::end_after_three_ptos() {
  // With a probe time-out of 100 ms the connection is removed after 300 ms. The caller must have
  // set Closing or Draining already, since on_timer decides by the state.
  auto deadline = asio::steady_timer::clock_type::now() + std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn));
  armed = deadline;
  timer.expires_at(deadline);
  timer.async_wait([self = shared_from_this(), deadline](const asio::error_code& ec) {
    if (!ec && self->armed == deadline) self->on_timer();
  });
  notify_all();
}

void ConnCore::enter_draining() {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn, &ccerr);
  CloseReason r;
  // Tested first because a stateless reset carries no close frame from which a kind could be read.
  if (stateless_reset) {
    r.kind = CloseReason::Kind::Reset;
  } else if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    r.kind = CloseReason::Kind::Application;
  } else {
    r.kind = CloseReason::Kind::Transport;
  }
  r.code = ccerr.error_code;
  r.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  set_close(r);
  set_state(State::Draining);
  end_after_three_ptos();
}

void ConnCore::end(CloseReason reason) {
  // Ended is final, so a second call changes nothing and the endpoint is told to remove the
  // connection only once.
  if (state == State::Ended) return;
  set_close(std::move(reason));
  set_state(State::Ended);
  armed = asio::steady_timer::time_point::max();
  timer.cancel();
  notify_all();
  // Marked before the map is cleared, because stream handles can outlive their entries and must
  // still see that the stream is closed.
  for (auto& [id, st] : streams) st->closed = true;
  streams.clear();
  incoming.clear();
  send_queue.clear();
  room_queue.clear();
  dial_signal.reset();
  // Kept last, after everything that uses the members.
  ep->remove(this);
}

// ---- Connection ----

Connection::Connection(std::shared_ptr<ConnCore> core, std::shared_ptr<void> keep)
    : core_(std::move(core)), keep_(std::move(keep)) {}

asio::awaitable<Result<BiStream>> Connection::open_bi() {
  // Copies in the coroutine's frame let the caller drop its handle during the wait. Holding `keep`
  // also stops that drop from closing the connection.
  auto core = core_;
  auto keep = keep_;
  // The lambda's captures live in `body` and not in the coroutine it starts, so `body` must be a
  // named local that lasts until the await below is done.
  auto body = [core, keep]() -> asio::awaitable<Result<BiStream>> {
    for (;;) {
      if (core->state != ConnCore::State::Open) co_return core->closed_error();
      int64_t id;
      int rv = ngtcp2_conn_open_bidi_stream(core->conn, &id, nullptr);
      if (rv == 0) {
        auto s = std::make_shared<StreamCore>(core, id);
        core->streams[id] = s;
        co_return BiStream{SendStream(s), RecvStream(s)};
      }
      // At the peer's stream limit the call waits for on_extend_max_local_streams_bidi or a state
      // change, then tries again. Other errors are returned.
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return Error(std::string("couldn't open a stream: ") + ngtcp2_strerror(rv));
      co_await core->changed.wait();
    }
  };
  auto result = co_await on_strand<Result<BiStream>>(core->ep->strand, body);
  co_return result;
}

asio::awaitable<Result<BiStream>> Connection::accept_bi() {
  // `keep` is not copied here, so a pending accept does not by itself hold the connection open.
  auto core = core_;
  auto body = [core]() -> asio::awaitable<Result<BiStream>> {
    for (;;) {
      // Looked at before the state, so streams that arrived before closing began are still handed
      // out until end() clears the queue.
      if (!core->incoming.empty()) {
        auto s = core->incoming.front();
        core->incoming.pop_front();
        co_return BiStream{SendStream(s), RecvStream(s)};
      }
      if (core->state != ConnCore::State::Open) co_return core->closed_error();
      co_await core->changed.wait();
    }
  };
  auto result = co_await on_strand<Result<BiStream>>(core->ep->strand, body);
  co_return result;
}

void Connection::close(uint64_t code, std::string_view reason) {
  // The flag and the snapshot are set at once, so is_closed and close_reason answer correctly
  // before the posted close_app has run.
  core_->closed_flag = true;
  {
    std::lock_guard lock(core_->snapshot_mu);
    if (!core_->close_snapshot) {
      core_->close_snapshot = CloseReason{CloseReason::Kind::LocallyClosed, code, std::string(reason)};
    }
  }
  // `reason` is only a view and may be gone when the strand gets to this, so it is copied.
  asio::post(core_->ep->strand, [core = core_, code, r = std::string(reason)] { core->close_app(code, r); });
}

asio::awaitable<CloseReason> Connection::closed() {
  // Finishes when closing starts, not after the three probe time-outs. `changed` also fires for
  // new streams and raised limits, so the wait below loops until a reason exists.
  auto core = core_;
  auto body = [core]() -> asio::awaitable<CloseReason> {
    while (!core->close_info) co_await core->changed.wait();
    co_return *core->close_info;
  };
  auto result = co_await on_strand<CloseReason>(core->ep->strand, body);
  co_return result;
}

bool Connection::is_closed() const { return core_->closed_flag; }

std::optional<CloseReason> Connection::close_reason() const {
  // Returns a copy taken under the lock, because the strand may be writing the snapshot meanwhile.
  std::lock_guard lock(core_->snapshot_mu);
  return core_->close_snapshot;
}

// The reference points into the ConnCore and is valid only while something holds that.
const EndpointId& Connection::remote_id() const { return core_->remote_id; }
const std::string& Connection::alpn() const { return core_->alpn; }
SocketAddr Connection::remote_addr() const { return core_->remote.to_endpoint(); }

const Source& Connection::source() const { return core_->origin; }

}  // namespace kv::p2p
