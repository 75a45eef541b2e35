// Two computers of one account, each a real program with its own settings folder on
// loopback: once both are signed in, the second shows the first's drive in
// ~/Kelvarun/<computer> without pairing, and a file read there is byte for byte the
// file on the drive.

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

namespace {

using namespace kv::shell::testing;
using namespace std::chrono_literals;

// Signs the copy in by e-mail code, as the user would, and waits until its menu shows it.
void sign_in(const Copy& copy) {
  copy.ctl({"ctl", "choose", "Sign In with Email\u2026"});
  copy.answer("Sign in with your email", {"Send Code", "--text", "anna@example.com"});
  copy.answer("Type the code from the email", {"Sign In", "--text", "123456"});
  nlohmann::json menu;
  EXPECT_TRUE(eventually([&] {
    menu = copy.ctl({"ctl", "menu"}, false);
    return menu.dump().find("Account: anna@example.com") != std::string::npos;
  })) << menu;
}

TEST(MountProgram, TheAccountsOtherComputerShowsItsDriveAndAFileReadsAsOnIt) {
  if (!std::filesystem::exists(kKelvarun)) GTEST_SKIP() << "kelvarun is not built";
  if (!mount_namespaces()) GTEST_SKIP() << "no mount namespace here";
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
    return std::vector<std::string>{"KV_P2P_RELAYS=", "HOME=" + (tmp / who / "home").string(),
                                    "KV_KEYCHAIN_DIR=" + (tmp / who / "keychain").string(),
                                    "TARVOLK_CONFIG_DIR=" + (tmp / who).string(), "TARVOLK_NO_INDEXER=1",
                                    "TARVOLK_DIALOGS=automation", "TARVOLK_ACCOUNT_SERVICE=" + service.base,
                                    "TARVOLK_SERVICE_KEY=" + kv::account::key_text(service.service_pub)};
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
                          env_of("studio"), tmp / "studio.out");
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

  // The desk has reached the studio before: it remembers the address the studio's own
  // invite gives, as no relay is there to find it.
  std::string invite = studio.ctl({"ctl", "invite"})["ticket"];
  auto ticket = kv::remote::Ticket::from_str(invite);
  ASSERT_TRUE(ticket) << invite;
  std::filesystem::create_directories(desk.config);
  ASSERT_TRUE(kv::remote::known_addrs::save_file(desk.config / kv::remote::kKnownAddrsFile, {ticket->addr}).ok());

  desk_pid = spawn(kKelvarun, {}, env_of("desk"), tmp / "desk.out");
  ASSERT_TRUE(eventually([&] { return desk.ready(); }));
  sign_in(desk);
  std::string folder;
  nlohmann::json mounts;
  ASSERT_TRUE(eventually([&] {
    mounts = desk.ctl({"ctl", "mounts"}, false);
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
}

}  // namespace
