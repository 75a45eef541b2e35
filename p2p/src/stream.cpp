// The public halves of a bidirectional stream.

#include <cstring>
#include <optional>

#include "p2p/src/endpoint_internal.h"

namespace kv::p2p {

// ---- streams ----

SendStream::SendStream(std::shared_ptr<StreamCore> core) : core_(std::move(core)) {}

// Destroys the old handle and rebuilds it in place, so a stream dropped by assignment is reset
// just as the destructor would do it. The self-check matters: without it the handle would destroy
// the core it is about to take.
SendStream& SendStream::operator=(SendStream&& o) noexcept {
  if (this != &o) {
    this->~SendStream();
    new (this) SendStream(std::move(o));
  }
  return *this;
}

// Dropping the handle of an unfinished stream resets it with code 0, so the peer doesn't mistake a
// cut-off stream for a complete one. The work is posted because the handle may go away off the
// strand, and the conditions are tested when it runs.
SendStream::~SendStream() {
  if (!core_) return;
  auto s = std::move(core_);
  asio::post(s->conn->ep->strand, [s] {
    if (!s->fin_queued && !s->reset_sent && !s->closed && s->conn->conn &&
        s->conn->state == ConnCore::State::Open) {
      s->reset_sent = true;
      ngtcp2_conn_shutdown_stream_write(s->conn->conn, s->id, 0);
      s->conn->release_send(*s);
      s->conn->schedule_flush();
    }
  });
}

// -1 marks a handle that has been moved from; real QUIC stream ids are not negative.
int64_t SendStream::id() const { return core_ ? core_->id : -1; }

// Copies `data` into the stream's send chunks, waiting whenever a limit is reached. Success means
// everything is buffered, not that the peer has it. The caller must keep `data` alive until this
// completes. After an error, an earlier part may already have been queued.
asio::awaitable<Status> SendStream::write_all(std::span<const uint8_t> data) {
  auto s = core_;
  auto body = [s, data]() -> asio::awaitable<Status> {
    auto& c = *s->conn;
    size_t off = 0;
    const uint64_t limit = c.ep->transport.stream_send_buffer;
    const uint64_t budget = c.ep->transport.connection_send_buffer;
    Status status = ok();
    while (off < data.size()) {
      // Tested on every pass, because the stream or connection may have failed while this writer
      // was suspended.
      if (auto st = c.stream_write_error(*s); !st) {
        status = st;
        break;
      }
      if (s->fin_queued) {
        status = Error("stream already finished");
        break;
      }
      // What the stream holds is everything queued but not yet acknowledged, so room returns with
      // acknowledgements and not when packets leave.
      uint64_t held = s->queued - s->acked;
      if (held >= limit) {
        s->send_wait = StreamCore::SendWait::Buffer;
        co_await s->writable.wait();
        s->send_wait = StreamCore::SendWait::None;
        c.room_passed = false;  // whoever was woken runs again
        continue;
      }
      // Past the connection's budget a stream still has a little room of its own, so
      // streams whose peer reads nothing never keep the others from sending.
      const uint64_t room = std::max<uint64_t>(budget > c.send_held ? budget - c.send_held : 0,
                                               held < ConnCore::kStreamSendFloor ? ConnCore::kStreamSendFloor - held : 0);
      // Take a budget of 100, send_held at 120 and a floor of 16: a stream holding 10 may still
      // add 6, while one holding 16 has no room and must queue.
      if (room == 0) {
        // The flag keeps a stream from entering room_queue twice when it wakes and finds no room
        // again.
        if (!s->in_room_queue) {
          s->in_room_queue = true;
          c.room_queue.push_back(s);
        }
        s->send_wait = StreamCore::SendWait::Room;
        co_await s->writable.wait();
        s->send_wait = StreamCore::SendWait::None;
        c.room_passed = false;  // whoever was woken runs again
        continue;
      }
      size_t n = static_cast<size_t>(std::min<uint64_t>({limit - held, room, data.size() - off}));
      // Fill the last chunk first (never reallocated: ngtcp2 points into it), then pooled
      // chunks, which stay below malloc's mmap threshold.
      std::vector<uint8_t>* back = s->chunks.empty() ? nullptr : &s->chunks.back();
      if (!back || back->size() == back->capacity()) {
        s->chunks.push_back(s->take_buffer(StreamCore::kChunkBytes));
        back = &s->chunks.back();
      }
      // Cut to the free space of the chunk, so the insert can't reallocate it. Longer data goes
      // round the loop into another chunk.
      n = std::min(n, back->capacity() - back->size());
      back->insert(back->end(), data.data() + off, data.data() + off + n);
      // These counters move together with no suspension in between, so other coroutines on the
      // strand see them agree. `queued` feeds `held` above, and send_held is measured against the
      // connection's budget.
      s->queued += n;
      s->counted += n;
      c.send_held += n;
      off += n;
      // Queued on each pass and not once at the end: a write larger than the limit has to wait for
      // acknowledgements of its own first bytes, so those must be able to leave.
      c.queue_send(s);
    }
    // Room is handed on one writer at a time: whoever leaves with room to spare wakes
    // the next.
    c.pass_send_room();
    co_return status;
  };
  // A coroutine lambda reads its captures through the closure object, so `body` is a named local
  // that lasts until the await is over.
  auto result = co_await on_strand<Status>(s->conn->ep->strand, body);
  co_return result;
}

// Marks the end of the stream and queues it behind the data already buffered. It returns without
// waiting for the peer to acknowledge. A later write_all with data to send gets an error.
asio::awaitable<Status> SendStream::finish() {
  auto s = core_;
  auto body = [s]() -> asio::awaitable<Status> {
    if (auto st = s->conn->stream_write_error(*s); !st) co_return st;
    s->fin_queued = true;
    s->conn->queue_send(s);
    co_return ok();
  };
  auto result = co_await on_strand<Status>(s->conn->ep->strand, body);
  co_return result;
}

// Returns at once; the reset happens later on the strand. Unlike the destructor, it goes ahead
// even after finish() has queued the end. Repeated calls do nothing further.
void SendStream::reset(uint64_t code) {
  auto s = core_;
  if (!s) return;
  asio::post(s->conn->ep->strand, [s, code] {
    if (s->reset_sent || s->closed || !s->conn->conn || s->conn->state != ConnCore::State::Open) return;
    s->reset_sent = true;
    ngtcp2_conn_shutdown_stream_write(s->conn->conn, s->id, code);
    s->conn->release_send(*s);
    s->conn->schedule_flush();
  });
}

namespace {

// Completes once the stream can no longer be written, for whatever reason; the error itself is not
// passed on. The condition is tested again after each wake-up, since `writable` is also signalled
// for send room.
asio::awaitable<void> ended_of(std::shared_ptr<StreamCore> s) {
  if (!s) co_return;
  auto body = [s]() -> asio::awaitable<bool> {
    while (s->conn->stream_write_error(*s).ok()) co_await s->writable.wait();
    co_return true;
  };
  (void)co_await on_strand<bool>(s->conn->ep->strand, body);
}

}  // namespace

// Not a coroutine itself, so that what it returns holds the stream, not this handle.
asio::awaitable<void> SendStream::ended() const { return ended_of(core_); }

RecvStream::RecvStream(std::shared_ptr<StreamCore> core) : core_(std::move(core)) {}

RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    this->~RecvStream();
    new (this) RecvStream(std::move(o));
  }
  return *this;
}

