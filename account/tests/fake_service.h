/*
 * Runs an HTTP or HTTPS server on a background thread inside the test process and answers the
 * account API from memory. A TestPki has to exist first, because the server's constructor takes
 * its certificate and key files. A GET or POST is recorded, then goes to the test's handler for
 * that path if there is one, or else to the built-in answers. Calls that prove a device key depend
 * on an earlier challenge call, whose text they use up. Server threads and the test share the log,
 * handlers and challenges under one mutex.
 */
#pragma once
// A fake account service for the tests: HTTPS on 127.0.0.1 with a certificate from a
// test CA made at start, answering the API with certificates and statements signed
// by an Ed25519 key made here. Single paths can be replaced by handlers of a test.

#include <httplib.h>
#include <sodium.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account/src/token.h"
#include "core/src/fs.h"
#include "core/src/process.h"

namespace kv::account::testing {

// A CA and a server certificate for 127.0.0.1 / localhost, made with the openssl command.
struct TestPki {
  // Holds all the generated files; removed again by the destructor.
  std::filesystem::path dir;
  std::string ca_pem;
  // Paths rather than contents, since the TLS server loads both from disk.
  std::filesystem::path cert, key;

  TestPki() {
    // The process id keeps test programs running side by side apart. Within one process the name
    // is the same each time and the folder is cleared here, so keep just one TestPki alive at a
    // time.
    dir = std::filesystem::temp_directory_path() / ("kv-account-pki-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto p = [&](const char* name) { return (dir / name).string(); };
    {
      // The inner block closes the stream, which puts the text on disk before openssl reads the
      // file further down.
      std::ofstream ext(p("ext.cnf"));
      ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n";
    }
    // With -nodes the keys are written unencrypted, so no command stops to ask for a passphrase.
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             p("ca.key"), "-out", p("ca.pem"), "-days", "2", "-subj", "/CN=Kelvarun test CA"});
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p("server.key"),
             "-out", p("server.csr"), "-subj", "/CN=127.0.0.1"});
    // The extensions are given here because signing a request doesn't copy them from the request
    // by default.
    openssl({"x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"), "-CAcreateserial",
             "-out", p("server.pem"), "-days", "2", "-extfile", p("ext.cnf")});
    ca_pem = *kv::fs::read_file(p("ca.pem"));
    cert = p("server.pem");
    key = p("server.key");
  }
  ~TestPki() { std::filesystem::remove_all(dir); }

  // Throws both when the program can't be started or times out and when it exits with an error, so
  // a broken setup stops the test early with openssl's own message.
  static void openssl(std::vector<std::string> args) {
    auto out = kv::process::run({.program = "/usr/bin/openssl", .args = std::move(args), .time_limit = std::chrono::seconds(30)});
    if (!out.ok() || !out->success()) {
      throw std::runtime_error("openssl failed: " + (out.ok() ? out->err : out.error().to_string()));
    }
  }
};

// Holds copies of the request's fields, so entries stay valid after the request is gone.
struct Recorded {
  std::string method, path, authorization, content_type, body;
};

class FakeService {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit FakeService(const TestPki& pki, bool tls = true) {
    // sodium_init returns 1 if the library was already set up, so only a negative value is a
    // failure.
    if (sodium_init() < 0) std::abort();
    // A new key pair for each instance: a token signed by one fake doesn't verify against the key
    // of another.
    crypto_sign_keypair(service_pub.data(), service_secret.data());
    if (tls) {
      server_ = std::make_unique<httplib::SSLServer>(pki.cert.c_str(), pki.key.c_str());
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    auto dispatch = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    // Both patterns match every path, so unknown ones also reach handle() and get recorded before
    // the 404.
    server_->Get(".*", dispatch);
    server_->Post(".*", dispatch);
    // The system picks a free port, so tests can run in parallel. Binding comes before the thread
    // starts, so the port is known here.
    port = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // The server's stop() does nothing until its loop has begun, and the loop then runs for
    // ever: a service made and dropped at once (a test that never calls it, on a busy
    // machine) would hang its destructor. Wait for the loop before handing the service out.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    base = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
  }

