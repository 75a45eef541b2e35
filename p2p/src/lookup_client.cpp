/*
 * Keeps this endpoint's signed record published on a list of lookup servers and looks up other
 * endpoints' records there. One publisher thread runs a round at least about once a second when
 * servers answer promptly, decides per server whether a publish is due, and alone changes the
 * per-server schedule. Other threads only queue news and wake it. Each resolve runs on a detached
 * thread with connections of its own, counted so that stop can wait for it. Within a connection,
 * one mutex serialises requests and another guards the pointers that shutdown needs to interrupt
 * them.
 */
#include "p2p/src/lookup_client.h"

#include <algorithm>

#include "p2p/src/lookup_record.h"
#include "p2p/src/tls_conn.h"

namespace kv::p2p {

using namespace relay_proto;

LookupConn::LookupConn(std::string url, std::chrono::milliseconds limit) : url_(std::move(url)), limit_(limit) {}

LookupConn::~LookupConn() = default;

// Takes only conn_mu_: request_mu_ is held for a whole request, so waiting for it would defeat the
// interruption. connecting_ points at an object on the stack of ask_once and is cleared under this
// lock before that object goes.
void LookupConn::shutdown() {
  std::lock_guard lock(conn_mu_);
  shut_ = true;
  if (connecting_) connecting_->abort();
  if (conn_) conn_->shutdown();
}

void LookupConn::disconnect() {
  // Waits for a request in progress to finish. Where both locks are held, request_mu_ comes first.
  std::lock_guard request(request_mu_);
  std::lock_guard lock(conn_mu_);
  conn_.reset();
}

Result<Frame> LookupConn::ask_once(std::string_view request) {
  std::shared_ptr<TlsConn> conn;
  {
    std::lock_guard lock(conn_mu_);
    if (shut_) return Error("lookup stopped", ErrorKind::Cancelled);
    // The shared copy keeps the connection alive through blocking reads and writes made without
    // conn_mu_.
    conn = conn_;
  }
  std::vector<char> buf(16384);
  // One read may bring part of a frame or several, so buffered bytes are tried before the socket.
  // It captures conn by reference and so also serves the connection opened below.
  auto next_frame = [&]() -> Result<Frame> {
    for (;;) {
      KV_TRY(auto frame, reader_.next());
      if (frame) return std::move(*frame);
      KV_TRY(size_t n, conn->read(buf.data(), buf.size()));
      if (n == 0) return Error("lookup server " + url_ + " closed the connection", ErrorKind::UnexpectedEof);
      reader_.feed(reinterpret_cast<const uint8_t*>(buf.data()), n);
    }
  };
  if (!conn) {
    KV_TRY(auto url, RelayUrl::parse(url_));
    ConnectAbort abort;
    {
      std::lock_guard lock(conn_mu_);
      // Checked again in the same lock that sets connecting_: a shutdown since the first check
      // found nothing to abort.
      if (shut_) return Error("lookup stopped", ErrorKind::Cancelled);
      connecting_ = &abort;
    }
    auto fresh = TlsConn::connect(url, limit_, &abort);
    {
      std::lock_guard lock(conn_mu_);
      connecting_ = nullptr;
      // Looked at before the connect error, so an aborted connect reports Cancelled, which ask
      // doesn't retry.
      if (shut_) return Error("lookup stopped", ErrorKind::Cancelled);
      if (!fresh) return fresh.error();
      conn = std::move(*fresh);
      conn_ = conn;
    }
    // Bytes left from an earlier connection would garble the new stream.
    reader_ = FrameReader();
    // The server greets every connection with a relay challenge, unused here.
    KV_TRY(auto greeting, next_frame());
    if (greeting.type != FrameType::Challenge) {
      return Error("lookup server " + url_ + " sent an unexpected frame", ErrorKind::InvalidData);
    }
  }
  KV_CHECK(conn->write_all(request));
  return next_frame();
}

Result<Frame> LookupConn::ask(FrameType type, std::string_view payload) {
  std::lock_guard lock(request_mu_);
  const std::string request = encode(type, payload);
  bool fresh;
  {
    std::lock_guard l(conn_mu_);
    // Noted before the request, since ask_once may fill conn_. A failure on a brand new connection
    // is not retried.
    fresh = conn_ == nullptr;
  }
  auto answer = ask_once(request);
  if (!answer && !fresh && answer.error().kind() != ErrorKind::Cancelled) {
    // A kept connection the server has since closed: once more on a new one.
    {
      std::lock_guard l(conn_mu_);
      conn_.reset();
    }
    answer = ask_once(request);
  }
  // After a failure the connection may still deliver a late answer, which the next request would
  // take for its own.
  if (!answer) {
    std::lock_guard l(conn_mu_);
    conn_.reset();
  }
  return answer;
}

Status LookupConn::publish(const std::string& record) {
  KV_TRY(auto answer, ask(FrameType::Publish, record));
  if (answer.type == FrameType::Published) return ok();
  if (answer.type == FrameType::NotPublished) {
    return Error("lookup server " + url_ + " refused the record: " + answer.payload, ErrorKind::PermissionDenied);
  }
  return Error("lookup server " + url_ + " sent an unexpected frame", ErrorKind::InvalidData);
}

// An empty optional means the server answered that it has no record; a failed request is an error
// instead. publish_round relies on the difference.
Result<std::optional<std::string>> LookupConn::resolve(const EndpointId& id) {
  KV_TRY(auto answer, ask(FrameType::Resolve, std::string_view(reinterpret_cast<const char*>(id.bytes().data()), 32)));
  if (answer.type == FrameType::Found) return std::optional<std::string>(std::move(answer.payload));
  if (answer.type == FrameType::NotFound) return std::optional<std::string>();
  return Error("lookup server " + url_ + " sent an unexpected frame", ErrorKind::InvalidData);
}

// ---- the endpoint's service ----

LookupService::LookupService(std::vector<std::string> servers, SecretKey key, Clock& clock, OwnAddr own)
    : servers_(std::move(servers)), key_(std::move(key)), clock_(clock), own_(std::move(own)) {
  // The vector doesn't change after this, so stop can walk it while the publisher runs.
  for (auto& url : servers_) targets_.push_back(Server{std::make_unique<LookupConn>(url, kRequestLimit)});
}

LookupService::~LookupService() { stop(); }

// publisher_ must not hold a running thread here, as assigning over a joinable std::thread
// terminates the process.
void LookupService::start() { publisher_ = std::thread([this] { publish_loop(); }); }

// stopping_ is set first so that no new work begins, then blocked requests are broken off so the
// join and the wait end soon. Resolve threads use this object, hence the wait for their count to
// reach zero. A resolve's callback must not call this: its own thread is still counted.
void LookupService::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto* c : asking_) c->shutdown();
  }
  for (auto& t : targets_) t.conn->shutdown();
  cv_.notify_all();
  if (publisher_.joinable()) publisher_.join();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return resolving_ == 0; });
}

