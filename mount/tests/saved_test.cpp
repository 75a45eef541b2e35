// Saved computers: the file, its damage, and the folder each computer's drives go in.

#include "mount/src/saved.h"

#include <gtest/gtest.h>

#include "core/src/fs.h"
#include "core/tests/temp_dir.h"
#include "p2p/src/key.h"

namespace kv::mount {
namespace KV_UNITY_ID {

// Tests the saved list of computers through its public calls, mostly by pairing, forgetting and
// loading in a temporary folder and then looking at the file itself. Records come from a helper
// that generates a new key on each call, so two of them are different computers even under one
// name. To pair the same computer again, a test has to copy a record it already has.
SavedComputer computer(std::string name, std::vector<std::string> addrs = {"127.0.0.1:4433"}) {
  SavedComputer c;
  c.name = std::move(name);
  c.key = p2p::SecretKey::generate().public_key().bytes();
  c.addrs = std::move(addrs);
  return c;
}

// White space is trimmed first, then leading dots go, and the result is not trimmed again: ". x"
// keeps its space. Separators and control characters each become one "-", even U+0085, which takes
// two bytes in UTF-8. A name with nothing left becomes "Computer".
TEST(SavedTest, FolderNames) {
  struct Case {
    std::string name, folder;
  } cases[] = {
      {"Anna's  Mac", "Anna's  Mac"}, {"a/b:c", "a-b-c"},        {"  .hidden ", "hidden"},
      {"...", "Computer"},            {". x", " x"},             {" \xe3\x80\x80 ", "Computer"},
      {"/", "-"},                     {"//", "--"},              {"///", "---"},
      {"tab\there", "tab-here"},      {"x\xc2\x85y", "x-y"},     {"Stüdio", "Stüdio"},
  };
  for (const auto& c : cases) EXPECT_EQ(saved::folder_name(c.name), c.folder) << c.name;
}

TEST(SavedTest, PairReplacesAndMovesToTheEndForgetRemoves) {
  testing::TempDir dir;
  EXPECT_TRUE(saved::load(dir.path()).empty());
  auto a = computer("A", {"127.0.0.1:1", "https://relay.example/"}), b = computer("B");
  ASSERT_TRUE(saved::pair(dir.path(), a));
  auto text = fs::read_file(dir / saved::kFile);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->front(), '[');
  EXPECT_EQ(text->back(), ']');  // pretty, without a final line break
  EXPECT_NE(text->find("\n  {\n    \"name\": \"A\""), std::string::npos);
  ASSERT_TRUE(saved::pair(dir.path(), b));
  // The copy keeps the key, and the key decides what is replaced: [A, B] becomes [B, A again], not
  // three records.
  auto a2 = a;
  a2.name = "A again";
  ASSERT_TRUE(saved::pair(dir.path(), a2));
  auto list = saved::load(dir.path());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], b);
  EXPECT_EQ(list[1].name, "A again");
  EXPECT_EQ(list[1].key, a.key);
  // Compared as sets, so the order of a record's addresses is left open.
  EXPECT_EQ(std::set<std::string>(list[1].addrs.begin(), list[1].addrs.end()),
            std::set<std::string>(a.addrs.begin(), a.addrs.end()));
  const auto before = fs::read_file(dir / saved::kFile);
  // Forgetting a key that isn't in the list succeeds and leaves the file's text as it was.
  ASSERT_TRUE(saved::forget(dir.path(), computer("C").key));
  EXPECT_EQ(fs::read_file(dir / saved::kFile).value(), before.value());
  ASSERT_TRUE(saved::forget(dir.path(), a.key));
  EXPECT_EQ(saved::load(dir.path()), std::vector<SavedComputer>{b});
}

TEST(SavedTest, ADamagedFileReadsEmptyAndIsKeptAsideNotOverwritten) {
  const std::string damaged[] = {
      "not json",
      "[{\"name\": \"A\"}]",  // a record without "addr"
      "[{\"name\": \"A\", \"addr\": {\"id\": \"00\", \"addrs\": []}}]",
  };
  for (const auto& text : damaged) {
    // A new folder for each text, so a damaged file kept from one round can't satisfy the next.
    testing::TempDir dir;
    ASSERT_TRUE(fs::write_atomic(dir / saved::kFile, text));
    EXPECT_TRUE(saved::load(dir.path()).empty()) << text;
    auto b = computer("B");
    ASSERT_TRUE(saved::pair(dir.path(), b));
    // Pairing starts a new list here, so the old text has to survive byte for byte under the other
    // name.
    EXPECT_EQ(fs::read_file(dir / saved::kDamagedFile).value(), text);
    EXPECT_EQ(saved::load(dir.path()), std::vector<SavedComputer>{b});
  }
}

// Unlike damaged text, unreadable content is unknown, so pairing has to fail instead of starting
// from an empty list.
TEST(SavedTest, AFileThatCantBeReadIsNotOverwritten) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir / saved::kFile);  // reading it fails with EISDIR
  auto r = saved::pair(dir.path(), computer("B"));
  EXPECT_FALSE(r);
  EXPECT_TRUE(std::filesystem::is_directory(dir / saved::kFile));
}

}  // namespace
}  // namespace kv::mount
