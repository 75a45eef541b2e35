// Two computers of one account, each a real program with its own settings folder on
// loopback: once both are signed in, the second shows the first's drive in
// ~/Kelvarun/<computer> without pairing, and a file read there is byte for byte the
// file on the drive. The second reaches the first through an address it remembers, or,
// remembering nothing, through the lookup servers.

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>

#include "account/tests/fake_service.h"
#include "core/src/fs.h"
#include "core/tests/temp_dir.h"
#include "remote/src/known_addrs.h"
#include "remote/src/ticket.h"
#include "tray/tests/two_programs.h"

namespace KV_UNITY_ID {

using namespace kv::shell::testing;
using namespace std::chrono_literals;

// Signs the copy in by e-mail code, as the user would, and waits until its menu shows it.
void sign_in(const Copy& copy) {
  copy.ctl({"ctl", "choose", "Sign In with Email\u2026"});
  copy.answer("Sign in with your email", {"Send Code", "--text", "anna@example.com"});
  copy.answer("Type the code from the email", {"Sign In", "--text", "123456"});
  nlohmann::json menu;
  EXPECT_TRUE(eventually([&] {
    menu = copy.ask("menu");
    return menu.dump().find("Account: anna@example.com") != std::string::npos;
  })) << menu;
}

// How the desk finds the studio: the address the studio's invite gives, remembered in
// its known-addresses.json beforehand, or nothing remembered and the given relay and
// lookup settings (per computer).
struct Reach {
  bool seed_known = false;
  std::vector<std::string> studio_env, desk_env;
};

void mount_and_read(const Reach& reach) {
  kv::testing::TempDir tmp;
  kv::account::testing::TestPki pki;
  kv::account::testing::FakeService service(pki, false);
  // The account's computers are the devices registered with it; each copy leaves
  // itself out of the list.
  service.on("/v1/computers", [&service](const httplib::Request&, httplib::Response& res) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : service.requests()) {
      if (r.path != "/v1/devices/register") continue;
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      list.push_back({{"device", body.value("device", "")}, {"name", body.value("name", "")}, {"last_seen", 1700000000}});
    }
    res.set_content(nlohmann::json{{"computers", list}}.dump(), "application/json");
  });
  // Bytes across several chunks of the mount's cache, the last one short.
  std::string bytes(5 * 1024 * 1024 + 4321, '\0');
  std::mt19937_64 random(14);
  for (auto& b : bytes) b = static_cast<char>(random());
  ASSERT_TRUE(kv::fs::write_atomic(tmp / "clip.bin", bytes).ok());

  const Copy studio{tmp / "studio"}, desk{tmp / "desk"};
  auto env_of = [&](const std::string& who) {
    std::vector<std::string> network = who == "studio" ? reach.studio_env : reach.desk_env;
    if (network.empty()) network = {"KV_P2P_RELAYS="};
    return std::vector<std::string>{network.begin(), network.end()};
  };
  auto full_env_of = [&](const std::string& who) {
    auto env = env_of(who);
    auto rest = std::vector<std::string>{"HOME=" + (tmp / who / "home").string(),
                                    "KV_KEYCHAIN_DIR=" + (tmp / who / "keychain").string(),
                                    "TARVOLK_CONFIG_DIR=" + (tmp / who).string(), "TARVOLK_NO_INDEXER=1",
                                    "TARVOLK_DIALOGS=automation", "TARVOLK_ACCOUNT_SERVICE=" + service.base,
                                    "TARVOLK_SERVICE_KEY=" + kv::account::key_text(service.service_pub)};
    env.insert(env.end(), rest.begin(), rest.end());
    return env;
  };
  // The studio computer has an external drive: a small file system under /mnt, seen only
  // in its mount namespace, holding the file. It runs until the stop file appears.
  const auto stop = tmp / "stop";
  std::string script = R"(set -e
