/*
 * Tests how the configuration folder is found, how Settings turn into JSON text and a file and
 * back, how the folder of the former name is moved, and how InstanceLock admits one holder per
 * folder. The folder lookup depends on environment variables, so tests that use it change them
 * through EnvGuard or inside a forked child. A private mount, another user id and rival lock
 * holders also need processes of their own; forked children answer through their exit status,
 * where 77 means that the machine doesn't allow the check and the test is skipped.
 */
#include "core/src/settings.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "core/src/fs.h"
#include "core/tests/env_guard.h"
#include "core/tests/forked_child.h"
#include "core/tests/temp_dir.h"
#include "core/tests/tool_process.h"

namespace kv::settings {
namespace KV_UNITY_ID {

namespace stdfs = std::filesystem;
using kv::testing::EnvGuard;
using kv::testing::ForkedChild;
using kv::testing::read_one;
using kv::testing::TempDir;

// Makes the parent folders first, since an ofstream doesn't create them and would fail without a
// word.
void write_text(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A failed read gives a marker instead of an error, so the comparison in the calling test fails
// and shows it.
std::string read_text(const stdfs::path& p) { return fs::read_file(p).value_or("<missing>"); }

// The home that config_dir is expected to use when HOME is empty. Having no entry, or an entry
// without a folder, is a valid answer, and the test then expects no configuration folder at all.
std::optional<stdfs::path> user_db_home() {
  passwd* pw = ::getpwuid(::getuid());
  if (!pw || !pw->pw_dir || !*pw->pw_dir) return std::nullopt;
  return stdfs::path(pw->pw_dir);
}

TEST(ConfigDir, FollowsTheEnvironment) {
  struct Case {
    const char* what;
    std::optional<std::string> config, home, xdg;
    std::optional<std::string> want;  // "<db>" stands for the user database's home
  };
  // The order is TARVOLK_CONFIG_DIR, then XDG_CONFIG_HOME, then HOME with .config. The first is
  // used as it stands, with no Kelvarun added and relative paths allowed; the second counts only
  // when absolute, so "xdg" falls through to /home/a/.config/Kelvarun. An empty value counts as
  // unset throughout.
  const Case cases[] = {
      {"override wins", "/srv/kv", "/home/a", std::nullopt, "/srv/kv"},
      {"relative override kept verbatim", "rel/dir", "/home/a", std::nullopt, "rel/dir"},
      {"empty override is unset", "", "/home/a", std::nullopt, "/home/a/.config/Kelvarun"},
      {"unset override", std::nullopt, "/home/a", std::nullopt, "/home/a/.config/Kelvarun"},
      {"XDG_CONFIG_HOME", std::nullopt, "/home/a", "/xdg", "/xdg/Kelvarun"},
      {"relative XDG_CONFIG_HOME is ignored", std::nullopt, "/home/a", "xdg", "/home/a/.config/Kelvarun"},
      {"empty HOME uses the user database", std::nullopt, "", std::nullopt, "<db>"},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so the environment is back to its starting state before the next
    // one. All three variables are set or unset below, which keeps the values of the machine
    // running the test out of the result.
    EnvGuard env;
    if (c.config) env.set("TARVOLK_CONFIG_DIR", *c.config); else env.unset("TARVOLK_CONFIG_DIR");
    if (c.home) env.set("HOME", *c.home); else env.unset("HOME");
    if (c.xdg) env.set("XDG_CONFIG_HOME", *c.xdg); else env.unset("XDG_CONFIG_HOME");
    auto got = config_dir();
    if (*c.want == "<db>") {
      auto db = user_db_home();
      if (db) {
        ASSERT_TRUE(got) << c.what;
        EXPECT_EQ(*got, *db / ".config" / "Kelvarun") << c.what;
        EXPECT_EQ(home_dir(), db) << c.what;
      } else {
        EXPECT_FALSE(got) << c.what;
      }
    } else {
      ASSERT_TRUE(got) << c.what;
      EXPECT_EQ(got->string(), *c.want) << c.what;
    }
  }
}

TEST(SettingsText, ReadsEachKeyOrFallsBackToDefaults) {
  struct Case {
    const char* text;
    bool keep_awake;
    const char* relay;
  };
  const Case cases[] = {
      {"{}", true, ""},
      {R"({"relay": "n0"})", true, "n0"},
      {R"({"keep_awake_while_sharing": false, "other": [1, {"x": null}]})", false, ""},
      {"{\"relay\": \"a\\u00e9\\ud83d\\ude00\\n\"}", true, "a\xc3\xa9\xf0\x9f\x98\x80\n"},
      {" \t\r\n{\"relay\":\"x\",\"keep_awake_while_sharing\":false}\n\n", false, "x"},
      // Anything wrong gives the defaults for both keys.
      {R"({"keep_awake_while_sharing": false, "relay": null})", true, ""},
      {R"({"keep_awake_while_sharing": "false", "relay": "x"})", true, ""},
      {R"({"keep_awake_while_sharing": 0})", true, ""},
      {R"({"relay": "a", "relay": "b", "keep_awake_while_sharing": false})", true, ""},
      {R"({"keep_awake_while_sharing": false} x)", true, ""},
      {R"({"keep_awake_while_sharing": false}})", true, ""},
      {"", true, ""},
      {"[]", true, ""},
      {R"({"keep_awake_while_sharing": false)", true, ""},
      {"{\"keep_awake_while_sharing\": false, \"relay\": \"\xff\"}", true, ""},
  };
  for (const auto& c : cases) {
    Settings s = Settings::from_text(c.text);
    EXPECT_EQ(s.keep_awake_while_sharing, c.keep_awake) << c.text;
    EXPECT_EQ(s.relay, c.relay) << c.text;
  }
}

TEST(SettingsText, WritesTheSavedForm) {
  EXPECT_EQ(Settings{}.to_text(), "{\n  \"keep_awake_while_sharing\": true,\n  \"relay\": \"\"\n}");
  std::string n0 = Settings{.keep_awake_while_sharing = false, .relay = "n0"}.to_text();
  EXPECT_EQ(n0, "{\n  \"keep_awake_while_sharing\": false,\n  \"relay\": \"n0\"\n}");
  // The text ends at the closing brace without a newline, so the saved file must have this size
  // too.
  EXPECT_EQ(n0.size(), 56u);
  // Escapes: quote, backslash, the five short control escapes, \u00xx for the rest;
  // slash and non-ASCII stay as they are.
  Settings odd{.relay = std::string("q\"b\\\b\t\n\f\r\x01\x1f/\xc3\xa9", 14)};
  EXPECT_EQ(odd.to_text(),
            "{\n  \"keep_awake_while_sharing\": true,\n  \"relay\": "
            "\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001f/\xc3\xa9\"\n}");
  // Reading must undo the escaping exactly, control characters included.
  EXPECT_EQ(Settings::from_text(odd.to_text()), odd);
}

TEST(SettingsFile, SaveCreatesTheFolderAndLoadReadsItBack) {
  TempDir tmp;
  EnvGuard env;
  auto dir = tmp / "a/b/Kelvarun";
  env.set("TARVOLK_CONFIG_DIR", dir.string());
  // A missing file, and even a missing folder, gives the defaults and not an error.
  EXPECT_EQ(Settings::load(), Settings{});  // no file yet
  Settings s{.keep_awake_while_sharing = false, .relay = "n0"};
  ASSERT_TRUE(Settings::save(s).ok());
  EXPECT_EQ(stdfs::file_size(dir / "settings.json"), 56u);
  EXPECT_EQ(Settings::load(), s);
}

TEST(SettingsFile, RelativeConfigDirFollowsTheWorkingDirectory) {
  TempDir tmp;
  EnvGuard env;
  env.set("TARVOLK_CONFIG_DIR", "rel");
  auto cwd = stdfs::current_path();
  // The working directory belongs to the whole process, so it is changed only around the save.
  stdfs::current_path(tmp.path());
  Status saved = Settings::save(Settings{.relay = "here"});
  // Goes back before the result is checked: a failed ASSERT returns from the test at once and
  // would leave the following tests in the temporary folder.
  stdfs::current_path(cwd);
  ASSERT_TRUE(saved.ok()) << saved.error().to_string();
  // Reads by the full path, which proves that "rel" was resolved against the working directory at
  // the time of the save.
  EXPECT_EQ(Settings::load_from(tmp / "rel").relay, "here");
}

TEST(SettingsFile, SaveReplacesTheFileInsteadOfRewritingIt) {
  // A write cut off half-way must never leave a half-written settings file: the new
  // text goes to a fresh file that replaces the old one, so a second name for the
  // old file still shows the old text, and nothing else is left in the folder.
  TempDir tmp;
  Settings old_settings{.relay = "old"};
  ASSERT_TRUE(Settings::save_to(tmp.path(), old_settings).ok());
  // Both names now lead to the same inode. Writing into the existing file would change witness
  // too, while renaming a new file over settings.json leaves witness with the old inode.
  stdfs::create_hard_link(tmp / "settings.json", tmp / "witness");
  ASSERT_TRUE(Settings::save_to(tmp.path(), Settings{.relay = "new"}).ok());
  EXPECT_EQ(Settings::from_text(read_text(tmp / "witness")), old_settings);
  EXPECT_EQ(Settings::load_from(tmp.path()).relay, "new");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(tmp.path())) ++entries;
  // The two are settings.json and witness; a temporary file left behind would be a third.
  EXPECT_EQ(entries, 2u);
}

TEST(SettingsFile, SaveFailsWhenTheFolderCannotBeMade) {
  TempDir tmp;
  write_text(tmp / "file", "x");
  // A plain file stands where a parent folder is needed, which gives ENOTDIR, number 20 on Linux.
  Status s = Settings::save_to(tmp / "file" / "Kelvarun", Settings{});
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().to_string().find("(os error 20)"), std::string::npos) << s.error().to_string();
}

// Points HOME at a temporary folder and clears the two variables that would take precedence, so
// that both the former folder, tarvolk, and the new one, Kelvarun, are looked for under its
// .config.
class MoveFromOldName : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset("TARVOLK_CONFIG_DIR");
    env_.unset("XDG_CONFIG_HOME");
    env_.set("HOME", tmp_.path().string());
    support_ = tmp_ / ".config";
    stdfs::create_directories(support_);
  }
  TempDir tmp_;
  // Declared after tmp_ and so destroyed before it: HOME stops pointing at the temporary folder
  // before tmp_ goes.
  EnvGuard env_;
  stdfs::path support_;
};

