#pragma once
// A TLS connection over TCP with blocking reads and writes, for the relay client and
// server. One thread may read while another writes.

#include <gnutls/gnutls.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/src/error.h"

struct addrinfo;

namespace kv::p2p {

struct RelayUrl {
  std::string host;
  uint16_t port = 443;
  // "https://host[:port][/...]" ("[v6]" hosts in brackets).
  static Result<RelayUrl> parse(std::string_view url);
};

// Ends a connect in progress from another thread: the socket being connected, or shaking
// hands, is shut down, and a name lookup still waiting on its server is left to finish on
// its own. It stays aborted: a connect begun afterwards with it fails at once.
class ConnectAbort {
 public:
  ConnectAbort() = default;
  ConnectAbort(const ConnectAbort&) = delete;
  ConnectAbort& operator=(const ConnectAbort&) = delete;
  void abort();

 private:
  friend class TlsConn;
  struct Lookup;
  // Makes `fd` the socket an abort shuts down; false when aborted already.
  bool hold(int fd);
  // Forgets the socket, which is about to be closed or handed over.
  void release();
  bool aborted();

  std::mutex mu_;
  bool aborted_ = false;
  int fd_ = -1;
  std::shared_ptr<Lookup> lookup_;
};

class TlsConn {
 public:
  // Connects and verifies the server's certificate for `host` against the system's
  // trust store, or against the certificates in $KV_P2P_RELAY_CA when it is set. With a
  // time limit, connecting and every later read or write fail once it passes. With
  // `abort`, another thread can end the connect at any step.
  static Result<std::unique_ptr<TlsConn>> connect(const RelayUrl& url,
                                                  std::chrono::milliseconds limit = std::chrono::milliseconds(0),
                                                  ConnectAbort* abort = nullptr);
  // Runs the server side of the handshake on an accepted socket (taken over).
  static Result<std::unique_ptr<TlsConn>> accept(int fd, gnutls_certificate_credentials_t cred);
  ~TlsConn();

  Status write_all(std::string_view bytes);
  // Up to `n` bytes; 0 when the peer closed.
  Result<size_t> read(char* buf, size_t n);
  // Ends blocked reads and writes from another thread.
  void shutdown();

 private:
  TlsConn(int fd, gnutls_session_t s, gnutls_certificate_credentials_t owned)
      : fd_(fd), session_(s), owned_cred_(owned) {}
  // The addresses of `url`'s host: numbers at once, a name through the system's resolver on
  // a thread of its own that an abort leaves behind (the resolver can't be interrupted).
  static Result<addrinfo*> addresses(const RelayUrl& url, ConnectAbort* abort);
  // A socket connected to `a` in `fd`, or an errno.
  static int connect_one(const addrinfo& a, std::chrono::milliseconds limit, ConnectAbort* abort, int& fd);
  int fd_;
  bool limited_ = false;  // the socket has a time limit: "try again" means it passed
  gnutls_session_t session_;
  gnutls_certificate_credentials_t owned_cred_;
  std::mutex write_mu_;
};

}  // namespace kv::p2p
