#include <gtest/gtest.h>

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

const std::string kKvtool = std::string(KV_BINARY_DIR) + "/tools/kvtool";

Result<process::Output> kvtool(std::vector<std::string> args, std::vector<std::string> env = {}) {
  return process::run({.program = kKvtool, .args = std::move(args), .time_limit = std::chrono::seconds(30),
                       .extra_env = std::move(env)});
}

TEST(KvtoolCore, SettingsAndFormats) {
  if (!stdfs::exists(kKvtool)) GTEST_SKIP() << "kvtool is not built";
  TempDir tmp;
  const std::string env = "TARVOLK_CONFIG_DIR=" + (tmp / "cfg").string();
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
  };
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
  EXPECT_EQ(stdfs::file_size(tmp / "cfg/settings.json"), 56u);
  // A settings folder that can't be made is reported.
  std::ofstream(tmp / "file") << "x";
  auto r = kvtool({"settings", "--relay", "x"}, {"TARVOLK_CONFIG_DIR=" + (tmp / "file/cfg").string()});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_NE(r->err.find("(os error 20)"), std::string::npos) << r->err;
}

// `kvtool drives` in a private mount namespace: tmpfs and loop mounts under /mnt
// (hidden from the rest of the system) come out as the drive list's rules say.
TEST(KvtoolHelp, OneLinePerCommandInOneForm) {
  if (!stdfs::exists(kKvtool)) GTEST_SKIP() << "kvtool is not built";
  auto all = kvtool({});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->exit_code, 2);
  // "kvtool WORD [ARGS]", at least two spaces, then a description.
  size_t lines = 0;
  std::istringstream in(all->out);
  for (std::string line; std::getline(in, line); ++lines) {
    EXPECT_EQ(line.rfind("kvtool ", 0), 0u) << line;
    auto gap = line.find("  ");
    ASSERT_NE(gap, std::string::npos) << line;
    EXPECT_NE(line.find_first_not_of(' ', gap), std::string::npos) << line;
  }
  EXPECT_GE(lines, 10u);
  EXPECT_NE(all->out.find("kvtool format count N"), std::string::npos) << all->out;

  auto one = kvtool({"help", "wire"});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->exit_code, 0);
  EXPECT_EQ(one->out,
            "kvtool wire decode request|share|response  one frame on stdin: its canonical JSON or the exact failure\n"
            "kvtool wire frame                          stdin's bytes as one frame on stdout\n");
  auto unknown = kvtool({"help", "nope"});
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->exit_code, 2);
  EXPECT_EQ(unknown->err, "kvtool: unknown command: nope\n");
}

TEST(KvtoolDrives, ListsTheMountsOfAPrivateNamespace) {
  const std::string& kvtool = kKvtool;
  if (!stdfs::exists(kvtool)) GTEST_SKIP() << "kvtool is not built";
  auto probe = process::run({.program = "/usr/bin/unshare", .args = {"-m", "--propagation", "private", "true"}});
  if (!probe.ok() || !probe->success()) GTEST_SKIP() << "unshare -m is not permitted here";

  TempDir tmp;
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
    img.seekp(8 * 1024 * 1024 - 1);
    img.put('\0');
  }
  auto run = process::run({.program = "/usr/bin/unshare",
                           .args = {"-m", "--propagation", "private", "/bin/sh", "-c", script},
                           .time_limit = std::chrono::seconds(30),
                           .extra_env = {"KVTOOL=" + kvtool, "IMG=" + (tmp / "image.ext4").string()}});
  ASSERT_TRUE(run.ok()) << run.error().to_string();
  ASSERT_TRUE(run->success()) << run->err;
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
  const auto& photos = list[2];
  EXPECT_EQ(photos["mount_point"], "/mnt/Photos 1");
  EXPECT_EQ(photos["file_system"], "tmpfs");
  EXPECT_EQ(photos["total_bytes"], 4u * 1024 * 1024);
  EXPECT_EQ(photos["volume_id"], nullptr);
  EXPECT_EQ(photos["protocol"], nullptr);
  EXPECT_EQ(photos["external"], true);
  EXPECT_EQ(photos["read_only"], false);
  EXPECT_EQ(list[3]["read_only"], true);
  EXPECT_EQ(list[3]["total_bytes"], 3u * 1024 * 1024);
  if (!loop_mounted) std::cerr << "note: no loop device here; the disk-image case was not exercised\n";
}

}  // namespace
}  // namespace kv::platform