  ~FakeService() {
    // The order matters: a handler waiting in stall() must be let go first, or stopping the server
    // would wait for it. Joining last keeps the members alive until the thread has finished with
    // them.
    release();
    server_->stop();
    thread_.join();
  }

  // Replaces the answer of one path.
  void on(const std::string& path, Handler handler) {
    std::lock_guard lock(mu_);
    overrides_[path] = std::move(handler);
  }

  std::vector<Recorded> requests() const {
    // Returns a copy made under the lock, so a test can read it while more requests arrive.
    std::lock_guard lock(mu_);
    return recorded_;
  }

  // Blocks a handler until the test ends (or 20 s pass).
  void stall() {
    std::unique_lock lock(stall_mu_);
    // The predicate covers spurious wake-ups and a release() that came before the wait.
    stall_cv_.wait_for(lock, std::chrono::seconds(20), [&] { return released_; });
  }
  void release() {
    std::lock_guard lock(stall_mu_);
    // Stays set, so later calls to stall() return at once.
    released_ = true;
    stall_cv_.notify_all();
  }

  std::string sign(std::string_view prefix, std::string_view tag, const json::Json& payload) const {
    return sign_token(prefix, tag, json::compact(payload), service_secret);
  }

  PublicKey service_pub{};
  std::array<uint8_t, 64> service_secret{};
  int port = 0;
  std::string base;
  // Server threads read the token, account and email without a lock; change them before sending
  // requests.
  std::string token = "session-token-1";
  std::string account = "acct-42";
  std::string email = "anna@example.com";
  // How many polls answer "pending". With 1, the first poll finds 1 > 0 and is pending, the second
  // finds 0 and is done; with 0 the first is already done.
  int polls_before_done = 1;

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    // Copied out so that it runs after mu_ is released. Called under the lock, a stalled handler
    // would block requests(), and one that called requests() or on() itself would deadlock.
    Handler override;
    {
      std::lock_guard lock(mu_);
      recorded_.push_back({req.method, req.path, req.get_header_value("Authorization"),
                           req.get_header_value("Content-Type"), req.body});
      if (auto it = overrides_.find(req.path); it != overrides_.end()) override = it->second;
    }
    if (override) return override(req, res);
    answer(req, res);
  }

  static void reply(httplib::Response& res, int status, const json::Json& body) {
    res.status = status;
    res.set_content(json::compact(body), "application/json");
  }

  // Writes the 401 itself, so a caller that gets false just returns.
  bool authorized(const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") == "Bearer " + token) return true;
    reply(res, 401, {{"error", "Sign in again"}});
    return false;
  }

