#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/src/autostart.h"
#include "core/src/fs.h"
#include "core/tests/env_guard.h"
#include "core/tests/forked_child.h"
#include "core/tests/temp_dir.h"
#include "platform/src/autostart/xdg_autostart.h"

namespace kv::autostart {
namespace KV_UNITY_ID {

namespace stdfs = std::filesystem;

TEST(XdgAutostart, ExecRunsExactlyTheProgram) {
  struct Case {
    const char* path;
    const char* exec;
  };
  const Case cases[] = {
      {"/usr/bin/kelvarun", R"("/usr/bin/kelvarun")"},
      {"/opt/My Apps/kelvarun", R"("/opt/My Apps/kelvarun")"},
      {"/a\"b`c$d", R"("/a\\"b\\`c\\$d")"},
      {"/a\\b", R"("/a\\\\b")"},
      {"/100%/x", R"("/100%%/x")"},
      {"/line\nbreak", R"("/line\nbreak")"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::desktop_exec(c.path), c.exec) << c.path;
  EXPECT_EQ(platform::autostart_entry("/usr/bin/kelvarun"),
            "[Desktop Entry]\nType=Application\nName=Kelvarun\nComment=Start Kelvarun at login\n"
            "Exec=\"/usr/bin/kelvarun\"\nTerminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n");
}

class StartAtLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", tmp_.path().string());
    env_.unset("XDG_CONFIG_HOME");
    places_ = *places();
  }
  stdfs::path plist() const { return plist_path(places_.launch_agents); }
  stdfs::path old_plist() const { return plist_path(places_.launch_agents, kOldLabel); }
  stdfs::path entry() const { return places_.xdg_autostart / "com.kelvarun.autostart.desktop"; }

  kv::testing::TempDir tmp_;
  kv::testing::EnvGuard env_;
  Places places_;
};

TEST_F(StartAtLogin, KeepsThePlistAndTheAutostartEntryInStep) {
  EXPECT_EQ(places_.launch_agents, tmp_ / "Library/LaunchAgents");
  EXPECT_EQ(places_.xdg_autostart, tmp_ / ".config/autostart");
  EXPECT_FALSE(is_enabled());
  ASSERT_TRUE(set_enabled(false, "/usr/bin/kelvarun").ok());  // off when off is fine
  ASSERT_TRUE(set_enabled(true, "/usr/bin/kelvarun").ok());
  ASSERT_TRUE(set_enabled(true, "/usr/bin/kelvarun").ok());
  EXPECT_TRUE(is_enabled());
  EXPECT_EQ(fs::read_file(plist()).value_or(""), launch_agent_plist("/usr/bin/kelvarun"));
  EXPECT_EQ(fs::read_file(entry()).value_or(""), platform::autostart_entry("/usr/bin/kelvarun"));
  // The session's own settings removed the entry: start at login is off.
  stdfs::remove(entry());
  EXPECT_FALSE(is_enabled());
  ASSERT_TRUE(set_enabled(true, "/usr/bin/kelvarun").ok());
  ASSERT_TRUE(set_enabled(false, "ignored").ok());
  EXPECT_FALSE(stdfs::exists(plist()));
  EXPECT_FALSE(stdfs::exists(entry()));
  EXPECT_FALSE(is_enabled());
}

TEST_F(StartAtLogin, MovesFromTheFormerLabel) {
  struct Case {
    const char* what;
    bool old_present, current_present;
    bool want_current;
  };
  const Case cases[] = {
      {"former only: replaced", true, false, true},
      {"both: current overwritten", true, true, true},
      {"neither: nothing written", false, false, false},
      {"current only: unchanged", false, true, true},
  };
  for (const auto& c : cases) {
    stdfs::remove_all(tmp_ / "Library");
    stdfs::remove_all(tmp_ / ".config");
    stdfs::create_directories(places_.launch_agents);
    if (c.old_present) fs::write_atomic(old_plist(), "old").ok();
    if (c.current_present) fs::write_atomic(plist(), "current").ok();
    ASSERT_TRUE(migrate_from_old_name("/new/kelvarun").ok()) << c.what;
    EXPECT_FALSE(stdfs::exists(old_plist())) << c.what;
    EXPECT_EQ(stdfs::exists(plist()), c.want_current) << c.what;
    if (c.old_present) {
      EXPECT_EQ(fs::read_file(plist()).value_or(""), launch_agent_plist("/new/kelvarun")) << c.what;
      EXPECT_TRUE(is_enabled()) << c.what;
    } else if (c.current_present) {
      EXPECT_EQ(fs::read_file(plist()).value_or(""), "current") << c.what;
    }
  }
}

TEST(StartAtLoginWithoutHome, IsOffAndRefusesChanges) {
  // A user the user database doesn't know, with HOME empty, has no home folder. The
  // checks run in a child that takes such a user id (the tests run as root).
  kv::testing::ForkedChild child([] {
    ::setenv("HOME", "", 1);
    if (::setuid(54321) != 0) return 77;
    bool good = !places() && !is_enabled() &&
                set_enabled(true, "/x").error().to_string() == "no home folder" &&
                set_enabled(false, "/x").error().to_string() == "no home folder" &&
                migrate_from_old_name("/x").error().to_string() == "no home folder";
    return good ? 0 : 1;
  });
  const int status = child.wait(std::chrono::seconds(60));
  if (status == 77) GTEST_SKIP() << "can't take another user id here";
  EXPECT_EQ(status, 0) << child.report();
}

}  // namespace
}  // namespace kv::autostart
