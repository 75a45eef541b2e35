/*
 * Mounts other computers' drives, each in a folder no other entry of a shared table uses, and
 * keeps that table up to date until the mounts end. A mount builds a link on an endpoint, claims a
 * folder in the table, starts the running mount there and hands it out in a wrapper that gives the
 * folder back when stopped or destroyed. Saved computers share one endpoint bound on first use,
 * while account computers bring theirs. One mutex guards the table, the endpoint and the
 * remembered addresses; it isn't recursive and is never held across a co_await.
 */
#include "mount/src/mounts.h"

#include <map>
#include <mutex>
#include <utility>

#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>

#include "core/src/settings.h"
#include "mount/src/lifecycle.h"
#include "mount/src/link.h"
#include "mount/src/saved.h"
#include "remote/src/client/client.h"
#include "remote/src/known_addrs.h"
#include "remote/src/ticket.h"

namespace kv::mount {

namespace {

// Declared ahead because Tracked points to it. Tracked's destructor and stop() call release(), so
// their bodies have to follow the full class.
class RealMounts;

// A running mount that gives its folder back when it ends.
class Tracked final : public Mount {
 public:
  Tracked(std::unique_ptr<RunningMount> m, std::shared_ptr<RealMounts> owner, std::array<uint8_t, 32> key)
      : m_(std::move(m)), owner_(std::move(owner)), key_(key) {}
  ~Tracked() override;
  const std::filesystem::path& folder() const override { return m_->folder(); }
  asio::awaitable<void> stop() override;

 private:
  std::unique_ptr<RunningMount> m_;
  // Shared ownership keeps the folder table alive for the destructor's release(), even when the
  // application has dropped its own pointer.
  std::shared_ptr<RealMounts> owner_;
  std::array<uint8_t, 32> key_;
};

class RealMounts final : public Mounts, public std::enable_shared_from_this<RealMounts> {
 public:
  explicit RealMounts(std::filesystem::path bridge) : bridge_(std::move(bridge)) {}

  std::vector<SavedComputer> load_saved(const std::filesystem::path& config_dir) override {
    return saved::load(config_dir);
  }

  asio::awaitable<Result<std::unique_ptr<Mount>>> mount(SavedComputer computer) override {
    auto base = saved::mount_dir(computer);
    if (!base) co_return Error("no home folder");
    auto ep = co_await endpoint();
    if (!ep) co_return ep.error();
    auto link = Remote::create(ep->first, saved::to_addr(computer));
    // Other mounts and pairing use this endpoint too, so the link must leave it open when it
    // closes.
    link->with_known_addrs(ep->second).sharing_endpoint();
    co_return co_await start(std::move(computer), *base, std::move(link));
  }

  asio::awaitable<Result<std::unique_ptr<Mount>>> mount_account(SavedComputer computer, AccountLink account) override {
    auto base = saved::mount_dir(computer);
    if (!base) co_return Error("no home folder");
    // The link's connect dereferences the trust and the certificate unchecked, so a missing one
    // has to end the mount here.
    if (!account.endpoint || !account.trust || !account.certificate) co_return Error("remote access is off");
    auto link = Remote::create(account.endpoint, saved::to_addr(computer));
    link->with_account(AccountAuth{std::move(account.trust), std::move(account.account), std::move(account.certificate)})
        .with_known_addrs(known())
        .sharing_endpoint();
    co_return co_await start(std::move(computer), *base, std::move(link));
  }

  asio::awaitable<Result<SavedComputer>> pair(std::filesystem::path config_dir, std::string ticket,
                                             std::string device_name) override {
    auto t = remote::Ticket::from_str(ticket);
    if (!t) co_return t.error();
    auto ep = co_await endpoint();
    if (!ep) co_return ep.error();
    auto paired = co_await remote::Client::pair(ep->first, *t, device_name, remote::protocol::DeviceKind::Computer);
    if (!paired) co_return paired.error();
    // This connection served the pairing alone; a later mount() dials its own.
    paired->first.close();
    ep->second->change(t->addr, true);
    auto computer = saved::from_addr(paired->second, t->addr);
    auto job = [config_dir, computer]() -> Status { return saved::pair(config_dir, computer); };
    Status s = job();
    if (!s) co_return s.error();
    co_return computer;
  }

  Status forget(const std::filesystem::path& config_dir, const std::array<uint8_t, 32>& key) override {
    std::shared_ptr<remote::KnownAddrs> known;
    {
      std::lock_guard lock(mu_);
      known = known_;
    }
    const auto path = config_dir / remote::kKnownAddrsFile;
    // Addresses already loaded are changed through the shared object, so that running links see
    // the change; otherwise the file is read for this one call and known_ stays empty.
    if (!known) known = std::make_shared<remote::KnownAddrs>(path, remote::known_addrs::read_file(path));
    known->forget(p2p::EndpointId(key));
    return saved::forget(config_dir, key);
  }

