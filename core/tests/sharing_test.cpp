/*
 * Checks the text exchanged with the system's sharing tools. The first two tests follow the
 * reading side: JSON becomes records, and records give the status and the name of a folder's
 * record. The other two follow the changing side: a path and name become a shell command, the
 * command becomes an AppleScript string, and the exit code with the error text becomes a status.
 */
#include "core/src/sharing.h"

#include <gtest/gtest.h>

namespace kv::sharing {
namespace KV_UNITY_ID {

TEST(ShareRecords, ReadTheToolsJsonOrNothingAtAll) {
  struct Case {
    const char* what;
    const char* text;
    // Refused text and a valid empty object both give empty records, so the result alone can't
    // tell them apart.
    Records want;
  };
  // An smb_shared of 1 is read, while 256 and true each empty the whole result instead of being
  // cut down or converted.
  const Case cases[] = {
      {"empty object", "{}", {}},
      {"records sorted by name, other keys skipped",
       R"({"b": {"path": "/Volumes/B", "smb_shared": 1, "afp": [1]}, "a": {"path": "/Volumes/A"}})",
       {{"a", {"/Volumes/A", 0}}, {"b", {"/Volumes/B", 1}}}},
      {"a later record of the same name wins",
       R"({"x": {"path": "/one", "smb_shared": 1}, "x": {"path": "/two", "smb_shared": 0}})", {{"x", {"/two", 0}}}},
      {"trailing white space is fine", "{\"x\": {\"path\": \"/p\"}}\n \t", {{"x", {"/p", 0}}}},
      {"not JSON", "sharing: no such option", {}},
      {"a record without path spoils all", R"({"a": {"path": "/A"}, "b": {"smb_shared": 1}})", {}},
      {"path of the wrong type", R"({"a": {"path": 5}})", {}},
      {"smb_shared out of range", R"({"a": {"path": "/A", "smb_shared": 256}})", {}},
      {"smb_shared not an integer", R"({"a": {"path": "/A", "smb_shared": true}})", {}},
      {"a key twice inside a record", R"({"a": {"path": "/A", "path": "/B"}})", {}},
      {"a record that is no object", R"({"a": []})", {}},
      {"trailing text", R"({"a": {"path": "/A"}} x)", {}},
      {"an array", "[]", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_records(c.text), c.want) << c.what;
}

TEST(ShareRecords, StatusAndRecordOfAFolder) {
  Records records = {{"a", {"/Volumes/A", 1}}, {"b", {"/Volumes/B", 0}}, {"c", {"/Volumes/C/", 1}}};
  ShareStatus s = status_of(records, true);
  ASSERT_EQ(s.shared.size(), 2u);
  EXPECT_TRUE(s.is_shared("/Volumes/A/"));
  EXPECT_TRUE(s.is_shared("/Volumes/C"));
  EXPECT_FALSE(s.is_shared("/Volumes/B"));  // a record not shared over SMB
  EXPECT_TRUE(s.running);
  EXPECT_EQ(record_for(records, "/Volumes/B/"), "b");  // whatever its SMB flag
  EXPECT_EQ(record_for(records, "/Volumes/D"), std::nullopt);
  // Trailing slashes don't matter when two statuses are compared, but the order of the folders
  // does, as the swapped pair below shows.
  EXPECT_EQ(s, (ShareStatus{{"/Volumes/A/", "/Volumes/C"}, true}));
  EXPECT_NE(s, (ShareStatus{{"/Volumes/C", "/Volumes/A"}, true}));
  EXPECT_NE(s, (ShareStatus{{"/Volumes/A", "/Volumes/C"}, false}));
  EXPECT_EQ(address_for("studio"), "smb://studio.local");
  EXPECT_EQ(address_for(std::nullopt), std::nullopt);
}

TEST(ShareCommands, QuoteEveryPathAndName) {
  // The braces keep || true to the bootstrap step. Without them a failed defaults write would be
  // forgiven too, and the sharing command would still run.
  const std::string enable =
      "/usr/bin/defaults write /Library/Preferences/SystemConfiguration/com.apple.smb.server EnabledServices "
      "-array disk && /bin/launchctl enable system/com.apple.smbd && { /bin/launchctl bootstrap system "
      "/System/Library/LaunchDaemons/com.apple.smbd.plist 2>/dev/null || true; } && ";
  std::string add = share_command("/Volumes/Bob's Drive", "Bob's Drive", std::nullopt);
  EXPECT_EQ(add, enable +
                     R"(/usr/sbin/sharing -a '/Volumes/Bob'\''s Drive' -n 'Bob'\''s Drive' -S 'Bob'\''s Drive' -s 001 -g 000)");
  // Given a record name, the command edits that record with -e, and neither the path nor the new
  // name appears in it.
  EXPECT_EQ(share_command("/Volumes/X", "X", "Bob's record"), enable + R"(/usr/sbin/sharing -e 'Bob'\''s record' -s 001 -g 000)");
  EXPECT_EQ(unshare_command("it's"), R"(/usr/sbin/sharing -r 'it'\''s')");
  // The byte 0xff is never valid UTF-8, so it comes out as U+FFFD, the three bytes EF BF BD.
  EXPECT_EQ(shell_quote("a\xff"), "'a\xEF\xBF\xBD'");

  // Inside the script every backslash of the command is doubled and quotes are escaped.
  std::string script = admin_script(R"(/usr/sbin/sharing -r 'it'\''s "x"')");
  EXPECT_EQ(script, R"(do shell script "/usr/sbin/sharing -r 'it'\\''s \"x\"'" with prompt )"
                    R"("Kelvarun wants to change File Sharing so your drives show up on your home network.")"
                    R"( with administrator privileges)");
  // The input is a, backslash, quote, b. The backslash is doubled and the quote gains one, which
  // makes three backslashes before the quote.
  EXPECT_EQ(applescript_string(R"(a\"b)"), R"("a\\\"b")");
}

TEST(ShareCommands, OutcomeOfTheAdministratorRun) {
  struct Case {
    int exit_code;
    const char* err;
    bool ok;
    ErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {0, "ignored", true, ErrorKind::Other, ""},
      {1, "0:54: execution error: User canceled. (-128)\n", false, ErrorKind::Cancelled, "cancelled"},
      {1, "  execution error: wrong password (-60005)\n", false, ErrorKind::Other,
       "execution error: wrong password (-60005)"},
      {1, "", false, ErrorKind::Other, ""},
  };
  for (const auto& c : cases) {
    Status s = admin_outcome(c.exit_code, c.err);
    // Ends the test on a mismatch, since the lines below read an error that only a failed status
    // has.
    ASSERT_EQ(s.ok(), c.ok) << c.err;
    if (c.ok) continue;
    EXPECT_EQ(s.error().kind(), c.kind) << c.err;
    EXPECT_EQ(s.error().to_string(), c.text) << c.err;
  }
  EXPECT_TRUE(is_cancelled(cancelled()));
  EXPECT_EQ(not_available().to_string(), "sharing isn't available on this system yet");
}

}  // namespace
}  // namespace kv::sharing