  // Checks a key proof; the device key on success.
  std::optional<PublicKey> proven(const json::Json& body, httplib::Response& res) {
    std::string challenge = body.value("challenge", "");
    bool issued;
    {
      std::lock_guard lock(mu_);
      // Erasing makes a challenge single-use, and it is spent even when the signature then turns
      // out wrong.
      issued = challenges_.erase(challenge) == 1;
    }
    auto device = parse_public_key(body.value("device", ""));
    auto sig = base64url_decode(body.value("signature", ""));
    std::string message = registration_message(challenge);
    // The order of the tests protects the later ones: device and sig are dereferenced only once
    // known to be present, and the length is checked first because the verify call reads a fixed
    // number of signature bytes.
    if (!issued || !device.ok() || !sig || sig->size() != crypto_sign_BYTES ||
        crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                    reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                    device->data()) != 0) {
      reply(res, 403, {{"error", "That key proof doesn't check out"}});
      return std::nullopt;
    }
    return *device;
  }

  std::string certificate(const PublicKey& device, const std::string& name) const {
    DeviceCertificate c;
    c.account = account;
    c.device = device;
    c.name = name;
    // Dated five seconds back, so that it isn't in the future for a clock slightly behind. The end
    // is 30 * 86400 = 2592000 seconds, thirty days, after that.
    c.issued = static_cast<uint64_t>(::time(nullptr)) - 5;
    c.expires = c.issued + 30 * 86400;
    return sign(kCertificatePrefix, certificate_tag(), c.to_json());
  }

  void answer(const httplib::Request& req, httplib::Response& res) {
    // An empty body becomes an empty object, so the lookups with defaults below still work.
    json::Json body = req.body.empty() ? json::Json::object() : json::Json::parse(req.body, nullptr, false);
    const std::string& path = req.path;
    if (path == "/v1/signin/start") {
      reply(res, 200, {{"url", "https://account.test/confirm?c=WXYZ"}, {"code", "WXYZ"}, {"secret", "poll-secret"}});
    } else if (path == "/v1/signin/poll") {
      // Guards the countdown, since polls may arrive on different server threads.
      std::lock_guard lock(mu_);
      if (polls_before_done-- > 0) {
        reply(res, 200, {{"status", "pending"}, {"retry", 1}});
      } else {
        reply(res, 200, {{"status", "done"}, {"session", {{"token", token}, {"account", account}}}});
      }
    } else if (path == "/v1/devices/challenge") {
      if (!authorized(req, res)) return;
      std::lock_guard lock(mu_);
      // The counter makes each text unique. The two-byte UTF-8 character at the end means a client
      // must sign the exact bytes: the first one, "challenge-1 é", is 14 bytes long.
      std::string c = "challenge-" + std::to_string(++challenge_count_) + " \xC3\xA9";
      challenges_.insert(c);
      reply(res, 200, {{"challenge", c}});
    } else if (path == "/v1/devices/register" || path == "/v1/devices/renew") {
      // Checked before the proof, so a request without a valid session doesn't use up its
      // challenge.
      if (!authorized(req, res)) return;
      auto device = proven(body, res);
      if (!device) return;
      // A request without a name gets a certificate for "Renewed".
      reply(res, 200, {{"certificate", certificate(*device, body.value("name", "Renewed"))}});
    } else if (path == "/v1/email/statement") {
      if (!authorized(req, res)) return;
      auto device = proven(body, res);
      if (!device) return;
      EmailStatement s;
      s.email = email;
      s.device = *device;
      s.issued = static_cast<uint64_t>(::time(nullptr)) - 5;
      // An hour after issue, so about 3595 seconds from now.
      s.expires = s.issued + 3600;
      reply(res, 200, {{"statement", sign(kStatementPrefix, statement_tag(), s.to_json())}});
    } else if (path == "/v1/computers") {
      if (!authorized(req, res)) return;
      reply(res, 200, {{"computers", json::Json::array({{{"device", key_text(service_pub)}, {"name", "Attic"}, {"last_seen", 1700000000}}})}});
    } else if (path == "/v1/devices/remove" || path == "/v1/signout") {
      if (!authorized(req, res)) return;
      reply(res, 200, json::Json::object());
    } else if (path == "/v1/email/start") {
      reply(res, 200, {{"attempt", "attempt-7"}});
    } else if (path == "/v1/email/verify") {
      // A missing code reads as an empty string and is refused like a wrong one.
      if (body.value("code", "") != "123456") return reply(res, 400, {{"error", "That code isn't right"}});
      reply(res, 200, {{"email", email}, {"token", token}, {"account", account}});
    } else if (path == "/v1/shares/invite") {
      if (!authorized(req, res)) return;
      // Echoes the addresses as they came; if there are none in the body, "sent" is null.
      reply(res, 200, {{"sent", body["emails"]}, {"failed", json::Json::array()}});
    } else {
      reply(res, 404, {{"error", "No such call"}});
    }
  }

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  // Mutable so that the const requests() can lock it.
  mutable std::mutex mu_;
  std::vector<Recorded> recorded_;
  std::map<std::string, Handler> overrides_;
  std::set<std::string> challenges_;
  int challenge_count_ = 0;
  // Separate from mu_, so a stalled handler doesn't hold up recording or other answers.
  std::mutex stall_mu_;
  std::condition_variable stall_cv_;
  bool released_ = false;
};

}  // namespace kv::account::testing
