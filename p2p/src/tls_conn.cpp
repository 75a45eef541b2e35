/*
 * Opens TLS connections over TCP, as client or server, and lets another thread cut short a client
 * connect that is still under way. A connect parses nothing itself: it takes a RelayUrl, resolves
 * its host, tries the addresses in order and runs the handshake on the first socket that connects.
 * Lookup, socket wait and handshake each watch the same ConnectAbort, whose mutex guards the flag,
 * the held descriptor and the pending lookup. The finished TlsConn owns its socket and session,
 * and frees both when destroyed.
 */
#include "p2p/src/tls_conn.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <thread>
#include <utility>

namespace kv::p2p {

Result<RelayUrl> RelayUrl::parse(std::string_view url) {
  const Error bad("invalid relay URL \"" + std::string(url) + "\"", ErrorKind::InvalidInput);
  if (!url.starts_with("https://")) return bad;
  auto rest = url.substr(8);
  auto end = rest.find_first_of("/?#");
  // Without a path, `end` is npos and substr keeps the whole rest.
  auto authority = rest.substr(0, end);
  RelayUrl u;
  std::string_view port;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return bad;
    u.host = std::string(authority.substr(1, close - 1));
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad;
      port = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (u.host.empty()) return bad;
  // No port, or a bare "host:", keeps the default 443.
  if (!port.empty()) {
    unsigned long p = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return bad;
      p = p * 10 + static_cast<unsigned long>(c - '0');
      // Checked after each digit, so a long run of digits is refused before `p` can overflow:
      // "65536" fails on its last digit, 6553 * 10 + 6.
      if (p > 65535) return bad;
    }
    u.port = static_cast<uint16_t>(p);
  }
  // The host is later sent as the TLS server name and matched against the certificate, where names
  // carry no trailing dot.
  if (!u.host.empty() && u.host.back() == '.') u.host.pop_back();  // a rooted name
  return u;
}

// Shared by the waiting connect and the detached resolver thread; whichever finishes last frees
// it. `mu` guards every field.
struct ConnectAbort::Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  int rv = 0;
  addrinfo* list = nullptr;
};

// Takes `mu_` before the lookup's `mu`. The code that waits for a lookup never holds both, so the
// two can't deadlock.
void ConnectAbort::abort() {
  std::lock_guard lock(mu_);
  aborted_ = true;
  // Done under `mu_`, so release() can't return, and the descriptor can't be closed and its number
  // reused, in the middle of this.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (lookup_) {
    std::lock_guard l(lookup_->mu);
    lookup_->abandoned = true;
    lookup_->cv.notify_all();
  }
}

bool ConnectAbort::hold(int fd) {
  std::lock_guard lock(mu_);
  if (aborted_) return false;
  fd_ = fd;
  return true;
}

void ConnectAbort::release() {
  std::lock_guard lock(mu_);
  fd_ = -1;
}

bool ConnectAbort::aborted() {
  std::lock_guard lock(mu_);
  return aborted_;
}

namespace {
Error stopped(const RelayUrl& url) {
  return Error("connecting to relay " + url.host + ":" + std::to_string(url.port) + " was stopped",
               ErrorKind::Cancelled);
}
}  // namespace

