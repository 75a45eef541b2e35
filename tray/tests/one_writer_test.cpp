// While the program runs, its state files have one writer: a kvtool command that would
// change one acts through the running program or refuses, saying what to do instead.

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/src/fs.h"
#include "core/src/process.h"
#include "core/tests/temp_dir.h"
#include "tray/tests/two_programs.h"

namespace KV_UNITY_ID {

using namespace kv::shell::testing;
using namespace std::chrono_literals;

// Runs kelvarun and kvtool as separate processes on one temporary folder and compares what kvtool
// reports with what the program then shows, serves and keeps on disk. Both learn the folder from
// TARVOLK_CONFIG_DIR; this environment also puts the program's home and keychain below it, so each
// copy has its own. The tests set up a guard right after each spawn, wait for ready() before the
// first ctl request, and record the state to compare with before the commands under test run.
std::vector<std::string> program_env(const std::filesystem::path& config) {
  return {"KV_P2P_RELAYS=", "HOME=" + (config / "home").string(), "KV_KEYCHAIN_DIR=" + (config / "keychain").string(),
          "TARVOLK_CONFIG_DIR=" + config.string(), "TARVOLK_NO_INDEXER=1", "TARVOLK_DIALOGS=automation"};
}

// An error result means the run itself failed; a command that ran and refused is an ok result with
// a nonzero exit code, so callers check the two separately.
kv::Result<kv::process::Output> kvtool(const std::vector<std::string>& args, const std::filesystem::path& config) {
  return kv::process::run({.program = kKvtool, .args = args, .time_limit = 60s,
                           .extra_env = {"KV_P2P_RELAYS=", "TARVOLK_CONFIG_DIR=" + config.string()}});
}

// The owner shares a folder of a drive by link; a recipient downloads it. Turned off with
// kvtool beside the running program, the link is no longer served and the menu drops it.
TEST(OneWriter, RevokeBesideTheRunningProgramTurnsTheLinkOff) {
  if (!std::filesystem::exists(kKelvarun)) GTEST_SKIP() << "kelvarun is not built";
  if (!mount_namespaces()) GTEST_SKIP() << "no mount namespace here";
  kv::testing::TempDir tmp;
  const Copy owner{tmp / "owner"};
  const auto stop = tmp / "stop";
  // The script leaves the drive's path in "$3.drive", beside the stop file, because the name holds
  // the shell's own process id and the test can't know it beforehand. The mount exists only in the
  // script's namespace: the test passes paths on it to the program and never opens them itself.
  std::string script = R"(set -e
drive=/mnt/kvrevoke-$$
mkdir -p "$drive" && mount -t tmpfs -o size=8m tmpfs "$drive"
mkdir "$drive/photos" && echo one > "$drive/photos/a.txt"
echo "$drive" > "$3.drive"
)" + kRunUntilStop;
  // The word "sh" after the script becomes $0, so kelvarun is $1, the error file $2 and the stop
  // file $3.
  pid_t owner_ns = spawn("/usr/bin/unshare",
                         {"-m", "--propagation", "private", "/bin/sh", "-c", script, "sh", kKelvarun,
                          (tmp / "owner.err").string(), stop.string()},
                         program_env(owner.config), tmp / "owner.out");
  // A shared_ptr made from nullptr with a deleter still runs that deleter at scope end, also when
  // an ASSERT returns early. Declared after tmp, it runs before the folder goes, while owner.err
  // can still be read.
  std::shared_ptr<void> reap(nullptr, [&](void*) {
    end_both(Copy{}, -1, stop, owner_ns);
    if (::testing::Test::HasFailure()) {
      std::cerr << "owner's output:\n" << kv::fs::read_file(tmp / "owner.err").value_or("") << "\n";
    }
  });
  ASSERT_TRUE(eventually([&] { return owner.ready(); })) << kv::fs::read_file(tmp / "owner.err").value_or("");
  const std::string drive = drive_made(stop);
  ASSERT_FALSE(drive.empty());
  owner.ctl({"ctl", "choose", "Share a Link\u2026"});
  owner.answer("", {"Create Link", "--path", drive + "/photos", "--row", "1"});
  owner.answer("Link to \u201cphotos\u201d copied", {"OK"});
  const std::string link = owner.ctl({"ctl", "clipboard"})["text"];
  // Both downloads use the same recipient and link and differ only in the target folder, so files
  // left by the first can't be why the second fails.
  auto fetch = [&](const std::string& into) {
    return kvtool({"share", "get", "--config", (tmp / "recipient").string(), link, "--into", (tmp / into).string()},
                  tmp / "recipient");
  };
  auto first = fetch("first");
  ASSERT_TRUE(first.ok() && first->exit_code == 0) << (first.ok() ? first->err : first.error().to_string());
  auto listed = kvtool({"share", "list", "--config", owner.config.string()}, owner.config);
  ASSERT_TRUE(listed.ok() && listed->exit_code == 0);
  // Parses the first line alone; the owner has made one share, so that line is its entry.
  const std::string id = nlohmann::json::parse(listed->out.substr(0, listed->out.find('\n')))["id"];
  // Shows that the text is in the menu while the link is on; without this, its absence after the
  // revoke would prove nothing.
  ASSERT_NE(owner.ask("menu").dump().find("photos \u2014"), std::string::npos);

