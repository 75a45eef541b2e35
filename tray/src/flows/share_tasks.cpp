/*
 * Runs the downloads and checks of received share links as coroutines, which report back by events
 * posted through the job's proxy. Both turn the link into a ShareAccess with access_for and use
 * one of two shared endpoint cells, one for link shares and one for people shares. A new download
 * takes its folder's place in the registry, stops the task it found there and waits in run_task
 * for that one to end before it starts work. A check runs ask_info or ask_access under a single
 * time limit and posts one event with the outcome.
 */
#include "tray/src/flows/share_tasks.h"

#include <atomic>
#include <map>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "core/src/unicode.h"
#include "remote/src/share/clock_wait.h"
#include "remote/src/share/download.h"
#include "remote/src/share/server.h"
#include "remote/src/share/store.h"
#include "tray/src/main/app.h"

namespace kv::shell {

namespace {

using namespace std::chrono_literals;
namespace share = remote::share;

// Covers the whole check, not each step: run_check fixes the deadline once, so 15 s spent on
// connecting leave 5 s for the answer.
constexpr auto kCheckLimit = 20s;
const char* const kOwnerUnreachable = "The owner's computer can't be reached right now. Try again later.";

// One running download. Its coroutine and the stop signal share a strand, so a stop
// never races the coroutine; once stopped, nothing it does reaches the App.
class RunningDownload final : public links::Task, public std::enable_shared_from_this<RunningDownload> {
 public:
  explicit RunningDownload(asio::any_io_executor executor) : strand_(asio::make_strand(std::move(executor))) {}

  // The flag is set at once, on the caller's thread, so reports go quiet even before the coroutine
  // notices. The signal itself must not be used from several threads at the same time, so it is
  // emitted on the strand where the coroutine runs. The posted handler holds a shared pointer,
  // which requires that the object is owned by one.
  void abort() override {
    stopped_ = true;
    asio::post(strand_, [self = shared_from_this()] { self->signal_.emit(asio::cancellation_type::terminal); });
  }
  bool stopped() const { return stopped_; }
  bool ended() const { return ended_; }
  void set_ended() { ended_ = true; }
  asio::strand<asio::any_io_executor>& strand() { return strand_; }
  asio::cancellation_slot slot() { return signal_.slot(); }