void LookupService::poke() {
  {
    std::lock_guard lock(mu_);
    poked_ = true;
  }
  cv_.notify_all();
}

void LookupService::republish(const std::string& url) {
  {
    std::lock_guard lock(mu_);
    // Queued rather than applied, because the server entries belong to the publisher thread.
    heard_.push_back(Heard{url, Heard::Restarted});
    poked_ = true;
  }
  cv_.notify_all();
}

void LookupService::seen(const std::string& url, bool found) {
  {
    std::lock_guard lock(mu_);
    heard_.push_back(Heard{url, found ? Heard::Kept : Heard::Lost});
    // Good news needs no wake-up; the next round picks it up.
    if (found) return;
    poked_ = true;
  }
  cv_.notify_all();
}

uint64_t LookupService::published() const {
  std::lock_guard lock(mu_);
  return published_;
}

uint64_t LookupService::rounds() const {
  std::lock_guard lock(mu_);
  return rounds_;
}

void LookupService::publish_loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // Cleared before the round, so a poke that comes during it makes the wait below return at
    // once.
    poked_ = false;
    lock.unlock();
    publish_round();
    lock.lock();
    ++rounds_;
    // Interfaces come and go unannounced, and the record's refresh time is read on the
    // injected clock: both are looked at once a second.
    cv_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_ || poked_; });
  }
}

