#pragma once
// A second device paired with a test's file server (or a second program of the test's
// own device), on a runtime of its own: it is answered while the server holds a request
// of the test's own device.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "p2p/tests/test_runtime.h"
#include "remote/src/client/client.h"

namespace kv::remote::testing {

inline const p2p::SocketAddr kLoopback(asio::ip::make_address("127.0.0.1"), 0);

// Waits (in real time, at most half a minute) for the server's work to reach a state.
inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

struct OtherDevice {
  OtherDevice(const std::filesystem::path& folder, const Ticket& invite) {
    auto ep = rt.run(Client::bind(folder, kLoopback));
    if (!ep) {
      ADD_FAILURE() << ep.error().to_string();
      return;
    }
    endpoint = *ep;
    auto paired = rt.run(Client::pair(endpoint, invite, "Phone", protocol::DeviceKind::Phone));
    if (!paired) {
      ADD_FAILURE() << paired.error().to_string();
      return;
    }
    client.emplace(std::move(paired->first));
  }
  // The device whose key is in `folder`, paired before, on a connection of its own, as
  // a second program of that device would be.
  OtherDevice(const std::filesystem::path& folder, const p2p::EndpointAddr& computer) {
    auto ep = rt.run(Client::bind(folder, kLoopback));
    if (!ep) {
      ADD_FAILURE() << ep.error().to_string();
      return;
    }
    endpoint = *ep;
    auto connected = rt.run(Client::connect(endpoint, computer));
    if (!connected) {
      ADD_FAILURE() << connected.error().to_string();
      return;
    }
    client.emplace(std::move(*connected));
  }
  ~OtherDevice() {
    if (client) client->close();
    if (endpoint) endpoint->close();
  }
  // Asks for the first page of each folder of drive "D", and stops there.
  Status first_pages(const std::vector<std::string>& folders) {
    if (!client) return Error("not paired");
    auto ask = [](Client& c, std::vector<std::string> folders) -> asio::awaitable<Status> {
      for (const auto& f : folders) {
        auto page = co_await c.list_page("D", f, 0);
        if (!page) co_return page.error();
      }
      co_return ok();
    };
    return rt.run(ask(*client, folders));
  }
  // The whole listing of a folder of drive "D".
  Result<std::vector<protocol::Entry>> list(const std::string& folder) {
    if (!client) return Error("not paired");
    return rt.run(client->list_dir("D", folder));
  }

  p2p::test_support::Runtime rt;
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::optional<Client> client;
};

inline std::string numbered(const char* prefix, size_t i, const char* suffix = "") {
  char name[64];
  std::snprintf(name, sizeof name, "%s%06zu%s", prefix, i, suffix);
  return name;
}

// Empty files prefix000000suffix ... in `dir`.
inline void make_files(const std::filesystem::path& dir, const char* prefix, size_t from, size_t to,
                       const char* suffix = "") {
  std::filesystem::create_directories(dir);
  for (size_t i = from; i < to; ++i) {
    const int fd = ::open((dir / numbered(prefix, i, suffix)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
}

// How many of the entries s000000... below `stable` a listing misses, and how many of
// its names it holds more than once.
inline std::pair<size_t, size_t> missing_and_repeated(const std::vector<std::string>& names, size_t stable) {
  std::vector<int> seen(stable);
  std::map<std::string, int> times;
  std::pair<size_t, size_t> out;
  for (const auto& n : names) {
    unsigned i = 0;
    char rest = 0;
    if (std::sscanf(n.c_str(), "s%6u%c", &i, &rest) == 1 && i < stable) ++seen[i];
    out.second += ++times[n] == 2;
  }
  for (int t : seen) out.first += t == 0;
  return out;
}

// The scene of a folder read in pages while it changes and another device lists: the
// folder "big" holds kStable entries s000000... that stay, over three pages, and
// kGoing entries s000000-x... (each just after its twin) of which half go before each
// later page while 200 entries that sort first (a000000...) come; the other device has
// four folders of more than a page each, whose first pages it asks for between the
// reader's pages.
struct ChangingFolder {
  static constexpr size_t kStable = 2 * protocol::kListPage + 2'000, kGoing = 1'000;
  static inline const std::vector<std::string> kOthers = {"other0", "other1", "other2", "other3"};

  explicit ChangingFolder(std::filesystem::path drive) : drive(std::move(drive)) {
    make_files(this->drive / "big", "s", 0, kStable);
    make_files(this->drive / "big", "s", 0, kGoing, "-x");
    for (const auto& o : kOthers) make_files(this->drive / o, "o", 0, protocol::kListPage + 1);
  }
  // Half of the going entries go (while any are left), and 200 come.
  void change() {
    ++changes;
    for (size_t i = 0; i < kGoing / 2 && gone < kGoing; ++i)
      std::filesystem::remove(drive / "big" / numbered("s", gone++, "-x"));
    make_files(drive / "big", "a", came, came + 200);
    came += 200;
  }
  // Between two pages of the reader's.
  void between_pages(OtherDevice& other) {
    change();
    Status s = other.first_pages(kOthers);
    EXPECT_TRUE(s.ok()) << s.error().to_string();
  }
  // How many stable names a listing misses, and how many names it holds more than once.
  std::pair<size_t, size_t> missing_and_repeated(const std::vector<std::string>& names) const {
    return testing::missing_and_repeated(names, kStable);
  }

  std::filesystem::path drive;
  size_t gone = 0, came = 0, changes = 0;
};

}  // namespace kv::remote::testing
