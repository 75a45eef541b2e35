// What users read, as built: the programs and the Library web app speak of this
// computer, the system and its file manager, and name the keys Ctrl and Alt; and what
// ships holds no switch for tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/src/process.h"
#include "index/tests/test_util.h"

namespace kv::shell {
namespace KV_UNITY_ID {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Each place `word` stands alone in `bytes` (no letter right before or after it),
// except where it begins one of `allowed`; a few characters either side of each.
std::vector<std::string> found(const std::string& bytes, const std::string& word, const std::vector<std::string>& allowed) {
  std::vector<std::string> out;
  for (size_t at = bytes.find(word); at != std::string::npos; at = bytes.find(word, at + 1)) {
    bool alone = (at == 0 || !letter(bytes[at - 1])) &&
                 (at + word.size() >= bytes.size() || !letter(bytes[at + word.size()]));
    if (!alone && letter(word[0])) continue;
    bool ok = false;
    for (const auto& a : allowed) ok = ok || bytes.compare(at, a.size(), a) == 0;
    if (ok) continue;
    size_t from = at < 30 ? 0 : at - 30;
    out.push_back(bytes.substr(from, word.size() + 60));
  }
  return out;
}

// The read-only data of a program, where its texts are (the rest of it holds code and
// tables whose bytes may spell anything).
std::string texts_of(const fs::path& program, const fs::path& scratch) {
  auto out = process::run({.program = "/usr/bin/objcopy",
                           .args = {"-O", "binary", "--only-section=.rodata", program.string(), scratch.string()},
                           .time_limit = std::chrono::milliseconds(60000)});
  EXPECT_TRUE(out.ok() && out->success()) << (out.ok() ? out->err : out.error().to_string());
  return read_bytes(scratch);
}

TEST(Texts, NoProgramOrPageNamesAnotherPlatform) {
  const fs::path build = KV_BINARY_DIR;
  const fs::path source = fs::path(KV_TEST_DATA).parent_path().parent_path().parent_path();
  const std::vector<fs::path> programs = {build / "tray" / "kelvarun", build / "tools" / "kvtool",
                                          build / "preview" / "kelvarun-preview", build / "mount" / "kelvarun-mount",
                                          build / "speech" / "libtarvolk-speech-shim.so"};
  const std::vector<fs::path> pages = {source / "library" / "web" / "index.html", source / "library" / "web" / "app.js",
                                       source / "tray" / "kelvarun.desktop"};
  index::testing::TempDir scratch;
  // Office and iWork packages keep their thumbnail under this folder name.
  const std::vector<std::string> allowed = {"QuickLook/Thumbnail"};
  std::vector<fs::path> files = programs;
  files.insert(files.end(), pages.begin(), pages.end());
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    ASSERT_TRUE(fs::exists(file));
    bool program = std::find(programs.begin(), programs.end(), file) != programs.end();
    std::string bytes = program ? texts_of(file, scratch.path() / "texts") : read_bytes(file);
    ASSERT_FALSE(bytes.empty());
    for (const char* word : {"Mac", "macOS", "Finder", "Keychain", "QuickLook", "Quick Look", "AVFoundation",
                             "ImageIO", "\u2318", "\u2325"}) {
      auto places = found(bytes, word, allowed);
      EXPECT_TRUE(places.empty()) << word << " in: " << (places.empty() ? "" : places.front());
    }
  }
}

// What ships reads no switch meant for tests, and its control socket runs no script in
// the Library's page: tests reach those through programs and modules of their own.
TEST(Texts, NoShippedProgramKnowsATestSwitch) {
  const fs::path build = KV_BINARY_DIR;
  index::testing::TempDir scratch;
  for (const auto& program :
       {build / "tray" / "kelvarun", build / "mount" / "kelvarun-mount", build / "p2p" / "kvrelay"}) {
    SCOPED_TRACE(program.string());
    ASSERT_TRUE(fs::exists(program));
    const std::string bytes = texts_of(program, scratch.path() / "texts");
    ASSERT_FALSE(bytes.empty());
    for (const std::string word : {"KV_TEST_", "library-script"}) {
      const size_t at = bytes.find(word);
      EXPECT_EQ(at, std::string::npos) << bytes.substr(at == std::string::npos ? 0 : at, 60);
    }
  }
}

}  // namespace
}  // namespace kv::shell
