/*
 * Turns account API calls into HTTPS exchanges and their answers into records. Each API coroutine
 * builds a Request and passes it to send, which runs exchange_with on a blocking pool and decodes
 * the 2xx body there. Calls that need a device key first await prove_key, which costs an extra
 * exchange for the challenge. Copies of a client share one Shared, holding the checked base
 * address, the options and the libcurl share handle, and a running job keeps it alive. Its address
 * and options are set in create and only read afterwards, while mutexes guard the libcurl caches.
 */
#include "account/src/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sodium.h>
#include <sys/socket.h>

#include <cstdlib>
#include <mutex>

#include <asio/thread_pool.hpp>

namespace kv::account {

namespace {

constexpr std::string_view kBuiltinServiceAddress = "https://account.kelvarun.net";

// The static initialiser runs once even when several threads arrive together, so libcurl's global
// set-up is finished before create makes a handle. sodium_init returns 1 when the library was
// already initialised, which is why just a negative result aborts.
void global_init() {
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  }();
  if (!ready) std::abort();
}

struct CurlUrl {
  CURLU* u = curl_url();
  ~CurlUrl() { curl_url_cleanup(u); }
  // libcurl allocates the part, so it is copied into a string and released with curl_free. A part
  // the address lacks gives nullopt, which compares unequal to every scheme in checked_scheme.
  std::optional<std::string> part(CURLUPart which) const {
    char* out = nullptr;
    if (curl_url_get(u, which, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

bool is_loopback_host(std::string host) {
  if (host == "localhost") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(buf, buf + 16, loopback);
  }
  return false;
}

// The base's scheme: "https", or "http" for a loopback host; anything else is refused.
Result<std::string> checked_scheme(const std::string& base) {
  CurlUrl url;
  // With no flags libcurl guesses no scheme, so a bare "example.org" fails here instead of being
  // taken as http.
  if (curl_url_set(url.u, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK)
    return Error("The Kelvarun account service address isn't a web address (" + base + ")", ErrorKind::InvalidInput);
  auto scheme = url.part(CURLUPART_SCHEME);
  auto host = url.part(CURLUPART_HOST);
  if (scheme == "https") return std::string("https");
  if (scheme == "http" && host && is_loopback_host(*host)) return std::string("http");
  return Error("The Kelvarun account service address has to begin with https:// (http:// only for this computer) (" +
                   base + ")",
               ErrorKind::InvalidInput);
}

// libcurl doesn't fill the error buffer for every failure, so an empty detail falls back to the
// general text for the code. Trailing line ends go because the text becomes part of a sentence.
std::string curl_failure(CURLcode code, const char* detail) {
  std::string text = detail && *detail ? detail : curl_easy_strerror(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

struct Transfer {
  std::string body;
  long status = 0;
  bool head_done = false;  // the final answer's head (status line and headers) has arrived
};

// The connection's socket, which no child the program starts inherits.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  // Setting the flag in the socket call itself leaves no gap in which another thread could fork
  // and exec with the descriptor still inheritable.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// libcurl delivers the body in pieces, so each is appended. Returning any other count than the one
// received would make libcurl abandon the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * count);
  return size * count;
}

// Gets one complete header line per call. For "HTTP/1.1 200 OK" the blank is at index 8 and the
// three characters from index 9 give 200. After "HTTP/1.1 100 Continue" the blank line leaves
// head_done false, and the next status line starts the count afresh.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {
    // "HTTP/1.1 200 OK", "HTTP/2 200": the number after the first blank.
    size_t sp = line.find(' ');
    t->status = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    t->head_done = false;
  } else if ((line == "\r\n" || line == "\n") && t->status >= 200) {
    // The blank line after an interim (1xx) head doesn't count.
    t->head_done = true;
  }
  return size * count;
}

// Called by libcurl at least once a second while a transfer runs; non-zero abandons it.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

}  // namespace

struct AccountClient::Shared {
  std::string base;
  std::string protocols;  // "https", or "http" for a loopback base
  ClientOptions options;
  CURLSH* share = nullptr;
  mutable std::mutex locks[CURL_LOCK_DATA_LAST];

  // libcurl may call the lock callbacks during this cleanup. The destructor body runs before the
  // members are destroyed, so the mutexes still exist then.
  ~Shared() {
    if (share) curl_share_cleanup(share);
  }
};

namespace {

// There is one mutex per kind of shared data, so a DNS lookup doesn't wait for the TLS session
// cache. The access mode is ignored: readers lock exclusively too.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<AccountClient::Shared*>(user)->locks[data].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<AccountClient::Shared*>(user)->locks[data].unlock();
}

// All clients without a pool of their own share these four threads, so a fifth simultaneous
// exchange waits in the queue. That wait doesn't count towards the timeouts, which start when
// libcurl begins the transfer.
asio::any_io_executor own_pool() {
  // Lives as long as the process: exchanges still running at exit are not waited for.
  static auto* pool = new asio::thread_pool(4);
  return pool->get_executor();
}

}  // namespace

// The value is returned unchecked; AccountClient::create strips trailing slashes and applies the
// scheme rule.
std::string service_address() {
  const char* v = std::getenv("TARVOLK_ACCOUNT_SERVICE");
  if (v && *v) return v;
  return std::string(kBuiltinServiceAddress);
}

// Expands the 32-byte seed into libsodium's 64-byte secret key just to obtain the public half. The
// expanded copy is wiped with sodium_memzero because a plain memset before return could be
// optimised away.
PublicKey public_key_of(const SecretKey& secret) {
  global_init();
  PublicKey pub{};
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pub.data(), sk, secret.data());
  sodium_memzero(sk, sizeof(sk));
  return pub;
}

Request& Request::bearer(std::string_view token) {
  bearer_ = std::string(token);
  return *this;
}

// The body is serialised at once, so later changes to the JSON value don't affect the request. The
// request owns the text, and exchange_with gives libcurl a pointer straight into it.
Request& Request::json(const json::Json& body) {
  body_ = json::compact(body);
  return *this;
}

std::string status_text(long status) {
  static const std::pair<long, const char*> reasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : reasons) {
    if (code == status) return std::to_string(status) + " " + reason;
  }
  // A code outside the table, such as 599, yields the digits alone, and the failure sentence then
  // ends in "(599)".
  return std::to_string(status);
}

