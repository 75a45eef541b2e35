// A computer of the signed-in account mounted by the application's mounts: reached from
// this computer's own endpoint without pairing, proving membership with its certificate
// and checking the computer's, shown in ~/Kelvarun/<computer> through the bridge. In a
// private mount namespace of this test.

#include <signal.h>
#include <sodium.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/src/process.h"
#include "core/tests/temp_dir.h"
#include "mount/src/lifecycle.h"
#include "mount/src/mounts.h"
#include "mount/src/saved.h"
#include "mount/tests/support.h"
#include "remote/src/server/server.h"

namespace kv::mount {
namespace KV_UNITY_ID {

namespace fsys = std::filesystem;

const p2p::SocketAddr kLoopback(asio::ip::make_address("127.0.0.1"), 0);

class AccountMount : public test::InOwnMountNamespace {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(InOwnMountNamespace::SetUp());
    ::setenv("HOME", (tmp.path() / "home").c_str(), 1);
    ::setenv("TARVOLK_CONFIG_DIR", (tmp.path() / "config").c_str(), 1);
    ::setenv("KV_P2P_RELAYS", "", 1);
    crypto_sign_keypair(service.data(), secret.data());
    fsys::create_directories(tmp.path() / "src" / "Holiday");
    std::ofstream(tmp.path() / "src" / "Holiday" / "note.txt") << "from the studio";
    remote::ServerOptions options;
    options.bind_addr = kLoopback;
    remote::RootsProvider roots = [src = tmp.path() / "src"] {
      return std::vector<remote::DriveRoot>{remote::DriveRoot{"Archive", src, std::nullopt, 0, 0}};
    };
    auto started = rt.run(remote::LocalServer::start(tmp.path() / "studio", "Studio", roots, options));
    ASSERT_TRUE(started) << started.error().to_string();
    server = *started;
    auto ep = rt.run(remote::Client::bind(tmp.path() / "desk", kLoopback));
    ASSERT_TRUE(ep) << ep.error().to_string();
    desk = *ep;
    studio = saved::from_addr("Studio", server->invite().addr);
  }
  void TearDown() override {
    const auto folder = tmp.path() / "home" / "Kelvarun" / "Studio";
    if (is_mounted(folder)) (void)process::run(process::Command{kFusermount, {"-u", "-z", folder.string()}});
    if (desk) desk->close();
    if (server) {
      rt.run([](std::shared_ptr<remote::LocalServer> s) -> asio::awaitable<bool> {
        co_await s->shutdown();
        co_return true;
      }(server));
    }
  }
  std::string certificate(const std::string& account, const account::PublicKey& device) const {
    account::DeviceCertificate c;
    c.account = account;
    c.device = device;
    c.name = "Desk";
    c.issued = system_clock().unix_seconds() - 10;
    c.expires = system_clock().unix_seconds() + 3600;
    return account::sign_token(account::kCertificatePrefix, account::certificate_tag(), json::compact(c.to_json()),
                               secret);
  }
  AccountLink link() {
    auto cell = std::make_shared<CertificateCell>();
    cell->token = certificate("acct", desk->id().bytes());
    return AccountLink{desk, std::make_shared<const account::Trust>(std::vector{service}), "acct", cell};
  }

  kv::testing::TempDir tmp;
  test::Runtime rt;
  account::PublicKey service{};
  std::array<uint8_t, 64> secret{};
  std::shared_ptr<remote::LocalServer> server;
  std::shared_ptr<p2p::Endpoint> desk;
  SavedComputer studio;
};

TEST_F(AccountMount, TheAccountsComputerIsShownWithoutPairing) {
  server->set_account(
      remote::AccountMembership{"acct", certificate("acct", server->endpoint_key()), account::Trust({service})});
  auto mounts = real_mounts();
  auto started = rt.run(mounts->mount_account(studio, link()));
  ASSERT_TRUE(started) << started.error().to_string();
  auto m = std::move(*started);
  const auto folder = tmp.path() / "home" / "Kelvarun" / "Studio";
  EXPECT_EQ(m->folder(), folder);
  ASSERT_TRUE(is_mounted(folder));
  std::ifstream note(folder / "Archive" / "Holiday" / "note.txt");
  std::stringstream text;
  text << note.rdbuf();
  EXPECT_EQ(text.str(), "from the studio");
  ASSERT_EQ(mounts->running().size(), 1u);
  EXPECT_EQ(mounts->running()[0].folder, folder);
  // The computer knows this one as a device of the account, not a paired one.
  auto devices = server->devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].second.account, std::optional<std::string>("acct"));

  rt.run([](std::unique_ptr<Mount> m) -> asio::awaitable<bool> {
    co_await m->stop();
    co_return true;
  }(std::move(m)));
  EXPECT_FALSE(is_mounted(folder));
  EXPECT_FALSE(fsys::exists(folder));
  EXPECT_TRUE(mounts->running().empty());
  EXPECT_FALSE(desk->is_closed());  // the endpoint belongs to the server
}