drive=/mnt/kvacct-$$
mkdir -p "$drive" && mount -t tmpfs -o size=16m tmpfs "$drive"
mkdir "$drive/clips" && cp "$4" "$drive/clips/clip.bin"
echo "$drive" > "$3.drive"
)" + kRunUntilStop;
  pid_t studio_ns = spawn("/usr/bin/unshare",
                          {"-m", "--propagation", "private", "/bin/sh", "-c", script, "sh", kKelvarun,
                           (tmp / "studio.err").string(), stop.string(), (tmp / "clip.bin").string()},
                          full_env_of("studio"), tmp / "studio.out");
  pid_t desk_pid = -1;
  // Both end with the test, however it ends: the desk quits (its mount goes with it),
  // the studio's namespace stops its program and removes the drive.
  std::shared_ptr<void> reap(nullptr, [&](void*) {
    end_both(desk, desk_pid, stop, studio_ns);
    if (::testing::Test::HasFailure()) {
      std::cerr << "studio's output:\n" << kv::fs::read_file(tmp / "studio.err").value_or("") << "\n";
    }
  });
  ASSERT_TRUE(eventually([&] { return studio.ready(); })) << kv::fs::read_file(tmp / "studio.err").value_or("");
  const std::string drive = drive_made(stop);
  ASSERT_FALSE(drive.empty());
  sign_in(studio);

  std::string invite = studio.ctl({"ctl", "invite"})["ticket"];
  auto ticket = kv::remote::Ticket::from_str(invite);
  ASSERT_TRUE(ticket) << invite;
  const auto known_file = desk.config / kv::remote::kKnownAddrsFile;
  std::filesystem::create_directories(desk.config);
  if (reach.seed_known) {
    // The desk has reached the studio before: it remembers the address the studio's own
    // invite gives.
    ASSERT_TRUE(kv::remote::known_addrs::save_file(known_file, {ticket->addr}).ok());
  }

  desk_pid = spawn(kKelvarun, {}, full_env_of("desk"), tmp / "desk.out");
  ASSERT_TRUE(eventually([&] { return desk.ready(); }));
  sign_in(desk);
  std::string folder;
  nlohmann::json mounts;
  ASSERT_TRUE(eventually([&] {
    mounts = desk.ask("mounts");
    if (mounts.is_object() && mounts["mounts"].is_array() && mounts["mounts"].size() == 1)
      folder = mounts["mounts"][0].value("folder", "");
    return !folder.empty();
  })) << mounts << kv::fs::read_file(tmp / "desk.out").value_or("");
  EXPECT_EQ(std::filesystem::path(folder).parent_path(), tmp / "desk" / "home" / "Kelvarun");

  const auto through_mount = std::filesystem::path(folder) / std::filesystem::path(drive).filename() / "clips" / "clip.bin";
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(through_mount); }, 120s))
      << kv::fs::read_file(tmp / "desk.out").value_or("");
  auto read = kv::fs::read_file(through_mount);
  ASSERT_TRUE(read.ok()) << through_mount << ": " << read.error().to_string();
  EXPECT_EQ(read->size(), bytes.size());
  EXPECT_TRUE(*read == bytes) << "the bytes read through the mount differ from the file";
  // Where the studio was reached is remembered for the next time.
  EXPECT_TRUE(eventually([&] {
    for (const auto& entry : kv::remote::known_addrs::read_file(known_file)) {
      if (entry.id == ticket->addr.id && !entry.direct.empty()) return true;
    }
    return false;
  })) << kv::fs::read_file(known_file).value_or("(no file)");
}

TEST(MountProgram, TheAccountsOtherComputerShowsItsDriveAndAFileReadsAsOnIt) {
  if (!std::filesystem::exists(kKelvarun)) GTEST_SKIP() << "kelvarun is not built";
  if (!mount_namespaces()) GTEST_SKIP() << "no mount namespace here";
  // No relay is there to find the studio: the desk remembers its address.
  mount_and_read({.seed_known = true});
}

// A kvrelay process on loopback, with the test's certificate; it ends with the object.
struct RelayProcess {
  pid_t pid = -1;
  std::string url;
  RelayProcess(const std::filesystem::path& dir, const std::string& name) {
    const auto out = dir / (name + ".out");
    pid = spawn(kKvrelay,
                {"--listen", "127.0.0.1:0", "--cert", (dir / "cert.pem").string(), "--key", (dir / "key.pem").string()},
                {}, out);
    std::string port;
    eventually([&] {
      auto text = kv::fs::read_file(out);
      if (text && text->find('\n') != std::string::npos) port = text->substr(text->rfind(' ') + 1);
      return !port.empty();
    });
    if (!port.empty()) port.pop_back();
    url = "https://127.0.0.1:" + port + "/";
  }
  ~RelayProcess() {
    ::kill(pid, SIGTERM);
    if (!ended_within(pid, 10s)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

TEST(MountProgram, TheAccountsOtherComputerIsFoundThroughTheLookupWithNothingRemembered) {
  if (!std::filesystem::exists(kKelvarun)) GTEST_SKIP() << "kelvarun is not built";
  if (!mount_namespaces()) GTEST_SKIP() << "no mount namespace here";
  kv::testing::TempDir certs;
  auto made = kv::process::run(
      {.program = "/usr/bin/openssl",
       .args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                (certs / "key.pem").string(), "-out", (certs / "cert.pem").string(), "-days", "1", "-subj",
                "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"},
       .time_limit = 20s});
  ASSERT_TRUE(made.ok() && made->success());
  // Each computer is homed on a relay of its own, so the desk's relay knows nothing of the
  // studio; both publish to and ask both lookup servers.
  RelayProcess a(certs.path(), "a"), b(certs.path(), "b");
  ASSERT_NE(a.url, "https://127.0.0.1:/");
  ASSERT_NE(b.url, "https://127.0.0.1:/");
  const std::string lookup = "KV_P2P_LOOKUP=" + a.url + "," + b.url;
  const std::string ca = "KV_P2P_RELAY_CA=" + (certs / "cert.pem").string();
  mount_and_read({.seed_known = false,
                  .studio_env = {"KV_P2P_RELAYS=" + a.url, lookup, ca},
                  .desk_env = {"KV_P2P_RELAYS=" + b.url, lookup, ca}});
}

}  // namespace