Result<AccountClient> AccountClient::create(std::string_view base, ClientOptions options) {
  global_init();
  auto shared = std::make_shared<Shared>();
  shared->base = std::string(base);
  while (!shared->base.empty() && shared->base.back() == '/') shared->base.pop_back();
  KV_TRY(shared->protocols, checked_scheme(shared->base));
  shared->options = std::move(options);
  // Connections, TLS sessions and name lookups are shared by every exchange of this client.
  shared->share = curl_share_init();
  // Without a share handle the client still works, but each exchange then opens its own
  // connection. The lock callbacks receive the raw Shared pointer, which stays valid because the
  // object lives on the heap and cleans up the handle itself.
  if (shared->share) {
    curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, share_lock);
    curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, share_unlock);
    curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
    curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  return AccountClient(std::move(shared));
}

const std::string& AccountClient::base() const { return shared_->base; }

Request AccountClient::get(std::string_view path) const { return Request(Request::Method::Get, base() + std::string(path)); }
Request AccountClient::post(std::string_view path) const { return Request(Request::Method::Post, base() + std::string(path)); }

asio::any_io_executor AccountClient::blocking() const {
  return shared_->options.blocking ? *shared_->options.blocking : own_pool();
}

Error AccountClient::unreadable(const Error& cause) {
  return cause.context("The Kelvarun account service sent an answer this version doesn't understand");
}

Result<std::string> AccountClient::exchange(const Request& request, const std::atomic<bool>* cancelled) const {
  return exchange_with(*shared_, request, cancelled);
}

