/*
 * Keeps a small file of peer addresses and uses it to speed up dials. connect() merges the
 * remembered addresses into the given one and dials the result; it can add a dial to the given
 * address alone once the endpoint knows the peer elsewhere. A successful dial goes through
 * remember_soon() and store() to change(), which rewrites the file. Readers and writers of
 * entries_ reload it under mu_ first, so with a path it is only a working copy, and without one it
 * is the whole state. A store that sees the forget counter moved since its dial began may update
 * an entry but not add one.
 */
#include "remote/src/known_addrs.h"

#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/src/fs.h"
#include "core/src/json.h"
#include "core/src/keep_aside.h"
#include "p2p/src/addr_json.h"
#include "remote/src/relay/relay.h"

namespace kv::remote {

using namespace std::chrono_literals;

namespace {

// The first 2 relays and 8 IP addresses in set order.
p2p::EndpointAddr capped(p2p::EndpointAddr a) {
  p2p::EndpointAddr out{a.id, {}, {}};
  for (auto& r : a.relay_urls) {
    if (out.relay_urls.size() == kMaxKnownRelays) break;
    out.relay_urls.insert(r);
  }
  for (auto& d : a.direct) {
    if (out.direct.size() == kMaxKnownIps) break;
    out.direct.insert(d);
  }
  return out;
}

// Relays are compared as text, IP addresses by their parsed value. An IP address that doesn't
// parse counts as not held.
bool holds(const p2p::EndpointAddr& a, const p2p::RemoteInfo::Address& x) {
  if (x.is_relay) return a.relay_urls.count(x.addr) > 0;
  auto ip = p2p::parse_socket_addr(x.addr);
  return ip && a.direct.count(*ip) > 0;
}

}  // namespace

namespace known_addrs {

namespace {

Result<std::vector<p2p::EndpointAddr>> parse_entries(std::string_view text) {
  // With exceptions turned off, bad JSON comes back as a discarded value and becomes an Error here
  // instead of a throw.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Error("it isn't JSON", ErrorKind::InvalidData);
  if (!j.is_array()) return Error("it isn't a list", ErrorKind::InvalidData);
  std::vector<p2p::EndpointAddr> out;
  for (auto& item : j) {
    // One bad entry fails the whole list. Good ones are capped on the way in, so a peer listed
    // with 5 relays is read with 2.
    KV_TRY(auto a, p2p::addr_from_json(item));
    out.push_back(capped(std::move(a)));
  }
  return out;
}

}  // namespace

Result<std::vector<p2p::EndpointAddr>> read_entries(const std::filesystem::path& path) {
  KV_TRY(auto read, fs::read_state_file<std::vector<p2p::EndpointAddr>>(path, parse_entries, kKnownAddrsLostText));
  return read.value_or(std::vector<p2p::EndpointAddr>{});
}

std::vector<p2p::EndpointAddr> read_file(const std::filesystem::path& path) {
  return read_entries(path).value_or(std::vector<p2p::EndpointAddr>{});
}

Status save_file(const std::filesystem::path& path, const std::vector<p2p::EndpointAddr>& entries) {
  json::Json j = json::Json::array();
  for (auto& e : entries) j.push_back(p2p::addr_to_json(e));
  return fs::write_atomic(path, json::compact(j), {.mode = 0600});
}

p2p::EndpointAddr picked(const p2p::EndpointId& peer, const std::vector<p2p::RemoteInfo::Address>& candidates) {
  const auto choice = relay::relays();
  p2p::EndpointAddr out{peer, {}, {}};
  // The caps keep the first candidates that fit, so the caller's order decides; store() puts
  // active addresses in front. A relay that may not be dialled takes up no place, and neither does
  // a repeat, since the sets drop it.
  for (const auto& c : candidates) {
    if (c.is_relay) {
      if (out.relay_urls.size() < kMaxKnownRelays && choice.may_dial(peer, c.addr)) out.relay_urls.insert(c.addr);
    } else if (auto ip = p2p::parse_socket_addr(c.addr); ip && out.direct.size() < kMaxKnownIps) {
      out.direct.insert(*ip);
    }
  }
  return out;
}

}  // namespace known_addrs

KnownAddrs::KnownAddrs(std::optional<std::filesystem::path> path, std::vector<p2p::EndpointAddr> entries, Clock& clock)
    : path_(std::move(path)), entries_(std::move(entries)), clock_(clock) {}

// A failed read also leaves entries_ empty, which is why callers that save must stop on false:
// they would otherwise replace an unreadable file with a nearly empty one. Without a path there is
// nothing to read and entries_ stays as it is.
bool KnownAddrs::reload() {
  if (!path_) return true;
  auto read = known_addrs::read_entries(*path_);
  entries_ = read.value_or(std::vector<p2p::EndpointAddr>{});
  return read.ok();
}

std::vector<p2p::EndpointAddr> KnownAddrs::entries() {
  std::lock_guard lock(mu_);
  reload();
  return entries_;
}

p2p::EndpointAddr KnownAddrs::hint(const p2p::EndpointAddr& address) {
  std::lock_guard lock(mu_);
  reload();
  p2p::EndpointAddr out = address;
  const auto choice = relay::relays();
  for (const auto& e : entries_) {
    if (e.id != address.id) continue;
    out.direct.insert(e.direct.begin(), e.direct.end());
    // Checked again at dial time, because the relay choice may differ from the one in force when
    // the entry was saved.
    for (const auto& url : e.relay_urls)
      if (choice.may_dial(e.id, url)) out.relay_urls.insert(url);
  }
  return out;
}

void KnownAddrs::forget(const p2p::EndpointId& peer) {
  // Counted before waiting for the lock, so a store that checks the counter meanwhile already sees
  // this forget. The counter covers all peers: forgetting one also stops dials under way to others
  // from adding an entry.
  ++forgets_;
  std::lock_guard lock(mu_);
  // One that can't be read is left as it is.
  if (!reload()) return;
  const size_t before = entries_.size();
  std::erase_if(entries_, [&](const auto& e) { return e.id == peer; });
  if (entries_.size() != before && path_) (void)known_addrs::save_file(*path_, entries_);
}

void KnownAddrs::change(const p2p::EndpointAddr& entry, bool may_add) {
  std::lock_guard lock(mu_);
  if (!reload()) return;
  const bool present = std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e.id == entry.id; });
  if (!may_add && !present) return;
  // Entries run from oldest to newest. Only an identical entry already at the back leaves the list
  // as it was and needs no write; one further forward moves to the back, and that new order is
  // saved.
  const bool changed = entries_.empty() || !(entries_.back() == entry);
  std::erase_if(entries_, [&](const auto& e) { return e.id == entry.id; });
  entries_.push_back(entry);
  while (entries_.size() > kMaxKnownPeers) entries_.erase(entries_.begin());
  if (changed && path_) (void)known_addrs::save_file(*path_, entries_);
}

