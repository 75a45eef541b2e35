// The program downloads a share link handed to it, from a sharing process over loopback.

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
                                        "TARVOLK_CONFIG_DIR=" + (tmp / "config").string(), "TARVOLK_NO_INDEXER=1"};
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
  const auto saved = tmp / "home" / "Downloads" / "clip.mov";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(saved); }));
  EXPECT_EQ(std::filesystem::file_size(saved), 3'000'000u);
}

}  // namespace
