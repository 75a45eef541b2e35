// The UDP socket: batched sends with GSO, waiting out a full socket, and the receive
// loop that splits GRO batches.

#include <netinet/in.h>
#include <netinet/udp.h>

#include <array>
#include <cstring>

#include "p2p/src/endpoint_internal.h"

#ifndef UDP_SEGMENT
// For headers that lack the name; the number is the Linux kernel's own value for this option.
#define UDP_SEGMENT 103
#endif

namespace kv::p2p {

// Sends `len` bytes as datagrams of `segment` bytes laid end to end, the last one possibly
// shorter; a segment of 0 means one datagram. With 3000 bytes and a segment of 1200, the peer gets
// 1200, 1200 and 600. Must run on the strand, as it changes the queue and flags without locking.
void EndpointCore::send(const Sockaddr& to, const uint8_t* data, size_t len, size_t segment) {
  if (const RelayPath* path = relay_path_of(to)) {
    auto client = relay_client(path->url, std::nullopt, false);
    if (!client) return;
    size_t step = segment > 0 ? segment : len;
    for (size_t off = 0; off < len; off += step) client->send(path->peer, data + off, std::min(step, len - off));
    return;
  }
  if (is_relay_addr(to)) return;  // a relayed path given up since
  // `closed` alone doesn't stop sending: datagrams still go out for as long as the socket is open.
  if (closed && !socket.is_open()) return;
  // While earlier data waits for room, new data joins the queue behind it, which keeps the order.
  // It is copied because the caller's buffer need not outlast this call.
  if (send_blocked) {
    pending.push_back(Pending{to, std::vector<uint8_t>(data, data + len), segment});
    return;
  }
  int fd = socket.native_handle();
  size_t off = 0;
  while (off < len) {
    size_t chunk = len - off;
    // GSO pays only when there is more than one segment; the whole remainder then goes in one
    // call. Without it, each pass sends a single segment.
    bool use_gso = gso && segment > 0 && chunk > segment;
    if (!use_gso && segment > 0) chunk = std::min(chunk, segment);
    iovec iov{const_cast<uint8_t*>(data + off), chunk};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to.get());
    msg.msg_namelen = to.len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    if (use_gso) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t seg = static_cast<uint16_t>(segment);
      std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    }
    ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
        // Only the part from `off` on is queued, so nothing already sent goes twice. `off` moves
        // by whole segments, so the datagram boundaries survive.
        pending.push_back(Pending{to, std::vector<uint8_t>(data + off, data + len), segment});
        send_blocked = true;
        wait_writable();
        return;
      }
      if (use_gso && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
        // Turns GSO off for the whole endpoint. `off` hasn't moved, so the same bytes are tried
        // again one segment at a time.
        gso = false;
        continue;
      }
      // Unreachable peers and the like: the datagram is lost, QUIC recovers or times out.
    }
    off += chunk;
  }
}