void KnownAddrs::store(const p2p::Endpoint& endpoint, const p2p::EndpointAddr& dialed, bool may_add) {
  if (endpoint.is_closed()) return;
  auto info = endpoint.remote_info(dialed.id);
  if (!info) return;
  // An inactive address that was part of the dial proves nothing, as it may be known only because
  // it was remembered. Dropping it lets stale addresses fade from the file instead of being saved
  // again after each dial.
  std::vector<p2p::RemoteInfo::Address> used;
  for (const auto& a : info->addrs)
    if (!(a.inactive && holds(dialed, a))) used.push_back(a);
  // Active addresses go first so that the caps in picked() cut inactive ones. The stable sort
  // keeps the endpoint's order within both groups.
  std::stable_sort(used.begin(), used.end(), [](const auto& x, const auto& y) { return !x.inactive && y.inactive; });
  auto entry = known_addrs::picked(dialed.id, used);
  // Stops here so that an empty result doesn't replace a useful entry.
  if (entry.relay_urls.empty() && entry.direct.empty()) return;
  change(entry, may_add);
}

void KnownAddrs::remember_soon(asio::any_io_executor ex, std::shared_ptr<p2p::Endpoint> endpoint,
                               p2p::EndpointAddr dialed, uint64_t snapshot) {
  // Keeps this object alive until the second store is done, so it must already be owned by a
  // shared_ptr.
  auto self = shared_from_this();
  // The lambda captures nothing on purpose: parameters are copied into the coroutine's frame,
  // while captures would die with the lambda when this function returns.
  auto task = [](std::shared_ptr<KnownAddrs> self, std::shared_ptr<p2p::Endpoint> endpoint, p2p::EndpointAddr dialed,
                 uint64_t snapshot) -> asio::awaitable<void> {
    self->store(*endpoint, dialed, self->forget_count() == snapshot);
    // Five seconds on the injected clock, read in short slices.
    const auto deadline = self->clock_.now() + 5s;
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (self->clock_.now() < deadline) {
      t.expires_after(100ms);
      std::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // Adding is ruled out whatever the counter says, so a peer forgotten or pushed out during the
    // wait doesn't come back.
    self->store(*endpoint, dialed, false);
  };
  asio::co_spawn(ex, task(self, std::move(endpoint), std::move(dialed), snapshot), asio::detached);
}

namespace {

// One dial running on its own; its result lands here.
struct Dial {
  std::mutex mu;
  std::optional<Result<Client>> result;
  bool done() {
    std::lock_guard lock(mu);
    return result.has_value();
  }
  // Call only after done() has returned true, and once: it dereferences the result and moves it
  // out.
  Result<Client> take() {
    std::lock_guard lock(mu);
    return std::move(*result);
  }
};

// The coroutine shares ownership of the Dial, so a caller may drop its handle while the dial runs;
// the late result then goes away with the Dial.
std::shared_ptr<Dial> start_dial(asio::any_io_executor ex, std::shared_ptr<p2p::Endpoint> endpoint,
                                 p2p::EndpointAddr addr) {
  auto d = std::make_shared<Dial>();
  auto task = [](std::shared_ptr<Dial> d, std::shared_ptr<p2p::Endpoint> endpoint,
                 p2p::EndpointAddr addr) -> asio::awaitable<void> {
    auto r = co_await Client::connect(std::move(endpoint), std::move(addr));
    // Locked only after the await, so the mutex is never held while the coroutine is suspended.
    std::lock_guard lock(d->mu);
    d->result.emplace(std::move(r));
  };
  asio::co_spawn(ex, task(d, std::move(endpoint), std::move(addr)), asio::detached);
  return d;
}

// Whether the endpoint knows the peer on an address the dial wasn't given.
bool found_elsewhere(const p2p::Endpoint& endpoint, const p2p::EndpointAddr& dialed) {
  if (endpoint.is_closed()) return false;
  auto info = endpoint.remote_info(dialed.id);
  if (!info) return false;
  // Inactive addresses count too; a single one outside the dialed set is enough.
  for (const auto& a : info->addrs)
    if (!holds(dialed, a)) return true;
  return false;
}

}  // namespace

asio::awaitable<Result<Client>> KnownAddrs::connect(std::shared_ptr<p2p::Endpoint> endpoint,
                                                    p2p::EndpointAddr address) {
  // Taken before dialling, so that a forget() during the dial is noticed when the result is
  // stored.
  const uint64_t snapshot = forget_count();
  const auto choice = relay::relays();
  auto hinted = choice.prepare_dial(hint(address));
  auto plain = choice.prepare_dial(address);
  auto ex = co_await asio::this_coro::executor;
  // Passes the hinted address even after a plain dial, since store() needs to know which addresses
  // came from memory.
  auto remembered = [&](Result<Client> r) {
    if (r) remember_soon(ex, endpoint, hinted, snapshot);
    return r;
  };
  // Nothing remembered adds to the address, so a second dial would only repeat the first.
  if (hinted == plain) {
    auto r = co_await Client::connect(endpoint, plain);
    co_return remembered(std::move(r));
  }

  asio::steady_timer timer(ex);
  auto pause = [&]() -> asio::awaitable<void> {
    timer.expires_after(20ms);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };
  // Limits only how long a failed remembered dial waits for another address; it doesn't cut short
  // a running dial. A failure after 0.3 s leaves 0.7 s of waiting, and one after 1.4 s still gets
  // a single check.
  const auto deadline = clock_.now() + 1s;
  std::optional<Result<Client>> result;
  auto a = start_dial(ex, endpoint, hinted);
  for (;;) {
    if (a->done()) {
      auto r = a->take();
      if (r) {
        result.emplace(std::move(r));
        break;
      }
      // The remembered dial failed: a plain one only when the peer shows up elsewhere in time.
      for (;;) {
        if (found_elsewhere(*endpoint, hinted)) {
          auto p = co_await Client::connect(endpoint, plain);
          co_return remembered(std::move(p));
        }
        if (clock_.now() >= deadline) co_return std::move(r).error();
        co_await pause();
      }
    }
    // The remembered dial is still running here. The plain one starts beside it, and the first
    // success wins; the loser isn't cancelled, its result is just not collected.
    if (found_elsewhere(*endpoint, hinted)) {
      auto b = start_dial(ex, endpoint, plain);
      std::optional<Result<Client>> failed;
      while (!result) {
        for (auto* d : {&a, &b}) {
          if (!*d || !(*d)->done()) continue;
          auto r = (*d)->take();
          // An empty handle marks a dial whose result was taken, so it isn't taken twice.
          d->reset();
          if (r) {
            result.emplace(std::move(r));
            break;
          }
          failed.emplace(std::move(r));
          // One failure doesn't end the race. Once both handles are empty, the failure collected
          // last becomes the result.
          if (!a && !b) result = std::move(failed);
        }
        if (!result) co_await pause();
      }
      break;
    }
    co_await pause();
  }
  co_return remembered(std::move(*result));
}

}  // namespace kv::remote