// Static, taking Shared instead of the client, so that a job on the pool depends on no
// AccountClient object. Each call makes its own easy handle and Transfer, so exchanges can run in
// parallel on one Shared.
Result<std::string> AccountClient::exchange_with(const Shared& shared, const Request& request,
                                                 const std::atomic<bool>* cancelled) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  const std::string unreachable = "Couldn't reach the Kelvarun account service (" + shared.base + ")";
  if (!easy) return Error("couldn't start an HTTPS exchange").context(unreachable);
  CURL* h = easy.get();
  Transfer t;
  char detail[CURL_ERROR_SIZE] = {0};
  struct curl_slist* headers = nullptr;
  std::string auth;
  if (request.bearer_token()) {
    auth = "authorization: Bearer " + *request.bearer_token();
    // curl_slist_append copies the string.
    headers = curl_slist_append(headers, auth.c_str());
  }
  if (request.body()) {
    headers = curl_slist_append(headers, "content-type: application/json");
  } else if (request.method() == Request::Method::Post) {
    headers = curl_slist_append(headers, "content-type:");  // no body, so no form type either
  }
  // libcurl stores just the list's pointer, so the list has to live until curl_easy_perform
  // returns. This owner frees it on each return path below.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);

  curl_easy_setopt(h, CURLOPT_URL, request.url().c_str());
  // Limits the transfer to the one scheme that checked_scheme accepted for the base.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, shared.protocols.c_str());
  // Exchanges run on pool threads, where libcurl's signal-based time-outs would disturb the whole
  // process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(shared.options.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(shared.options.total_timeout.count()));
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The blob is copied by libcurl, so the local struct may go out of scope. Clearing CAPATH keeps
  // a default certificate directory from being consulted beside the given roots.
  if (shared.options.ca_pem) {
    curl_blob blob{const_cast<char*>(shared.options.ca_pem->data()), shared.options.ca_pem->size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (shared.share) curl_easy_setopt(h, CURLOPT_SHARE, shared.share);
  // Otherwise a proxy's "200" reply to CONNECT would reach on_header and set head_done. A TLS
  // failure after it would then be reported as a service that stopped answering, not as one that
  // couldn't be reached.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (cancelled) {
    // libcurl leaves progress callbacks off by default, so on_progress would not run without this.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(cancelled));
  }
  if (request.method() == Request::Method::Post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    const std::string& body = request.body() ? *request.body() : std::string();
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // libcurl keeps this pointer without copying, so it must point into the request. The local
    // `body` is a copy that ends with this block, before the transfer starts. With no body, "" and
    // size 0 send an empty POST; with no POSTFIELDS at all libcurl would read the data from its
    // read callback.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body() ? request.body()->c_str() : "");
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  CURLcode rc = curl_easy_perform(h);
  // Checking the flag as well as the code ties this result to the caller's cancellation. A
  // transfer that finishes before the flag is noticed still returns its answer.
  if (rc == CURLE_ABORTED_BY_CALLBACK && cancelled && cancelled->load()) {
    return Error("cancelled", ErrorKind::Cancelled);
  }
  if (rc != CURLE_OK) {
    Error cause(curl_failure(rc, detail), rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::TimedOut : ErrorKind::Other);
    // head_done separates the two transport failures: a time-out during the TLS handshake counts
    // as unreachable, one halfway through the body as stopped answering.
    if (!t.head_done) return cause.context(unreachable);
    return cause.context("The Kelvarun account service stopped answering");
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Redirects aren't followed, since libcurl leaves that off by default, so a 302 ends here as a
  // failure too. A body that isn't a readable ErrorResponse, such as a gateway's HTML page, falls
  // through to the status text.
  if (status < 200 || status > 299) {
    if (auto node = json::parse(t.body); node.ok()) {
      if (auto e = ErrorResponse::read(*node); e.ok()) return Error(e->error);
    }
    return Error("The Kelvarun account service answered with an error (" + status_text(status) + ")");
  }
  return std::move(t.body);
}

// Inside these coroutines every awaited operation is made by a statement of its own and
// then awaited by name: g++ 12 mishandles temporaries that live across a co_await.

asio::awaitable<Result<SignIn>> AccountClient::start_sign_in() const {
  Request req = post("/v1/signin/start");
  // Sends "{}" with the JSON content type, which differs from a POST without any body.
  req.json(json::Json::object());
  auto op = send<SignIn>(std::move(req));
  co_return co_await std::move(op);
}

// Makes one exchange with no waiting or repetition, so a pending answer goes back to the caller,
// who decides when to ask again.
asio::awaitable<Result<PollResponse>> AccountClient::poll_sign_in(std::string secret) const {
  json::Json body = json::Json::object();
  body["secret"] = secret;
  Request req = post("/v1/signin/poll");
  req.json(body);
  auto op = send<PollResponse>(std::move(req));
  co_return co_await std::move(op);
}

// The secret signs the message built from the challenge, and the proof returns that same challenge
// beside the signature so that the next request can carry both. The expanded key is wiped as soon
// as the signature exists.
asio::awaitable<Result<KeyProof>> AccountClient::prove_key(Session session, SecretKey secret) const {
  Request req = post("/v1/devices/challenge");
  req.bearer(session.token).json(json::Json::object());
  auto op = send<ChallengeResponse>(std::move(req));
  auto answer = co_await std::move(op);
  if (!answer.ok()) co_return std::move(answer).error();
  std::string message = registration_message(answer->challenge);
  PublicKey pub{};
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pub.data(), sk, secret.data());
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
  sodium_memzero(sk, sizeof(sk));
  KeyProof proof{answer->challenge, base64url_encode(std::string_view(reinterpret_cast<const char*>(sig), sizeof(sig)))};
  co_return proof;
}

namespace {
// {challenge, device, signature}: the key proof's body, keys in alphabetical order.
json::Json proof_body(const SecretKey& secret, const KeyProof& proof) {
  // The device key is derived from the secret given here, so it must be the secret that prove_key
  // signed with, or key and signature won't match.
  json::Json body = json::Json::object();
  body["challenge"] = proof.challenge;
  body["device"] = key_text(public_key_of(secret));
  body["signature"] = proof.signature;
  return body;
}
}  // namespace

// Two exchanges run in sequence, each with its own total timeout, so the defaults allow 30 s + 30
// s of transfer time. The arguments are held by value in the coroutine frame, but post is called
// again after the first await, so the client must stay alive until the call completes.
asio::awaitable<Result<std::string>> AccountClient::register_device(Session session, SecretKey secret, std::string name,
                                                                    DeviceKind kind, bool host) const {
  auto prove = prove_key(session, secret);
  auto proof = co_await std::move(prove);
  if (!proof.ok()) co_return std::move(proof).error();
  // Carries the three fields of proof_body plus host, kind and name, all written out here to keep
  // the keys in alphabetical order.
  json::Json body = json::Json::object();
  body["challenge"] = proof->challenge;
  body["device"] = key_text(public_key_of(secret));
  body["host"] = host;
  body["kind"] = std::string(to_string(kind));
  body["name"] = name;
  body["signature"] = proof->signature;
  Request req = post("/v1/devices/register");
  req.bearer(session.token).json(body);
  auto op = send<CertificateResponse>(std::move(req));
  auto answer = co_await std::move(op);
  if (!answer.ok()) co_return std::move(answer).error();
  co_return std::move(answer->certificate);
}

asio::awaitable<Result<std::string>> AccountClient::renew_certificate(Session session, SecretKey secret) const {
  auto prove = prove_key(session, secret);
  auto proof = co_await std::move(prove);
  if (!proof.ok()) co_return std::move(proof).error();
  Request req = post("/v1/devices/renew");
  req.bearer(session.token).json(proof_body(secret, *proof));
  auto op = send<CertificateResponse>(std::move(req));
  auto answer = co_await std::move(op);
  if (!answer.ok()) co_return std::move(answer).error();
  co_return std::move(answer->certificate);
}

// Sends the same proof body as renew_certificate to another endpoint, with a challenge fetched for
// this call.
asio::awaitable<Result<std::string>> AccountClient::email_statement(Session session, SecretKey secret) const {
  auto prove = prove_key(session, secret);
  auto proof = co_await std::move(prove);
  if (!proof.ok()) co_return std::move(proof).error();
  Request req = post("/v1/email/statement");
  req.bearer(session.token).json(proof_body(secret, *proof));
  auto op = send<StatementResponse>(std::move(req));
  auto answer = co_await std::move(op);
  if (!answer.ok()) co_return std::move(answer).error();
  co_return std::move(answer->statement);
}

asio::awaitable<Result<std::vector<AccountComputer>>> AccountClient::computers(Session session) const {
  Request req = get("/v1/computers");
  req.bearer(session.token);
  auto op = send<ComputersResponse>(std::move(req));
  auto answer = co_await std::move(op);
  if (!answer.ok()) co_return std::move(answer).error();
  co_return std::move(answer->computers);
}

// Fetches no challenge: the bearer token is the sole credential sent, and the key merely names the
// device to remove.
asio::awaitable<Result<Empty>> AccountClient::remove_device(Session session, PublicKey device) const {
  json::Json body = json::Json::object();
  body["device"] = key_text(device);
  Request req = post("/v1/devices/remove");
  req.bearer(session.token).json(body);
  auto op = send<Empty>(std::move(req));
  co_return co_await std::move(op);
}

// Posts without a body, but the answer still has to parse as JSON and read as Empty, or a 2xx
// reply becomes the unreadable-answer failure.
asio::awaitable<Result<Empty>> AccountClient::sign_out(Session session) const {
  Request req = post("/v1/signout");
  req.bearer(session.token);
  auto op = send<Empty>(std::move(req));
  co_return co_await std::move(op);
}

// Needs no session. The address is sent as given, without normalising, and the returned attempt
// has to be passed to verify_email_code with the code.
asio::awaitable<Result<std::string>> AccountClient::send_email_code(std::string email) const {
  json::Json body = json::Json::object();
  body["email"] = email;
  Request req = post("/v1/email/start");
  req.json(body);
  auto op = send<EmailStartResponse>(std::move(req));
  auto answer = co_await std::move(op);
  if (!answer.ok()) co_return std::move(answer).error();
  co_return std::move(answer->attempt);
}

asio::awaitable<Result<EmailSession>> AccountClient::verify_email_code(std::string attempt, std::string code) const {
  json::Json body = json::Json::object();
  body["attempt"] = attempt;
  body["code"] = code;
  Request req = post("/v1/email/verify");
  req.json(body);
  auto op = send<EmailSession>(std::move(req));
  co_return co_await std::move(op);
}

// The addresses go out in the given order, with no normalising or removal of duplicates here.
asio::awaitable<Result<InviteOutcome>> AccountClient::invite_to_share(Session session, std::string share,
                                                                     std::string item, std::string link,
                                                                     std::vector<std::string> emails) const {
  json::Json body = json::Json::object();
  body["emails"] = emails;
  body["item"] = item;
  body["link"] = link;
  body["share"] = share;
  Request req = post("/v1/shares/invite");
  req.bearer(session.token).json(body);
  auto op = send<InviteOutcome>(std::move(req));
  co_return co_await std::move(op);
}

}  // namespace kv::account
