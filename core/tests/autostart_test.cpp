/*
 * Pins the launch agent's property list byte for byte, the escaping of the program's path inside
 * it, and the life of the file on disk. The first two tests hold launch_agent_plist to literal
 * text; the last uses its result as the yardstick for what write_plist leaves in a temporary
 * folder. That last test is one sequence, in which each step relies on the state the one before it
 * left.
 */
#include "core/src/autostart.h"

#include <gtest/gtest.h>

#include "core/src/fs.h"
#include "core/tests/temp_dir.h"

namespace kv::autostart {
namespace KV_UNITY_ID {

TEST(LaunchAgent, PropertyListBytes) {
  EXPECT_EQ(kLabel.size(), 22u);
  EXPECT_EQ(kOldLabel.size(), 16u);
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "    <key>Label</key>\n"
      "    <string>com.kelvarun.autostart</string>\n"
      "    <key>ProgramArguments</key>\n"
      "    <array>\n"
      "        <string>/opt/Kelvarun/bin/kelvarun</string>\n"
      "    </array>\n"
      "    <key>RunAtLoad</key>\n"
      "    <true/>\n"
      "    <key>LimitLoadToSessionType</key>\n"
      "    <string>Aqua</string>\n"
      "</dict>\n"
      "</plist>\n";
  EXPECT_EQ(launch_agent_plist("/opt/Kelvarun/bin/kelvarun"), want);
}

TEST(LaunchAgent, ProgramPathIsEscaped) {
  struct Case {
    const char* path;
    const char* line;
  };
  const Case cases[] = {
      {"/a&b", "/a&amp;b"},
      {"/a&amp;b", "/a&amp;amp;b"},  // escaped once, never twice
      {"/<x>/\"q\"/'s'", "/&lt;x&gt;/&quot;q&quot;/&apos;s&apos;"},
      {"/bad\xff", "/bad\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    std::string plist = launch_agent_plist(c.path);
    // The indentation and both tags are part of the search, so a match means the element holds the
    // escaped path and nothing more.
    EXPECT_NE(plist.find(std::string("        <string>") + c.line + "</string>\n"), std::string::npos) << c.path;
  }
}

TEST(LaunchAgent, WritingAndRemovingTheFile) {
  kv::testing::TempDir tmp;
  // The test never creates these two levels itself, so asking and removing must cope with a
  // missing folder, and write_plist must make it.
  auto folder = tmp / "Library/LaunchAgents";
  EXPECT_FALSE(plist_exists(folder));
  EXPECT_TRUE(remove_plist(folder).ok());  // nothing to delete is fine
  ASSERT_TRUE(write_plist(folder, "/usr/bin/kelvarun").ok());
  ASSERT_TRUE(write_plist(folder, "/usr/bin/kelvarun").ok());
  EXPECT_TRUE(plist_exists(folder));
  EXPECT_EQ(fs::read_file(plist_path(folder)).value_or(""), launch_agent_plist("/usr/bin/kelvarun"));
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++files;
  // Two writes leave one entry: the second replaces the first, and no temporary file stays behind.
  EXPECT_EQ(files, 1u);
  ASSERT_TRUE(remove_plist(folder).ok());
  EXPECT_FALSE(plist_exists(folder));
}

}  // namespace
}  // namespace kv::autostart
