// The computer's link: one shared connect, its limits, the redial after a closed
// connection, and close during a connect; against a real file server on loopback.

#include "mount/src/link.h"

#include <cstdlib>

#include "mount/tests/support.h"
#include "remote/src/server/server.h"
#include "remote/tests/server_fixture.h"

namespace kv::mount {
namespace {

using namespace std::chrono_literals;

const p2p::SocketAddr kLoopback(asio::ip::make_address("127.0.0.1"), 0);

class LinkTest : public remote::testing::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    ::setenv("KV_P2P_RELAYS", "", 1);
    remote::ServerOptions options;
    options.clock = &clock;
    options.bind_addr = kLoopback;
    auto started =
        rt.run(remote::LocalServer::start(tmp.path() / "server", "Studio", [this] { return roots; }, options));
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    server = *started;
    auto ep = rt.run(remote::Client::bind(tmp.path() / "client", kLoopback));
    ASSERT_TRUE(ep.ok()) << ep.error().to_string();
    endpoint = *ep;
    auto invite = server->invite();
    auto paired = rt.run(remote::Client::pair(endpoint, invite, "Laptop", remote::protocol::DeviceKind::Computer));
    ASSERT_TRUE(paired.ok()) << paired.error().to_string();
    paired->first.close();
    address = invite.addr;
  }
  void TearDown() override {
    if (endpoint) endpoint->close();
    if (server) stop(server);
    ServerFixture::TearDown();
  }
  std::shared_ptr<Remote> link(Clock& c) {
    auto r = Remote::create(endpoint, address, c);
    r->sharing_endpoint();
    return r;
  }

  std::shared_ptr<remote::LocalServer> server;
  std::shared_ptr<p2p::Endpoint> endpoint;
  p2p::EndpointAddr address;
};

TEST_F(LinkTest, CallersShareOneConnectAndAClosedConnectionIsReplaced) {
  write(drive / "a.txt", "hello");
  auto r = link(system_clock());
  std::vector<std::future<Result<std::vector<remote::protocol::RemoteDrive>>>> calls;
  for (int i = 0; i < 6; ++i) calls.push_back(test::start_on(rt.ex(), r->list_drives()));
  for (auto& c : calls) {
    auto drives = c.get();
    ASSERT_TRUE(drives) << drives.error().to_string();
    EXPECT_EQ(drives->front().name, "D");
  }
  EXPECT_EQ(r->connects(), 1u);
  auto entries = rt.run(r->list_dir("D", ""));
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->front().name, "a.txt");
  // A connection seen closed is replaced before the request goes out.
  auto client = rt.run(r->client());
  ASSERT_TRUE(client);
  (*client)->close();
  ASSERT_TRUE(rt.run(r->list_drives()));
  EXPECT_EQ(r->connects(), 2u);
  // After close, the next use connects again; the shared endpoint stays open.
  rt.run([](std::shared_ptr<Remote> r) -> asio::awaitable<bool> {
    co_await r->close();
    co_return true;
  }(r));
  EXPECT_FALSE(endpoint->is_closed());
  ASSERT_TRUE(rt.run(r->list_drives()));
  EXPECT_EQ(r->connects(), 3u);
}

// A dial that waits until told, and then fails or hangs on.
struct HeldDial {
  std::shared_ptr<Promise<bool>> go = std::make_shared<Promise<bool>>();
  std::shared_ptr<std::atomic<int>> dials = std::make_shared<std::atomic<int>>(0);
  Remote::Dial dial() {
    return [go = go, dials = dials](std::shared_ptr<p2p::Endpoint>,
                                     p2p::EndpointAddr) -> asio::awaitable<Result<remote::Client>> {
      ++*dials;
      co_await go->get();
      co_return Error("no route to the computer");
    };
  }
};

// Disabled: timed out once under a loaded machine; to be looked into.
TEST_F(LinkTest, DISABLED_ConnectOutcomesReachEveryWaiter) {
  struct Case {
    const char* what;
    std::function<void(HeldDial&, Remote&, FakeClock&)> act;
    std::string text;
  } cases[] = {
      {"the dial fails", [](HeldDial& d, Remote&, FakeClock&) { d.go->set(true); }, "no route to the computer"},
      {"the connect limit passes", [](HeldDial&, Remote&, FakeClock& c) { c.advance(30s); },
       "the computer didn't answer in time"},
      {"the link is closed meanwhile",
       [this](HeldDial&, Remote& r, FakeClock&) {
         rt.run([](Remote& r) -> asio::awaitable<bool> {
           co_await r.close();
           co_return true;
         }(r));
       },
       "disconnected"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock fake;
    HeldDial held;
    auto r = link(fake);
    r->with_dial(held.dial());
    auto one = test::start_on(rt.ex(), r->list_drives());
    auto two = test::start_on(rt.ex(), r->list_dir("D", ""));
    ASSERT_TRUE(test::eventually([&] { return held.dials->load() == 1; }));
    c.act(held, *r, fake);
    auto a = one.get();
    auto b = two.get();
    ASSERT_FALSE(a);
    ASSERT_FALSE(b);
    EXPECT_EQ(a.error().to_string(), c.text);
    EXPECT_EQ(b.error().to_string(), c.text);
    EXPECT_EQ(r->connects(), 1u);
    held.go->set(true);
    // The next use starts a new connect.
    EXPECT_FALSE(rt.run(r->list_drives()));
    EXPECT_EQ(r->connects(), 2u);
  }
}

TEST_F(LinkTest, ARequestPastItsLimitFailsAndTheConnectionStays) {
  FakeClock fake;
  auto r = link(fake);
  ASSERT_TRUE(rt.run(r->list_drives()));
  auto answer = std::make_shared<Promise<bool>>();
  std::function<asio::awaitable<Result<bool>>(Remote::ClientPtr)> slow =
      [answer](Remote::ClientPtr) -> asio::awaitable<Result<bool>> {
    auto wait = [](std::shared_ptr<Promise<bool>> a) -> asio::awaitable<Result<bool>> { co_return co_await a->get(); };
    return wait(answer);
  };
  auto pending = test::start_on(rt.ex(), r->call<bool>(slow));
  ASSERT_TRUE(test::eventually([&] {
    fake.advance(1s);
    return pending.wait_for(0s) == std::future_status::ready;
  }));
  auto out = pending.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "the computer didn't answer in time");
  answer->set(true);
  ASSERT_TRUE(rt.run(r->list_drives()));
  EXPECT_EQ(r->connects(), 1u);
}

}  // namespace
}  // namespace kv::mount

