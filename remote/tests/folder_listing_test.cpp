// A folder's listing held compactly: in the listing order, with what it holds counted in
// the bytes the allocator gives, asked for before they are taken.

#include "remote/src/server/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>


#include "core/src/unicode.h"
#include "core/tests/temp_dir.h"
#include "remote/src/protocol/listing.h"

namespace kv::remote::server {
namespace KV_UNITY_ID {

using protocol::Entry;

size_t live_bytes() { return heap_in_use(); }

void touch(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << p;
  ::close(fd);
}

// The folder's entries as the file system gives them, in its order, sorted by the
// listing order's own function.
std::vector<Entry> sorted_by_listing_order(const std::filesystem::path& folder, bool skip_links) {
  std::vector<Entry> out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string raw = e->d_name;
    if (raw.empty() || raw[0] == '.') continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (skip_links && S_ISLNK(st.st_mode)) continue;
    Entry x;
    x.name = unicode::from_utf8_lossy(raw);
    x.is_dir = S_ISDIR(st.st_mode);
    x.size = x.is_dir ? 0 : static_cast<uint64_t>(st.st_size);
    if (st.st_mtim.tv_sec >= 0) x.modified = static_cast<uint64_t>(st.st_mtim.tv_sec);
    out.push_back(std::move(x));
  }
  ::closedir(d);
  protocol::sort_listing(out);
  return out;
}

const Grow kAnyRoom = [](size_t) { return true; };

TEST(FolderListing, ListsInTheListingOrderWithEveryDetail) {
  kv::testing::TempDir tmp;
  struct Case {
    const char* what;
    std::vector<std::string> files, folders;
    bool skip_links;
  } cases[] = {
      {"folders first, then by the name lower-cased, a prefix first",
       {"b.txt", "a.txt", "ab", "a", "B", "A.TXT"},
       {"Zed", "alpha", "Alpha2"},
       false},
      {"full Unicode lower-casing, compared byte by byte, equal keys in the order they came",
       {"Zeta", "zeta", "ZETA", "\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9", "\xce\xa3IGMA", "\xcf\x83igma", "\xc4\xb0stanbul",
        "istanbul", "\xe1\xba\x9e", "ss", "~", "Z", "\xef\xbd\x81"},
       {"\xc3\x89TAGE", "etage"},
       false},
      {"names that aren't UTF-8 show with U+FFFD, hidden names and links left out when asked",
       {"caf\xe9", "caf\xef\xbf\xbd", ".hidden", "plain"},
       {".hidden-folder", "shown"},
       true},
      {"links shown as themselves when not left out", {"plain"}, {"shown"}, false},
      {"an empty folder", {}, {}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto folder = tmp.path() / std::to_string(n++);
    std::filesystem::create_directories(folder);
    for (const auto& f : c.files) touch(folder / f);
    for (const auto& d : c.folders) std::filesystem::create_directory(folder / d);
    if (!c.files.empty()) {
      std::filesystem::resize_file(folder / c.files.front(), 1234);
      std::filesystem::create_symlink(folder / c.files.front(), folder / "link");
      std::filesystem::create_directory_symlink(folder / "..", folder / "up");
    }
    const auto expected = sorted_by_listing_order(folder, c.skip_links);
    auto listing = FolderListing::read(folder, c.skip_links, kAnyRoom);
    ASSERT_TRUE(listing.ok()) << listing.error().to_string();
    EXPECT_EQ((*listing)->size(), expected.size());
    EXPECT_EQ((*listing)->cut(0, expected.size() + 5), expected);
    // Pages of it.
    for (size_t from : {size_t{1}, size_t{3}, expected.size(), expected.size() + 1}) {
      const auto page = (*listing)->cut(from, 2);
      const auto want = std::vector<Entry>(expected.begin() + std::min(from, expected.size()),
                                           expected.begin() + std::min(from + 2, expected.size()));
      EXPECT_EQ(page, want) << from;
    }
  }
  auto file = FolderListing::read(tmp.path() / "0" / "a", false, kAnyRoom);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().to_string().rfind("not a folder: ", 0), 0u) << file.error().to_string();
}

// A folder of many entries, long and short names, some not ASCII: the listing counts what
// it holds within a little of what the allocator gave, asks for room before each
// allocation, and a reading refused room lets go of all it took.
TEST(FolderListing, CountsWhatItHoldsAndAsksBeforeItTakes) {
  kv::testing::TempDir tmp;
  const auto folder = tmp.path() / "many";
  std::filesystem::create_directories(folder);
  constexpr size_t kEntries = 12'000;
  char name[96];
  for (size_t i = 0; i < kEntries; ++i) {
    if (i % 3 == 0) {
      std::snprintf(name, sizeof name, "IMG_%06zu.JPG", i);
    } else if (i % 3 == 1) {
      std::snprintf(name, sizeof name, "a rather longer name of a holiday picture %06zu.jpeg", i);
    } else {
      std::snprintf(name, sizeof name, "\xc3\x89T\xc3\x89 %06zu", i);
    }
    touch(folder / name);
    if (HasFatalFailure()) return;
  }
  // ICU keeps what its first lower-casing loads.
  (void)unicode::to_lower("\xc3\x89");
  settle_freed();
  const size_t before = live_bytes();
  size_t granted = 0, most_over = 0;
  const Grow watch = [&](size_t bytes) {
    // What it took so far was asked for first (a name being read may be held beside).
    const size_t live = live_bytes() - before;
    if (live > granted) most_over = std::max(most_over, live - granted);
    granted += bytes;
    return true;
  };
  {
    auto listing = FolderListing::read(folder, false, watch);
    ASSERT_TRUE(listing.ok()) << listing.error().to_string();
    ASSERT_EQ((*listing)->size(), kEntries);
    const size_t held = live_bytes() - before, counted = (*listing)->bytes();
    EXPECT_LE(held, counted);
    EXPECT_LE(counted, held + held / 50 + 4096) << held;
    EXPECT_LE(counted, granted);
    EXPECT_LE(most_over, size_t{4096});
    // Compact: a few dozen bytes an entry beside its name.
    EXPECT_LT(counted, kEntries * 80);
  }
  settle_freed();
  EXPECT_LE(live_bytes(), before + 4096);

  // Refused room part way, and at once.
  for (const size_t room : {granted / 2, size_t{0}}) {
    SCOPED_TRACE(room);
    size_t given = 0;
    const Grow until = [&](size_t bytes) {
      if (given + bytes > room) return false;
      given += bytes;
      return true;
    };
    auto refused = FolderListing::read(folder, false, until);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), "no room");
    settle_freed();
    EXPECT_LE(live_bytes(), before + 4096);
  }
}

// A listing let go of under the server's lock, on its event loop, is freed on a thread of
// its own.
TEST(FreedElsewhere, WhoeverLetsGoLastTheObjectIsDeletedOnAThreadOfItsOwn) {
  struct Noted {
    std::thread::id* by;
    std::atomic<int>* deleted;
    ~Noted() {
      *by = std::this_thread::get_id();
      ++*deleted;
    }
  };
  std::thread::id by{};
  std::atomic<int> deleted{0};
  std::mutex mu;
  auto first = freed_elsewhere(std::unique_ptr<Noted>(new Noted{&by, &deleted}), 1 << 20);
  auto last = first;
  first.reset();
  {
    // The last owner lets go under its lock, as a server does.
    std::lock_guard lock(mu);
    last.reset();
  }
  settle_freed();
  EXPECT_EQ(deleted.load(), 1);
  EXPECT_NE(by, std::this_thread::get_id());
}

}  // namespace KV_UNITY_ID
}  // namespace kv::remote::server
