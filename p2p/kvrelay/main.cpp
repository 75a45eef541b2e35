// kvrelay: a relay server for peer-to-peer endpoints. Endpoints prove their id by
// signing a challenge, may present an access token, and exchange datagrams by id.

#include <signal.h>

#include <cstring>
#include <iostream>
#include <string>

#include "p2p/src/relay_server.h"

int main(int argc, char** argv) {
  std::string listen, cert, key;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) {
      std::cerr << "kvrelay: " << a << " needs a value\n";
      return 2;
    }
    if (a == "--listen") listen = argv[++i];
    else if (a == "--cert") cert = argv[++i];
    else if (a == "--key") key = argv[++i];
    else {
      std::cerr << "kvrelay: unknown option " << a << "\n";
      return 2;
    }
  }
  if (listen.empty() || cert.empty() || key.empty()) {
    std::cerr << "usage: kvrelay --listen HOST:PORT --cert CERT.pem --key KEY.pem\n";
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  auto server = kv::p2p::RelayServer::start(listen, cert, key);
  if (!server) {
    std::cerr << "kvrelay: " << server.error().to_string() << "\n";
    return 1;
  }
  std::cout << "listening on port " << (*server)->port() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  (*server)->stop();
  return 0;
}
