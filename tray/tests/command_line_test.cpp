// The command lines of `kelvarun` and `kvtool` as a user types them: help, the version,
// unknown options and stray words are answered without opening anything in the user's home.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "core/src/process.h"
#include "core/tests/temp_dir.h"

namespace kv::shell {
namespace KV_UNITY_ID {

namespace stdfs = std::filesystem;

const std::string kKelvarunProgram = std::string(KV_BINARY_DIR) + "/tray/kelvarun";
const std::string kKvtoolProgram = std::string(KV_BINARY_DIR) + "/tools/kvtool";

class CommandLine : public ::testing::Test {
 protected:
  // Runs `program` with only a home, its XDG folders (all in the empty temporary folder)
  // and the sanitizers' settings in its environment.
  process::Output run(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> words = {"-i",
                                      "HOME=" + home_.path().string(),
                                      "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
                                      "XDG_DATA_HOME=" + (home_ / ".local/share").string(),
                                      "XDG_CACHE_HOME=" + (home_ / ".cache").string(),
                                      "XDG_STATE_HOME=" + (home_ / ".local/state").string(),
                                      "PATH=/usr/bin:/bin"};
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* v = std::getenv(name)) words.push_back(std::string(name) + "=" + v);
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    auto out = process::run({.program = "/usr/bin/env", .args = words, .time_limit = std::chrono::seconds(60)});
    EXPECT_TRUE(out.ok()) << out.error().to_string();
    return out.ok() ? *out : process::Output{};
  }

  // Everything in the home folder, relative to it.
  std::string home_contents() const {
    std::string out;
    for (const auto& e : stdfs::recursive_directory_iterator(home_.path()))
      out += stdfs::relative(e.path(), home_.path()).string() + " ";
    return out;
  }

