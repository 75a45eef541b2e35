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
      // Words that are no kelvarun: link don't start the program.
      {{"notalink"}, 2, "", "kelvarun: notalink is neither an option nor a kelvarun: link\n" + usage},
      {{"kelvarun://x#KVSHARE1abc", "notalink"}, 2, "",
       "kelvarun: notalink is neither an option nor a kelvarun: link\n" + usage},
      {{"https://example.com/#KVSHARE1abc"}, 2, "",
       "kelvarun: https://example.com/#KVSHARE1abc is neither an option nor a kelvarun: link\n" + usage},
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
      for (std::string line; std::getline(out, line);) EXPECT_EQ(line.rfind("kvtool " + family, 0), 0u) << line;
      EXPECT_EQ(home_contents(), "");
    }
  }
}

}  // namespace
}  // namespace kv::shell
