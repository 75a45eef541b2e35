#include "mount/src/cache.h"

#include <asio/this_coro.hpp>

namespace kv::mount {

std::shared_ptr<Cell> ChunkCache::cell(const ChunkKey& key) {
  if (auto it = cells.find(key); it != cells.end()) return it->second;
  while (order.size() >= kCacheCells) {
    cells.erase(order.front());
    order.pop_front();
  }
  auto c = std::make_shared<Cell>();
  cells.emplace(key, c);
  order.push_back(key);
  return c;
}

std::vector<uint8_t> Spares::take() {
  {
    std::lock_guard lock(mu_);
    if (!kept_.empty()) {
      auto b = std::move(kept_.back());
      kept_.pop_back();
      return b;
    }
  }
  std::vector<uint8_t> b;
  b.reserve(kChunk);
  return b;
}

Bytes Spares::share(std::vector<uint8_t> bytes) {
  auto* held = new std::vector<uint8_t>(std::move(bytes));
  return Bytes(held, [home = weak_from_this()](const std::vector<uint8_t>* p) {
    auto* b = const_cast<std::vector<uint8_t>*>(p);
    if (auto s = home.lock()) s->give_back(std::move(*b));
    delete b;
  });
}

void Spares::give_back(std::vector<uint8_t> bytes) {
  if (bytes.capacity() < kChunk) return;
  bytes.clear();
  std::lock_guard lock(mu_);
  if (kept_.size() < kKept) kept_.push_back(std::move(bytes));
}

size_t Spares::count() {
  std::lock_guard lock(mu_);
  return kept_.size();
}

Capped::Capped(std::span<const uint8_t> prefix, uint64_t extra, std::vector<uint8_t> buf)
    : buf_(std::move(buf)), limit_(prefix.size() + extra) {
  buf_.clear();
  buf_.reserve(static_cast<size_t>(limit_));
  buf_.assign(prefix.begin(), prefix.end());
}

Status Capped::write(std::span<const uint8_t> bytes) {
  if (buf_.size() + bytes.size() > limit_) {
    return Error("the computer sent more than was asked for", ErrorKind::InvalidData);
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  return ok();
}

Fetcher::Fetcher(std::shared_ptr<Link> link, std::shared_ptr<ChunkCache> cache)
    : link_(std::move(link)), cache_(std::move(cache)) {}

bool Fetcher::coming(FileId id, uint64_t changes, uint64_t index) {
  const ChunkKey key{id, changes, index};
  std::shared_ptr<Cell> c;
  {
    std::lock_guard lock(cache_->mu);
    if (cache_->in_flight.count(key)) return true;
    auto it = cache_->cells.find(key);
    if (it == cache_->cells.end()) return false;
    c = it->second;
  }
  return c->filled();
}

Bytes Fetcher::cached_data(const ChunkKey& key) {
  std::shared_ptr<Cell> c;
  {
    std::lock_guard lock(cache_->mu);
    auto it = cache_->cells.find(key);
    if (it == cache_->cells.end()) return nullptr;
    c = it->second;
  }
  return c->get().value_or(nullptr);
}

asio::awaitable<Result<Bytes>> Fetcher::get(FileId id, const Node& node, uint64_t index) {
  const ChunkKey key{id, node.changes, index};
  std::shared_ptr<Cell> c;
  bool in_flight;
  {
    std::lock_guard lock(cache_->mu);
    c = cache_->cell(key);
    in_flight = cache_->in_flight.count(key) > 0;
  }
  // The waiting token: counted now, uncounted when the demand ends or is dropped.
  std::shared_ptr<void> token;
  if (!in_flight && !c->filled()) {
    waiting_->add();
    token = std::shared_ptr<void>(nullptr, [w = waiting_](void*) { w->sub(); });
  }
  return demand(*this, std::move(c), node, key, std::move(token));
}

asio::awaitable<Result<Bytes>> Fetcher::demand(Fetcher self, std::shared_ptr<Cell> cell, Node node, ChunkKey key,
                                               std::shared_ptr<void> token) {
  auto r = co_await self.fill(std::move(cell), std::move(node), key);
  token.reset();
  co_return r;
}

asio::awaitable<void> Fetcher::soon(FileId id, Node node, uint64_t index) {
  const ChunkKey key{id, node.changes, index};
  std::shared_ptr<Cell> c;
  {
    std::lock_guard lock(cache_->mu);
    if (cache_->in_flight.count(key)) co_return;
    c = cache_->cell(key);
  }
  if (c->filled()) co_return;
  (void)co_await fill(std::move(c), std::move(node), key);
}

asio::awaitable<void> Fetcher::ahead(FileId id, Node node, uint64_t index) {
  co_await waiting_->until_zero();
  co_await soon(id, std::move(node), index);
}

namespace {

// Takes the key out of the in-flight set however the fill ends.
struct InFlight {
  std::shared_ptr<ChunkCache> cache;
  ChunkKey key;
  InFlight(std::shared_ptr<ChunkCache> c, ChunkKey k) : cache(std::move(c)), key(k) {
    std::lock_guard lock(cache->mu);
    cache->in_flight.insert(key);
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() {
    std::lock_guard lock(cache->mu);
    cache->in_flight.erase(key);
  }
};

}  // namespace

asio::awaitable<Result<Bytes>> Fetcher::fill(std::shared_ptr<Cell> cell, Node node, ChunkKey key) {
  if (auto v = co_await cell->value_or_gate()) co_return *v;
  Cell::Gate gate(cell);
  uint64_t offset = key.index == kHeadIndex ? 0 : key.index * kChunk;
  uint64_t len = key.index == kHeadIndex ? kHead : kChunk;
  Bytes prefix;
  if (key.index == 0) {
    if (auto head = cached_data(ChunkKey{key.id, key.changes, kHeadIndex})) {
      if (head->size() < kHead) {
        gate.fill(head);
        co_return head;
      }
      prefix = head;
      offset = kHead;
      len = kChunk - kHead;
    }
  }
  InFlight flight(cache_, key);
  // Each attempt writes into a sink of its own; the last one made holds the bytes.
  // A chunk is written into a spare buffer when there is one; a head into its own.
  const bool chunk = key.index != kHeadIndex;
  auto spares = cache_->spares;
  auto current = std::make_shared<std::shared_ptr<Capped>>();
  std::function<remote::ByteSink()> new_sink = [current, prefix, len, chunk, spares]() -> remote::ByteSink {
    auto sink = std::make_shared<Capped>(prefix ? std::span<const uint8_t>(*prefix) : std::span<const uint8_t>(), len,
                                         chunk ? spares->take() : std::vector<uint8_t>());
    *current = sink;
    return [sink](std::span<const uint8_t> bytes) { return sink->write(bytes); };
  };
  auto size = co_await link_->read(node.drive.value_or(""), node.path, offset, len, new_sink);
  if (!size) co_return size.error();
  if (*size != node.size) co_return Error("the file changed on the computer");
  std::vector<uint8_t> got = *current ? (*current)->take() : std::vector<uint8_t>();
  Bytes bytes = chunk ? spares->share(std::move(got)) : std::make_shared<const std::vector<uint8_t>>(std::move(got));
  gate.fill(bytes);
  co_return bytes;
}

}  // namespace kv::mount