  kv::testing::TempDir home_;
};

TEST_F(CommandLine, KelvarunAnswersHelpVersionAndUnknownWordsTouchingNothing) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out_starts, err_starts;
  };
  const std::string usage = "Usage: kelvarun [URL]\n";
  const std::vector<Case> cases = {
      {{"--help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--version"}, 0, "Kelvarun 0.1.0\n", ""},
      {{"--quiet"}, 2, "", "kelvarun: unknown option --quiet\n" + usage},
      {{"-"}, 2, "", "kelvarun: unknown option -\n" + usage},
      {{"kelvarun://x#KVSHARE1abc", "--verbose"}, 2, "", "kelvarun: unknown option --verbose\n" + usage},
      // Words that are no link it opens (a share link of another page among them) don't start the program.
      {{"notalink"}, 2, "", "kelvarun: notalink is neither an option nor a link Kelvarun opens\n" + usage},
      {{"kelvarun://x#KVSHARE1abc", "notalink"}, 2, "",
       "kelvarun: notalink is neither an option nor a link Kelvarun opens\n" + usage},
      {{"https://example.com/#KVSHARE1abc"}, 2, "",
       "kelvarun: https://example.com/#KVSHARE1abc is neither an option nor a link Kelvarun opens\n" + usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = run(kKelvarunProgram, c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    // Each stream holds its text, or nothing.
    EXPECT_EQ(r.out.rfind(c.out_starts, 0), 0u) << r.out;
    EXPECT_EQ(r.out.empty(), c.out_starts.empty()) << r.out;
    EXPECT_EQ(r.err.rfind(c.err_starts, 0), 0u) << r.err;
    EXPECT_EQ(r.err.empty(), c.err_starts.empty()) << r.err;
    EXPECT_EQ(home_contents(), "");
  }
}

// kvtool alone and "-h" list every command; "-h" after a family's words shows
// that family's, in the program that holds the light families and in the one it hands
// the others to; a family of subcommands without one, or with a word it doesn't know
// (named then), shows the same lines `kvtool help FAMILY` does, wrapped to the terminal;
// each line of `kvtool help ctl` is one `kvtool ctl` takes (without a running copy to
// ask, it fails with 1).
TEST_F(CommandLine, KvtoolAnswersHelpAndWrongWordsWithItsUsage) {
  auto help = run(kKvtoolProgram, {"help"});
  auto ctl = run(kKvtoolProgram, {"help", "ctl"});
  auto wire = run(kKvtoolProgram, {"help", "wire"});
  auto index = run(kKvtoolProgram, {"help", "index"});
  auto library = run(kKvtoolProgram, {"help", "library"});
  for (const auto* usage : {&index, &library}) {
    ASSERT_EQ(usage->exit_code, 0) << usage->err;
    std::istringstream lines(usage->out);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
  }
  ASSERT_EQ(help.exit_code, 0) << help.err;
  ASSERT_NE(ctl.out.find("kvtool ctl invite"), std::string::npos) << ctl.out;
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {{}, 0, help.out, ""},
      {{"-h"}, 0, help.out, ""},
      {{"ctl", "-h"}, 0, ctl.out, ""},
      {{"wire", "frame", "-h"}, 0, wire.out, ""},
      {{"ctl", "bogus"}, 2, "", "kvtool: unknown ctl command: bogus\nkvtool: usage:\n" + ctl.out},
      {{"ctl", "choose"}, 2, "", "kvtool: usage:\n" + ctl.out},
      {{"index"}, 2, "", "kvtool: usage:\n" + index.out},
      {{"index", "bogus"}, 2, "", "kvtool: unknown index command: bogus\nkvtool: usage:\n" + index.out},
      {{"library", "--port", "1"}, 2, "", "kvtool: unknown library command: --port\nkvtool: usage:\n" + library.out},
      {{"nope"}, 2, "", "kvtool: unknown command: nope\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front() + " " + c.args.back());
    auto r = run(kKvtoolProgram, c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  std::istringstream lines(ctl.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("kvtool ctl ", 0) != 0) continue;
    // The command with what it requires, up to its options in brackets and before its
    // description; each word in capitals stands for a value, and a number fits them all.
    std::istringstream words(line.substr(11, line.find("  ", 11) - 11));
    std::vector<std::string> args = {"ctl"};
    for (std::string word; words >> word && word[0] != '[';)
      args.push_back(std::isupper(static_cast<unsigned char>(word[0])) ? "1" : word);
    SCOPED_TRACE(line);
    auto r = run(kKvtoolProgram, args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
  }
  EXPECT_EQ(home_contents(), "");
}

// Every family answers "--help" after its subcommand's word and another (or two words of
// its own), with its own usage lines, and opens nothing (no configuration, catalogue or
// key store); `kvtool search --help` asks the same right after the family's word.
TEST_F(CommandLine, EveryKvtoolFamilyAnswersHelpTouchingNothing) {
  auto all = run(kKvtoolProgram, {"help"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  // "kvtool WORD [SUB ...]": each family, with the plain words its subcommands begin with.
  std::map<std::string, std::set<std::string>> families;
  std::istringstream lines(all.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("kvtool ", 0) != 0) continue;  // a wrapped line goes on below its command
    std::istringstream words(line);
    std::string kvtool, family, sub;
    words >> kvtool >> family >> sub;
    auto& subs = families[family];
    if (!sub.empty() && std::islower(static_cast<unsigned char>(sub[0]))) subs.insert(sub);
  }
  ASSERT_GE(families.size(), 20u) << all.out;
  for (const auto& [family, subs] : families) {
    std::vector<std::vector<std::string>> asks = {{family, subs.empty() ? "x" : *subs.begin(), "x", "--help"}};
    if (family == "search") asks.push_back({family, "--help"});
    for (const auto& ask : asks) {
      SCOPED_TRACE(ask[0] + " " + ask[1]);
      auto r = run(kKvtoolProgram, ask);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_FALSE(r.out.empty());
      std::istringstream out(r.out);
      for (std::string line; std::getline(out, line);)
        EXPECT_TRUE(line.rfind("kvtool " + family, 0) == 0 || line.rfind("    ", 0) == 0) << line;
      EXPECT_EQ(home_contents(), "");
    }
  }
}

}  // namespace
}  // namespace kv::shell
