/*
 * Stands in for the shell's subsystems by answering from public fields that a test fills in, and
 * by writing calls as text lines to one shared Log. A test scripts the fields, runs the shell,
 * then checks the lines, their order, or waits for one from another thread. FakeRemote and
 * FakeMounts are factories: they hand their log, clock, pool and stop delay to the server or mount
 * they make, so these must be set beforehand. Delays are counted on the given Clock, which lets a
 * controlled clock decide when they end. RecordingFlows logs calls and forwards much of the work
 * to the basic flows.
 */
#pragma once
// Fakes of the subsystems the shell calls, shared by the unit tests and the program
// built with them (kelvarun_with_fakes). Every fake writes what it was asked to a log.

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "tray/src/main/app.h"
#include "tray/src/main/basic_flows.h"

namespace kv::shell::fakes {

using namespace std::chrono_literals;

// What the fakes did, in order; optionally also appended to a file, line by line.
class Log {
 public:
  // With an empty path the lines stay in memory and no file is opened.
  explicit Log(std::string file = {}) : file_(std::move(file)) {}
  void add(const std::string& line) {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
    if (!file_.empty()) {
      // Opened and closed for each line, so the text has left the stream's buffer before the
      // waiters wake, and another process can read it while this one still runs. Writing under the
      // mutex keeps lines from different threads whole.
      std::ofstream out(file_, std::ios::app);
      out << line << '\n';
    }
    cv_.notify_all();
  }
  // Returns a copy, so callers search it without the mutex while other threads go on adding.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Compares whole lines, not parts: "server start" isn't found when the log holds "server start
  // Test Computer".
  bool has(const std::string& line) const {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  // Index of the first line equal to `line`, or -1.
  int at(const std::string& line) const {
    // For the lines a, b, a this gives 0 for a and 1 for b, so comparing two results tells which
    // appeared first. A missing line gives -1, which compares as earlier than a line that is
    // there, so an order check also needs a check for presence.
    auto all = lines();
    auto it = std::find(all.begin(), all.end(), line);
    return it == all.end() ? -1 : static_cast<int>(it - all.begin());
  }
  // Waits (real time, for threads the test doesn't drive) until the line appears.
  bool wait_for(const std::string& line, std::chrono::milliseconds limit = 5000ms) {
    // The condition is tested before the first wait and covers the whole history: a line logged
    // earlier returns true at once, also when the caller means a second occurrence. After the
    // limit the result is false unless the line came in at the last moment.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string file_;
};

// Blocks the calling coroutine for `d` on `clock`, on a blocking-pool thread.
inline asio::awaitable<void> sleep_on(asio::thread_pool& pool, Clock& clock, Clock::Duration d) {
  co_await asio::post(pool, asio::use_awaitable);
  // Counted on the clock passed in: if a test steps that clock by hand, the delay ends when the
  // test has moved it far enough, whatever the real time.
  clock.sleep_for(d);
}

// Tests script the public fields. The drives, the status, hold and the sharing results are read
// under mu, so take it to change them once other threads call in here.
class FakeSystem final : public System {
 public:
  explicit FakeSystem(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  std::vector<Drive> list_drives() override {
    std::lock_guard lock(mu);
    return drives;
  }
  ShareStatus sharing_status() override {
    std::lock_guard lock(mu);
    return status;
  }
  std::optional<std::string> sharing_address() override { return std::nullopt; }
  std::string computer_name() override { return "Test Computer"; }
  // The returned object stands for the period of staying awake: its destructor writes the stop
  // line, so a test can see when the shell let go of it.
  Result<std::unique_ptr<KeepAwake>> start_keep_awake() override {
    log_->add("keep-awake start");
    // The start line is already written, so a refused attempt shows as a start without a stop.
    if (keep_awake_fails) return Error(keep_awake_error);
    struct Awake : KeepAwake {
      // Holds its own share of the log, so the stop line can still be written after the FakeSystem
      // is gone.
      std::shared_ptr<Log> log;
      ~Awake() override { log->add("keep-awake stop"); }
    };
    auto a = std::make_unique<Awake>();
    a->log = log_;
    return std::unique_ptr<KeepAwake>(std::move(a));
  }
  Status migrate_autostart(const std::filesystem::path&) override { return ok(); }
  // Answers with the next scripted result (success when none is left), after the test
  // lets it go when `hold` is set.
  Status change_sharing(const std::filesystem::path& path, const std::string& name, bool share) override {
    std::unique_lock lock(mu);
    // Logged before the wait, so a test can wait for this line, look at the shell in the middle of
    // the change and then call release().
    log_->add((share ? "share " : "unshare ") + path.string() + " as " + name);
    // Waiting gives mu back, which is what lets release() and the other methods take it in the
    // meantime. With hold unset this passes straight through.
    cv.wait(lock, [&] { return !hold; });
    // Results are used up from the front: after {error, ok} the first call fails, the second
    // succeeds, and later ones succeed because the list is empty.
    if (sharing_results.empty()) return ok();
    Status next = sharing_results.front();
    sharing_results.erase(sharing_results.begin());
    return next;
  }
  // Opens the gate for good, not for one call: later changes pass too until a test sets hold
  // again. All waiters are woken because several changes may be held at once.
  void release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  std::vector<Status> sharing_results;
  std::vector<Drive> drives;
  ShareStatus status;
  bool keep_awake_fails = false;
  std::string keep_awake_error = "no inhibitor";

 private:
  std::shared_ptr<Log> log_;
};

// How a fake's asynchronous step behaves.
struct Delay {
  Clock::Duration time{0};  // slept on the clock first
  // Carried out as a sleep of one hour on the clock, before `time` is looked at, so a stepped
  // clock moved by 3600 seconds does get past it.
  bool hang = false;        // never ends
};

// The getters return copies made under mu, so a caller keeps a snapshot while another thread
// changes the lists. The pool and the clock are borrowed and must outlive the server; the pool may
// be null as long as the stop delay is neither hanging nor above zero.
class FakeServer final : public remote::Server {
 public:
  FakeServer(std::shared_ptr<Log> log, Delay stop, asio::thread_pool* pool, Clock* clock)
      : log_(std::move(log)), stop_(stop), pool_(pool), clock_(clock) {}
  std::vector<remote::Share> shares() const override {
    std::lock_guard lock(mu);
    return share_list;
  }
  remote::Devices devices() const override {
    std::lock_guard lock(mu);
    return device_list;
  }
  void set_catalog(std::shared_ptr<remote::Catalog>) override { log_->add("server set_catalog"); }
  std::string invite_text() override {
    log_->add("server invite");
    return invite;
  }
  remote::EndpointKey endpoint_key() const override { return key; }
  Status remove_device(const remote::EndpointKey& k) override {
    std::lock_guard lock(mu);
    auto it = std::find_if(device_list.begin(), device_list.end(), [&](const auto& d) { return d.first == k; });
    // An unknown key returns before anything is logged, so the line stands for a removal that took
    // place.
    if (it == device_list.end()) return Error("no such paired device");
    // Must come before the erase, which invalidates the iterator the name is read through.
    log_->add("server remove device " + it->second.name);
    device_list.erase(it);
    return ok();
  }
  Status set_backup_allowed(const remote::EndpointKey& k, bool allowed) override {
    std::lock_guard lock(mu);
    for (auto& d : device_list) {
      if (d.first != k) continue;
      // Changes the stored entry in place, so the next devices() shows the new permission.
      d.second.can_back_up = allowed;
      log_->add("server backup " + d.second.name + (allowed ? " allowed" : " forbidden"));
      return ok();
    }
    return Error("no such paired device");
  }
  void set_account(std::optional<remote::AccountMembership> m) override {
    // Without a membership the line ends in "none"; otherwise it carries the account and then the
    // certificate.
    log_->add(m ? "server set_account " + m->account + " " + m->certificate : "server set_account none");
    std::lock_guard lock(mu);
    // Runs under mu because account_link() may copy the link on another thread.
    remote::follow_account(link, m, nullptr);
  }
  std::optional<remote::AccountLink> account_link() const override {
    std::lock_guard lock(mu);
    return link;
  }
  asio::awaitable<void> move_relay_home() override {
    log_->add("server move_relay_home");
    co_return;
  }
  // The two lines bracket the delay, so a test can tell a stop still under way from one that
  // finished.
  asio::awaitable<void> shutdown() override {
    log_->add("server shutdown begins");
    if (stop_.hang) co_await sleep_on(*pool_, *clock_, 1h);
    if (stop_.time.count()) co_await sleep_on(*pool_, *clock_, stop_.time);
    log_->add("server shutdown ends");
  }

  asio::awaitable<Status> start_sharing() override {
    // Held to the end of the coroutine, which works because nothing is awaited here. An added
    // co_await could keep mu locked across a suspension and unlock it on a different thread.
    std::lock_guard lock(mu);
    if (sharing_fails) co_return Error("the share endpoint couldn't bind");
    // A second call is an error, not a repeat of the first. The flag set below is also what
    // share_link, share_with_people and people_link require.
    if (sharing_on) co_return Error("already answering share links");
    sharing_on = true;
    log_->add("server start sharing");
    co_return ok();
  }
  // Logs the time the shell gives the share endpoint to come online.
  asio::awaitable<bool> sharing_online(Clock& clock, Clock::TimePoint deadline) override {
    // Cut down to whole milliseconds: a deadline 10 s ahead on a clock that stands still logs
    // exactly "10000 ms". A deadline already past gives a negative number.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
    log_->add("server sharing online wait " + std::to_string(left.count()) + " ms");
    co_return true;
  }
  // The items in `unshareable` can't be shared, for the reason given there.
  Status can_share(const std::filesystem::path& item) const override {
    std::lock_guard lock(mu);
    // Looks for the very same path; an item inside a listed folder can still be shared.
    auto it = unshareable.find(item);
    if (it == unshareable.end()) return ok();
    return Error(it->second);
  }
  // Shares: made with ids "s1", "s2", ...; `share_error` fails every change.
  Result<NewShare> share_link(const std::filesystem::path& item, std::chrono::seconds lifetime) override {
    std::lock_guard lock(mu);
    // Comes before the scripted error, so a test that wants to see share_error has to switch
    // sharing on first.
    if (!sharing_on) return Error("share links aren't switched on");
    if (share_error) return Error(*share_error);
    // Nothing is looked up on disk: a path without an extension counts as a folder, so Film.mkv is
    // a file and Films a folder. With the clock at 1000 and a lifetime of 3600 the share is
    // created at 1000 and expires at 4600.
    remote::Share s{.id = "s" + std::to_string(share_list.size() + 1), .path = item.string(), .drive = "Films",
                    .is_dir = item.extension().empty(), .created = clock_->unix_seconds(),
                    .expires = clock_->unix_seconds() + static_cast<uint64_t>(lifetime.count())};
    share_list.push_back(s);
    log_->add("server share link " + item.string() + " " + std::to_string(lifetime.count()));
    // The marker followed by the id is the form FakeShareLinks takes apart again, so a link made
    // here can be opened by the same test.
    return NewShare{s, "https://share.example/s#KVSHARE1" + s.id};
  }
  Result<NewShare> share_with_people(const std::filesystem::path& item, const std::vector<remote::Person>& people) override {
    std::lock_guard lock(mu);
    if (!sharing_on) return Error("share links aren't switched on");
    if (share_error) return Error(*share_error);
    // No expiry is given for the share as a whole; a time limit belongs to each person, in
    // `until`.
    remote::Share s{.id = "s" + std::to_string(share_list.size() + 1), .path = item.string(), .people = true,
                    .drive = "Films", .created = clock_->unix_seconds(), .people_list = people};
    share_list.push_back(s);
    std::string line = "server share with people " + item.string();
    // A person with a limit is written as the email, an @ and the limit; one without is written as
    // the bare email.
    for (const auto& p : people) line += " " + p.email + (p.until ? "@" + std::to_string(*p.until) : "");
    log_->add(line);
    return NewShare{s, "https://share.example/s#KVEMAIL1" + s.id};
  }
  Result<std::string> people_link(const std::string& id) override {
    std::lock_guard lock(mu);
    if (!sharing_on) return Error("share links aren't switched on");
    // The id and the kind must both match: the id of a plain link share gives the same error as an
    // unknown id.
    for (const auto& s : share_list)
      if (s.id == id && s.people) return "https://share.example/s#KVEMAIL1" + id;
    return Error("no such share");
  }
  Result<remote::Share> add_people_to(const std::string& id, const std::vector<remote::Person>& people) override {
    std::lock_guard lock(mu);
    if (share_error) return Error(*share_error);
    for (auto& s : share_list) {
      if (s.id != id) continue;
      for (const auto& p : people) {
        s.people_list.push_back(p);
        // Adding a person settles their request for access, so requests with the same email go in
        // the same step.
        std::erase_if(s.requests, [&](const remote::AccessRequest& r) { return r.email == p.email; });
        // One line per person, so an empty list logs nothing and returns the share as it was.
        log_->add("server add " + p.email + " to " + id);
      }
      return s;
    }
    return Error("no such share");
  }
  Status remove_person_from(const std::string& id, const std::string& email) override {
    std::lock_guard lock(mu);
    for (auto& s : share_list) {
      if (s.id != id) continue;
      // An email that isn't on the list changes nothing but still counts as success and is logged;
      // an unknown share id is the error.
      std::erase_if(s.people_list, [&](const remote::Person& p) { return p.email == email; });
      log_->add("server remove " + email + " from " + id);
      return ok();
    }
    return Error("no such share");
  }
  Status ignore_request(const std::string& id, const std::string& email) override {
    std::lock_guard lock(mu);
    for (auto& s : share_list) {
      if (s.id != id) continue;
      // Combined with the old value, so requests ignored earlier stay ignored when another email
      // is handled.
      for (auto& r : s.requests) r.ignored = r.ignored || r.email == email;
      log_->add("server ignore " + email + " on " + id);
      return ok();
    }
    return Error("no such share");
  }
  Status revoke_share(const std::string& id) override {
    std::lock_guard lock(mu);
    // The size tells whether anything was erased. A second revoke of the same id therefore ends in
    // "no such share".
    auto before = share_list.size();
    std::erase_if(share_list, [&](const remote::Share& s) { return s.id == id; });
    if (before == share_list.size()) return Error("no such share");
    log_->add("server revoke " + id);
    // Off all the same, as the real server does when saving its store fails.
    if (revoke_save_error) return Error(*revoke_save_error).context(remote::kRevokeNotSavedText);
    return ok();
  }

  // Guards the public fields below; mutable so that the const getters can lock it.
  mutable std::mutex mu;
  std::vector<remote::Share> share_list;
  remote::Devices device_list;
  bool sharing_on = false;
  bool sharing_fails = false;
  std::optional<std::string> share_error;
  // Maps the exact path to the text of the error that can_share returns.
  std::map<std::filesystem::path, std::string> unshareable;
  std::optional<std::string> revoke_save_error;  // why saving a revoke fails
  std::string invite = "TARVOLK1FAKE";
  remote::EndpointKey key{0xAA};
  std::optional<remote::AccountLink> link;

 private:
  std::shared_ptr<Log> log_;
  Delay stop_;
  asio::thread_pool* pool_;
  Clock* clock_;
};

// Makes a FakeServer on start and keeps a share of it in `server`, so a test can script the
// running server and still inspect it after the shell has let go.
class FakeRemote final : public remote::RemoteAccess {
 public:
  FakeRemote(std::shared_ptr<Log> log, Clock* clock) : log_(std::move(log)), clock_(clock) {}
  void keep_keys_in_keychain() override { log_->add("keep keys in keychain"); }
  Result<remote::Relays> relays_from_str(std::string_view text) override {
    // Empty text means the same as "n0". Text other than these and "worker" is an error that
    // quotes it.
    if (text.empty() || text == "n0") return remote::Relays::Public;
    if (text == "worker") return remote::Relays::Worker;
    return Error("unknown relay choice `" + std::string(text) + "`");
  }
  void set_relays(remote::Relays r) override {
    log_->add(std::string("set relays ") + (r == remote::Relays::Worker ? "worker" : "public"));
  }
  void set_on_account(bool on) override { log_->add(std::string("set on account ") + (on ? "true" : "false")); }
  remote::RootsProvider external_drives() override {
    return [] { return std::vector<remote::DriveRoot>{}; };
  }
  asio::awaitable<Result<std::shared_ptr<remote::Server>>> start(std::filesystem::path, std::string name,
                                                                 remote::RootsProvider) override {
    // Written before the delay and the possible failure, so this line shows an attempt, not a
    // server that runs.
    log_->add("server start " + name);
    if (start_delay.hang) co_await sleep_on(*pool, *clock_, 1h);
    if (start_delay.time.count()) co_await sleep_on(*pool, *clock_, start_delay.time);
    // Read after the delay, so a test can still decide the outcome while the start is waiting. On
    // failure `server` keeps its former value, which is null if no start has succeeded.
    if (start_fails) co_return Error("the endpoint couldn't bind");
    // The stop delay, the pool and the initial lists are copied now; changing them later doesn't
    // reach this server.
    server = std::make_shared<FakeServer>(log_, stop_delay, pool, clock_);
    server->share_list = initial_shares;
    server->device_list = initial_devices;
    co_return std::shared_ptr<remote::Server>(server);
  }
  std::shared_ptr<remote::KnownAddrs> known_addrs(std::optional<std::filesystem::path>) override {
    return nullptr;
  }
  Result<std::array<uint8_t, 32>> load_or_create_key(const std::filesystem::path& path) override {
    // Returns before the log line, so "load key" means that a key was handed out.
    if (key_fails) return Error("the key store is locked");
    // The file name alone, so that the line doesn't depend on the folder a test runs in.
    log_->add("load key " + path.filename().string());
    return secret_key;
  }

  Delay start_delay, stop_delay;
  bool start_fails = false;
  bool key_fails = false;
  std::array<uint8_t, 32> secret_key{7, 7, 7};
  std::vector<remote::Share> initial_shares;
  remote::Devices initial_devices;
  asio::thread_pool* pool = nullptr;  // set once the App's runtime exists
  std::shared_ptr<FakeServer> server;

 private:
  std::shared_ptr<Log> log_;
  Clock* clock_;
};

// Destruction logs nothing, so "unmounted" proves that stop() ran to its end and the mount wasn't
// just dropped.
class FakeMount final : public mount::Mount {
 public:
  FakeMount(std::shared_ptr<Log> log, std::string name, Delay stop, asio::thread_pool* pool, Clock* clock)
      : log_(std::move(log)), name_(std::move(name)), stop_(stop), pool_(pool), clock_(clock),
        folder_("/tmp/" + name_) {}
  const std::filesystem::path& folder() const override { return folder_; }
  asio::awaitable<void> stop() override {
    log_->add("unmount begins " + name_);
    if (stop_.hang) co_await sleep_on(*pool_, *clock_, 1h);
    if (stop_.time.count()) co_await sleep_on(*pool_, *clock_, stop_.time);
    log_->add("unmounted " + name_);
  }

 private:
  std::shared_ptr<Log> log_;
  std::string name_;
  Delay stop_;
  asio::thread_pool* pool_;
  Clock* clock_;
  // Has to stay declared after name_: members are initialised in declaration order, and this path
  // is built from name_, as in "/tmp/Computer 1".
  std::filesystem::path folder_;
};

class FakeMounts final : public mount::Mounts {
 public:
  FakeMounts(std::shared_ptr<Log> log, Clock* clock) : log_(std::move(log)), clock_(clock) {}
  std::vector<mount::SavedComputer> load_saved(const std::filesystem::path&) override { return saved; }
  asio::awaitable<Result<std::unique_ptr<mount::Mount>>> mount(mount::SavedComputer computer) override {
    log_->add("mount " + computer.name);
    // The stop delay and the pool are copied into the mount, so set them before the shell mounts.
    co_return std::unique_ptr<mount::Mount>(std::make_unique<FakeMount>(log_, computer.name, stop_delay, pool, clock_));
  }
  // Logs the account and the certificate the link would show on its first connect, and
  // keeps the link so that tests can see what a later connect would read.
  asio::awaitable<Result<std::unique_ptr<mount::Mount>>> mount_account(mount::SavedComputer computer,
                                                                       mount::AccountLink link) override {
    // Refused before anything is logged or kept, so such a link leaves no trace in account_links.
    if (!link.certificate) co_return Error("remote access is off");
    std::string token;
    {
      // The certificate is shared and its token may be replaced meanwhile, so the token is copied
      // under the lock, which the block releases before the link is stored and logged.
      std::shared_lock lock(link.certificate->mu);
      token = link.certificate->token;
    }
    account_links.push_back(link);  // before the log line tests wait for
    log_->add("mount " + computer.name + " in " + link.account + " with " + token);
    co_return std::unique_ptr<mount::Mount>(std::make_unique<FakeMount>(log_, computer.name, stop_delay, pool, clock_));
  }

  asio::awaitable<Result<mount::SavedComputer>> pair(std::filesystem::path, std::string ticket,
                                                    std::string device_name) override {
    log_->add("pair " + ticket + " as " + device_name);
    // The request is logged before it is refused, so a failed pairing shows in the log too.
    if (pair_error) co_return Error(*pair_error);
    co_return paired;
  }

  Status forget(const std::filesystem::path&, const std::array<uint8_t, 32>& key) override {
    // The first byte stands for the whole key: a key starting with 3 logs "forget computer 3".
    // Computers in one test need different first bytes to be told apart.
    log_->add("forget computer " + std::to_string(key[0]));
    return ok();
  }

  std::vector<mount::SavedComputer> saved;
  mount::SavedComputer paired;
  // Has no mutex of its own: read it after seeing the mount line, since the log's lock puts the
  // push before that read.
  std::vector<mount::AccountLink> account_links;
  std::optional<std::string> pair_error;
  Delay stop_delay;
  asio::thread_pool* pool = nullptr;

 private:
  std::shared_ptr<Log> log_;
  Clock* clock_;
};

// Shares the status and its mutex with the service that made it, so set_status() shows through a
// running indexer and either object may go first.
class FakeIndexer final : public index::RunningIndexer {
 public:
  FakeIndexer(std::shared_ptr<Log> log, std::shared_ptr<std::mutex> mu, std::shared_ptr<index::IndexerStatus> status)
      : log_(std::move(log)), mu_(std::move(mu)), status_(std::move(status)) {}
  // The shell ends the indexer by destroying it, and this line shows when that happened.
  ~FakeIndexer() override { log_->add("indexer dropped"); }
  index::IndexerStatus status() override {
    std::lock_guard lock(*mu_);
    return *status_;
  }
  void rescan_now() override { log_->add("indexer rescan"); }
  void drives_changed() override { log_->add("indexer drives changed"); }

 private:
  std::shared_ptr<Log> log_;
  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<index::IndexerStatus> status_;
};

class FakeIndex final : public index::OpenIndex {
 public:
  explicit FakeIndex(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  Result<index::IndexTotals> stats() override {
    std::lock_guard lock(mu);
    return totals;
  }
  void set_embedder(std::shared_ptr<index::Embedder>) override { log_->add("embedder installed"); }
  std::shared_ptr<remote::Catalog> catalog() override { return nullptr; }
  std::shared_ptr<index::Index> index() override { return nullptr; }
  bool damage_found() override { return damaged.load(); }

  std::mutex mu;
  // A Result, so a test can put an error here to make stats() fail.
  Result<index::IndexTotals> totals = index::IndexTotals{};
  std::atomic<bool> damaged{false};

 private:
  std::shared_ptr<Log> log_;
};

class FakeIndexService final : public index::IndexService {
 public:
  // `index` is declared before log_ and so copies the pointer before log_ moves it away. With the
  // declarations swapped, FakeIndex would get an empty log.
  explicit FakeIndexService(std::shared_ptr<Log> log) : index(std::make_shared<FakeIndex>(log)), log_(std::move(log)) {}
  Result<std::shared_ptr<index::OpenIndex>> open_default() override {
    log_->add("index open");
    if (open_fails) return Error("the database is locked");
    // Each open hands out the same FakeIndex, so totals and damage set by a test survive a reopen.
    return std::shared_ptr<index::OpenIndex>(index);
  }
  Result<std::shared_ptr<index::Embedder>> load_lazy_embedder(std::chrono::seconds idle) override {
    log_->add("embedder load " + std::to_string(idle.count()));
    if (embedder_fails) return Error("no model folder");
    // The shell only hands the embedder on; no model stands behind this one.
    return std::shared_ptr<index::Embedder>();
  }
  std::unique_ptr<index::RunningIndexer> start_indexer(std::shared_ptr<index::OpenIndex>) override {
    // Thrown, not returned, as std::thread does when the system can't start another thread. No
    // "indexer started" line is written then.
    if (indexer_spawn_fails) throw std::system_error(EAGAIN, std::generic_category(), "thread");
    log_->add("indexer started");
    return std::make_unique<FakeIndexer>(log_, status_mu, status);
  }
  void set_status(index::IndexerStatus s) {
    std::lock_guard lock(*status_mu);
    *status = std::move(s);
  }

  bool open_fails = false;
  bool embedder_fails = false;
  bool indexer_spawn_fails = false;
  std::shared_ptr<FakeIndex> index;
  std::shared_ptr<std::mutex> status_mu = std::make_shared<std::mutex>();
  std::shared_ptr<index::IndexerStatus> status = std::make_shared<index::IndexerStatus>();

 private:
  std::shared_ptr<Log> log_;
};

class FakeLibrary final : public library::Library {
 public:
  FakeLibrary(std::shared_ptr<Log> log, std::set<std::string> own_ids) : log_(std::move(log)), own_(std::move(own_ids)) {}
  // No event and LibraryOpen are treated alike: both open the window.
  void handle(std::optional<library::LibraryEvent> event, std::shared_ptr<index::OpenIndex>,
              library::StatusSource) override {
    if (!event || std::holds_alternative<library::LibraryOpen>(*event)) {
      log_->add("library open");
      open = true;
    } else {
      // The remaining kind is taken to be a message; std::get throws if the variant holds
      // something else, so a new kind of event needs its own branch above.
      log_->add("library message " + std::get<library::LibraryMessage>(*event).json);
    }
  }
  bool handle_menu(const std::string& id) override {
    // The ids given to the constructor decide what belongs to the window. Others return false
    // unlogged; with an empty set that is every id.
    if (!own_.count(id)) return false;
    log_->add("library menu " + id);
    return true;
  }
  void drives_changed() override { log_->add("library drives changed"); }
  // Keeps the latest menu and lines without logging them; a test reads the fields.
  void show_status_menu(std::optional<platform::ui::Menu> menu, std::vector<std::string> lines) override {
    status_menu = std::move(menu);
    status_lines = std::move(lines);
  }
  bool is_open() const override { return open; }
  // What the window was given last of the status menu; whether it is open (a test closes it).
  std::optional<platform::ui::Menu> status_menu;
  std::vector<std::string> status_lines;
  bool open = false;

 private:
  std::shared_ptr<Log> log_;
  std::set<std::string> own_;
};

class FakeShareLinks final : public remote::ShareLinks {
 public:
  Result<remote::ShareTicket> share_ticket_from_str(std::string_view text) override {
    auto at = text.find("#KVSHARE1");
    if (at == std::string_view::npos) return Error("not a share link");
    // The marker is nine characters long, so the id is what follows it: a link ending in
    // "#KVSHARE1s1" gives "s1". The full text is kept beside it.
    return remote::ShareTicket{std::string(text), std::string(text.substr(at + 9))};
  }
  Result<remote::EmailShareTicket> email_ticket_from_str(std::string_view text) override {
    auto at = text.find("#KVEMAIL1");
    if (at == std::string_view::npos) return Error("not a people share link");
    return remote::EmailShareTicket{std::string(text), std::string(text.substr(at + 9))};
  }
};

// The basic flows, with what the shell asks of them written to the log.
class RecordingFlows final : public Flows {
 public:
  // Builds the basic flows on the same mounts as the shell. Menus, events, accounts and mounts are
  // passed on to them, while share links, downloads and opened links end at the log line, and
  // saved data comes from the fields below.
  RecordingFlows(std::shared_ptr<Log> log, std::shared_ptr<mount::Mounts> mounts)
      : log_(std::move(log)), inner_(basic_flows(std::move(mounts))) {}
  platform::ui::Menu build_menu(App& app) override {
    ++builds;
    auto menu = inner_->build_menu(app);
    // Set after the inner build, so the scripted lines are what the app remembers whatever that
    // build did.
    app.shown_download_lines = lines;
    return menu;
  }
  bool handle_menu(App& app, const std::string& id) override {
    log_->add("app menu " + id);
    return inner_->handle_menu(app, id);
  }
  void handle_event(App& app, UserEvent&& event) override {
    // The number is the position of the event's type in the UserEvent variant, so reordering its
    // types changes the lines tests expect. It is read before the event is moved on.
    log_->add("event " + std::to_string(event.index()));
    inner_->handle_event(app, std::move(event));
  }
  std::vector<std::string> download_lines(const App&) override { return lines; }
  std::optional<account::SavedAccount> load_account(const std::filesystem::path&) override { return saved_account; }
  std::optional<account::DownloadSignIn> load_download_sign_in(const std::filesystem::path&) override {
    return std::nullopt;
  }
  std::vector<links::SavedDownload> load_downloads(const std::filesystem::path&) override { return saved_downloads; }
  void activate_account(App& app, account::SavedAccount saved) override {
    log_->add("activate account " + saved.account);
    inner_->activate_account(app, std::move(saved));
  }
  void spawn_mount(App& app, const mount::SavedComputer& computer, bool open_after) override {
    log_->add("spawn mount " + computer.name);
    inner_->spawn_mount(app, computer, open_after);
  }
  void start_share_links(App&, bool wait) override { log_->add(std::string("start share links ") + (wait ? "wait" : "nowait")); }
  void start_download(App&, remote::ShareLink link, std::optional<std::string> name) override {
    // The link holds one of two ticket types, and the text is taken from whichever is there. A
    // missing name is logged as "-".
    std::string text = std::holds_alternative<remote::ShareTicket>(link) ? std::get<remote::ShareTicket>(link).text
                                                                          : std::get<remote::EmailShareTicket>(link).text;
    log_->add("start download " + text + " " + name.value_or("-"));
  }
  void open_link(App&, const std::string& text) override { log_->add("open link " + text); }
  platform::ui::Icon icon() override { return inner_->icon(); }

  std::atomic<int> builds{0};
  std::vector<std::string> lines;
  std::optional<account::SavedAccount> saved_account;
  std::vector<links::SavedDownload> saved_downloads;

 private:
  std::shared_ptr<Log> log_;
  std::shared_ptr<Flows> inner_;
};

// A status item that writes its life to the log.
class LoggingStatusItem final : public platform::ui::StatusItem {
 public:
  // Two parameters share their names with members; inside the initialisers' parentheses the
  // parameter is meant.
  LoggingStatusItem(std::shared_ptr<Log> log, platform::ui::Menu menu, std::optional<std::string> notice)
      : log_(std::move(log)), menu(std::move(menu)), notice(std::move(notice)) {
    log_->add("status item created");
  }
  ~LoggingStatusItem() override { log_->add("status item removed"); }
  // Replaces both values, so a call without a notice clears the earlier one. Nothing is logged.
  void set_menu(platform::ui::Menu m, std::optional<std::string> n) override {
    menu = std::move(m);
    notice = std::move(n);
  }
  std::optional<bool> on_a_panel() const override { return panel; }
  std::shared_ptr<Log> log_;
  platform::ui::Menu menu;
  std::optional<std::string> notice;
  std::optional<bool> panel;  // whether a panel shows the icon; none: kept off the desktop
};

}  // namespace kv::shell::fakes