// Asks the peer to stop sending, with code 0, unless the end was already read or the stream is
// over. An end that has arrived but was not read doesn't count, since eof_read is set only by a
// read.
RecvStream::~RecvStream() {
  if (!core_) return;
  auto s = std::move(core_);
  asio::post(s->conn->ep->strand, [s] {
    if (!s->eof_read && !s->reset_code && !s->stopped && !s->closed && s->conn->conn &&
        s->conn->state == ConnCore::State::Open) {
      s->stopped = true;
      ngtcp2_conn_shutdown_stream_read(s->conn->conn, s->id, 0);
    }
    // Whatever the stream's state, what nobody will read no longer counts as held.
    s->conn->discard_received(*s);
  });
}

// Drops what is buffered as well, and a read that finds nothing buffered then fails with "stream
// was stopped".
void RecvStream::stop(uint64_t code) {
  auto s = core_;
  if (!s) return;
  asio::post(s->conn->ep->strand, [s, code] {
    if (s->stopped || s->closed || !s->conn->conn || s->conn->state != ConnCore::State::Open) return;
    s->stopped = true;
    ngtcp2_conn_shutdown_stream_read(s->conn->conn, s->id, code);
    s->conn->discard_received(*s);
  });
}

namespace {

// What a read finds on a stream with nothing buffered: its failure or its end, or
// nothing when it may still bring data (the read waits). A read of no bytes on a stream
// still open ends at once (`wants_none`).
std::optional<Result<size_t>> unbuffered_end(StreamCore& s, bool wants_none) {
  if (s.reset_code) return Result<size_t>(Error("stream reset by peer (code " + std::to_string(*s.reset_code) + ")"));
  if (s.stopped) return Result<size_t>(Error("stream was stopped"));
  // The end is tested before the connection's state, so a stream that finished properly still
  // reads as ended after the connection closes. eof_read tells the destructor there is nothing
  // left to stop.
  if (s.eof) {
    s.eof_read = true;
    return Result<size_t>(size_t{0});
  }
  if (wants_none) return Result<size_t>(size_t{0});
  if (s.closed || (s.conn->state != ConnCore::State::Open && s.conn->state != ConnCore::State::Handshaking)) {
    return Result<size_t>(s.conn->closed_error());
  }
  return std::nullopt;
}

}  // namespace

