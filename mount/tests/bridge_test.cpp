// The bridge on its own, in front of an NFS server of a local folder, in a private mount
// namespace of this test: its exit status tells whether the folder is mounted, also when
// the word between its foreground and its background fails; it waits for a server that
// has gone without spinning; and it ends with nothing of its own left behind.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/fs.h"
#include "core/tests/temp_dir.h"
#include "core/tests/tool_process.h"
#include "core/tests/wakeups.h"
#include "mount/src/lifecycle.h"
#include "mount/tests/support.h"
#include "nfs/src/local_fs.h"
#include "nfs/tests/test_support.h"

namespace kv::mount {
namespace KV_UNITY_ID {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

class Bridge : public test::InOwnMountNamespace {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(InOwnMountNamespace::SetUp());
    // A background bridge whose foreground has gone becomes this process's child, so that
    // its exit status can be read.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    fsys::create_directories(tmp / "src");
    std::ofstream(tmp / "src" / "note.txt") << "hello";
    fsys::create_directories(mnt);
    auto opened = nfs::LocalFolderFs::open((tmp / "src").string());
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    local = *opened;
    served = std::make_unique<nfs::test::Served>(local, nfs::ServerOptions{.export_name = "bridged"});
  }
  void TearDown() override {
    ::umount2(mnt.c_str(), MNT_DETACH);
    for (pid_t p : bridges()) ::kill(p, SIGKILL);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  std::vector<pid_t> bridges() { return test::processes_of(mnt, bridge.string()); }
  // Mounts the folder through a bridge whose environment also holds `env`; the id of the
  // bridge gone to the background, or -1.
  pid_t mount_bridge(const std::vector<std::string>& env) {
    kv::testing::ToolProcess fore(bridge.string(), {std::to_string(served->port()), "bridged", mnt.string()},
                                  tmp / "bridge.err", env);
    EXPECT_EQ(fore.failure(), "");
    const std::string out = fore.rest(60s);
    const int status = fore.wait(60s);
    EXPECT_EQ(status, 0) << fs::read_file(tmp / "bridge.err").value_or("");
    return status == 0 ? static_cast<pid_t>(std::stol(out)) : -1;
  }

  kv::testing::TempDir tmp;
  fsys::path mnt = tmp / "mnt";
  // The bridge's own code, with the faults and time-outs the environment names.
  const fsys::path bridge = KV_TEST_BRIDGE;
  std::shared_ptr<nfs::LocalFolderFs> local;
  std::unique_ptr<nfs::test::Served> served;
};

// The foreground ends with status 0 only once the background said it runs and its id is
// printed. When the background can't say so, or the foreground can't pass it on, the
// foreground ends the background and unmounts the folder before it ends with status 1;
// a background whose foreground has gone before it could say it runs undoes the mount
// itself.
TEST_F(Bridge, EndsMountedOrLeavesNothingBehind) {
  struct Case {
    const char* fault;
    bool kill_foreground;  // once the background runs
  };
  const Case cases[] = {
      {"", false},         {"die", false},        {"silent", false},  {"garbled", false},
      {"unreadable", false}, {"unprinted", false}, {"orphaned", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.fault ? c.fault : "no fault");
    const fsys::path err = tmp / "bridge.err";
    kv::testing::ToolProcess fore(bridge.string(), {std::to_string(served->port()), "bridged", mnt.string()}, err,
                                  {std::string("KV_TEST_BRIDGE_REPORT=") + c.fault});
    ASSERT_EQ(fore.failure(), "");
    pid_t background = -1;
    if (c.kill_foreground) {
      const pid_t foreground = fore.pid();
      ASSERT_TRUE(test::eventually([&] {
        for (pid_t p : bridges())
          if (test::parent_of(p) == foreground) background = p;
        return background > 0 && is_mounted(mnt);
      }));
      fore.signal(SIGKILL);
    }
    const std::string out = fore.rest(60s);
    const int status = fore.wait(60s);
    const std::string said = fs::read_file(err).value_or("");
    if (!*c.fault) {
      ASSERT_EQ(status, 0) << said;
      ASSERT_TRUE(is_mounted(mnt));
      EXPECT_EQ(bridges(), std::vector<pid_t>{static_cast<pid_t>(std::stol(out))});
      EXPECT_EQ(fs::read_file(mnt / "note.txt").value_or(""), "hello");
      ASSERT_EQ(::umount2(mnt.c_str(), MNT_DETACH), 0);
      // Unmounted, it ends.
      ASSERT_TRUE(test::eventually([&] { return bridges().empty(); }));
      continue;
    }
    EXPECT_EQ(out, "");
    if (c.kill_foreground) {
      // Its foreground gone, the background can't say it runs: it unmounts and ends.
      int ended = 0;
      ASSERT_TRUE(test::eventually([&] { return ::waitpid(background, &ended, WNOHANG) == background; }));
      EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 1) << ended;
    } else {
      EXPECT_EQ(status, 1) << said;
    }
    // Undone before the failure is told.
    EXPECT_FALSE(is_mounted(mnt)) << said;
    EXPECT_EQ(bridges(), std::vector<pid_t>{}) << said;
    ::umount2(mnt.c_str(), MNT_DETACH);
    for (pid_t p : bridges()) ::kill(p, SIGKILL);
  }
}

// A bridge whose NFS server has gone while it serves its folder (the program that runs the
// server crashed or was killed) waits for it with the processor asleep, whether nobody
// asks or a caller waits; a caller is given an error within its limits; and once the
// server is back at its address, the caller waiting then gets its answer and the folder
// serves again.
TEST_F(Bridge, WaitsWithoutSpinningWhileItsServerIsGone) {
  fsys::create_directories(tmp / "src" / "sub");
  std::ofstream(tmp / "src" / "sub" / "inner.txt") << "inner";
  // A listing is given up after 4 tries of 200 ms each, not of a minute.
  const pid_t pid = mount_bridge({"KV_TEST_LIST_TIMEOUT_MS=200"});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(fs::read_file(mnt / "note.txt").value_or(""), "hello");
  ASSERT_TRUE(fsys::is_directory(mnt / "sub"));
  const auto port = served->port();
  served.reset();
  std::ofstream(tmp / "src" / "later.txt") << "later";

  // The bridge's processor time while `wait` runs, as a share of the time it took.
  auto busy = [&](const std::function<void()>& wait) {
    const double before = kv::testing::processor_seconds(pid);
    const auto start = std::chrono::steady_clock::now();
    wait();
    const double after = kv::testing::processor_seconds(pid);
    EXPECT_GE(after, 0) << "the bridge has gone";
    return (after - before) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  EXPECT_LT(busy([] { std::this_thread::sleep_for(800ms); }), 0.2) << "while nobody asks";
  std::error_code listed;
  EXPECT_LT(busy([&] { fsys::directory_iterator(mnt / "sub", listed); }), 0.2) << "while a listing waits";
  EXPECT_EQ(listed, std::errc::io_error) << listed.message();

  auto later = std::async(std::launch::async, [&] { return fs::read_file(mnt / "later.txt").value_or("(failed)"); });
  EXPECT_LT(busy([] { std::this_thread::sleep_for(800ms); }), 0.2) << "while a read waits";
  served = std::make_unique<nfs::test::Served>(local, nfs::ServerOptions{.export_name = "bridged", .port = port});
  EXPECT_EQ(later.get(), "later");
  std::vector<std::string> names;
  for (const auto& e : fsys::directory_iterator(mnt / "sub")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"inner.txt"});
}

// A bridge whose session ends while files and folders are still open lets go of them: the
// kernel drops the releases it hasn't handed over yet when the folder is unmounted. Ended
// as a signal ends it, with a file read and a folder listed still open, it ends with
// status 0 and, built with a sanitizer, nothing reported.
TEST_F(Bridge, LetsGoOfWhatTheKernelNeverReleased) {
  // The sanitizer's report goes to files: the bridge's own output is gone once it is in
  // the background.
  const char* options = std::getenv("ASAN_OPTIONS");
  const pid_t pid = mount_bridge(
      {"ASAN_OPTIONS=" + std::string(options ? options : "") + ":log_path=" + (tmp / "bridge-asan").string()});
  ASSERT_GT(pid, 0);
  const int file = ::open((mnt / "note.txt").c_str(), O_RDONLY);
  ASSERT_GE(file, 0) << std::strerror(errno);
  char c = 0;
  EXPECT_EQ(::read(file, &c, 1), 1);
  DIR* dir = ::opendir(mnt.c_str());
  ASSERT_NE(dir, nullptr) << std::strerror(errno);
  EXPECT_NE(::readdir(dir), nullptr);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_TRUE(test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
  ::closedir(dir);
  ::close(file);
  std::string reports;
  for (const auto& e : fsys::directory_iterator(tmp.path()))
    if (e.path().filename().string().rfind("bridge-asan", 0) == 0) reports += fs::read_file(e.path()).value_or("");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << reports;
  EXPECT_EQ(reports, "");
}

}  // namespace
}  // namespace kv::mount
