// The computer's link: one shared connect, its limits, the redial after a closed
// connection, close during a connect, and large folders listed page by page through
// the mount's tree; against a real file server on loopback.

#include "mount/src/link.h"

#include <sodium.h>

#include <cstdlib>

#include "mount/src/tree.h"
#include "mount/tests/support.h"
#include "remote/src/server/server.h"
#include "remote/tests/other_device.h"
#include "remote/tests/server_fixture.h"

namespace kv::mount {
namespace KV_UNITY_ID {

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
    options.on_request = [this](const remote::protocol::Request& r) {
      std::function<void(const remote::protocol::Request&)> h;
      {
        std::lock_guard lock(sent_mu);
        if (auto* a = r.get_if<remote::protocol::Request::Authenticate>()) sent_certificates.push_back(a->certificate);
        h = hook;
      }
      if (h) h(r);
    };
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

  std::vector<std::string> sent() {
    std::lock_guard lock(sent_mu);
    return sent_certificates;
  }

  std::shared_ptr<remote::LocalServer> server;
  std::shared_ptr<p2p::Endpoint> endpoint;
  p2p::EndpointAddr address;
  std::mutex sent_mu;
  std::vector<std::string> sent_certificates;  // as the server received them
  // Run by the server on each request before it answers (set while none is asked).
  std::function<void(const remote::protocol::Request&)> hook;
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
  std::shared_ptr<std::atomic<int>> stopped = std::make_shared<std::atomic<int>>(0);  // cancelled while held
  Remote::Dial dial() {
    return [go = go, dials = dials, stopped = stopped](std::shared_ptr<p2p::Endpoint>,
                                                       p2p::EndpointAddr) -> asio::awaitable<Result<remote::Client>> {
      ++*dials;
      try {
        co_await go->get();
      } catch (const std::system_error&) {
        ++*stopped;
        throw;
      }
      co_return Error("no route to the computer");
    };
  }
};

TEST_F(LinkTest, ConnectOutcomesReachEveryWaiter) {
  struct Case {
    const char* what;
    std::function<void(HeldDial&, Remote&, FakeClock&)> act;
    std::string text;
    bool dial_stopped = true;  // the dial given up is cancelled, not left to run
  } cases[] = {
      {"the dial fails", [](HeldDial& d, Remote&, FakeClock&) { d.go->set(true); }, "no route to the computer",
       false},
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
    // Both callers wait for the one connect before anything happens to it.
    ASSERT_TRUE(test::eventually([&] { return held.dials->load() == 1 && r->waiting() == 2; }));
    c.act(held, *r, fake);
    auto a = one.get();
    auto b = two.get();
    ASSERT_FALSE(a);
    ASSERT_FALSE(b);
    EXPECT_EQ(a.error().to_string(), c.text);
    EXPECT_EQ(b.error().to_string(), c.text);
    EXPECT_EQ(r->connects(), 1u);
    if (c.dial_stopped) {
      EXPECT_TRUE(test::eventually([&] { return held.stopped->load() == 1; }));
    }
    held.go->set(true);
    if (!c.dial_stopped) {
      EXPECT_EQ(held.stopped->load(), 0);
    }
    // The next use starts a new connect.
    EXPECT_FALSE(rt.run(r->list_drives()));
    EXPECT_EQ(r->connects(), 2u);
  }
}

// The request given up is stopped too: its wait is cancelled rather than left to run.
TEST_F(LinkTest, ARequestPastItsLimitFailsAndTheConnectionStays) {
  FakeClock fake;
  auto r = link(fake);
  ASSERT_TRUE(rt.run(r->list_drives()));
  auto answer = std::make_shared<Promise<bool>>();
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  std::function<asio::awaitable<Result<bool>>(Remote::ClientPtr)> slow =
      [answer, stopped](Remote::ClientPtr) -> asio::awaitable<Result<bool>> {
    auto wait = [](std::shared_ptr<Promise<bool>> a,
                   std::shared_ptr<std::atomic<bool>> stopped) -> asio::awaitable<Result<bool>> {
      try {
        co_return co_await a->get();
      } catch (const std::system_error&) {
        *stopped = true;
        throw;
      }
    };
    return wait(answer, stopped);
  };
  auto pending = test::start_on(rt.ex(), r->call<bool>(slow));
  ASSERT_TRUE(test::eventually([&] {
    fake.advance(1s);
    return pending.wait_for(0s) == std::future_status::ready;
  }));
  auto out = pending.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "the computer didn't answer in time");
  EXPECT_TRUE(test::eventually([&] { return stopped->load(); }));
  answer->set(true);
  ASSERT_TRUE(rt.run(r->list_drives()));
  EXPECT_EQ(r->connects(), 1u);
}