  std::vector<Running> running() override {
    std::lock_guard lock(mu_);
    std::vector<Running> out;
    for (const auto& [key, entry] : folders_) out.push_back(Running{entry.first, entry.second});
    return out;
  }

  void release(const std::array<uint8_t, 32>& key) {
    std::lock_guard lock(mu_);
    folders_.erase(key);
  }

 private:
  asio::awaitable<Result<std::unique_ptr<Mount>>> start(SavedComputer computer, std::filesystem::path base,
                                                       std::shared_ptr<Remote> link) {
    // The claim comes before the start, so the folder is reserved while the mount is still coming
    // up. A failed start gives it back here; after a success Tracked does.
    auto folder = claim(computer, base);
    // The executor is taken before the places are built: g++ 12 frees the defaults of
    // an aggregate whose braces hold a co_await before copying them.
    auto ex = co_await asio::this_coro::executor;
    Places places{ex, pool_.get_executor()};
    places.bridge = bridge_;
    auto started = co_await RunningMount::start_with(link, folder, places);
    if (!started) {
      release(computer.key);
      co_return started.error();
    }
    co_return std::unique_ptr<Mount>(std::make_unique<Tracked>(std::move(*started), shared_from_this(), computer.key));
  }

  // The computer's folder; a name that maps onto a folder another computer uses now
  // gets " 2", " 3" and so on, so that no mount hides another.
  std::filesystem::path claim(const SavedComputer& computer, const std::filesystem::path& base) {
    std::lock_guard lock(mu_);
    // The computer's own earlier entry goes first, so it doesn't count as taken and push the
    // computer to a numbered folder.
    folders_.erase(computer.key);
    // With a base folder named "Office", n = 1 tries "Office", n = 2 "Office 2" and n = 3 "Office
    // 3", side by side in the same parent. The table is finite, so a free name turns up.
    for (int n = 1;; ++n) {
      auto candidate = n == 1 ? base : base.parent_path() / (base.filename().string() + " " + std::to_string(n));
      bool taken = false;
      for (const auto& [key, entry] : folders_) taken |= entry.second == candidate;
      if (!taken) {
        // Entered under the same lock as the search, so two mounts starting together can't both
        // pick this folder.
        folders_[computer.key] = {computer, candidate};
        return candidate;
      }
    }
  }

  // The remembered peer addresses of the configuration folder, read once; none without one.
  std::shared_ptr<remote::KnownAddrs> known() {
    std::lock_guard lock(mu_);
    if (!known_) {
      auto dir = settings::config_dir();
      // The missing folder isn't remembered: the next call looks for it again.
      if (!dir) return nullptr;
      const auto path = *dir / remote::kKnownAddrsFile;
      known_ = std::make_shared<remote::KnownAddrs>(path, remote::known_addrs::read_file(path));
    }
    return known_;
  }

  // The client endpoint, bound once on first use, and the remembered addresses.
  asio::awaitable<Result<std::pair<std::shared_ptr<p2p::Endpoint>, std::shared_ptr<remote::KnownAddrs>>>> endpoint() {
    {
      std::lock_guard lock(mu_);
      if (endpoint_ && !endpoint_->is_closed()) co_return std::make_pair(endpoint_, known_);
    }
    auto dir = settings::config_dir();
    if (!dir) co_return settings::no_config_folder();
    auto bound = co_await remote::Client::bind(*dir);
    if (!bound) co_return bound.error();
    // known() locks mu_ itself, so it has to run before the lock below is taken.
    auto known_addrs = known();
    std::lock_guard lock(mu_);
    // Binding ran without the lock, so two first users may both have bound an endpoint. The first
    // to get here stores its own; the other closes its spare and uses the stored one. A closed
    // endpoint is replaced.
    if (!endpoint_ || endpoint_->is_closed()) {
      endpoint_ = *bound;
    } else {
      (*bound)->close();  // another task bound it meanwhile
    }
    co_return std::make_pair(endpoint_, known_addrs);
  }

  const std::filesystem::path bridge_;
  std::mutex mu_;
  std::map<std::array<uint8_t, 32>, std::pair<SavedComputer, std::filesystem::path>> folders_;
  std::shared_ptr<p2p::Endpoint> endpoint_;
  std::shared_ptr<remote::KnownAddrs> known_;
  // Runs the mounts' blocking work. Declared last, so it is destroyed first and joins its threads
  // while the other members still exist.
  asio::thread_pool pool_{2};
};

Tracked::~Tracked() { owner_->release(key_); }

asio::awaitable<void> Tracked::stop() {
  // The folder is given back only after the stop has finished, so another computer of the same
  // name can't claim it during the unmount.
  co_await m_->stop();
  owner_->release(key_);
}

}  // namespace

std::shared_ptr<Mounts> real_mounts() { return real_mounts(bridge_path()); }
std::shared_ptr<Mounts> real_mounts(std::filesystem::path bridge) {
  // Has to be owned by a shared_ptr, since start() calls shared_from_this().
  return std::make_shared<RealMounts>(std::move(bridge));
}

}  // namespace kv::mount
