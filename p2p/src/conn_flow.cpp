// A connection's sending and flow control: which stream sends next, packets into GSO
// batches, and the credit given back as data arrives and is read.

#include <array>
#include <cstring>

#include "p2p/src/endpoint_internal.h"

namespace kv::p2p {

void ConnCore::schedule_flush() {
  if (flush_posted) return;
  flush_posted = true;
  asio::post(ep->strand, [self = shared_from_this()] {
    self->flush_posted = false;
    self->flush();
  });
}

void ConnCore::queue_send(const std::shared_ptr<StreamCore>& s) {
  if (!s->in_send_queue) {
    s->in_send_queue = true;
    // A stream that had nothing to send (a request, a short answer) goes next, after the
    // turn under way only, not behind every stream that streams.
    send_queue.insert(send_queue.empty() ? send_queue.end() : std::next(send_queue.begin()), s);
  }
  schedule_flush();
}

StreamCore* ConnCore::next_sendable(const std::unordered_set<int64_t>& blocked, bool may_rotate) {
  // The stream at the front keeps its turn for kSendTurnBytes: fewer, larger pieces per
  // stream reach the peer, which wakes each reader less often for more data. A turn
  // that is used up passes on only at the start of a burst (`may_rotate`): the peer
  // takes packets in by the batch, and a burst that ended one turn and began the next
  // would wake two readers for the batch, each for part of its data.
  const size_t n = send_queue.size();
  for (size_t i = 0; i <= n && !send_queue.empty(); ++i) {
    StreamCore* s = send_queue.front().get();
    if (!s->has_pending() || s->closed) {
      s->in_send_queue = false;
      send_queue.pop_front();
      turn_sent = 0;
      continue;
    }
    if ((turn_sent < kSendTurnBytes || !may_rotate) && !blocked.count(s->id)) return s;
    auto keep = std::move(send_queue.front());
    send_queue.pop_front();
    send_queue.push_back(std::move(keep));
    turn_sent = 0;
  }
  return nullptr;
}

void ConnCore::extend_read(StreamCore& s, size_t n) {
  if (!conn || state >= State::Closing || n == 0) return;
  ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
  drop_unread(n);
  schedule_flush();
}

void ConnCore::add_unread(size_t n) {
  unread += n;
  if (conn && state < State::Closing) ngtcp2_conn_extend_max_offset(conn, n);
}

void ConnCore::drop_unread(size_t n) { unread -= std::min<uint64_t>(n, unread); }

void ConnCore::discard_received(StreamCore& s) {
  size_t held = s.buffered();
  s.received.clear();
  s.front_pos = 0;
  if (held == 0) return;
  if (conn && state < State::Closing && !s.closed) {
    ngtcp2_conn_extend_max_stream_offset(conn, s.id, held);
    schedule_flush();
  }
  drop_unread(held);
}

void ConnCore::flush() {
  // A burst is at most ngtcp2's send quantum, and the pacing deadline brings the next.
  // When the next deadline has passed by the time a burst is out (building and sending
  // it took longer than the spacing), it is met here, up to kBurstsPerFlush: a timer set
  // for a moment already gone costs two system calls and a wake-up. After a cut burst
  // that is the next burst; after any other it is the deadline's own work, most often
  // the pacing gap after a few acknowledgements, which a receiver sends for every batch
  // of packets and which has passed before the timer could be set.
  Burst b = send_burst();
  for (int n = 1; b != Burst::Stopped && n < kBurstsPerFlush; ++n) {
    const ngtcp2_tstamp now = now_ns();
    if (ngtcp2_conn_get_expiry(conn) > now) break;
    if (b != Burst::Cut && !handle_expiry(now)) return;
    b = send_burst();
  }
  if (b == Burst::Stopped) return;
  arm_timer();
  send_idle = b == Burst::Idle;
  if (send_idle) wake_floor_writers();
}

ConnCore::Burst ConnCore::send_burst() {
  if (!conn || (state != State::Handshaking && state != State::Open)) return Burst::Stopped;
  if (ep->send_blocked) {
    ep->blocked_conns.insert(shared_from_this());
    return Burst::Stopped;
  }
  ngtcp2_tstamp ts = now_ns();
  const size_t maxpkt = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn), max_payload);
  const size_t max_segments = std::max<size_t>(1, kMaxGsoBytes / maxpkt);
  // On loopback a quantum is only a few of the large packets, and every burst costs a
  // pacing timer armed and a wake-up: there bursts are a few quanta long. The pacing
  // deadline that follows is set from all the bytes of the burst, so the rate is the same.
  const size_t quanta = maxpkt > kMaxUdpPayload ? kLoopbackQuantaPerBurst : 1;
  const size_t quantum = std::max(ngtcp2_conn_get_send_quantum(conn) * quanta, maxpkt);
  size_t burst = 0;
  // Packets of equal size form a GSO batch; several batches leave in one sendmmsg.
  uint8_t* const base = ep->txbuf.get();
  const size_t room = kTxBufSize;
  std::array<TxBatch, kMaxTxBatches> batches;
  size_t nbatches = 0;
  size_t start = 0;  // where the open batch starts in txbuf
  size_t used = 0;   // its bytes
  size_t segment = 0;
  size_t count = 0;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::unordered_set<int64_t> blocked;
  std::vector<ngtcp2_vec> vecs;

  auto send_all = [&] {
    if (nbatches > 0) ep->send_batches(remote, base, std::span<const TxBatch>(batches.data(), nbatches));
    nbatches = 0;
    start = 0;
  };
  // Closes the open batch; `keep` bytes written after it start the next one.
  auto end_batch = [&](size_t keep) {
    if (used > 0) {
      batches[nbatches++] = TxBatch{start, used, segment};
      start += used;
    }
    used = keep;
    segment = keep;
    count = keep > 0 ? 1 : 0;
    if (nbatches == kMaxTxBatches || start + used + maxpkt > room) {
      const size_t kept_at = start;
      send_all();
      std::memmove(base, base + kept_at, used);
    }
  };

  StreamCore* s = nullptr;
  for (;;) {
    s = next_sendable(blocked, burst == 0);
    vecs.clear();
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    int64_t sid = -1;
    bool fin = false;
    if (s) {
      sid = s->id;
      // Skip the sent chunks from where the last packet left off, not from the front.
      if (s->send_idx >= s->chunks.size() || s->send_off < s->chunks_base) {
        s->send_idx = 0;
        s->send_off = s->chunks_base;
      }
      while (s->send_idx + 1 < s->chunks.size() && s->send_off + s->chunks[s->send_idx].size() <= s->sent) {
        s->send_off += s->chunks[s->send_idx].size();
        ++s->send_idx;
      }
      uint64_t off = s->send_off;
      for (size_t i = s->send_idx; i < s->chunks.size(); ++i) {
        auto& chunk = s->chunks[i];
        uint64_t end = off + chunk.size();
        if (end > s->sent) {
          size_t skip = s->sent > off ? static_cast<size_t>(s->sent - off) : 0;
          vecs.push_back(ngtcp2_vec{chunk.data() + skip, chunk.size() - skip});
          if (vecs.size() >= 16) break;
        }
        off = end;
      }
      bool all = vecs.size() < 16 || off == s->queued;
      if (s->fin_queued && all) {
        fin = true;
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, base + start + used, maxpkt, &ndatalen,
                                                    flags, sid, vecs.data(), vecs.size(), ts);
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        blocked.insert(sid);
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // Not reset here, so the peer asked us to stop (ngtcp2 has reset the stream).
        if (s) {
          if (!s->reset_sent) s->stopped_by_peer = true;
          release_send(*s);
          s->writable.notify();
        }
        continue;
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        if (s && ndatalen >= 0) {
          s->sent += static_cast<uint64_t>(ndatalen);
          turn_sent += static_cast<uint64_t>(ndatalen);
          if (fin && s->sent == s->queued) s->fin_sent = true;
        }
        continue;
      }
      end_batch(0);
      send_all();
      fail(static_cast<int>(nwrite));
      return Burst::Stopped;
    }
    if (s && ndatalen >= 0) {
      s->sent += static_cast<uint64_t>(ndatalen);
      turn_sent += static_cast<uint64_t>(ndatalen);
      if (fin && s->sent == s->queued) s->fin_sent = true;
    }
    if (nwrite == 0) break;
    size_t n = static_cast<size_t>(nwrite);
    burst += n;
    if (count == 0) {
      segment = n;
      used = n;
      count = 1;
    } else if (n > segment) {
      // A larger packet starts a new batch: it already lies right after the open one.
      end_batch(n);
    } else {
      used += n;
      ++count;
      if (n < segment) end_batch(0);
    }
    if (count >= max_segments) end_batch(0);
    if (ep->send_blocked || burst >= quantum) break;
  }
  end_batch(0);
  send_all();
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  if (!s) return Burst::Idle;
  return burst >= quantum && !ep->send_blocked ? Burst::Cut : Burst::Sent;
}

