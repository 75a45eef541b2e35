/*
 * Checks start at login on a desktop that uses autostart entries: the text of the entry, switching
 * it on and off, taking over property lists left under Library, and refusing when there is no home
 * folder. The StartAtLogin tests work on real files under a temporary HOME and compare the whole
 * folder tree afterwards, so a stray file or folder fails them as surely as a missing one.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "core/src/autostart.h"
#include "core/src/fs.h"
#include "core/tests/env_guard.h"
#include "core/tests/forked_child.h"
#include "core/tests/temp_dir.h"
#include "platform/src/autostart/xdg_autostart.h"

namespace kv::autostart {
namespace KV_UNITY_ID {

namespace stdfs = std::filesystem;

// Two layers of escaping meet in Exec. Inside the quotes a backslash goes before a double quote,
// backtick, dollar or backslash; then the desktop file's string rules double each of those
// backslashes. So a quote ends up behind two backslashes, and one backslash in the path becomes
// four. A percent sign is doubled, as it would otherwise start a field code, and a line break
// becomes the two characters \n.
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

// Points HOME at a temporary folder and unsets XDG_CONFIG_HOME, so the autostart folder falls back
// to .config/autostart below it. places() has to be called after that, or the tests would work on
// the real user's folders.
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

// The names of everything under a folder, relative to it ("" when nothing).
std::string tree(const stdfs::path& root) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) names.push_back(stdfs::relative(e.path(), root));
  // Directory iteration has no fixed order; sorting makes the joined string comparable.
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

TEST_F(StartAtLogin, IsTheAutostartEntryAloneAndWritesNothingUnderLibrary) {
  EXPECT_EQ(places_.xdg_autostart, tmp_ / ".config/autostart");
  EXPECT_FALSE(is_enabled());
  ASSERT_TRUE(set_enabled(false, "/usr/bin/kelvarun").ok());  // off when off is fine
  ASSERT_TRUE(set_enabled(true, "/usr/bin/kelvarun").ok());
  // Enabling twice must leave the same single entry.
  ASSERT_TRUE(set_enabled(true, "/usr/bin/kelvarun").ok());
  EXPECT_TRUE(is_enabled());
  EXPECT_EQ(fs::read_file(entry()).value_or(""), platform::autostart_entry("/usr/bin/kelvarun"));
  EXPECT_EQ(tree(tmp_.path()), ".config .config/autostart .config/autostart/com.kelvarun.autostart.desktop");
  // The session's own settings removed the entry: start at login is off.
  stdfs::remove(entry());
  EXPECT_FALSE(is_enabled());
  ASSERT_TRUE(set_enabled(true, "/usr/bin/kelvarun").ok());
  // Switching off needs no program path, and it removes the entry but leaves its folder.
  ASSERT_TRUE(set_enabled(false, "ignored").ok());
  EXPECT_FALSE(is_enabled());
  EXPECT_EQ(tree(tmp_.path()), ".config .config/autostart");
}

// A list under the old label always turns start at login on. A list under the current label alone
// doesn't: without an entry beside it the user has switched it off, and the migration must not
// switch it back on. In these rows the lists are gone afterwards, and Library too, unless another
// file is in it.
TEST_F(StartAtLogin, MovesPropertyListsOfEarlierReleasesIntoTheEntry) {
  struct Case {
    const char* what;
    bool old_present, current_present, entry_present, other_file;
    bool want_on;
    const char* want_tree;
  };
  const char* kOn = ".config .config/autostart .config/autostart/com.kelvarun.autostart.desktop";
  const Case cases[] = {
      {"former only: on", true, false, false, false, true, kOn},
      {"former and current: on", true, true, false, false, true, kOn},
      {"current with its entry: stays on", false, true, true, false, true, kOn},
      {"current without its entry: stays off", false, true, false, false, false, ""},
      {"neither: nothing written", false, false, false, false, false, "Library Library/LaunchAgents"},
      {"someone else's file stays, and its folders", true, false, false, true, true,
       ".config .config/autostart .config/autostart/com.kelvarun.autostart.desktop Library Library/LaunchAgents "
       "Library/LaunchAgents/other.plist"},
  };
  for (const auto& c : cases) {
    stdfs::remove_all(tmp_ / "Library");
    stdfs::remove_all(tmp_ / ".config");
    // Made for each row, even one without lists, which is why the "neither" row still finds the
    // two empty folders: with nothing to move, nothing is tidied up.
    stdfs::create_directories(places_.launch_agents);
    if (c.old_present) fs::write_atomic(old_plist(), "old").ok();
    if (c.current_present) fs::write_atomic(plist(), "current").ok();
    if (c.entry_present) {
      // The entry has to exist before the migration runs, since its presence decides the row with
      // a current list.
      ASSERT_TRUE(set_enabled(true, "/new/kelvarun").ok());
    }
    if (c.other_file) fs::write_atomic(places_.launch_agents / "other.plist", "other").ok();
    ASSERT_TRUE(migrate_from_old_name("/new/kelvarun").ok()) << c.what;
    EXPECT_EQ(is_enabled(), c.want_on) << c.what;
    if (c.want_on) {
      EXPECT_EQ(fs::read_file(entry()).value_or(""), platform::autostart_entry("/new/kelvarun")) << c.what;
    }
    EXPECT_EQ(tree(tmp_.path()), c.want_tree) << c.what;
  }
}

TEST(StartAtLoginWithoutHome, IsOffAndRefusesChanges) {
  // A user the user database doesn't know, with HOME empty, has no home folder. The
  // checks run in a child that takes such a user id (the tests run as root).
  kv::testing::ForkedChild child([] {
    ::setenv("HOME", "", 1);
    // Giving up root can't be undone in this process, hence the child. Its result 77 means the
    // user id couldn't be changed, and the parent then skips the test instead of failing it.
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
