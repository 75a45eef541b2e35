// The program downloads a share link handed to it, from a sharing process over loopback,
// once the user agreed to open it and to download what it offers.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/src/fs.h"
#include "core/src/process.h"
#include "core/tests/temp_dir.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
const std::string kKelvarun = std::string(KV_BINARY_DIR) + "/tray/kelvarun";
const std::string kKvtool = std::string(KV_BINARY_DIR) + "/tools/kvtool";

// Starts `program` with the test's environment, standard output into `out`.
pid_t spawn(const std::string& program, std::vector<std::string> args, const std::vector<std::string>& env,
            const std::filesystem::path& out) {
  std::vector<std::string> all_env;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    if (v.rfind("TARVOLK_", 0) != 0 && v.rfind("HOME=", 0) != 0 && v.rfind("XDG_", 0) != 0) all_env.push_back(v);
  }
  all_env.insert(all_env.end(), env.begin(), env.end());
  std::vector<char*> envp, argv{const_cast<char*>(program.c_str())};
  for (auto& e : all_env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Polls (at most a minute) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

TEST(ShareProgram, DownloadsALinkHandedToTheRunningCopy) {
  if (!std::filesystem::exists(kKelvarun)) GTEST_SKIP() << "kelvarun is not built";
  kv::testing::TempDir tmp;
  std::filesystem::create_directories(tmp / "drive");
  ASSERT_TRUE(kv::fs::write_atomic(tmp / "drive" / "clip.mov", std::string(3'000'000, 'c')).ok());
  const std::vector<std::string> env = {"KV_P2P_RELAYS=", "HOME=" + (tmp / "home").string(),
                                        "KV_KEYCHAIN_DIR=" + (tmp / "keychain").string(),
                                        "TARVOLK_CONFIG_DIR=" + (tmp / "config").string(), "TARVOLK_NO_INDEXER=1",
                                        "TARVOLK_DIALOGS=automation"};
  pid_t sharer = spawn(kKvtool,
                       {"share", "serve", "--config", (tmp / "owner").string(), "--drive", "D=" + (tmp / "drive").string(),
                        "--item", (tmp / "drive" / "clip.mov").string()},
                       {"KV_P2P_RELAYS="}, tmp / "serve.out");
  pid_t program = spawn(kKelvarun, {}, env, tmp / "program.out");
  // Both processes end with the test, however it ends: left running they would hold
  // the test's output open and stall whoever waits for it.
  std::shared_ptr<void> reap(nullptr, [&](void*) {
    for (pid_t pid : {program, sharer}) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  });
  std::string link;
  ASSERT_TRUE(eventually([&] {
    auto text = kv::fs::read_file(tmp / "serve.out");
    if (!text || text->find('\n') == std::string::npos) return false;
    link = nlohmann::json::parse(text->substr(0, text->find('\n')))["link"];
    return true;
  }));
  // The running copy takes the link as soon as it shows its menu.
  ASSERT_TRUE(eventually([&] {
    auto r = kv::process::run({.program = kKvtool, .args = {"ctl", "open-url", "kelvarun://open#" + link.substr(link.find('#') + 1)},
                               .time_limit = 20s, .extra_env = {"TARVOLK_CONFIG_DIR=" + (tmp / "config").string()}});
    return r.ok() && r->exit_code == 0;
  }));
  // Nobody is contacted before the user agrees; then the program asks about the item.
  const std::vector<std::string> ctl_env = {"TARVOLK_CONFIG_DIR=" + (tmp / "config").string()};
  auto answer = [&](const std::string& title, const std::string& button) {
    nlohmann::json shown;
    EXPECT_TRUE(eventually([&] {
      auto r = kv::process::run({.program = kKvtool, .args = {"ctl", "dialog"}, .time_limit = 20s, .extra_env = ctl_env});
      if (!r.ok() || r->exit_code != 0) return false;
      shown = nlohmann::json::parse(r->out);
      return shown["dialog"].is_object() && shown["dialog"]["title"] == title;
    })) << shown;
    auto r = kv::process::run({.program = kKvtool, .args = {"ctl", "answer", button}, .time_limit = 20s, .extra_env = ctl_env});
    EXPECT_TRUE(r.ok() && r->exit_code == 0);
  };
  answer("Open this share link?", "Open");
  answer("Download \u201cclip.mov\u201d (3.0 MB)?", "Download");
  const auto saved = tmp / "home" / "Downloads" / "clip.mov";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(saved); }));
  EXPECT_EQ(std::filesystem::file_size(saved), 3'000'000u);
}