Result<addrinfo*> TlsConn::addresses(const RelayUrl& url, ConnectAbort* abort) {
  const std::string port = std::to_string(url.port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // Accepts only numeric addresses and so never waits on a name server; EAI_NONAME then means the
  // host is a name.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  int rv = ::getaddrinfo(url.host.c_str(), port.c_str(), &hints, &list);
  if (rv == EAI_NONAME && !abort) {
    hints.ai_flags = 0;
    rv = ::getaddrinfo(url.host.c_str(), port.c_str(), &hints, &list);
  } else if (rv == EAI_NONAME) {
    auto lookup = std::make_shared<ConnectAbort::Lookup>();
    {
      // Checking the flag and publishing the lookup under one lock leaves no gap: an abort is
      // either seen here or finds `lookup_` to wake.
      std::lock_guard lock(abort->mu_);
      if (abort->aborted_) return stopped(url);
      abort->lookup_ = lookup;
    }
    // Captures copies and a shared_ptr, never references, because the thread may outlive this call
    // and the caller's `url`.
    std::thread([lookup, host = url.host, port] {
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      const int rv = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
      std::lock_guard lock(lookup->mu);
      // Nobody will collect the result any more, so the thread frees it itself.
      if (lookup->abandoned) {
        if (rv == 0) ::freeaddrinfo(found);
      } else {
        lookup->rv = rv;
        lookup->list = rv == 0 ? found : nullptr;
      }
      lookup->done = true;
      lookup->cv.notify_all();
    }).detach();
    {
      std::unique_lock lock(lookup->mu);
      lookup->cv.wait(lock, [&] { return lookup->done || lookup->abandoned; });
      rv = lookup->rv;
      // Ownership of the list moves to this call, which must free it or return it.
      list = std::exchange(lookup->list, nullptr);
    }
    {
      std::lock_guard lock(abort->mu_);
      abort->lookup_.reset();
      // An abandoned lookup leaves rv at 0 and the list null, which would pass for success below;
      // this check turns it into a cancellation. It also frees a list that arrived just before the
      // abort.
      if (abort->aborted_) {
        if (list) ::freeaddrinfo(list);
        return stopped(url);
      }
    }
  }
  if (rv != 0) return Error("couldn't resolve " + url.host + ": " + gai_strerror(rv));
  return list;
}

// Connects a new socket to `a`, leaving it in `fd` (blocking again) on success; else an
// errno. The connect starts before the socket is handed to `abort`, so that an abort always
// meets a socket that is connecting or connected, whose shutdown wakes the wait below: a
// socket shut down before its connect began would connect regardless and wait minutes on an
// address that drops packets.
int TlsConn::connect_one(const addrinfo& a, std::chrono::milliseconds limit, ConnectAbort* abort, int& fd) {
  fd = ::socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.ai_protocol);
  if (fd < 0) return errno;
  int err = 0;
  if (::connect(fd, a.ai_addr, a.ai_addrlen) != 0 && errno != EINPROGRESS) err = errno;
  if (err == 0 && abort && !abort->hold(fd)) err = ECANCELED;
  if (err == 0) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      // A limit of zero means no limit, which poll spells -1.
      n = ::poll(&p, 1, limit.count() > 0 ? static_cast<int>(limit.count()) : -1);
    } while (n < 0 && errno == EINTR);
    // Writable only means the connect has ended; SO_ERROR tells how, and puts 0 in `err` when it
    // succeeded.
    socklen_t len = sizeof err;
    if (n < 0) {
      err = errno;
    } else if (n == 0) {
      err = ETIMEDOUT;
    } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      err = errno;
    }
    // The abort's shutdown wakes the poll too, so the flag overrides whatever the socket reported.
    if (abort && abort->aborted()) err = ECANCELED;
  }
  if (err == 0) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (limit.count() > 0) {
      // Every later read and write has the same limit.
      timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    // The socket stays held by `abort`, so that the handshake can be interrupted as well;
    // connect() releases it.
    return 0;
  }
  // Must come before the close, or a later abort could shut down an unrelated socket that got the
  // same number.
  if (abort) abort->release();
  ::close(fd);
  fd = -1;
  return err;
}

