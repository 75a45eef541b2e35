/*
 * These tests start the tool that holds off sleep and count, by scanning /proc, the processes that
 * watch a given pid. The real inhibitor command is only compared as text; tests that run one go
 * through stand_in, which wraps the same watcher in a shell. Processes start and die
 * asynchronously, so counts are polled with a limit instead of being read once. One test does its
 * work in a forked child, because the watcher's own ending shows only when the program is killed
 * without cleanup. The last test covers the computer name and its fallback.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "core/src/fs.h"
#include "core/tests/forked_child.h"
#include "core/tests/temp_dir.h"
#include "platform/src/host/computer_name.h"
#include "platform/src/keep_awake/keep_awake.h"

namespace kv::platform {
namespace KV_UNITY_ID {

// How many live processes (zombies don't count) have `--pid=<pid>` among their arguments.
int watchers_of(pid_t pid) {
  const std::string needle = "--pid=" + std::to_string(pid);
  int found = 0;
  DIR* proc = ::opendir("/proc");
  // No expected count is negative, so an unreadable /proc fails the waits and can't pass for zero
  // watchers.
  if (!proc) return -1;
  while (dirent* e = ::readdir(proc)) {
    std::string name = e->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = fs::read_file("/proc/" + name + "/cmdline");
    auto stat = fs::read_file("/proc/" + name + "/stat");
    // A process may exit between the directory listing and these reads; it is then simply not
    // counted.
    if (!cmdline.ok() || !stat.ok()) continue;
    // The state letter comes two characters after the command name's closing parenthesis. The name
    // may hold parentheses itself, as in "12 (a) b) S 1", so the last one is searched for.
    auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] == 'Z') continue;
    std::string args = *cmdline;
    for (size_t at = 0; (at = args.find(needle, at)) != std::string::npos; at += needle.size()) {
      bool starts = at == 0 || args[at - 1] == '\0';
      bool ends = at + needle.size() == args.size() || args[at + needle.size()] == '\0';
      if (starts && ends) {
        ++found;
        break;
      }
    }
  }
  ::closedir(proc);
  return found;
}

bool wait_for_watchers(pid_t pid, int count, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (watchers_of(pid) == count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look, as the count may have become right during the final sleep.
  return watchers_of(pid) == count;
}

// The inhibitor's command with a shell standing in for systemd-inhibit (no login
// manager in the test machine): it runs the same watcher as its child.
KeepAwakeTool stand_in(pid_t pid) {
  KeepAwakeTool real = inhibit_tool(pid);
  std::string watcher;
  // The first four arguments are the inhibitor's own options; the watcher's command begins at
  // index 4. They are joined without quoting, which holds only while none contains a space or a
  // shell character.
  for (size_t i = 4; i < real.args.size(); ++i) watcher += (i > 4 ? " " : "") + real.args[i];
  // The trailing "; :" leaves the shell something to do after the watcher, so it can't replace
  // itself with it and the watcher stays a child process.
  return KeepAwakeTool{.program = "/bin/sh", .args = {"-c", watcher + "; :"}};
}

TEST(KeepAwake, InhibitsSleepForAsLongAsThisProcessRuns) {
  auto tool = inhibit_tool(4242);
  EXPECT_EQ(tool.program, "/usr/bin/systemd-inhibit");
  EXPECT_EQ(tool.args, (std::vector<std::string>{"--what=idle:sleep", "--who=Kelvarun",
                                                 "--why=Drives are shared on the network", "--mode=block",
                                                 "/usr/bin/tail", "--pid=4242", "-f", "/dev/null"}));
}

TEST(KeepAwake, OneWatcherWhileHeldNoneAfterwards) {
  pid_t self = ::getpid();
  ASSERT_EQ(watchers_of(self), 0);
  {
    auto held = KeepAwake::start_with(stand_in(self));
    ASSERT_TRUE(held.ok()) << held.error().to_string();
    EXPECT_TRUE(wait_for_watchers(self, 1, std::chrono::seconds(5)));
    {
      auto second = KeepAwake::start_with(stand_in(self));  // each start runs a tool of its own
      ASSERT_TRUE(second.ok());
      EXPECT_TRUE(wait_for_watchers(self, 2, std::chrono::seconds(5)));
    }
    // The group's SIGKILL reaches the tool's own child asynchronously.
    EXPECT_TRUE(wait_for_watchers(self, 1, std::chrono::seconds(5)));
  }
  EXPECT_TRUE(wait_for_watchers(self, 0, std::chrono::seconds(5)));  // dropping stops the tool and what it started
}

TEST(KeepAwake, TheToolEndsByItselfWhenTheProgramIsKilled) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  kv::testing::ForkedChild child([&] {
    // getpid() runs in the child here, so the watcher follows the child and not the test program.
    auto held = KeepAwake::start_with(stand_in(::getpid()));
    if (!held.ok()) std::printf("%s\n", held.error().to_string().c_str());
    char c = held.ok() && wait_for_watchers(::getpid(), 1, std::chrono::seconds(5)) ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    // Never returning keeps held's destructor from running, so nothing but the watcher itself can
    // end the watcher.
    for (;;) ::pause();
    return 0;
  });
  const pid_t program = child.pid();
  ::close(ready[1]);
  char c = 0;
  // The parent's write end is closed by now, so a child that dies early leaves end of file on the
  // pipe. The limit is well above the child's own five seconds.
  const bool said = kv::testing::read_one(ready[0], c, std::chrono::seconds(60));
  ::close(ready[0]);
  ASSERT_TRUE(said && c == 'y') << child.report();
  child.kill(SIGKILL);
  EXPECT_EQ(child.wait(std::chrono::seconds(60)), -1) << child.report();
  // A killed process keeps its pid until its parent has waited for it, so the wait above must come
  // before this check.
  EXPECT_TRUE(wait_for_watchers(program, 0, std::chrono::seconds(5)));
}

TEST(KeepAwake, AToolThatCannotWorkHereIsAnError) {
  struct Case {
    KeepAwakeTool tool;
    const char* text;
  };
  // The message is taken from the check program's error output, or from its exit status when it
  // printed nothing; a tool that can't be started gives the system's error.
  const Case cases[] = {
      {{.program = "/usr/bin/true", .check_program = "/bin/false"},
       "keeping awake isn't available here: /bin/false ended with exit status 1"},
      {{.program = "/usr/bin/true", .check_program = "/bin/sh", .check_args = {"-c", "echo 'no bus' >&2; exit 1"}},
       "keeping awake isn't available here: no bus"},
      {{.program = "/nonexistent/tool"}, "/nonexistent/tool: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = KeepAwake::start_with(c.tool);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

TEST(ComputerNameOnLinux, ReadsMachineInfoThenTheHostName) {
  kv::testing::TempDir tmp;
  std::ofstream(tmp / "machine-info") << "PRETTY_HOSTNAME=\"Ann's Studio\"\n";
  std::ofstream(tmp / "blank") << "PRETTY_HOSTNAME=\n";
  EXPECT_EQ(host::computer_name(tmp / "machine-info"), "Ann's Studio");
  // The fallback depends on the machine, so it is only required not to be empty. A blank name must
  // then give the same result as a missing file.
  std::string fallback = host::computer_name(tmp / "missing");
  EXPECT_FALSE(fallback.empty());
  EXPECT_EQ(host::computer_name(tmp / "blank"), fallback);
}

}  // namespace
}  // namespace kv::platform
