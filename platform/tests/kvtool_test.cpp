/*
 * These tests run the built kvtool as a separate process and check its exit codes, output and
 * error text. The kvtool helper starts it with a time limit and extra environment variables, and a
 * test skips itself when the program hasn't been built. The settings cases share one temporary
 * folder and run in order, since later ones read what earlier ones wrote. The help test compares
 * the layout for two widths, and the drives test builds its own mounts in a private namespace and
 * reads the list back as JSON.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/src/json.h"
#include "core/src/process.h"
#include "core/tests/temp_dir.h"

// kvtool's core commands, run as a separate program the way tests and scripts use it.
namespace kv::platform {
namespace KV_UNITY_ID {

namespace stdfs = std::filesystem;
using kv::testing::TempDir;

// KV_BINARY_DIR must be defined as a string by the build; it ties the tests to the kvtool of that
// build folder.
const std::string kKvtool = std::string(KV_BINARY_DIR) + "/tools/kvtool";

Result<process::Output> kvtool(std::vector<std::string> args, std::vector<std::string> env = {}) {
  return process::run({.program = kKvtool, .args = std::move(args), .time_limit = std::chrono::seconds(30),
                       .extra_env = std::move(env)});
}

TEST(KvtoolCore, SettingsAndFormats) {
  if (!stdfs::exists(kKvtool)) GTEST_SKIP() << "kvtool is not built";
  TempDir tmp;
  // Pointing the tool at the temporary folder keeps the user's own settings out of the test.
  const std::string env = "TARVOLK_CONFIG_DIR=" + (tmp / "cfg").string();
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
  };
  // The order matters: the fourth case reads back what the third one saved. Wrong usage gives exit
  // code 2 and nothing on standard output. Sizes count in thousands: 1050 bytes are 1.05 KB, shown
  // as 1.1, and the largest 64-bit number is 18446.7 PB, shown as 18447. One more than that number
  // doesn't fit and is refused.
  const std::vector<Case> cases = {
      {{"config-dir"}, 0, "\"" + (tmp / "cfg").string() + "\"\n"},
      {{"settings"}, 0, "{\"keep_awake_while_sharing\":true,\"relay\":\"\"}\n"},
      {{"settings", "--keep-awake", "false", "--relay", "n0"}, 0,
       "{\"keep_awake_while_sharing\":false,\"relay\":\"n0\"}\n"},
      {{"settings"}, 0, "{\"keep_awake_while_sharing\":false,\"relay\":\"n0\"}\n"},
      {{"settings", "--keep-awake", "maybe"}, 2, ""},
      {{"settings", "--relay"}, 2, ""},
      {{"format", "bytes", "1050"}, 0, "1.1 KB\n"},
      {{"format", "bytes", "18446744073709551615"}, 0, "18447 PB\n"},
      {{"format", "count", "1234567"}, 0, "1,234,567\n"},
      {{"format", "count", "18446744073709551616"}, 2, ""},
      {{"format", "bytes", "-1"}, 2, ""},
      {{"format", "bytes"}, 2, ""},
  };
  for (const auto& c : cases) {
    auto r = kvtool(c.args, {env});
    ASSERT_TRUE(r.ok()) << c.args[0];
    EXPECT_EQ(r->exit_code, c.exit_code) << c.args[0] << " " << r->err;
    EXPECT_EQ(r->out, c.out) << c.args[0];
  }
  // The saved values take 47 bytes as compact JSON. Three line breaks, two indents of two spaces
  // and a space after each colon make 56, with no line break at the end.
  EXPECT_EQ(stdfs::file_size(tmp / "cfg/settings.json"), 56u);
  // A settings folder that can't be made is reported.
  std::ofstream(tmp / "file") << "x";
  // "file" is a regular file, so no folder can be made below it and Linux answers with error 20,
  // not a directory. A failure while working is exit code 1, unlike the 2 for wrong usage.
  auto r = kvtool({"settings", "--relay", "x"}, {"TARVOLK_CONFIG_DIR=" + (tmp / "file/cfg").string()});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_NE(r->err.find("(os error 20)"), std::string::npos) << r->err;
}

// Each command is "kvtool WORD [ARGS]", then two spaces or more and what it does, its
// lines as wide as the terminal (80 columns when it isn't one); a line that goes on from
// the one above starts with spaces.
TEST(KvtoolHelp, OneEntryPerCommandWrappedToTheTerminal) {
  if (!stdfs::exists(kKvtool)) GTEST_SKIP() << "kvtool is not built";
  auto all = kvtool({"help"});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->exit_code, 0);
  // On a terminal of 120 columns (script gives the program one).
  auto wide = process::run({.program = "/usr/bin/script",
                            .args = {"-qec", "stty cols 120; exec " + kKvtool + " help", "/dev/null"},
                            .time_limit = std::chrono::seconds(30)});
  ASSERT_TRUE(wide.ok());
  ASSERT_EQ(wide->exit_code, 0) << wide->err;
  std::string wide_out = wide->out;
  // A terminal turns each line feed into a carriage return and a line feed. Left in, the extra
  // character would make every line one longer than it looks.
  wide_out.erase(std::remove(wide_out.begin(), wide_out.end(), '\r'), wide_out.end());
  // Splitting at white space hides where lines break and how far they are indented, so both
  // layouts can be compared word by word.
  auto words = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
  };
  for (const auto& [text, width] : {std::pair{all->out, size_t(80)}, std::pair{wide_out, size_t(120)}}) {
    SCOPED_TRACE(width);
    size_t entries = 0, longest = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      longest = std::max(longest, line.size());
      if (line.rfind("kvtool ", 0) == 0) {
        ++entries;
      } else {
        // An empty line fails here too, so the help can't have gaps between commands.
        EXPECT_EQ(line.rfind("    ", 0), 0u) << line;
      }
    }
    EXPECT_GE(entries, 60u);
    // With the next check this puts the longest line at 71 to 80 characters for 80 columns, and at
    // 111 to 120 for 120.
    EXPECT_LE(longest, width);
    // Narrower terminals wrap more, not less.
    EXPECT_GT(longest, width - 10);
  }
  // The same words, wrapped otherwise.
  EXPECT_EQ(words(wide_out), words(all->out));
  EXPECT_NE(all->out.find("kvtool format count N       N as the menus show a count\n"), std::string::npos) << all->out;

  // A word after help narrows the list to the commands that start with it. The description column
  // follows the longest name that fits, here 17 characters plus two spaces; the longer decode line
  // has its text moved below it, indented by 19.
  auto one = kvtool({"help", "wire"});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->exit_code, 0);
  EXPECT_EQ(one->out,
            "kvtool wire decode request|share|response\n"
            "                   one frame on stdin: its canonical JSON or the exact failure\n"
            "kvtool wire frame  stdin's bytes as one frame on stdout\n");
  auto unknown = kvtool({"help", "nope"});
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->exit_code, 2);
  EXPECT_EQ(unknown->err, "kvtool: unknown command: nope\n");
}

// `kvtool drives` in a private mount namespace: tmpfs and loop mounts under /mnt
// (hidden from the rest of the system) come out as the drive list's rules say.
TEST(KvtoolDrives, ListsTheMountsOfAPrivateNamespace) {
  const std::string& kvtool = kKvtool;
  if (!stdfs::exists(kvtool)) GTEST_SKIP() << "kvtool is not built";
  // A new mount namespace needs rights the test may lack, so a harmless command tries it first.
  // Private propagation keeps the mounts made inside from reaching the rest of the system.
  auto probe = process::run({.program = "/usr/bin/unshare", .args = {"-m", "--propagation", "private", "true"}});
  if (!probe.ok() || !probe->success()) GTEST_SKIP() << "unshare -m is not permitted here";

  TempDir tmp;
  // The first mount covers /mnt, so the folders are made in memory and not on the real disk. Inner
  // has to be created after Photos 1 is mounted, or that mount would hide it. The script's first
  // output line says whether the image could be mounted, and kvtool's JSON follows.
  const std::string script = R"(
set -e
mount -t tmpfs -o size=1m tmpfs /mnt
mkdir '/mnt/Photos 1' /mnt/zeta /mnt/Recovery /mnt/ro /mnt/img /mnt/Alpha
mount -t tmpfs -o size=4m tmpfs '/mnt/Photos 1'
mkdir '/mnt/Photos 1/Inner'
mount -t tmpfs -o size=1m tmpfs '/mnt/Photos 1/Inner'
mount -t tmpfs -o size=2m tmpfs /mnt/zeta
mount -t tmpfs -o size=2m tmpfs /mnt/Alpha
mount -t tmpfs -o size=1m tmpfs /mnt/Recovery
mount -t tmpfs -o ro,size=3m tmpfs /mnt/ro
loop=no
if /usr/sbin/mkfs.ext4 -q -L IMAGE "$IMG" 2>/dev/null && mount -o loop "$IMG" /mnt/img 2>/dev/null; then loop=yes; fi
echo "$loop"
exec "$KVTOOL" drives
)";
  {
    std::ofstream img(tmp / "image.ext4", std::ios::binary);
    // Writing only the last byte gives the file its full 8 MiB without writing the rest.
    img.seekp(8 * 1024 * 1024 - 1);
    img.put('\0');
  }
  auto run = process::run({.program = "/usr/bin/unshare",
                           .args = {"-m", "--propagation", "private", "/bin/sh", "-c", script},
                           .time_limit = std::chrono::seconds(30),
                           .extra_env = {"KVTOOL=" + kvtool, "IMG=" + (tmp / "image.ext4").string()}});
  ASSERT_TRUE(run.ok()) << run.error().to_string();
  ASSERT_TRUE(run->success()) << run->err;
  // The first line is the script's yes or no and must be cut off before the rest is parsed as
  // JSON.
  auto newline = run->out.find('\n');
  ASSERT_NE(newline, std::string::npos);
  bool loop_mounted = run->out.substr(0, newline) == "yes";
  auto parsed = json::parse(run->out.substr(newline + 1));
  ASSERT_TRUE(parsed.ok()) << run->out;
  json::Json list = parsed->to_json();

  std::vector<std::string> names;
  for (const auto& d : list) names.push_back(d["name"].get<std::string>());
  // The boot volume first, then by lower-cased name; Recovery, nested mounts, /mnt
  // itself and the loop-mounted image are left out.
  ASSERT_EQ(names.size(), 5u) << run->out;
  EXPECT_EQ(list[0]["mount_point"], "/");
  EXPECT_EQ(list[0]["external"], false);
  EXPECT_EQ(list[0]["read_only"], false);
  EXPECT_EQ(std::vector<std::string>(names.begin() + 1, names.end()),
            (std::vector<std::string>{"Alpha", "Photos 1", "ro", "zeta"}));
  // Index 2, since the boot volume is 0 and Alpha is 1; ro follows at 3.
  const auto& photos = list[2];
  EXPECT_EQ(photos["mount_point"], "/mnt/Photos 1");
  EXPECT_EQ(photos["file_system"], "tmpfs");
  // This is the size=4m given to the mount, 4194304 bytes. It also shows that the figure belongs
  // to this mount and not to the 1 MiB one inside it.
  EXPECT_EQ(photos["total_bytes"], 4u * 1024 * 1024);
  EXPECT_EQ(photos["volume_id"], nullptr);
  EXPECT_EQ(photos["protocol"], nullptr);
  EXPECT_EQ(photos["external"], true);
  EXPECT_EQ(photos["read_only"], false);
  EXPECT_EQ(list[3]["read_only"], true);
  EXPECT_EQ(list[3]["total_bytes"], 3u * 1024 * 1024);
  // The expected list is the same with or without the image, so only this note tells that its
  // absence proved nothing.
  if (!loop_mounted) std::cerr << "note: no loop device here; the disk-image case was not exercised\n";
}

}  // namespace
}  // namespace kv::platform