// Hands several batches to the kernel in one system call. Entries past kMaxTxBatches are not sent,
// so callers must stay within it.
void EndpointCore::send_batches(const Sockaddr& to, const uint8_t* base, std::span<const TxBatch> batches) {
  // send() handles relays, queueing and one-at-a-time segments, so these cases go through it. If
  // it blocks partway, the remaining batches are queued in order.
  if (batches.size() == 1 || !gso || send_blocked || is_relay_addr(to) || (closed && !socket.is_open())) {
    for (auto& b : batches) send(to, base + b.offset, b.len, b.segment);
    return;
  }
  // The message headers point into `iovs` and `control`, so all three must live until the last
  // sendmmsg returns.
  std::array<mmsghdr, kMaxTxBatches> msgs{};
  std::array<iovec, kMaxTxBatches> iovs{};
  alignas(cmsghdr) std::array<std::array<char, CMSG_SPACE(sizeof(uint16_t))>, kMaxTxBatches> control{};
  const size_t n = std::min(batches.size(), kMaxTxBatches);
  for (size_t i = 0; i < n; ++i) {
    const TxBatch& b = batches[i];
    iovs[i] = iovec{const_cast<uint8_t*>(base + b.offset), b.len};
    msghdr& msg = msgs[i].msg_hdr;
    msg.msg_name = const_cast<sockaddr*>(to.get());
    msg.msg_namelen = to.len;
    msg.msg_iov = &iovs[i];
    msg.msg_iovlen = 1;
    if (b.segment > 0 && b.len > b.segment) {
      msg.msg_control = control[i].data();
      msg.msg_controllen = control[i].size();
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t seg = static_cast<uint16_t>(b.segment);
      std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    }
  }
  size_t done = 0;
  while (done < n) {
    int r = ::sendmmsg(socket.native_handle(), msgs.data() + done, static_cast<unsigned>(n - done), MSG_DONTWAIT);
    if (r > 0) {
      // sendmmsg may take only some of the messages: if it accepts 3 of 5, the next call starts at
      // index 3. An error is reported only when the first message of a call fails, so the batch at
      // `done` is the one refused.
      done += static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  // What did not leave goes the one-by-one way, which waits for room, drops GSO where
  // the kernel refuses it, and loses datagrams to unreachable peers.
  for (size_t i = done; i < n; ++i) send(to, base + batches[i].offset, batches[i].len, batches[i].segment);
}

// Called when send() has just set send_blocked. The handler holds a reference to the endpoint,
// which keeps it alive until the wait ends.
void EndpointCore::wait_writable() {
  socket.async_wait(asio::ip::udp::socket::wait_write, [self = shared_from_this()](const asio::error_code& ec) {
    if (ec) return;
    // Cleared before draining, since otherwise send() would put every entry straight back in the
    // queue.
    self->send_blocked = false;
    auto queue = std::move(self->pending);
    self->pending.clear();
    while (!queue.empty()) {
      auto p = std::move(queue.front());
      queue.pop_front();
      self->send(p.to, p.data.data(), p.data.size(), p.segment);
      if (self->send_blocked) {
        // send() has already queued what was left of the current entry, so the rest go in behind
        // it. With A, B, C waiting and B blocking, `pending` ends up as the rest of B, then C.
        // send() has also started the next wait.
        for (auto& rest : queue) self->pending.push_back(std::move(rest));
        return;
      }
    }
    // Connections resume only after the older datagrams have left. The list is moved out first, so
    // a connection that blocks again during its flush can be added without disturbing the loop.
    auto conns = std::move(self->blocked_conns);
    self->blocked_conns.clear();
    for (auto& c : conns) c->flush();
  });
}

void EndpointCore::start() {
  asio::co_spawn(strand, receive_loop(), asio::detached);
}

// Waits until the socket is readable, drains it in batches, then flushes the connections that were
// touched. `self` keeps the endpoint alive until a wait fails or `closed` is seen.
asio::awaitable<void> EndpointCore::receive_loop() {
  auto self = shared_from_this();
  constexpr int kBatch = 32;
  constexpr size_t kBufSize = 65536;
  // Left uninitialised: only the pages datagrams land in become resident.
  std::unique_ptr<uint8_t[]> bufs(new uint8_t[kBatch * kBufSize]);
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iovs{};
  std::array<sockaddr_storage, kBatch> addrs{};
  // Room for the UDP_GRO segment size (and anything else the kernel attaches).
  constexpr size_t kCtrlSize = CMSG_SPACE(sizeof(int)) + 64;
  std::vector<uint8_t> ctrl(kBatch * kCtrlSize);
  for (;;) {
    asio::error_code ec;
    co_await socket.async_wait(asio::ip::udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || closed) co_return;
    int fd = socket.native_handle();
    // At most 8 rounds of 32, or 256 messages, before flushing and waiting again, so a busy socket
    // can't hold the strand indefinitely.
    for (int round = 0; round < 8; ++round) {
      for (int i = 0; i < kBatch; ++i) {
        iovs[i] = iovec{bufs.get() + i * kBufSize, kBufSize};
        // recvmmsg overwrites the name and control lengths, so the headers are rebuilt for every
        // call.
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &addrs[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        msgs[i].msg_hdr.msg_control = ctrl.data() + i * kCtrlSize;
        msgs[i].msg_hdr.msg_controllen = kCtrlSize;
      }
      int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) break;
      for (int i = 0; i < n; ++i) {
        Sockaddr from;
        std::memcpy(&from.storage, &addrs[i], msgs[i].msg_hdr.msg_namelen);
        from.len = msgs[i].msg_hdr.msg_namelen;
        size_t segment = 0;
        for (cmsghdr* cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); cm; cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
          if (cm->cmsg_level == IPPROTO_UDP && cm->cmsg_type == UDP_GRO && cm->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int v = 0;
            std::memcpy(&v, CMSG_DATA(cm), sizeof v);
            if (v > 0) segment = static_cast<size_t>(v);
          }
        }
        const uint8_t* data = bufs.get() + i * kBufSize;
        size_t len = msgs[i].msg_len;
        // With GRO, one message may hold several datagrams from one sender: 3000 bytes with a
        // segment of 1200 become 1200, 1200 and 600. No segment size, or one not below the length,
        // means a single datagram.
        if (segment == 0 || segment >= len) {
          on_datagram(data, len, from);
        } else {
          for (size_t off = 0; off < len; off += segment) on_datagram(data + off, std::min(segment, len - off), from);
        }
      }
      // A batch that isn't full means the socket is drained, which saves a call that would find
      // nothing.
      if (n < kBatch) break;
    }
    flush_touched();
  }
}

// Flushes each touched connection once, however many datagrams it received. `touched` is matched
// by address against `conns`, so an entry whose connection has gone is skipped and not
// dereferenced. The shared pointers in `live` keep the loop valid even if `conns` changes during a
// flush.
void EndpointCore::flush_touched() {
  auto touched_now = std::move(touched);
  touched.clear();
  std::vector<std::shared_ptr<ConnCore>> live;
  for (auto& c : conns) {
    if (touched_now.count(c.get())) live.push_back(c);
  }
  for (auto& c : live) c->flush();
}

}  // namespace kv::p2p