void LookupService::publish_round() {
  std::vector<Heard> heard;
  {
    std::lock_guard lock(mu_);
    // Takes the whole queue, in arrival order, and frees the lock before any network work.
    heard.swap(heard_);
  }
  for (auto& h : heard) {
    auto from = RelayUrl::parse(h.url);
    if (!from) continue;
    for (auto& s : targets_) {
      auto target = RelayUrl::parse(s.conn->url());
      if (!target || target->host != from->host || target->port != from->port) continue;
      switch (h.what) {
        case Heard::Restarted:  // whatever went wrong before may have gone with it
          s.retry_at = {};
          s.backoff = std::chrono::seconds(0);
          s.content.reset();
          break;
        case Heard::Lost:
          // Unlike a restart, this keeps the backoff, so a server that refuses the record is not
          // asked sooner.
          s.content.reset();
          break;
        case Heard::Kept:
          s.checked = clock_.now();
          break;
      }
    }
  }
  const EndpointAddr now_addr = own_();
  const uint64_t now_unix = clock_.unix_seconds();
  std::optional<std::string> record;
  uint64_t record_expires = 0;
  for (auto& s : targets_) {
    if (clock_.now() < s.retry_at) continue;
    // With a life of 3600 s and a margin of 900 s, a record made at 10000 expires at 13600 and is
    // due again from 12700.
    bool due = !s.content || *s.content != now_addr || now_unix + uint64_t(kRefreshBefore.count()) >= s.expires;
    if (!due && clock_.now() - s.checked >= kCheckEvery) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
      }
      auto kept = s.conn->resolve(key_.public_key());
      // Minutes apart, as publishes are an hour apart: no connection is kept meanwhile.
      s.conn->disconnect();
      s.checked = clock_.now();
      // Only a clear "not found" triggers a publish. A failed check waits another kCheckEvery,
      // since checked was moved on either way.
      due = kept && !*kept;
    }
    if (!due) continue;
    // Built once per round and only when needed, so the servers due in this round get the same
    // record.
    if (!record) {
      // Later records must compare newer even when the clock reads the same (or less).
      auto wall_ms = uint64_t(std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wall_now().time_since_epoch()).count()));
      // If the last record was issued at 5000 and the clock now reads 4000, this one gets 5001.
      last_issued_ = std::max(wall_ms, last_issued_ + 1);
      record_expires = now_unix + uint64_t(kRecordLife.count());
      std::string home = now_addr.relay_urls.empty() ? std::string() : *now_addr.relay_urls.begin();
      std::vector<SocketAddr> direct(now_addr.direct.begin(), now_addr.direct.end());
      record = LookupRecord::make(key_, last_issued_, record_expires, home, direct).encode();
    }
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    auto st = s.conn->publish(*record);
    // Publishes are an hour apart: the server keeps no idle connection meanwhile.
    s.conn->disconnect();
    if (st) {
      // Stores the address read at the start of the round; a change since then shows up as a
      // difference in the next one.
      s.content = now_addr;
      s.expires = record_expires;
      s.checked = clock_.now();
      s.backoff = std::chrono::seconds(0);
      s.retry_at = {};
      std::lock_guard lock(mu_);
      ++published_;
    } else {
      // From zero the waits run 5, 10, 20, 40, 80, 160 and then 300 seconds.
      s.backoff = std::clamp(s.backoff * 2, std::chrono::seconds(kFirstRetry), std::chrono::seconds(kMaxRetry));
      s.retry_at = clock_.now() + s.backoff;
    }
  }
}

void LookupService::resolve(const EndpointId& id, std::function<void(std::optional<EndpointAddr>)> done) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      done(std::nullopt);
      return;
    }
    // Counted before the thread exists, so stop can't miss it.
    ++resolving_;
  }
  std::thread([this, id, done = std::move(done)] {
    std::optional<LookupRecord> best;
    for (auto& url : servers_) {
      // Its own connection, so a lookup doesn't queue behind the publisher's requests.
      LookupConn conn(url, kRequestLimit);
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
        // Inserted under the lock that checked stopping_: either stop finds the connection here or
        // this thread sees the flag.
        asking_.insert(&conn);
      }
      auto bytes = conn.resolve(id);
      {
        std::lock_guard lock(mu_);
        asking_.erase(&conn);
      }
      if (!bytes || !*bytes) continue;
      // A server may hand out anything: only a record signed by the id, not expired, counts.
      auto record = check_record(**bytes, id, clock_.unix_seconds());
      // On equal issue times the earlier server's record stays.
      if (record && (!best || record->issued_ms > best->issued_ms)) best = std::move(*record);
    }
    done(best ? std::optional<EndpointAddr>(best->addr()) : std::nullopt);
    std::lock_guard lock(mu_);
    --resolving_;
    // Notified with mu_ held, so stop can't return and let the condition variable be destroyed
    // during the call.
    cv_.notify_all();
  }).detach();
}

}  // namespace kv::p2p