TEST_F(MoveFromOldName, MovesTheFormerFolderLessItsLockFile) {
  write_text(support_ / "tarvolk/settings.json", "{}");
  write_text(support_ / "tarvolk/index/catalog.sqlite", "db");
  // The lock file is the one entry that must not arrive in the new folder; the nested index shows
  // that the rest moves with its subfolders.
  write_text(support_ / "tarvolk/tarvolk.lock", "");
  ASSERT_TRUE(migrate_from_old_name().ok());
  EXPECT_FALSE(stdfs::exists(support_ / "tarvolk"));
  EXPECT_EQ(read_text(support_ / "Kelvarun/settings.json"), "{}");
  EXPECT_EQ(read_text(support_ / "Kelvarun/index/catalog.sqlite"), "db");
  EXPECT_FALSE(stdfs::exists(support_ / "Kelvarun/tarvolk.lock"));
}

TEST_F(MoveFromOldName, LeavesThingsAloneWhenThereIsNothingToMove) {
  struct Case {
    const char* what;
    bool old_is_folder, old_is_file, new_exists;
    std::optional<std::string> config_env;
  };
  // Finding nothing to do counts as success. The last row has a former folder ready to move and
  // sets the variable to an empty string: config_dir treats that as unset, but here its mere
  // presence stops the move.
  const Case cases[] = {
      {"both folders exist", true, false, true, std::nullopt},
      {"a file named tarvolk", false, true, false, std::nullopt},
      {"no former folder", false, false, false, std::nullopt},
      {"TARVOLK_CONFIG_DIR set, even empty", true, false, false, ""},
  };
  for (const auto& c : cases) {
    // Clears what the previous row left; remove_all takes a file or a folder and doesn't mind a
    // missing one.
    stdfs::remove_all(support_ / "tarvolk");
    stdfs::remove_all(support_ / "Kelvarun");
    if (c.old_is_folder) write_text(support_ / "tarvolk/settings.json", "old");
    if (c.old_is_file) write_text(support_ / "tarvolk", "file");
    if (c.new_exists) write_text(support_ / "Kelvarun/settings.json", "new");
    // The fixture has already unset the variable, so this guard returns it to unset at the end of
    // the row and the next row starts without it.
    EnvGuard env;
    if (c.config_env) env.set("TARVOLK_CONFIG_DIR", *c.config_env);
    ASSERT_TRUE(migrate_from_old_name().ok()) << c.what;
    EXPECT_EQ(stdfs::exists(support_ / "tarvolk"), c.old_is_folder || c.old_is_file) << c.what;
    EXPECT_EQ(stdfs::exists(support_ / "Kelvarun"), c.new_exists) << c.what;
    if (c.new_exists) {
      EXPECT_EQ(read_text(support_ / "Kelvarun/settings.json"), "new") << c.what;
    }
  }
}