// Returns what is buffered, up to the size of `buf`, without waiting to fill it. A result of 0
// means the end of the stream, unless `buf` was empty. Buffered bytes are delivered before a reset
// or close is reported. `buf` must stay alive until this completes.
asio::awaitable<Result<size_t>> RecvStream::read(std::span<uint8_t> buf) {
  auto s = core_;
  auto body = [s, buf]() -> asio::awaitable<Result<size_t>> {
    for (;;) {
      if (!s->received.empty()) {
        size_t n = 0;
        while (n < buf.size() && !s->received.empty()) {
          auto& front = s->received.front();
          // front_pos marks how far the first buffer has been read. With 1000 bytes at position
          // 400 and room for 1000, this pass takes 600 and the next takes up to 400 from the
          // following buffer.
          size_t take = std::min(buf.size() - n, front.size() - s->front_pos);
          std::memcpy(buf.data() + n, front.data() + s->front_pos, take);
          n += take;
          s->front_pos += take;
          if (s->front_pos == front.size()) {
            s->give_back(std::move(front));  // reused for the data that follows
            s->received.pop_front();
            s->front_pos = 0;
          }
        }
        // Counts only what the caller received, not what remains buffered.
        s->conn->extend_read(*s, n);
        co_return n;
      }
      if (auto end = unbuffered_end(*s, buf.empty())) co_return std::move(*end);
      co_await s->readable.wait();
    }
  };
  auto result = co_await on_strand<Result<size_t>>(s->conn->ep->strand, body);
  co_return result;
}

// The buffers go back to the stream on its strand, where its state may be touched. The strand
// reference is taken before `from_` is moved into the handler, as it can't be reached through
// `from_` afterwards.
RecvPieces::~RecvPieces() {
  if (!from_ || bufs_.empty()) return;
  auto& strand = from_->conn->ep->strand;
  asio::post(strand, [s = std::move(from_), bufs = std::move(bufs_)]() mutable {
    for (auto& b : bufs) s->give_back(std::move(b));
  });
}

// Like read(), but hands over the received buffers themselves instead of copying them. `out` may
// be reused: its previous buffers are given back first. It must stay alive and untouched until
// this completes.
asio::awaitable<Result<size_t>> RecvStream::read_pieces(RecvPieces& out, size_t max) {
  auto s = core_;
  RecvPieces* pieces = &out;
  auto body = [s, pieces, max]() -> asio::awaitable<Result<size_t>> {
    pieces->from_ = s;
    for (auto& b : pieces->bufs_) s->give_back(std::move(b));
    pieces->bufs_.clear();
    pieces->first_pos_ = 0;
    if (max == 0) co_return size_t{0};
    for (;;) {
      if (!s->received.empty()) {
        // Saved before the loop resets front_pos: only the first piece can begin partway through
        // its buffer.
        pieces->first_pos_ = s->front_pos;
        size_t n = 0;
        while (n < max && !s->received.empty()) {
          auto& front = s->received.front();
          const size_t avail = front.size() - s->front_pos;
          // Take a buffer of 1000 bytes read up to 100, with max at 300: keep is 400, the last 600
          // bytes are copied to a new buffer that stays at the front, and the caller's piece
          // covers bytes 100 to 400.
          if (avail > max - n) {
            // The buffer holds more than asked for: the rest moves to a buffer of its own.
            const size_t keep = s->front_pos + (max - n);
            auto rest = s->take_buffer(StreamCore::kChunkBytes);
            rest.insert(rest.end(), front.begin() + static_cast<std::ptrdiff_t>(keep), front.end());
            front.resize(keep);
            pieces->bufs_.push_back(std::move(front));
            front = std::move(rest);
            s->front_pos = 0;
            n = max;
            break;
          }
          pieces->bufs_.push_back(std::move(front));
          s->received.pop_front();
          s->front_pos = 0;
          n += avail;
        }
        s->conn->extend_read(*s, n);
        co_return n;
      }
      // A max of 0 has already returned above, so a 0 from here on means the end of the stream.
      if (auto end = unbuffered_end(*s, false)) co_return std::move(*end);
      co_await s->readable.wait();
    }
  };
  auto result = co_await on_strand<Result<size_t>>(s->conn->ep->strand, body);
  co_return result;
}

// Repeats read() until `buf` is full; an empty `buf` succeeds at once. On failure the bytes read
// so far are already taken from the stream, and their number is not reported.
asio::awaitable<Status> RecvStream::read_exact(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await read(buf.subspan(got));
    if (!n) co_return n.error();
    // The remaining span isn't empty here, so 0 can only mean the stream has ended.
    if (*n == 0) co_return Error("stream ended early", ErrorKind::UnexpectedEof);
    got += *n;
  }
  co_return ok();
}

asio::awaitable<Result<std::string>> RecvStream::read_to_end(size_t limit) {
  std::string out;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = co_await read(buf);
    if (!n) co_return n.error();
    if (*n == 0) co_return out;
    // Exactly `limit` bytes are allowed: with a limit of 100 and 90 collected, 10 more pass and 11
    // fail. On failure the collected text is discarded, and those bytes can't be read again.
    if (out.size() + *n > limit) co_return Error("stream is longer than " + std::to_string(limit) + " bytes");
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

}  // namespace kv::p2p
