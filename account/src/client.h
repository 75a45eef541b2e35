#pragma once
// The account service's HTTPS JSON client.
//
// Every exchange ends in the answer record or in one of five failures, each a
// sentence that can be shown to the user as it is:
//   - "Couldn't reach the Kelvarun account service ({base})": no answer head arrived
//     (name lookup, connection, TLS, a time-out); the transport failure is its cause;
//   - "The Kelvarun account service stopped answering": the head came, the body didn't;
//   - the service's own `error` text, for a refused request with an ErrorResponse body;
//   - "The Kelvarun account service answered with an error ({status} {reason})";
//   - "The Kelvarun account service sent an answer this version doesn't understand":
//     a 2xx answer that isn't the expected record; the JSON failure is its cause.
// The exchanges are blocking libcurl transfers; the asynchronous calls run them on a
// blocking pool, never on the async runtime's worker threads.

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "account/src/records.h"
#include "account/src/token.h"
#include "core/src/error.h"
#include "core/src/json.h"

namespace kv::account {

// The service's address: TARVOLK_ACCOUNT_SERVICE when set and not empty, else the built-in one.
std::string service_address();

// An endpoint's 32-byte Ed25519 secret key (the seed of its key pair).
using SecretKey = std::array<uint8_t, 32>;
PublicKey public_key_of(const SecretKey& secret);

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  // From connecting until the answer's body is read.
  std::chrono::milliseconds total_timeout{30'000};
  // PEM roots trusted instead of the system's trust store (a private service, tests).
  std::optional<std::string> ca_pem;
  // Where the blocking exchanges run: the async runtime's blocking pool. Without one
  // the client uses a small pool of its own.
  std::optional<asio::any_io_executor> blocking;
};

// One request being built: the address, bearer token and JSON body.
class Request {
 public:
  enum class Method { Get, Post };
  Request(Method method, std::string url) : method_(method), url_(std::move(url)) {}

  // Sends "authorization: Bearer {token}".
  Request& bearer(std::string_view token);
  // Sends the compact JSON text with "content-type: application/json".
  Request& json(const json::Json& body);

  Method method() const { return method_; }
  const std::string& url() const { return url_; }
  const std::optional<std::string>& bearer_token() const { return bearer_; }
  const std::optional<std::string>& body() const { return body_; }

 private:
  Method method_;
  std::string url_;
  std::optional<std::string> bearer_;
  std::optional<std::string> body_;
};

// The status line's meaning: "502 Bad Gateway"; the number alone when it has no standard phrase.
std::string status_text(long status);

// Runs `fn(cancelled)` on `pool` and completes on the awaiting coroutine's own
// executor. When the awaiting side cancels (a time-out racing the call, say), the
// flag is raised so that `fn` can abandon its work. A plain function, not a
// coroutine: the callable is moved, never copied into a frame.
template <class R, class F>
asio::awaitable<R> run_blocking(asio::any_io_executor pool, F fn) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      [pool](auto handler, F fn) mutable {
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.assign([cancelled](asio::cancellation_type) { cancelled->store(true); });
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool, [fn = std::move(fn), handler = std::move(handler), work = std::move(work), cancelled]() mutable {
          R result = fn(*cancelled);
          auto home = work.get_executor();
          asio::post(home, [handler = std::move(handler), result = std::move(result)]() mutable {
            asio::get_associated_cancellation_slot(handler).clear();
            std::move(handler)(std::move(result));
          });
          work.reset();
        });
      },
      asio::use_awaitable, std::move(fn));
}

class AccountClient {
 public:
  // Refuses a base that isn't https://, or http:// to a loopback address: bearer
  // tokens and key proofs never travel in clear. Trailing "/" are removed.
  static Result<AccountClient> create(std::string_view base, ClientOptions options = {});

  const std::string& base() const;

  Request get(std::string_view path) const;
  Request post(std::string_view path) const;

  // One exchange on the calling thread (blocking): the body of a 2xx answer, or
  // one of the failures above (all but the unreadable answer). Raising `cancelled`
  // abandons it ("cancelled", kind Cancelled).
  Result<std::string> exchange(const Request& request, const std::atomic<bool>* cancelled = nullptr) const;
  // Reads a 2xx body as the record T, or the unreadable-answer failure.
  template <class T>
  static Result<T> decode(const std::string& body) {
    auto node = json::parse(body);
    if (node.ok()) {
      auto record = T::read(*node);
      if (record.ok()) return std::move(record).value();
      return unreadable(record.error());
    }
    return unreadable(node.error());
  }

  template <class T>
  asio::awaitable<Result<T>> send(Request request) const {
    // No temporaries inside the co_await expression: g++ 12 mishandles their lifetimes.
    Exchange<T> job{shared_, std::make_shared<const Request>(std::move(request))};
    auto pool = blocking();
    asio::awaitable<Result<T>> op = run_blocking<Result<T>>(std::move(pool), std::move(job));
    co_return co_await std::move(op);
  }

  // The account-service API.
  asio::awaitable<Result<SignIn>> start_sign_in() const;
  // Pending, or done with the session.
  asio::awaitable<Result<PollResponse>> poll_sign_in(std::string secret) const;
  // Fetches a fresh challenge and signs its registration message with `secret`.
  asio::awaitable<Result<KeyProof>> prove_key(Session session, SecretKey secret) const;
  // Proves the key, then registers the device; the device certificate token.
  asio::awaitable<Result<std::string>> register_device(Session session, SecretKey secret, std::string name,
                                                       DeviceKind kind, bool host) const;
  // Proves the key again; the renewed certificate token.
  asio::awaitable<Result<std::string>> renew_certificate(Session session, SecretKey secret) const;
  asio::awaitable<Result<std::vector<AccountComputer>>> computers(Session session) const;
  asio::awaitable<Result<Empty>> remove_device(Session session, PublicKey device) const;
  asio::awaitable<Result<Empty>> sign_out(Session session) const;
  // The attempt that identifies the e-mailed code.
  asio::awaitable<Result<std::string>> send_email_code(std::string email) const;
  asio::awaitable<Result<EmailSession>> verify_email_code(std::string attempt, std::string code) const;
  // Proves the key; an e-mail statement token bound to the key's public half.
  asio::awaitable<Result<std::string>> email_statement(Session session, SecretKey secret) const;
  asio::awaitable<Result<InviteOutcome>> invite_to_share(Session session, std::string share, std::string item,
                                                         std::string link, std::vector<std::string> emails) const;

  struct Shared;

 private:
  // One exchange and the reading of its answer, as the blocking pool runs it.
  template <class T>
  struct Exchange {
    std::shared_ptr<const Shared> shared;
    std::shared_ptr<const Request> request;
    Result<T> operator()(const std::atomic<bool>& cancelled) const {
      KV_TRY(std::string body, exchange_with(*shared, *request, &cancelled));
      return decode<T>(body);
    }
  };

  explicit AccountClient(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
  static Result<std::string> exchange_with(const Shared& shared, const Request& request,
                                           const std::atomic<bool>* cancelled);
  static Error unreadable(const Error& cause);
  asio::any_io_executor blocking() const;

  std::shared_ptr<const Shared> shared_;
};

}  // namespace kv::account