// What the application hands the mount: the running server's own link, whose
// certificate cell follows renewals of the account and is new for another account.
TEST_F(AccountMount, TheRunningServerGivesTheLinkThatMountsAndFollowsRenewals) {
  remote::ServerOptions options;
  options.bind_addr = kLoopback;
  auto started_desk = rt.run(remote::LocalServer::start(tmp.path() / "desk-server", "Desk",
                                                        [] { return std::vector<remote::DriveRoot>{}; }, options));
  ASSERT_TRUE(started_desk) << started_desk.error().to_string();
  auto desk_server = *started_desk;
  EXPECT_FALSE(desk_server->account_link().has_value());  // not signed in
  const account::Trust trust({service});
  server->set_account(remote::AccountMembership{"acct", certificate("acct", server->endpoint_key()), trust});
  desk_server->set_account(remote::AccountMembership{"acct", certificate("acct", desk_server->endpoint_key()), trust});
  auto link = desk_server->account_link();
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->endpoint, desk_server->file_endpoint());
  EXPECT_EQ(link->account, "acct");

  auto mounts = real_mounts();
  auto started = rt.run(mounts->mount_account(studio, *link));
  ASSERT_TRUE(started) << started.error().to_string();
  std::ifstream note(tmp.path() / "home" / "Kelvarun" / "Studio" / "Archive" / "Holiday" / "note.txt");
  std::stringstream text;
  text << note.rdbuf();
  EXPECT_EQ(text.str(), "from the studio");
  rt.run([](std::unique_ptr<Mount> m) -> asio::awaitable<bool> {
    co_await m->stop();
    co_return true;
  }(std::move(*started)));

  auto token = [](const std::shared_ptr<CertificateCell>& cell) {
    std::shared_lock lock(cell->mu);
    return cell->token;
  };
  desk_server->set_account(remote::AccountMembership{"acct", "RENEWED", trust});
  EXPECT_EQ(desk_server->account_link()->certificate, link->certificate);
  EXPECT_EQ(token(link->certificate), "RENEWED");
  desk_server->set_account(remote::AccountMembership{"other", "OTHER", trust});
  EXPECT_NE(desk_server->account_link()->certificate, link->certificate);
  EXPECT_EQ(token(link->certificate), "RENEWED");
  desk_server->set_account(std::nullopt);
  EXPECT_FALSE(desk_server->account_link().has_value());
  rt.run([](std::shared_ptr<remote::LocalServer> s) -> asio::awaitable<bool> {
    co_await s->shutdown();
    co_return true;
  }(desk_server));
}

TEST_F(AccountMount, AComputerOfAnotherAccountIsNotShown) {
  server->set_account(
      remote::AccountMembership{"other", certificate("other", server->endpoint_key()), account::Trust({service})});
  auto mounts = real_mounts();
  auto started = rt.run(mounts->mount_account(studio, link()));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().to_string(), "couldn't reach the computer: the device belongs to a different account");
  EXPECT_FALSE(fsys::exists(tmp.path() / "home" / "Kelvarun" / "Studio"));
  EXPECT_TRUE(mounts->running().empty());
}

// The bridge doesn't get to tell that the folder is mounted: it says it failed, or it
// is killed once the mount is made (as past its time limit). Either way the mount fails
// and leaves no mount, no claim on the folder and no bridge process behind.
TEST_F(AccountMount, AMountTheBridgeDoesntReportLeavesNothingBehind) {
  server->set_account(
      remote::AccountMembership{"acct", certificate("acct", server->endpoint_key()), account::Trust({service})});
  // The bridge's own code, with the fault its environment names.
  const std::string bridge = KV_TEST_BRIDGE;
  auto mounts = real_mounts(bridge);
  const auto folder = tmp.path() / "home" / "Kelvarun" / "Studio";
  struct Case {
    const char* fault;
    bool killed;  // the bridge waits, once told that the folder is mounted, until killed
    const char* error;
  };
  const Case cases[] = {
      {"garbled", false, "the system refused to mount the drives (exit status: 1)"},
      {"stalled", true, "the system refused to mount the drives (signal: 9 (SIGKILL))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    ::setenv("KV_TEST_BRIDGE_REPORT", c.fault, 1);
    auto started = rt.start(mounts->mount_account(studio, link()));
    if (c.killed) {
      // Once the background serves the mount (it runs threads), its word is given.
      pid_t foreground = -1;
      EXPECT_TRUE(test::eventually([&] {
        bool serving = false;
        for (pid_t p : test::processes_of(folder, bridge)) {
          if (test::parent_of(p) == ::getpid()) foreground = p;
          std::error_code ec;
          const fsys::directory_iterator tasks("/proc/" + std::to_string(p) + "/task", ec);
          serving |= !ec && std::distance(tasks, fsys::directory_iterator()) > 1;
        }
        return foreground > 0 && serving;
      }));
      ::kill(foreground, SIGKILL);
    }
    auto failed = started.get();
    ::unsetenv("KV_TEST_BRIDGE_REPORT");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), c.error);
    EXPECT_FALSE(is_mounted(folder));
    EXPECT_TRUE(mounts->running().empty());
    EXPECT_TRUE(test::eventually([&] { return test::processes_of(folder, bridge).empty(); }));
  }
}

}  // namespace
}  // namespace kv::mount