// The link, with something done before each page of a listing but the first.
struct BetweenPages : Link {
  BetweenPages(std::shared_ptr<Remote> remote, std::function<void()> between)
      : remote(std::move(remote)), between(std::move(between)) {}
  asio::awaitable<Result<std::vector<remote::protocol::RemoteDrive>>> list_drives() override {
    co_return co_await remote->list_drives();
  }
  asio::awaitable<Result<std::vector<remote::protocol::Entry>>> list_dir(std::string drive, std::string path,
                                                                         remote::client::PageSeen seen) override {
    using T = remote::ListedPage;
    remote::client::ListPage page = [this, drive, path](uint64_t offset,
                                                        std::optional<std::string> listing) -> asio::awaitable<Result<T>> {
      if (offset > 0) between();
      std::function<asio::awaitable<Result<T>>(Remote::ClientPtr)> op = [=](Remote::ClientPtr c) {
        return c->list_page(drive, path, offset, listing);
      };
      co_return co_await remote->call<T>(op);
    };
    co_return co_await remote::client::list_all(page, std::move(seen));
  }
  asio::awaitable<Result<uint64_t>> read(std::string drive, std::string path, uint64_t offset, uint64_t len,
                                         std::function<remote::ByteSink()> new_sink) override {
    co_return co_await remote->read(std::move(drive), std::move(path), offset, len, std::move(new_sink));
  }
  asio::awaitable<void> close() override { co_await remote->close(); }

  std::shared_ptr<Remote> remote;
  std::function<void()> between;
};