TEST_F(MoveFromOldName, AFailedMoveGivesTheRenameErrorItself) {
  // A former folder that is a mount point can't be renamed (EBUSY). The mount is
  // made in a child with a mount namespace of its own.
  write_text(support_ / "tarvolk/settings.json", "{}");
  ForkedChild child([&] {
    // The order matters: first a mount namespace of its own, then private propagation for the
    // whole tree, and only then the tmpfs. If / were still shared, the new mount would spread to
    // the namespace the test runs in.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("kv-test", (support_ / "tarvolk").c_str(), "tmpfs", 0, nullptr) != 0) {
      return 77;
    }
    // The tmpfs hides the settings.json written above, but the folder itself still exists, so the
    // move is attempted and the rename fails.
    Status moved = migrate_from_old_name();
    if (!moved.ok() && moved.error().to_string() == "Device or resource busy (os error 16)") return 0;
    std::printf("%s\n", moved.ok() ? "moved" : moved.error().to_string().c_str());
    return 1;
  });
  const int status = child.wait(std::chrono::seconds(60));
  // Must come before the comparison with 0, or a machine that forbids mounting would fail the
  // test.
  if (status == 77) GTEST_SKIP() << "can't mount here";
  EXPECT_EQ(status, 0) << child.report();
}

TEST(NoHomeFolder, SettingsFallBackAndSavingFails) {
  // A user the user database doesn't know, with HOME empty, has no configuration
  // folder. The checks run in a child that takes such a user id (the tests run as root).
  ForkedChild child([] {
    ::setenv("HOME", "", 1);
    ::unsetenv("TARVOLK_CONFIG_DIR");
    ::unsetenv("XDG_CONFIG_HOME");
    // Comes after the environment changes and before the checks. A root process that calls setuid
    // gives up root for good, which is why this can't happen in the test process; the child's
    // environment is its own copy as well, so no EnvGuard is needed.
    if (::setuid(54321) != 0) return 77;
    Status saved = Settings::save(Settings{});
    auto lock = InstanceLock::acquire();
    // Loading still gives defaults, while saving and locking fail with the same message. The
    // migration succeeds, since without a configuration folder there is nothing to move.
    bool good = !config_dir() && !home_dir() && Settings::load() == Settings{} && !saved.ok() &&
                saved.error().to_string() == "no config folder for this user" &&
                saved.error().kind() == ErrorKind::NotFound && !lock.ok() &&
                lock.error().to_string() == "no config folder for this user" && migrate_from_old_name().ok();
    return good ? 0 : 1;
  });
  const int status = child.wait(std::chrono::seconds(60));
  if (status == 77) GTEST_SKIP() << "can't take another user id here";
  EXPECT_EQ(status, 0) << child.report();
}