 private:
  asio::strand<asio::any_io_executor> strand_;
  asio::cancellation_signal signal_;
  std::atomic<bool> stopped_{false};
  // Not the same as stopped_: that one says a stop was asked for, this one that the coroutine has
  // left its work. A following task waits for this one.
  std::atomic<bool> ended_{false};
};

// The task working in each download folder, so that a new one waits for the old.
std::mutex registry_mu;
// Guarded by registry_mu. The weak pointers don't keep finished tasks alive; an entry whose task
// is gone locks to null and counts as no earlier task.
std::map<std::filesystem::path, std::weak_ptr<RunningDownload>>& registry() {
  static std::map<std::filesystem::path, std::weak_ptr<RunningDownload>> tasks;
  return tasks;
}

links::State state_of(const share::DownloadStatus& s) {
  switch (s.kind) {
    case share::DownloadStatus::Kind::Checking:
      return links::Connecting{};
    case share::DownloadStatus::Kind::Waiting:
      return links::Waiting{s.text};
    case share::DownloadStatus::Kind::Progress:
      return links::Progress{s.text, s.done, s.total};
  }
  // Reached only by a value outside the listed kinds; without it the function would end with no
  // return value.
  return links::Connecting{};
}

// E-mail statements for a download sign-in, from its account service.
share::StatementSource statement_source(const account::DownloadSignIn& identity,
                                        const kv::account::ClientOptions& options,
                                        std::shared_ptr<std::string> last = nullptr) {
  // The identity and options are copied in, so the source can be called long after its maker
  // returned. The body is a coroutine that reads those captures through the function object, so
  // that object has to outlive each awaitable it hands out. A statement that was obtained is also
  // stored in `last`, when given; a failure leaves the earlier value there.
  return [identity, options, last](const p2p::SecretKey& key) -> asio::awaitable<Result<std::string>> {
    auto client = kv::account::AccountClient::create(identity.service, options);
    if (!client) co_return client.error();
    kv::account::Session session{identity.token, identity.account};
    auto op = client->email_statement(session, key.bytes());
    auto statement = co_await std::move(op);
    if (statement && last) *last = *statement;
    co_return statement;
  };
}

// A link share needs nothing but its ticket, and the identity is ignored. A people share also
// needs a sign-in, since its access proves an e-mail address. The ticket's text is parsed first,
// so a malformed ticket is reported even when nobody is signed in.
Result<std::shared_ptr<share::ShareAccess>> access_for(const remote::ShareLink& link,
                                                        const std::optional<account::DownloadSignIn>& identity,
                                                        const kv::account::ClientOptions& options, Clock& clock,
                                                        std::shared_ptr<std::string> last = nullptr) {
  if (const auto* t = std::get_if<remote::ShareTicket>(&link)) {
    KV_TRY(auto ticket, share::ShareTicket::from_str(t->text));
    return std::shared_ptr<share::ShareAccess>(std::make_shared<share::LinkAccess>(std::move(ticket)));
  }
  const auto& t = std::get<remote::EmailShareTicket>(link);
  KV_TRY(auto ticket, share::EmailShareTicket::from_str(t.text));
  if (!identity) return Error("Sign in to carry on: open the link again");
  return std::shared_ptr<share::ShareAccess>(
      std::make_shared<share::EmailAccess>(std::move(ticket), statement_source(*identity, options, last), clock));
}

asio::awaitable<void> run_task(std::shared_ptr<RunningDownload> self, std::shared_ptr<RunningDownload> previous,
                               share::DownloadTask task) {
  // Marks the task as ended however the coroutine is left, including by the exception that a
  // cancelled wait throws. Without it a following task in the same folder could wait for good.
  struct Ended {
    RunningDownload& r;
    ~Ended() { r.set_ended(); }
  } ended{*self};
  if (previous) {
    // The earlier task stops at its next suspension point; the folder is ours after that.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The earlier task offers only a flag and wakes nobody, so it is looked at again after each
    // slice. If this task is itself stopped meanwhile, the wait throws and the download isn't
    // begun.
    while (!previous->ended()) {
      timer.expires_after(share::kWaitSlice);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  co_await share::run_download(std::move(task));
}

// Runs `op` for at most the check limit on `clock`; none when the limit passed first.
template <class T>
asio::awaitable<std::optional<T>> within_limit(Clock& clock, Clock::TimePoint deadline, asio::awaitable<T> op) {
  // Shared between this coroutine and the operation, because the operation isn't cancelled when
  // the limit passes. It may finish later and still needs somewhere to put its result, which is
  // then dropped.
  auto slot = std::make_shared<std::optional<T>>();
  auto run = [](asio::awaitable<T> op, std::shared_ptr<std::optional<T>> slot) -> asio::awaitable<void> {
    auto r = co_await std::move(op);
    slot->emplace(std::move(r));
  };
  asio::co_spawn(co_await asio::this_coro::executor, run(std::move(op), slot), asio::detached);
  // Lets the wait finish early once a result is there. An operation that throws leaves the slot
  // empty and so ends like one that ran out of time.
  const std::function<bool()> arrived = [&slot] { return slot->has_value(); };
  co_await share::wait_on_clock(clock, deadline, &arrived);
  if (!slot->has_value()) co_return std::nullopt;
  co_return std::move(*slot);
}

Error unreachable() { return Error("the sharing computer can't be reached", kUnreachableKind); }

// The item a link offers, or the error the offer handlers tell apart.
asio::awaitable<Result<ItemDetails>> ask_info(FlowOptions::CheckJob job, std::shared_ptr<share::EndpointCell> cell) {
  auto endpoint = share::ShareClient::bind(*cell, job.executor);
  if (!endpoint) co_return unreachable();
  auto access = access_for(job.link, job.identity, job.account_client, *job.clock);
  if (!access) co_return Error(access.error().to_string(), kNotConfirmedKind);
  Status prepared = co_await (*access)->prepare(*endpoint);
  if (!prepared) co_return Error(prepared.error().to_string(), kNotConfirmedKind);
  auto client = co_await (*access)->connect(*endpoint);
  if (!client) co_return unreachable();
  auto answer = co_await client->info_answer();
  if (!answer) co_return unreachable();
  if (const auto* said = answer->get_if<remote::protocol::Response::Error>()) {
    // The sharing computer answered why it can't: the recipient is told that, not that it
    // couldn't be reached.
    co_return Error(said->message, kSenderSaidKind);
  }
  const auto* item = answer->get_if<remote::protocol::Response::Shared>();
  // An answer of some other type carries no item to offer, so it is treated like no answer.
  if (!item) co_return unreachable();
  co_return ItemDetails{item->item.name, item->item.is_dir, item->item.size, item->item.expires};
}

// Asks the owner of a people share for access: none when the request reached them.
asio::awaitable<std::optional<std::string>> ask_access(FlowOptions::CheckJob job,
                                                       std::shared_ptr<share::EndpointCell> cell) {
  auto endpoint = share::ShareClient::bind(*cell, job.executor);
  if (!endpoint) co_return std::string(kOwnerUnreachable);
  // Filled by the statement source while access is being prepared or connected, as the request
  // below has to carry the statement itself.
  auto statement = std::make_shared<std::string>();
  auto access = access_for(job.link, job.identity, job.account_client, *job.clock, statement);
  if (!access) co_return access.error().to_string();
  Status prepared = co_await (*access)->prepare(*endpoint);
  if (!prepared) co_return prepared.error().to_string();
  auto client = co_await (*access)->connect(*endpoint);
  if (!client) co_return std::string(kOwnerUnreachable);
  // Has to come after the connection, when the source has had its chance to run. It also turns
  // back a link share, whose access has no statement source, before the std::get below would throw
  // for it.
  if (statement->empty()) co_return sentence("sign in with an email first");
  const auto& id = std::get<remote::EmailShareTicket>(job.link).id;
  const remote::protocol::ShareRequest request = remote::protocol::ShareRequest::AskForAccess{id, *statement};
  auto answer = co_await client->request(request);
  // The owner's own answer, when it refused, is its words.
  if (!answer) co_return sentence(unicode::peer_words(answer.error().to_string(), 200));
  if (std::holds_alternative<remote::protocol::Response::AccessAsked>(answer->first.value)) co_return std::nullopt;
  co_return sentence("unexpected response: " + std::string(answer->first.kind()));
}

asio::awaitable<void> run_check(FlowOptions::CheckJob job) {
  const bool people = std::holds_alternative<remote::EmailShareTicket>(job.link);
  auto cell = people ? email_share_cell() : link_share_cell();
  const auto deadline = job.clock->now() + kCheckLimit;
  if (job.ask_access) {
    // Two layers of optional: the outer one is empty when the limit passed, the inner one when the
    // request reached the owner. So a time-out becomes the "can't be reached" text, and an empty
    // inner value goes into the event as it is, meaning success.
    auto asked = co_await within_limit(*job.clock, deadline, ask_access(job, cell));
    job.proxy.post(ev::AccessAsked{asked ? *asked : std::optional<std::string>(kOwnerUnreachable)});
    co_return;
  }
  auto found = co_await within_limit(*job.clock, deadline, ask_info(job, cell));
  Result<ItemDetails> outcome = found ? std::move(*found) : Result<ItemDetails>(unreachable());
  if (!people) {
    job.proxy.post(ev::ShareOffered{Offer{std::get<remote::ShareTicket>(job.link)}, std::move(outcome)});
  } else {
    // The address goes along so that the offer can name who is signed in; it is empty when the job
    // has no identity.
    job.proxy.post(ev::EmailShareOffered{EmailOffer{std::get<remote::EmailShareTicket>(job.link)},
                                         job.identity ? job.identity->email : std::string(), std::move(outcome)});
  }
}

}  // namespace

// Each call returns the same cell, so checks and downloads of link shares work through one
// endpoint. People shares have their own below, and the two must not be mixed up.
std::shared_ptr<share::EndpointCell> link_share_cell() {
  static auto cell = std::make_shared<share::EndpointCell>();
  return cell;
}

std::shared_ptr<share::EndpointCell> email_share_cell() {
  static auto cell = std::make_shared<share::EndpointCell>();
  return cell;
}

std::shared_ptr<links::Task> start_share_download(FlowOptions::DownloadJob job) {
  auto self = std::make_shared<RunningDownload>(job.executor);
  std::shared_ptr<RunningDownload> previous;
  {
    // Looking up the old task and putting in the new one happen under one lock. Of two starts for
    // the same folder, the second therefore finds the first.
    std::lock_guard lock(registry_mu);
    auto& slot = registry()[job.work];
    previous = slot.lock();
    // A task that has already ended needs neither a stop nor a wait, even if someone still holds
    // it.
    if (previous && previous->ended()) previous.reset();
    slot = self;
  }
  if (previous) previous->abort();

  const bool people = std::holds_alternative<remote::EmailShareTicket>(job.link);
  auto access = access_for(job.link, job.identity, job.account_client, *job.clock);
  // The callbacks hold the task weakly, so they don't prolong its life. While the download runs,
  // the coroutine's own shared pointer keeps it alive.
  std::weak_ptr<RunningDownload> weak = self;
  auto proxy = job.proxy;
  auto id = job.id;
  // No coroutine is started here, so the two things it would do are done by hand: the end is
  // posted and the task marked as ended, or the next start in this folder would wait for it. The
  // caller still gets a task it can call abort on.
  if (!access) {
    proxy.post(ev::DownloadEnded{id, Error(access.error().to_string())});
    self->set_ended();
    return self;
  }
  share::DownloadTask task;
  task.access = std::move(*access);
  task.cell = people ? email_share_cell() : link_share_cell();
  task.work = job.work;
  task.destination = job.destination;
  task.clock = job.clock;
  task.report = [weak, proxy, id](const share::DownloadStatus& s) {
    auto me = weak.lock();
    if (me && !me->stopped()) proxy.post(ev::DownloadStatus{id, state_of(s)});
  };
  task.ended = [weak, proxy, id, work = job.work](Result<share::Downloaded> r) {
    auto me = weak.lock();
    // A stopped download posts no end event, so whoever calls abort must tidy up without waiting
    // for one.
    if (!me || me->stopped()) return;
    if (!r) {
      // Tells the receiver of the event whether staged data can still be read from the work folder
      // after the failure.
      const bool kept = share::load_staged(work).has_value();
      proxy.post(ev::DownloadEnded{id, Error(r.error().to_string()), kept});
    } else {
      std::string path = r->path.string();
      proxy.post(ev::DownloadEnded{id, remote::Downloaded{r->name, std::move(path), r->skipped.size()}});
    }
  };
  // Spawned on the task's strand, the same one abort posts to, so the signal and the coroutine
  // take turns. The completion handler swallows the exception a cancelled coroutine ends with.
  asio::co_spawn(self->strand(), run_task(self, std::move(previous), std::move(task)),
                 asio::bind_cancellation_slot(self->slot(), [](std::exception_ptr) {}));
  return self;
}

void check_share_link(FlowOptions::CheckJob job) {
  // Copied out first: the order in which arguments are evaluated isn't fixed, so job.executor
  // could otherwise be read after the job was moved from.
  auto executor = job.executor;
  asio::co_spawn(executor, run_check(std::move(job)), [](std::exception_ptr) {});
}

}  // namespace kv::shell