Status ConnCore::stream_write_error(const StreamCore& s) const {
  if (s.stopped_by_peer) return Error("stream stopped by peer");
  if (s.reset_sent) return Error("stream was reset");
  if (state != State::Open && state != State::Handshaking) return closed_error();
  if (s.closed) return Error("stream closed");
  return ok();
}

namespace {
// A writer waits only while the buffer is full: wake it once a useful amount has been
// acknowledged, not for every acknowledgement (everything acknowledged always wakes it).
bool room_after_wait(uint64_t held, uint64_t limit) {
  const uint64_t slack = std::min<uint64_t>(limit / 4, 256 << 10);
  return held + slack <= limit;
}

// A writer waiting for room in the budget whose stream holds less than it may always hold.
bool waits_below_floor(const StreamCore& s) {
  return s.send_wait == StreamCore::SendWait::Room && s.queued - s.acked < ConnCore::kStreamSendFloor;
}
}  // namespace

void ConnCore::count_acked(StreamCore& s) {
  if (!s.send_released) {
    const uint64_t held = s.queued - s.acked;
    send_held -= s.counted - held;
    s.counted = held;
  }
  const uint64_t held = s.queued - s.acked;
  // The writer goes on once its buffer has drained enough, or, when it waits for the
  // budget, once it is below the floor it may always hold and the connection has
  // nothing else it may send.
  if ((s.send_wait == StreamCore::SendWait::Buffer && room_after_wait(held, ep->transport.stream_send_buffer)) ||
      (waits_below_floor(s) && send_idle)) {
    s.writable.notify();
  }
  pass_send_room();
}

void ConnCore::pass_send_room() {
  if (room_passed || !room_after_wait(send_held, ep->transport.connection_send_buffer)) return;
  while (!room_queue.empty()) {
    auto s = std::move(room_queue.front());
    room_queue.pop_front();
    s->in_room_queue = false;
    if (s->send_wait == StreamCore::SendWait::Room && s->writable.notify()) {
      room_passed = true;
      return;
    }
  }
}

void ConnCore::wake_floor_writers() {
  for (auto& s : room_queue) {
    if (waits_below_floor(*s)) s->writable.notify();
  }
}

void ConnCore::release_send(StreamCore& s) {
  if (s.send_released) return;
  s.send_released = true;
  send_held -= s.counted;
  s.counted = 0;
  s.writable.notify();
  pass_send_room();
}

}  // namespace kv::p2p