// The lock between two real processes: a forked child tries the lock and reports
// through its exit status (0 held, 1 nothing, 2 error), or holds it until killed.
enum ChildResult { kHeld = 0, kNothing = 1, kFailed = 2 };

// Tells whether another process could take the lock now. The child's lock ends with the child, so
// an answer of kHeld leaves the folder free again.
int try_lock_in_child(const stdfs::path& dir) {
  ForkedChild child([&] {
    auto r = InstanceLock::acquire_in(dir);
    if (!r.ok()) std::printf("%s\n", r.error().to_string().c_str());
    // Three outcomes: an error, success with an empty optional when someone else holds the lock,
    // and success with a value when the child got it.
    return !r.ok() ? kFailed : r->has_value() ? kHeld : kNothing;
  });
  const int status = child.wait(std::chrono::seconds(60));
  // wait gives -1 for a child that never started, was killed or ran out of time; none of these
  // says anything about the lock. EXPECT is used because ASSERT can't stand in a function that
  // returns a value.
  EXPECT_NE(status, -1) << child.report();
  EXPECT_NE(status, kFailed) << child.report();
  return status;
}

TEST(InstanceLock, ASecondProcessGetsNothingWhileTheFirstHoldsIt) {
  TempDir tmp;
  auto dir = tmp / "new/Kelvarun";
  {
    // The block sets how long the lock is held: it is released when held goes out of scope, before
    // the child tries again.
    auto held = InstanceLock::acquire_in(dir);
    ASSERT_TRUE(held.ok()) << held.error().to_string();
    ASSERT_TRUE(held->has_value());
    EXPECT_TRUE(stdfs::is_directory(dir));  // acquiring made the folder
    EXPECT_EQ(try_lock_in_child(dir), kNothing);
    EXPECT_EQ(try_lock_in_child(tmp / "other"), kHeld);  // another folder, another lock
  }
  EXPECT_EQ(try_lock_in_child(dir), kHeld);  // dropped: free again
  // Releasing the lock leaves its file in place, and nothing is written into it.
  EXPECT_EQ(stdfs::file_size(dir / "Kelvarun.lock"), 0u);
}

