#pragma once
// A network namespace of a test's own, whose loopback carries the addresses it names:
// many sources (IPv6 sites among them) on one machine without touching its network.

#include <sched.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/src/process.h"

namespace kv::p2p::test_support {

// Runs `body` on a thread of its own in a network namespace of its own, whose loopback
// also carries `addresses` (IPv6, each alone in its /128); false when this machine allows
// no such namespace. Sockets made in `body` stay in the namespace when used elsewhere.
inline bool in_network_namespace(const std::vector<std::string>& addresses, const std::function<void()>& body) {
  bool entered = false;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    std::string batch = "link set lo up\n";
    for (auto& a : addresses) batch += "addr add " + a + "/128 dev lo nodad\n";
    auto ip = process::run({.program = "/usr/sbin/ip", .args = {"-batch", "-"}, .stdin_text = batch});
    if (!ip.ok() || !ip->success()) return;
    entered = true;
    body();
  });
  t.join();
  return entered;
}

}  // namespace kv::p2p::test_support
