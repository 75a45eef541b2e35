#pragma once
// The relay server: admits endpoints that prove their id (and whose access token, when
// they present one, is valid) and forwards datagrams between them by endpoint id. It
// also serves address lookups: endpoints publish signed records of where they can be
// reached, and anyone may resolve an id to its newest valid record.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/src/error.h"
#include "p2p/src/key.h"
#include "p2p/src/lookup_store.h"

namespace kv::p2p {

class TlsConn;

class RelayServer {
 public:
  // Listens on "HOST:PORT" (port 0 picks one) with the PEM certificate chain and key.
  static Result<std::unique_ptr<RelayServer>> start(const std::string& listen, const std::string& cert_file,
                                                    const std::string& key_file, LookupLimits limits = {},
                                                    Clock& clock = system_clock());
  ~RelayServer();
  uint16_t port() const { return port_; }
  // Stops accepting and ends every connection.
  void stop();
  size_t clients() const;
  LookupStore& lookup() { return *lookup_; }

 private:
  struct Client {
    std::unique_ptr<TlsConn> conn;
    EndpointId id;
  };
  RelayServer() = default;
  void accept_loop();
  void serve(int fd, std::string peer);
  void forward(const EndpointId& from, const std::string& payload);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  void* cred_ = nullptr;  // gnutls_certificate_credentials_t
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable done_cv_;
  int running_ = 0;
  std::map<EndpointId, std::shared_ptr<Client>> by_id_;
  std::vector<std::weak_ptr<Client>> all_;
  std::vector<int> handshaking_;
  std::unique_ptr<LookupStore> lookup_;
};

}  // namespace kv::p2p