// One computer's copy of the program, reached only through `kvtool ctl`.
struct Copy {
  std::filesystem::path config;
  nlohmann::json ctl(const std::vector<std::string>& args, bool must = true) const {
    auto r = kv::process::run({.program = kKvtool, .args = args, .time_limit = 20s,
                               .extra_env = {"TARVOLK_CONFIG_DIR=" + config.string()}});
    if (!r.ok() || r->out.empty()) {
      EXPECT_FALSE(must) << "kvtool ctl failed: " << (r.ok() ? r->err : r.error().to_string());
      return nlohmann::json();
    }
    if (must) {
      EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
    }
    return nlohmann::json::parse(r->out, nullptr, false);
  }
  // Answers the dialog with this title once it waits.
  void answer(const std::string& title, std::vector<std::string> args) const {
    nlohmann::json shown;
    EXPECT_TRUE(eventually([&] {
      shown = ctl({"ctl", "dialog"}, false);
      return shown.is_object() && shown["dialog"].is_object() && shown["dialog"]["title"] == title;
    })) << title << ": " << shown;
    args.insert(args.begin(), {"ctl", "answer"});
    ctl(args);
  }
  bool ready() const {
    auto menu = ctl({"ctl", "menu"}, false);
    return menu.is_object() && menu["ok"] == true;
  }
};