TEST(InstanceLock, ACrashedHolderReleasesIt) {
  TempDir tmp;
  // The child sends one byte once it has tried the lock, so the parent doesn't ask too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  ForkedChild child([&] {
    auto r = InstanceLock::acquire_in(tmp.path());
    char c = (r.ok() && r->has_value()) ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    // Keeps r, and the lock with it, alive until a signal ends the process; no destructor gets to
    // run.
    for (;;) ::pause();
    return 0;
  });
  ::close(ready[1]);
  char c = 0;
  // The parent has closed its own writing end, so if the child dies without a word the read ends
  // at once and not after the full minute.
  const bool said = read_one(ready[0], c, std::chrono::seconds(60));
  ::close(ready[0]);
  ASSERT_TRUE(said && c == 'y') << child.report();
  auto refused = InstanceLock::acquire_in(tmp.path());
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(refused->has_value());
  child.kill(SIGKILL);
  // Here -1 is the expected result, as a signal ended the child. Waiting also makes sure the
  // process is gone, and its lock with it, before the next attempt.
  EXPECT_EQ(child.wait(std::chrono::seconds(60)), -1) << child.report();
  auto taken = InstanceLock::acquire_in(tmp.path());
  ASSERT_TRUE(taken.ok());
  EXPECT_TRUE(taken->has_value());
}

