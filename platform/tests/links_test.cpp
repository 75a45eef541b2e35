/*
 * These tests register a program as the handler of the app's link scheme and check the files
 * written for it. The fixture turns the home, config and data folders to a temporary one, so
 * register_program and xdg-mime both work there and not on the user's desktop. Results are checked
 * twice: by reading the files and by asking xdg-mime which entry it would choose. Further tests
 * cover repeated registration, a program that has moved, and a damaged list.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/src/fs.h"
#include "core/src/process.h"
#include "core/tests/env_guard.h"
#include "core/tests/temp_dir.h"
#include "platform/src/links/xdg_links.h"

namespace kv::links_handler {
namespace KV_UNITY_ID {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class LinkHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", tmp_.path().string());
    env_.set("XDG_CONFIG_HOME", (tmp_ / "config").string());
    env_.set("XDG_DATA_HOME", (tmp_ / "data").string());
    // The variables have to be set before places() is called, because the paths it returns are
    // built from them.
    places_ = *places();
  }
  // What the desktop's own tool names as the handler of the scheme.
  std::string xdg_default() {
    // The system-wide folders are pointed at one that doesn't exist, so a handler installed on the
    // test machine can't be the answer.
    auto out = process::run({.program = "/usr/bin/xdg-mime",
                             .args = {"query", "default", kScheme},
                             .time_limit = 20000ms,
                             .extra_env = {"XDG_DATA_DIRS=" + (tmp_ / "none").string(),
                                           "XDG_CONFIG_DIRS=" + (tmp_ / "none").string(), "XDG_CURRENT_DESKTOP=",
                                           "DESKTOP_SESSION="}});
    EXPECT_TRUE(out.ok() && out->success()) << (out.ok() ? out->err : out.error().to_string());
    return out.ok() ? out->out : "";
  }
  // The marker keeps a file that can't be read apart from one that is empty.
  std::string read(const stdfs::path& p) { return fs::read_file(p).value_or("<missing>"); }

  // Members are destroyed in reverse order, so env_ goes before the folder that its values name.
  kv::testing::TempDir tmp_;
  kv::testing::EnvGuard env_;
  Places places_;
};

TEST_F(LinkHandler, TheRunningProgramBecomesTheDefaultAndOtherChoicesStay) {
  EXPECT_EQ(places_.applications, tmp_ / "data/applications");
  EXPECT_EQ(places_.mimeapps, tmp_ / "config/mimeapps.list");
  struct Case {
    const char* name;
    std::string before;  // mimeapps.list, "" for none
  };
  const Case cases[] = {
      {"no file", ""},
      {"another handler was the default",
       "[Default Applications]\nx-scheme-handler/kelvarun=old.desktop;\ntext/plain=editor.desktop\n\n"
       "[Added Associations]\nx-scheme-handler/kelvarun=old.desktop;\n"},
      {"a comment and other types", "# mine\n[Added Associations]\nimage/png=viewer.desktop;\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the files of the one before. The writes below therefore also need
    // write_atomic to create missing folders.
    stdfs::remove_all(tmp_ / "config");
    stdfs::remove_all(tmp_ / "data");
    if (!c.before.empty()) {
      ASSERT_TRUE(fs::write_atomic(places_.mimeapps, c.before).ok());
    }
    // The old entry (with old.desktop) exists too, so only the default decides.
    ASSERT_TRUE(fs::write_atomic(places_.applications / "old.desktop",
                                 "[Desktop Entry]\nType=Application\nName=Old\nExec=/bin/true %u\n"
                                 "MimeType=x-scheme-handler/kelvarun;\n")
                    .ok());
    // The space in the path is deliberate: the entry's Exec line must quote the program, or the
    // desktop would read it as two words. The link itself takes the place of %u.
    ASSERT_TRUE(register_program("/opt/My Apps/kelvarun").ok());
    EXPECT_EQ(xdg_default(), "kelvarun.desktop\n");
    EXPECT_EQ(read(places_.applications / kEntryName), handler_entry("/opt/My Apps/kelvarun"));
    EXPECT_NE(read(places_.applications / kEntryName).find("Exec=\"/opt/My Apps/kelvarun\" %u\n"), std::string::npos);
    std::string after = read(places_.mimeapps);
    for (const char* kept : {"text/plain=editor.desktop", "image/png=viewer.desktop", "# mine"}) {
      // Only text that this case began with can be expected to survive.
      if (c.before.find(kept) != std::string::npos) {
        EXPECT_NE(after.find(kept), std::string::npos) << kept << after;
      }
    }
    // The handler chosen before stays among the scheme's associations.
    if (c.before.find("old.desktop") != std::string::npos) {
      // The new handler is put first, which makes it the preferred one, and the old one follows
      // it.
      EXPECT_NE(after.find("x-scheme-handler/kelvarun=kelvarun.desktop;old.desktop;"), std::string::npos) << after;
    }
  }
}

TEST_F(LinkHandler, FilesAlreadyRightAreLeftAloneAndAMovedProgramIsFollowed) {
  // Icon names are paths below the hicolor folder, which holds one folder per size.
  const std::vector<IconFile> icon = {{"scalable/apps/kelvarun.svg", "<svg/>"}, {"48x48/apps/kelvarun.png", "png"}};
  const stdfs::path svg = places_.icons / "scalable/apps/kelvarun.svg";
  EXPECT_EQ(places_.icons, tmp_ / "data/icons/hicolor");
  ASSERT_TRUE(register_program("/usr/bin/kelvarun", icon).ok());
  EXPECT_EQ(read(svg), "<svg/>");
  EXPECT_EQ(read(places_.icons / "48x48/apps/kelvarun.png"), "png");
  struct stat entry{}, list{}, picture{};
  ASSERT_EQ(::stat((places_.applications / kEntryName).c_str(), &entry), 0);
  ASSERT_EQ(::stat(places_.mimeapps.c_str(), &list), 0);
  ASSERT_EQ(::stat(svg.c_str(), &picture), 0);
  // The same program and icons again: nothing differs, so none of the three files may be written.
  ASSERT_TRUE(register_program("/usr/bin/kelvarun", icon).ok());
  struct stat entry2{}, list2{}, picture2{};
  ASSERT_EQ(::stat((places_.applications / kEntryName).c_str(), &entry2), 0);
  ASSERT_EQ(::stat(places_.mimeapps.c_str(), &list2), 0);
  ASSERT_EQ(::stat(svg.c_str(), &picture2), 0);
  // The atomic writer replaces a file by another: the same inode means untouched.
  EXPECT_EQ(entry.st_ino, entry2.st_ino);
  EXPECT_EQ(list.st_ino, list2.st_ino);
  EXPECT_EQ(picture.st_ino, picture2.st_ino);

  // The program's path and the icon's contents both change while the file names stay. This shows
  // that contents are compared, not just whether a file exists.
  ASSERT_TRUE(register_program("/home/u/build/tray/kelvarun", {{"scalable/apps/kelvarun.svg", "<svg>new</svg>"}}).ok());
  EXPECT_EQ(read(places_.applications / kEntryName), handler_entry("/home/u/build/tray/kelvarun"));
  EXPECT_EQ(read(svg), "<svg>new</svg>");
  EXPECT_EQ(xdg_default(), "kelvarun.desktop\n");
}

TEST_F(LinkHandler, AListThatIsNotAKeyFileIsReportedAndKept) {
  // The line is neither a group header, a key with a value nor a comment, so the list can't be
  // parsed.
  ASSERT_TRUE(fs::write_atomic(places_.mimeapps, "this is not [a key file\n").ok());
  auto r = register_program("/usr/bin/kelvarun");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
  // The user's file must stay byte for byte as it was; writing a fresh list would lose whatever it
  // held.
  EXPECT_EQ(read(places_.mimeapps), "this is not [a key file\n");
}

}  // namespace
}  // namespace kv::links_handler