Result<std::unique_ptr<TlsConn>> TlsConn::connect(const RelayUrl& url, std::chrono::milliseconds limit,
                                                  ConnectAbort* abort) {
  KV_TRY(addrinfo* list, addresses(url, abort));
  int fd = -1;
  int last = 0;
  for (addrinfo* a = list; a; a = a->ai_next) {
    const int err = connect_one(*a, limit, abort, fd);
    if (err == 0) break;
    last = err;
    // An abort ends the whole connect, while other errors move on to the next address.
    if (err == ECANCELED) break;
  }
  ::freeaddrinfo(list);
  // connect_one sets `fd` back to -1 on failure, so a valid one here means some address connected.
  if (fd < 0) {
    if (abort && abort->aborted()) return stopped(url);
    return Error::from_errno(last, "couldn't connect to relay " + url.host + ":" + std::to_string(url.port));
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  gnutls_certificate_credentials_t cred;
  gnutls_certificate_allocate_credentials(&cred);
  // An empty variable counts as unset.
  if (const char* ca = std::getenv("KV_P2P_RELAY_CA"); ca && *ca) {
    gnutls_certificate_set_x509_trust_file(cred, ca, GNUTLS_X509_FMT_PEM);
  } else {
    gnutls_certificate_set_x509_system_trust(cred);
  }
  gnutls_session_t s;
  // Sent with MSG_NOSIGNAL: a relay that goes away mid-write is an error, not the end of
  // this process.
  gnutls_init(&s, GNUTLS_CLIENT | GNUTLS_NO_SIGNAL);
  gnutls_set_default_priority(s);
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
  gnutls_server_name_set(s, GNUTLS_NAME_DNS, url.host.data(), url.host.size());
  // Verification runs inside the handshake, so a certificate that doesn't match the host shows up
  // below as a negative rv.
  gnutls_session_set_verify_cert(s, url.host.c_str(), 0);
  gnutls_transport_set_int(s, fd);
  gnutls_handshake_set_timeout(s, limit.count() > 0 ? static_cast<unsigned>(limit.count()) : 10000);
  int rv;
  // Non-fatal results are retried. With a limit the socket has a timeout of its own, and
  // GNUTLS_E_AGAIN means it passed, so that ends the loop too.
  do {
    rv = gnutls_handshake(s);
  } while (rv < 0 && gnutls_error_is_fatal(rv) == 0 && !(limit.count() > 0 && rv == GNUTLS_E_AGAIN));
  if (abort) abort->release();
  if (rv < 0) {
    std::string text = gnutls_strerror(rv);
    // The session goes before the credentials it refers to.
    gnutls_deinit(s);
    gnutls_certificate_free_credentials(cred);
    ::close(fd);
    if (abort && abort->aborted()) return stopped(url);
    return Error("TLS with relay " + url.host + " failed: " + text);
  }
  std::unique_ptr<TlsConn> conn(new TlsConn(fd, s, cred));
  conn->limited_ = limit.count() > 0;
  return conn;
}

// Closes `fd` when the handshake fails. `cred` stays the caller's and must outlive the connection,
// which is built with no credentials of its own to free.
Result<std::unique_ptr<TlsConn>> TlsConn::accept(int fd, gnutls_certificate_credentials_t cred) {
  gnutls_session_t s;
  gnutls_init(&s, GNUTLS_SERVER | GNUTLS_NO_SIGNAL);
  gnutls_set_default_priority(s);
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
  // Clients aren't asked for a certificate.
  gnutls_certificate_server_set_request(s, GNUTLS_CERT_IGNORE);
  gnutls_transport_set_int(s, fd);
  gnutls_handshake_set_timeout(s, 10000);
  int rv;
  do {
    rv = gnutls_handshake(s);
  } while (rv < 0 && gnutls_error_is_fatal(rv) == 0);
  if (rv < 0) {
    gnutls_deinit(s);
    ::close(fd);
    return Error(std::string("TLS handshake failed: ") + gnutls_strerror(rv));
  }
  return std::unique_ptr<TlsConn>(new TlsConn(fd, s, nullptr));
}

// Sends no TLS closing message; the peer just sees the TCP connection end, which read() reports as
// 0.
TlsConn::~TlsConn() {
  gnutls_deinit(session_);
  if (owned_cred_) gnutls_certificate_free_credentials(owned_cred_);
  ::close(fd_);
}

// Holds the lock until all bytes are out, so concurrent writers can't interleave. A send takes at
// most one record: with 16384-byte records, 40000 bytes go as 16384, 16384 and 7232. After an
// error, part of the data may already have been sent.
Status TlsConn::write_all(std::string_view bytes) {
  std::lock_guard lock(write_mu_);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = gnutls_record_send(session_, bytes.data() + off, bytes.size() - off);
    if (n == GNUTLS_E_AGAIN && limited_) return Error("relay connection timed out", ErrorKind::TimedOut);
    // `off` is unchanged, so the retry passes the same data, as GnuTLS requires.
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n < 0) return Error(std::string("relay connection failed: ") + gnutls_strerror(static_cast<int>(n)));
    off += static_cast<size_t>(n);
  }
  return ok();
}

Result<size_t> TlsConn::read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = gnutls_record_recv(session_, buf, n);
    if (got == GNUTLS_E_AGAIN && limited_) return Error("relay connection timed out", ErrorKind::TimedOut);
    if (got == GNUTLS_E_AGAIN || got == GNUTLS_E_INTERRUPTED) continue;
    // A peer that drops the connection without a TLS closing message reads as a normal end.
    if (got == GNUTLS_E_PREMATURE_TERMINATION) return size_t{0};
    if (got < 0) return Error(std::string("relay connection failed: ") + gnutls_strerror(static_cast<int>(got)));
    return static_cast<size_t>(got);
  }
}

// Leaves the descriptor open until the destructor, so threads still inside read() or write_all()
// never touch a reused number.
void TlsConn::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace kv::p2p