// Two computers, each a real program with its own settings folder, on loopback: the
// second pairs with the first by its invite and shows its drives, then downloads a
// folder the first shares by link. Everything is done as a user would, through the menus
// and dialogs over the control socket.
TEST(ShareProgram, TwoComputersPairMountShareAndDownload) {
  if (!std::filesystem::exists(kKelvarun)) GTEST_SKIP() << "kelvarun is not built";
  auto probe = kv::process::run({.program = "/usr/bin/unshare", .args = {"-m", "--propagation", "private", "/bin/true"},
                                 .time_limit = 5s});
  if (!probe.ok() || probe->exit_code != 0) GTEST_SKIP() << "no mount namespace here";
  kv::testing::TempDir tmp;
  const Copy owner{tmp / "owner"}, friend_copy{tmp / "friend"};
  auto env_of = [&](const std::string& who) {
    return std::vector<std::string>{"KV_P2P_RELAYS=", "HOME=" + (tmp / who / "home").string(),
                                    "KV_KEYCHAIN_DIR=" + (tmp / who / "keychain").string(),
                                    "TARVOLK_CONFIG_DIR=" + (tmp / who).string(), "TARVOLK_NO_INDEXER=1",
                                    "TARVOLK_DIALOGS=automation"};
  };
  // The owner's computer has an external drive: a small file system under /mnt, seen only
  // in the owner's mount namespace. It runs until the stop file appears.
  const auto stop = tmp / "stop";
  std::string script = R"(set -e
drive=/mnt/kvtwo-$$
mkdir -p "$drive" && mount -t tmpfs -o size=8m tmpfs "$drive"
mkdir "$drive/photos" && echo one > "$drive/photos/a.txt" && mkdir "$drive/photos/b" && echo two > "$drive/photos/b/c.txt"
echo "$drive" > "$3.drive"
"$1" 2>"$2" & pid=$!
while [ ! -e "$3" ] && kill -0 $pid 2>/dev/null; do sleep 0.1; done
kill -TERM $pid 2>/dev/null || true
wait $pid || true
umount "$drive"; rmdir "$drive"
)";
  pid_t owner_ns = spawn("/usr/bin/unshare",
                         {"-m", "--propagation", "private", "/bin/sh", "-c", script, "sh", kKelvarun,
                          (tmp / "owner.err").string(), stop.string()},
                         env_of("owner"), tmp / "owner.out");
  pid_t friend_pid = spawn(kKelvarun, {}, env_of("friend"), tmp / "friend.out");
  // Both end with the test, however it ends: the friend quits (its mount goes with it),
  // the owner's namespace stops its program and removes the drive.
  auto ended_within = [](pid_t pid, std::chrono::seconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  std::shared_ptr<void> reap(nullptr, [&](void*) {
    friend_copy.ctl({"ctl", "quit"}, false);
    if (!ended_within(friend_pid, 10s)) {
      ::kill(friend_pid, SIGKILL);
      ::waitpid(friend_pid, nullptr, 0);
    }
    (void)kv::fs::write_atomic(stop, "");
    if (!ended_within(owner_ns, 15s)) {
      ::kill(owner_ns, SIGKILL);
      ::waitpid(owner_ns, nullptr, 0);
    }
  });
  ASSERT_TRUE(eventually([&] { return owner.ready() && friend_copy.ready(); })) << kv::fs::read_file(tmp / "owner.err").value_or("");
  std::string drive;
  ASSERT_TRUE(eventually([&] {
    auto text = kv::fs::read_file(tmp / "stop.drive");
    if (text) drive = text->substr(0, text->find('\n'));
    return !drive.empty();
  }));

  // Pairing: the owner's invite goes to the friend's clipboard, and the friend connects.
  owner.ctl({"ctl", "choose", "Add a Device\u2026"});
  std::string invite = owner.ctl({"ctl", "clipboard"})["text"];
  ASSERT_EQ(invite.rfind("TARVOLK1", 0), 0u) << invite;
  friend_copy.ctl({"ctl", "set-clipboard", invite});
  friend_copy.ctl({"ctl", "choose", "Connect to a Computer\u2026"});
  nlohmann::json mounts;
  EXPECT_TRUE(eventually([&] {
    mounts = friend_copy.ctl({"ctl", "mounts"}, false);
    return mounts.is_object() && mounts["mounts"].is_array() && !mounts["mounts"].empty();
  })) << mounts << kv::fs::read_file(tmp / "friend.out").value_or("");
  EXPECT_TRUE(eventually([&] {
    auto menu = friend_copy.ctl({"ctl", "menu"}, false).dump();
    return menu.find("\u2014 Connected") != std::string::npos;
  }));

  // Sharing: the owner makes a link to the folder; the friend opens it and downloads.
  owner.ctl({"ctl", "choose", "Share a Link\u2026"});
  owner.answer("", {"Create Link", "--path", drive + "/photos", "--row", "1"});
  owner.answer("Link to \u201cphotos\u201d copied", {"OK"});
  std::string link = owner.ctl({"ctl", "clipboard"})["text"];
  ASSERT_NE(link.find("#KVSHARE1"), std::string::npos) << link;
  friend_copy.ctl({"ctl", "open-url", "kelvarun://open#" + link.substr(link.find('#') + 1)});
  friend_copy.answer("Open this share link?", {"Open"});
  friend_copy.answer("Download the folder \u201cphotos\u201d?", {"Download"});
  const auto saved = tmp / "friend" / "home" / "Downloads" / "photos";
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(saved / "b" / "c.txt"); }));
  EXPECT_EQ(kv::fs::read_file(saved / "a.txt").value_or(""), "one\n");
  friend_copy.answer("\u201cphotos\u201d downloaded", {"OK"});
  // Seven days from the moment of sharing: the menu counts whole days left.
  EXPECT_NE(owner.ctl({"ctl", "menu"}).dump().find("photos \u2014 6 days left"), std::string::npos);
}

}  // namespace