// The mount's tree lists a large folder page by page, each page a call with a time
// limit of its own: pages that together take longer than one limit still make the
// whole listing; a listing the computer lost between pages is read again; a last page
// whose answer was lost with its connection is asked for again on a fresh one, not read
// from the start; and pages cut while the folder changes and another device lists
// between them come from one listing, with no entry that stayed missing or repeated.
TEST_F(LinkTest, TheTreeListsAFolderOfManyPagesWithALimitPerPage) {
  remote::testing::ChangingFolder scene(drive);
  remote::testing::OtherDevice other(tmp.path() / "other", server->invite());
  struct Case {
    const char* what;
    std::chrono::seconds page_takes;
    int lost;  // times the computer's listing expires before a later page
    bool changes;
    int firsts;
    bool last_answer_lost = false;  // the connection closes as the last page is asked for
  } cases[] = {{"each page takes most of a limit", 40s, 0, false, 1},
               {"the listing is lost once", 0s, 1, false, 2},
               {"the last page's answer is lost", 0s, 0, false, 1, true},
               {"the folder changes and another device lists", 0s, 0, true, 1}};
  for (const auto& c : cases) {
    FakeClock fake;
    auto r = link(fake);
    r->with_call_limit(60s);
    std::shared_ptr<Link> through = r;
    if (c.changes) through = std::make_shared<BetweenPages>(r, [&] { scene.between_pages(other); });
    auto folders = std::make_shared<Folders>(through, fake);
    int lost = c.lost, firsts = 0;
    auto live = rt.run(r->client());
    ASSERT_TRUE(live);
    bool last_answer_lost = c.last_answer_lost;
    {
      std::lock_guard lock(sent_mu);
      hook = [&](const remote::protocol::Request& q) {
        auto* l = q.get_if<remote::protocol::Request::ListDir>();
        if (!l || l->path != "big") return;
        if (l->offset == 0) {
          ++firsts;
          return;
        }
        if (last_answer_lost && l->offset == 2 * remote::protocol::kListPage) {
          last_answer_lost = false;
          (*live)->close();
        }
        fake.advance(c.page_takes);
        if (lost > 0) {
          --lost;
          clock.advance(61s);
        }
      };
    }
    // The drive "D", then its folder "big".
    auto child = [&](FileId dir, const std::string& name) -> std::optional<FileId> {
      auto ids = rt.run(folders->children(dir));
      if (!ids.ok()) return std::nullopt;
      for (FileId id : ids.value())
        if (folders->node(id).value().name == name) return id;
      return std::nullopt;
    };
    auto d = child(kRootId, "D");
    ASSERT_TRUE(d) << c.what;
    auto big = child(*d, "big");
    ASSERT_TRUE(big) << c.what;
    const auto before = static_cast<size_t>(
        std::distance(std::filesystem::directory_iterator(drive / "big"), std::filesystem::directory_iterator()));
    auto listed = rt.run(folders->children(*big));
    {
      std::lock_guard lock(sent_mu);
      hook = nullptr;
    }
    ASSERT_TRUE(listed.ok()) << c.what << ": " << static_cast<int>(listed.status());
    std::vector<std::string> names;
    for (FileId id : listed.value()) names.push_back(folders->node(id).value().name);
    EXPECT_EQ(names.size(), before) << c.what;
    EXPECT_EQ(scene.missing_and_repeated(names), (std::pair<size_t, size_t>(0, 0))) << c.what;
    EXPECT_EQ(firsts, c.firsts) << c.what;
    EXPECT_EQ(r->connects(), c.last_answer_lost ? 2u : 1u) << c.what;
  }
}

// A service key of the test's own, and certificates it signs.
struct Service {
  std::array<uint8_t, 64> secret{};
  account::PublicKey key{};
  Service() { crypto_sign_keypair(key.data(), secret.data()); }
  std::string certificate(const std::string& account, const account::PublicKey& device, const Clock& clock,
                          int64_t valid_for = 3600) const {
    account::DeviceCertificate c;
    c.account = account;
    c.device = device;
    c.name = "Desk";
    c.issued = clock.unix_seconds() - 10;
    c.expires = static_cast<uint64_t>(static_cast<int64_t>(clock.unix_seconds()) + valid_for);
    return account::sign_token(account::kCertificatePrefix, account::certificate_tag(), json::compact(c.to_json()),
                               secret);
  }
};

class AccountLinkTest : public LinkTest {
 protected:
  // A link from an endpoint the computer never paired with, proving `ours`.
  std::shared_ptr<Remote> account_link(const std::string& ours, const std::string& account = "acct") {
    // A key of its own each time: the computer ends the connections of devices signed
    // in under a membership it leaves, which must not reach this one.
    auto ep = rt.run(remote::Client::bind(tmp.path() / ("desk-" + std::to_string(++desks)), kLoopback));
    EXPECT_TRUE(ep.ok());
    desk = *ep;
    cell = std::make_shared<CertificateCell>();
    cell->token = ours;
    auto r = Remote::create(desk, address, clock);
    r->with_account(AccountAuth{std::make_shared<const account::Trust>(std::vector{service.key}, clock), account,
                                cell})
        .sharing_endpoint();
    return r;
  }
  void TearDown() override {
    if (desk) desk->close();
    LinkTest::TearDown();
  }
  account::PublicKey desk_key() { return desk->id().bytes(); }
  account::PublicKey computer_key() { return server->endpoint_key(); }

