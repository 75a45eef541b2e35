// The server's share operations: the share endpoint, and making, changing and ending
// shares of files and folders on the external drives.

#include <asio/this_coro.hpp>

#include "account/src/email.h"
#include "core/src/unicode.h"
#include "remote/src/congestion.h"
#include "remote/src/keys.h"
#include "remote/src/paths.h"
#include "remote/src/relay/relay.h"
#include "remote/src/server/server.h"

namespace kv::remote {

namespace {

Error sharing_off() { return Error("share links aren't switched on"); }

// The seam's view of a share.
Share seam_share(const share::Share& s) {
  Share out;
  out.id = s.id;
  out.path = s.path;
  out.people = s.kind == share::ShareKind::People;
  for (const auto& q : s.requests) out.requests.push_back(AccessRequest{q.email, q.asked, q.ignored});
  out.drive = s.drive;
  out.is_dir = s.is_dir;
  out.created = s.created;
  out.expires = s.expires;
  for (const auto& p : s.people) out.people_list.push_back(Person{p.email, p.until});
  return out;
}

std::vector<share::PersonInput> person_inputs(const std::vector<Person>& people) {
  std::vector<share::PersonInput> out;
  for (const auto& p : people) out.emplace_back(p.email, p.until);
  return out;
}

}  // namespace

uint64_t LocalServer::now() const { return state_->clock->unix_seconds(); }

// The lock isn't held while the key is loaded and the endpoint bound, so being the only endpoint
// is settled at the end, when the bound endpoint is stored under `share_mu_`. Needs `endpoint_` to
// be set already, since its secret key goes into the relay delegation.
asio::awaitable<Status> LocalServer::start_sharing(std::filesystem::path folder) {
  // Only a shortcut that spares the key and the bind. Two callers can both get past it; the check
  // under the lock below decides between them.
  if (share_endpoint()) co_return Error("already answering share links");
  // A damaged key is kept aside and said as it is read.
  auto key = load_or_create_key(folder / kShareKey);
  // A key already in the folder is used again, so the share endpoint has the same public key after
  // a restart.
  if (!key) co_return key.error();
  auto builder = p2p::Endpoint::builder();
  builder.public_preset();
  builder.secret_key(*key).transport(congestion::transport_config());
  relay::relays().for_home(builder, key->public_key(),
                           relay::share_delegation(endpoint_->secret_key(), key->public_key()));
  if (options_.share_bind_addr) builder.bind_addr(*options_.share_bind_addr);
  auto server = std::make_shared<share::ShareServer>(state_, options_.share);
  // The handler's own copy of `server` keeps the ShareServer alive after this function returns.
  builder.alpn(share::kShareAlpn, [server](p2p::Connection conn) -> asio::awaitable<void> {
    co_await server->accept(std::move(conn));
  });
  auto endpoint = builder.bind(co_await asio::this_coro::executor);
  if (!endpoint) co_return endpoint.error();
  // Taken after the last co_await: a std::mutex must be unlocked by the thread that locked it, and
  // a coroutine may resume on another one.
  std::lock_guard lock(share_mu_);
  // Another call finished first. Its endpoint stays, and the one just bound is closed.
  if (share_endpoint_) {
    (*endpoint)->close();
    co_return Error("already answering share links");
  }
  share_endpoint_ = std::move(*endpoint);
  co_return ok();
}

asio::awaitable<Status> LocalServer::start_sharing() {
  Status s = co_await start_sharing(folder_);
  co_return s;
}

// Works on its own reference to the endpoint, handed on to the wait, so the endpoint lives until
// the wait ends. With sharing off the answer is false at once, without waiting for the deadline.
asio::awaitable<bool> LocalServer::sharing_online(Clock& clock, Clock::TimePoint deadline) {
  auto endpoint = share_endpoint();
  if (!endpoint) co_return false;
  co_return co_await share::wait_online(std::move(endpoint), clock, deadline);
}

// Hands out a counted reference taken under the lock, so callers can use the endpoint with the
// lock released.
std::shared_ptr<p2p::Endpoint> LocalServer::share_endpoint() const {
  std::lock_guard lock(share_mu_);
  return share_endpoint_;
}

Result<p2p::EndpointAddr> LocalServer::share_addr() const {
  auto endpoint = share_endpoint();
  if (!endpoint) return sharing_off();
  return share::share_address(endpoint->addr());
}

std::vector<Share> LocalServer::shares() const {
  std::vector<Share> out;
  for (const auto& s : share_list()) out.push_back(seam_share(s));
  return out;
}

// Takes the state lock itself, so a caller must not hold it. A save that fails again is only
// logged, and the list in memory is still returned.
std::vector<share::Share> LocalServer::share_list() const {
  const uint64_t t = now();
  std::lock_guard lock(state_->mu);
  // A change whose save failed is saved again here, on the refresh tick.
  if (state_->shares.unsaved()) {
    if (Status s = state_->shares.save(); !s) {
      options_.log("couldn't save the shares: " + s.error().to_string());
    }
  }
  return state_->shares.list(t);
}

// Finds the drive that holds `path` and the item's path within it, joined with '/'. With drives
// mounted at /Volumes and /Volumes/Photos, the item /Volumes/Photos/2024/a.jpg gives the second
// drive and "2024/a.jpg". It takes the state lock, so callers must lock only after it returns.
Result<std::pair<DriveRoot, std::string>> LocalServer::on_offered_drive(const std::filesystem::path& path) const {
  std::error_code ec;
  // Links are resolved before the drives are compared, so a link on a drive that points elsewhere
  // is judged by its target. This also fails for an item that doesn't exist.
  auto item = std::filesystem::canonical(path, ec);
  if (ec) return Error::from_errno(ec.value()).context("no such file or folder");
  RootsProvider roots;
  {
    // Only the provider is copied under the lock; listing the drives happens outside it, so a slow
    // drive doesn't hold up the rest of the server.
    std::lock_guard lock(state_->mu);
    roots = state_->roots;
  }
  std::optional<DriveRoot> best;
  std::filesystem::path best_mount;
  size_t best_depth = 0;
  for (auto& r : roots ? roots() : std::vector<DriveRoot>{}) {
    auto mount = std::filesystem::canonical(r.mount_point, ec);
    // A mount point that can't be resolved is passed over, and the other drives are still tried.
    if (ec || !paths::is_within(item, mount)) continue;
    const size_t depth = static_cast<size_t>(std::distance(mount.begin(), mount.end()));
    // The deepest mount wins: in the example above /Volumes counts 2 parts and /Volumes/Photos 3.
    // Roots at the same mount tie, and the later one is taken.
    if (!best || depth >= best_depth) {
      best = r;
      best_mount = mount;
      best_depth = depth;
    }
  }
  if (!best) return Error("only files and folders on your external drives can be shared");
  std::string rel;
  auto i = item.begin();
  // Steps over as many parts of the item as the mount has. Both paths are resolved and the item
  // lies within the mount, so the parts line up. Sharing the mount itself leaves `rel` empty.
  for (auto m = best_mount.begin(); m != best_mount.end(); ++m)
    if (!m->empty()) ++i;
  for (; i != item.end(); ++i) {
    if (i->empty()) continue;
    const std::string part = i->string();
    // Refused rather than converted, since a changed name would no longer lead to the same file.
    if (!unicode::is_valid_utf8(part)) return Error("unsupported file name");
    if (!rel.empty()) rel += '/';
    rel += part;
  }
  return std::pair<DriveRoot, std::string>(std::move(*best), std::move(rel));
}

// Asks for the address first, so with sharing off no share is made. The drive lookup must come
// before the lock: it locks the same mutex, which can't be locked twice by one thread.
Result<std::pair<share::Share, share::ShareTicket>> LocalServer::create_share_at(const std::filesystem::path& path,
                                                                                 std::chrono::nanoseconds lifetime) {
  KV_TRY(p2p::EndpointAddr addr, share_addr());
  KV_TRY(auto place, on_offered_drive(path));
  const uint64_t t = now();
  std::lock_guard lock(state_->mu);
  KV_TRY(auto made, state_->shares.create(place.first, place.second, lifetime, t));
  // Copies the id out of `made.first` before the next line moves that share away.
  share::ShareTicket ticket{std::move(addr), made.first.id, std::move(made.second)};
  return std::pair<share::Share, share::ShareTicket>(std::move(made.first), std::move(ticket));
}

// Keeps the same order as create_share_at. The ticket holds only the address and the share's id,
// so people_share_ticket can build it again later.
Result<std::pair<share::Share, share::EmailShareTicket>> LocalServer::create_people_share_at(
    const std::filesystem::path& path, const std::vector<share::PersonInput>& people) {
  KV_TRY(p2p::EndpointAddr addr, share_addr());
  KV_TRY(auto place, on_offered_drive(path));
  const uint64_t t = now();
  std::lock_guard lock(state_->mu);
  KV_TRY(share::Share made, state_->shares.create_for_people(place.first, place.second, people, t));
  share::EmailShareTicket ticket{std::move(addr), made.id};
  return std::pair<share::Share, share::EmailShareTicket>(std::move(made), std::move(ticket));
}

// Rebuilds the ticket from the current address. The id of a link share gets the same "no such
// share" as an unknown one.
Result<share::EmailShareTicket> LocalServer::people_share_ticket(const std::string& id) const {
  KV_TRY(p2p::EndpointAddr addr, share_addr());
  const uint64_t t = now();
  std::lock_guard lock(state_->mu);
  for (const auto& s : state_->shares.list(t)) {
    if (s.id == id && s.kind == share::ShareKind::People) return share::EmailShareTicket{std::move(addr), id};
  }
  return Error("no such share", ErrorKind::NotFound);
}

Result<share::Share> LocalServer::add_people(const std::string& id, const std::vector<share::PersonInput>& people) {
  const uint64_t t = now();
  std::lock_guard lock(state_->mu);
  return state_->shares.add_people(id, people, t);
}

Result<share::Share> LocalServer::ignore_access_request(const std::string& id, const std::string& email) {
  std::lock_guard lock(state_->mu);
  return state_->shares.ignore_request(id, email);
}

Result<share::Share> LocalServer::remove_person(const std::string& id, const std::string& email) {
  // Addresses are compared as exact text below, so the one given must first be brought to the
  // normal form.
  auto e = email::normalize_email(email);
  if (!e) return Error("not an email address", ErrorKind::InvalidInput);
  std::lock_guard lock(state_->mu);
  bool was_on = false;
  // Looked up before the removal, because afterwards the record no longer tells whether the person
  // was on the share.
  if (auto r = state_->shares.records().find(id); r != state_->shares.records().end()) {
    for (const auto& p : r->second.share.people) was_on = was_on || p.email == *e;
  }
  auto changed = state_->shares.remove_person(id, *e);
  if (!was_on) return changed;
  if (auto it = state_->share_connections.find(id); it != state_->share_connections.end()) {
    // Closes the person's connections even when `changed` holds an error. Connections without an
    // address belong to link shares and never match; other people on the share stay connected.
    std::erase_if(it->second, [&](ShareConnection& c) {
      if (c.email != *e) return false;
      c.connection.close(share::kAccessRemovedCode, share::kAccessRemovedReason);
      return true;
    });
  }
  return changed;
}

Status LocalServer::revoke_share(const std::string& id) {
  std::lock_guard lock(state_->mu);
  // Noted before revoke, since the record may be gone after it. For an unknown id the store's own
  // answer is returned and no connection is touched.
  const bool existed = state_->shares.records().count(id) > 0;
  Status s = state_->shares.revoke(id);
  if (!existed) return s;
  // Off in memory whether or not the save worked: its recipients go now.
  if (auto it = state_->share_connections.find(id); it != state_->share_connections.end()) {
    for (auto& c : it->second) c.connection.close(share::kTurnedOffCode, share::kTurnedOffReason);
    state_->share_connections.erase(it);
  }
  // The recipients are already cut off here; the error tells the owner that the change didn't
  // reach the disk.
  if (!s) return s.error().context(kRevokeNotSavedText);
  return ok();
}

// A trial run: finds the drive and checks that the item can be pinned, without making a share or
// needing the share endpoint to be on.
Status LocalServer::can_share(const std::filesystem::path& item) const {
  KV_TRY(auto place, on_offered_drive(item));
  KV_CHECK(share::pin_item(place.first.mount_point, place.second));
  return ok();
}

// The lifetime widens from seconds to nanoseconds on the way to create_share_at: 3600 becomes
// 3,600,000,000,000. A 64-bit count of nanoseconds reaches about 292 years.
Result<Server::NewShare> LocalServer::share_link(const std::filesystem::path& item, std::chrono::seconds lifetime) {
  KV_TRY(auto made, create_share_at(item, lifetime));
  return NewShare{seam_share(made.first), made.second.link()};
}

Result<Server::NewShare> LocalServer::share_with_people(const std::filesystem::path& item,
                                                        const std::vector<Person>& people) {
  KV_TRY(auto made, create_people_share_at(item, person_inputs(people)));
  return NewShare{seam_share(made.first), made.second.link()};
}

Result<std::string> LocalServer::people_link(const std::string& id) {
  KV_TRY(auto ticket, people_share_ticket(id));
  return ticket.link();
}

Result<Share> LocalServer::add_people_to(const std::string& id, const std::vector<Person>& people) {
  KV_TRY(auto changed, add_people(id, person_inputs(people)));
  return seam_share(changed);
}

Status LocalServer::remove_person_from(const std::string& id, const std::string& email) {
  KV_TRY(auto changed, remove_person(id, email));
  (void)changed;
  return ok();
}

Status LocalServer::ignore_request(const std::string& id, const std::string& email) {
  KV_TRY(auto changed, ignore_access_request(id, email));
  (void)changed;
  return ok();
}

}  // namespace kv::remote