  auto revoked = kvtool({"share", "revoke", "--config", owner.config.string(), id}, owner.config);
  ASSERT_TRUE(revoked.ok());
  EXPECT_EQ(revoked->exit_code, 0) << revoked->err;
  // With exceptions off, output that isn't JSON parses to a discarded value, which fails the
  // comparison instead of throwing.
  EXPECT_EQ(nlohmann::json::parse(revoked->out, nullptr, false), nlohmann::json({{"revoked", id}}));
  auto second = fetch("second");
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->exit_code, 0);
  EXPECT_NE(second->err.find("expired or been turned off"), std::string::npos) << second->err;
  EXPECT_EQ(owner.ask("menu").dump().find("photos \u2014"), std::string::npos) << owner.ask("menu");
  // A share the program doesn't have: its own answer, nothing written.
  auto again = kvtool({"share", "revoke", "--config", owner.config.string(), id}, owner.config);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->exit_code, 1);
  EXPECT_NE(again->err.find("turn the share off"), std::string::npos) << again->err;
}

// The commands that would write a file the running program keeps refuse plainly, those
// that only read write nothing, and every such file is as the program left it.
TEST(OneWriter, OtherChangesBesideTheRunningProgramAreRefused) {
  if (!std::filesystem::exists(kKelvarun)) GTEST_SKIP() << "kelvarun is not built";
  kv::testing::TempDir tmp;
  const Copy program{tmp / "config"};
  const std::string config = program.config.string();
  // Another computer, paired with from the folder before the program starts there: the
  // folder keeps its address.
  pid_t server = spawn(kKvtool, {"remote", "serve", "--config", (tmp / "server").string(), "--name", "S"},
                       {"KV_P2P_RELAYS="}, tmp / "server.out");
  std::shared_ptr<void> end_server(nullptr, [&](void*) {
    // After a failed spawn there is no process to end, and kill() with -1 or 0 would signal a
    // whole set of processes, the test's own among them.
    if (server <= 0) return;
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
  });
  nlohmann::json served;
  ASSERT_TRUE(eventually([&] {
    auto text = kv::fs::read_file(tmp / "server.out");
    // Waits for the newline, since parsing a half-written line would throw.
    if (!text || text->find('\n') == std::string::npos) return false;
    served = nlohmann::json::parse(text->substr(0, text->find('\n')));
    return true;
  }));
  const std::string ticket = served["ticket"], server_id = served["id"];
  // Must come before kelvarun starts: the same command on this folder is among the refused cases
  // below.
  auto paired = kvtool({"remote", "pair", "--config", config, ticket}, program.config);
  ASSERT_TRUE(paired.ok() && paired->exit_code == 0) << (paired.ok() ? paired->err : paired.error().to_string());
  pid_t pid = spawn(kKelvarun, {}, program_env(program.config), tmp / "program.out");
  // Guards are destroyed in reverse order, so the program ends before the server it paired with,
  // and both before tmp is removed.
  std::shared_ptr<void> reap(nullptr, [&](void*) { end_both(program, pid, tmp / "stop", -1); });
  ASSERT_TRUE(eventually([&] { return program.ready(); })) << kv::fs::read_file(tmp / "program.out").value_or("");
  const std::string invite = program.ctl({"ctl", "invite"})["ticket"];
  std::filesystem::create_directories(tmp / "drive");
  // A file that can't be read counts as "(none)", so one created or deleted shows up as a
  // difference just as an edit does. Contents are compared, not times: rewriting the same bytes
  // would pass.
  auto files = [&] {
    std::map<std::string, std::string> all;
    for (const char* name : {"settings.json", "shares.json", "paired-devices.json", "known-addresses.json",
                             "computers.json", "share-downloads.json"})
      all[name] = kv::fs::read_file(program.config / name).value_or("(none)");
    return all;
  };
  const auto before = files();
  struct Case {
    std::vector<std::string> args;
    std::string instead;  // what the refusal offers in place of the change
  };
  // Texts ending in "or " belong to changes the running program can make itself: the refusal names
  // that way first, then quitting. For the relay setting quitting is the only way offered.
  const Case cases[] = {
      {{"settings", "--keep-awake", "false"}, "Keep Computer Awake While Sharing\u201d on or off in its menu, or "},
      {{"settings", "--relay", "none"}, "keeps its settings itself: quit it first"},
      {{"remote", "pair", "--config", config, invite}, "kvtool ctl add-computer TICKET), or "},
      {{"share", "get", "--config", config, "kelvarun://share#KVSHARE1x", "--into", (tmp / "got").string()},
       "kvtool ctl open-url LINK), or "},
      {{"share", "serve", "--config", config, "--drive", "D=" + (tmp / "drive").string()}, "serves its shares"},
      {{"remote", "serve", "--config", config, "--name", "N"}, "serves its drives"},
  };
  for (const auto& c : cases) {
    // The settings commands take no --config here, so the environment names the folder for them.
    // The shorter limit matters for the serve commands, which would keep running if they weren't
    // refused.
    auto r = kv::process::run({.program = kKvtool, .args = c.args, .time_limit = 20s,
                               .extra_env = {"KV_P2P_RELAYS=", "TARVOLK_CONFIG_DIR=" + config}});
    ASSERT_TRUE(r.ok()) << c.args[0] << " " << c.args[1] << ": " << r.error().to_string();
    EXPECT_EQ(r->exit_code, 1) << c.args[0] << " " << c.args[1];
    // rfind from position 0 tests for a prefix, so the message has to open with the folder in use.
    EXPECT_EQ(r->err.rfind("kvtool: Kelvarun is running on " + config + " and ", 0), 0u) << r->err;
    EXPECT_NE(r->err.find(c.instead), std::string::npos) << r->err;
    EXPECT_NE(r->err.find("quit it first\n"), std::string::npos) << r->err;
  }
  // Asking the other computer reads the addresses the program keeps and writes none.
  auto asked = kv::process::run({.program = kKvtool, .args = {"remote", "drives", "--config", config, server_id},
                                 .time_limit = 60s, .extra_env = {"KV_P2P_RELAYS="}});
  ASSERT_TRUE(asked.ok());
  // The command gets only the server's id, so success depends on the address saved by the earlier
  // pairing and on the server still running.
  EXPECT_EQ(asked->exit_code, 0) << asked->err;
  // One comparison covers the refused commands and the read together.
  EXPECT_EQ(files(), before) << asked->out << asked->err;
  EXPECT_TRUE(program.ready());
}

}  // namespace