  Service service;
  std::shared_ptr<p2p::Endpoint> desk;
  std::shared_ptr<CertificateCell> cell;
  int desks = 0;
};

TEST_F(AccountLinkTest, EachConnectProvesOursAndChecksTheComputersCertificate) {
  const auto stranger = p2p::SecretKey::generate().public_key().bytes();
  const Service other_service;
  struct Case {
    const char* what;
    const char* their_account;  // the computer's membership and certificate; null: signed out
    bool their_cert_names_stranger, their_cert_expired, their_cert_by_other_service;
    bool our_cert_names_stranger;
    std::string text;  // empty: the link works
  } cases[] = {
      {"both hold", "acct", false, false, false, false, ""},
      {"theirs has expired", "acct", false, true, false, false, "the certificate has expired"},
      {"theirs names another account", "other", false, false, false, false,
       "the device belongs to a different account"},
      {"theirs names another device", "acct", true, false, false, false,
       "the certificate is for a different device"},
      {"theirs is signed by another service", "acct", false, false, true, false,
       "the certificate's signature doesn't check out"},
      // The computer refuses ours: its own words.
      {"ours names another device", "acct", false, false, false, true,
       "the certificate is for a different device"},
      {"the computer is signed out", nullptr, false, false, false, false,
       "this computer isn't signed in to a Kelvarun account"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (desk) desk->close();
    auto r = account_link("");
    // The other account's certificate for us, where the computer is in that account.
    cell->token = service.certificate(c.their_account ? c.their_account : "acct",
                                      c.our_cert_names_stranger ? stranger : desk_key(), clock);
    if (c.their_account) {
      const Service& signer = c.their_cert_by_other_service ? other_service : service;
      server->set_account(remote::AccountMembership{
          c.their_account,
          signer.certificate(c.their_account, c.their_cert_names_stranger ? stranger : computer_key(), clock,
                             c.their_cert_expired ? -1000 : 3600),
          account::Trust({service.key}, clock)});
    } else {
      server->set_account(std::nullopt);
    }
    auto drives = rt.run(r->list_drives());
    if (c.text.empty()) {
      ASSERT_TRUE(drives) << drives.error().to_string();
      EXPECT_EQ(drives->front().name, "D");
      EXPECT_EQ(r->connects(), 1u);
      continue;
    }
    ASSERT_FALSE(drives);
    EXPECT_EQ(drives.error().to_string(), c.text);
    // Nothing is remembered: the next use connects and checks again.
    auto again = rt.run(r->list_dir("D", ""));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), c.text);
    EXPECT_EQ(r->connects(), 2u);
  }
}

TEST_F(AccountLinkTest, ARenewedCertificateGoesOutOnTheNextConnectOnly) {
  server->set_account(remote::AccountMembership{"acct", service.certificate("acct", computer_key(), clock),
                                                account::Trust({service.key}, clock)});
  auto r = account_link("");
  const std::string first = service.certificate("acct", desk_key(), clock);
  cell->token = first;
  ASSERT_TRUE(rt.run(r->list_drives()));
  clock.advance(60s);
  const std::string renewed = service.certificate("acct", desk_key(), clock);
  ASSERT_NE(renewed, first);
  {
    std::unique_lock lock(cell->mu);
    cell->token = renewed;
  }
  // The connection that is up stays as it is.
  ASSERT_TRUE(rt.run(r->list_dir("D", "")));
  EXPECT_EQ(sent(), std::vector<std::string>{first});
  auto client = rt.run(r->client());
  ASSERT_TRUE(client);
  (*client)->close();
  ASSERT_TRUE(rt.run(r->list_drives()));
  EXPECT_EQ(sent(), (std::vector<std::string>{first, renewed}));
  EXPECT_EQ(r->connects(), 2u);
}

}  // namespace
}  // namespace kv::mount