TEST(InstanceLock, ReportsAFolderThatCannotBeMade) {
  TempDir tmp;
  write_text(tmp / "file", "x");
  // The error must keep the system's number, not only its text.
  auto r = InstanceLock::acquire_in(tmp / "file" / "Kelvarun");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().os_code(), ENOTDIR);
}


// Who holds a folder's lock is read from the system's lock table, without the lock being
// taken or its file made: nobody; this process; a program by its command; and, when the
// process that took the lock has ended while another keeps it open, "another process"
// rather than whatever took that process's number since.
TEST(InstanceLock, TellsWhoHoldsItWithoutTouchingIt) {
  TempDir tmp;
  const auto dir = tmp / "Kelvarun";
  const auto file = dir / "Kelvarun.lock";
  // The folder doesn't exist yet. Asking is neither an error nor a reason to create it.
  auto nobody = InstanceLock::holder_in(dir);
  ASSERT_TRUE(nobody.ok()) << nobody.error().to_string();
  EXPECT_FALSE(*nobody);
  EXPECT_FALSE(stdfs::exists(dir));
  {
    auto held = InstanceLock::acquire_in(dir);
    ASSERT_TRUE(held.ok() && held->has_value());
    auto me = InstanceLock::holder_in(dir);
    ASSERT_TRUE(me.ok() && *me);
    EXPECT_EQ((*me)->pid, ::getpid());
    EXPECT_EQ((*me)->command, stdfs::read_symlink("/proc/self/exe").filename().string());
  }
  auto free = InstanceLock::holder_in(dir);
  ASSERT_TRUE(free.ok());
  EXPECT_FALSE(*free);

  // In the first script exec turns the shell into flock, so holder.pid() is the lock's owner; -o
  // keeps the lock's descriptor from the inner shell, which only loops until its parent is gone.
  // In the second the shell opens descriptor 9, a short-lived flock locks it and ends, and sleep
  // inherits the open descriptor. The lock stays, but the process recorded for it no longer
  // exists.
  struct Case {
    const char* script;  // run by sh with the lock file as $0; says "held" once it holds it
    bool known;          // whether the holder is named by its process
  };
  // flock(1) holds the lock itself while its command runs (until flock ends).
  const Case cases[] = {
      {"exec flock -o \"$0\" sh -c 'echo held; while kill -0 $PPID 2>/dev/null; do sleep 0.1; done'", true},
      {"exec 9>>\"$0\"; flock 9; echo held; exec sleep 60", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    kv::testing::ToolProcess holder("/bin/sh", {"-c", c.script, file.string()}, std::nullopt);
    // Waits for the script's word that the lock is taken; asking sooner could find nobody.
    ASSERT_EQ(holder.line(std::chrono::seconds(60)), "held") << holder.failure();
    auto seen = InstanceLock::holder_in(dir);
    ASSERT_TRUE(seen.ok() && *seen) << (seen.ok() ? "nobody" : seen.error().to_string());
    EXPECT_EQ((*seen)->describe(), c.known ? "\u201cflock\u201d (process " + std::to_string(holder.pid()) + ")"
                                           : std::string("another process"));
    holder.signal(SIGKILL);
    // The lock goes once the killed process has closed its descriptors, so the next question waits
    // for its end.
    holder.wait(std::chrono::seconds(60));
    auto after = InstanceLock::holder_in(dir);
    ASSERT_TRUE(after.ok());
    EXPECT_FALSE(*after);
  }
  // Neither asking nor holding has written to the lock file; the script's >> opens it without
  // adding anything.
  EXPECT_EQ(stdfs::file_size(file), 0u);
}

}  // namespace
}  // namespace kv::settings
