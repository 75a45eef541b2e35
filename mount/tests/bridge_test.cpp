// The bridge on its own, in front of an NFS server of a local folder, in a private mount
// namespace of this test: its exit status tells whether the folder is mounted, also when
// the word between its foreground and its background fails.

#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/src/fs.h"
#include "core/tests/temp_dir.h"
#include "core/tests/tool_process.h"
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
    auto local = nfs::LocalFolderFs::open((tmp / "src").string());
    ASSERT_TRUE(local.ok()) << local.error().to_string();
    served = std::make_unique<nfs::test::Served>(*local, nfs::ServerOptions{.export_name = "bridged"});
  }
  void TearDown() override {
    ::umount2(mnt.c_str(), MNT_DETACH);
    for (pid_t p : bridges()) ::kill(p, SIGKILL);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  std::vector<pid_t> bridges() { return test::processes_of(mnt, bridge.string()); }

  kv::testing::TempDir tmp;
  fsys::path mnt = tmp / "mnt";
  const fsys::path bridge = bridge_path();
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

}  // namespace
}  // namespace kv::mount
