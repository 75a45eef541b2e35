// The file system the NFS server serves: the gate, handles, names, pages and reads with
// their cursors and next-file prefetch.

#include "mount/src/fs.h"

#include <algorithm>

#include "mount/tests/support.h"

namespace kv::mount {
namespace KV_UNITY_ID {

using test::FakeLink;
using test::file;
using test::folder;

std::vector<std::string> names_of(const nfs::DirPage& p) {
  std::vector<std::string> out;
  for (const auto& e : p.entries) out.push_back(e.name);
  return out;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 1000) & 0xff);
  return s;
}

struct FsTest : ::testing::Test {
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
  FakeClock clock;
  test::Runtime rt;
  std::shared_ptr<RemoteFs> fs = RemoteFs::create(link, rt.ex(), clock);

  void SetUp() override {
    link->drives = {{"D", 0, 0}};
    std::vector<remote::protocol::Entry> top = {folder("sub")};
    for (int i = 0; i < 10; ++i) top.push_back(file("e" + std::to_string(i), 0));
    link->dirs["D"] = top;
    link->dirs["D/sub"] = {};
  }
  void add(const std::string& name, uint64_t size) {
    link->dirs["D"].push_back(file(name, size));
    link->files["D/" + name] = pattern(static_cast<size_t>(size));
  }
  FileId id_of(const std::string& path) {
    FileId at = kRootId;
    for (const std::string& part : std::vector<std::string>{"D", path}) {
      auto r = rt.run(fs->lookup(at, part));
      EXPECT_TRUE(r.ok()) << part;
      at = r.value();
    }
    return at;
  }
  nfs::Answer<nfs::ReadResult> read(FileId id, uint64_t offset, uint32_t count) {
    return rt.run(fs->read(id, offset, count));
  }
  // The bytes a read answered, whether held in a piece or put together.
  static std::string bytes_of(const nfs::ReadResult& r) {
    if (r.held) return std::string(r.held->bytes.begin(), r.held->bytes.end());
    return std::string(r.data.begin(), r.data.end());
  }
  size_t reads_of(const std::string& name) { return link->count("read D/" + name + " "); }
};

TEST_F(FsTest, TheGateAdmitsOneMountOnly) {
  struct Case {
    std::vector<std::string> mounts;  // before confirm
    bool confirmed;
    std::vector<Stat> answers;
  } cases[] = {
      {{}, false, {}},
      {{"/"}, true, {Stat::Ok}},
      {{""}, true, {Stat::Ok}},
      {{"//"}, true, {Stat::Ok}},
      {{"/x", "/"}, false, {Stat::NoEnt, Stat::Acces}},
      {{"/", "/"}, false, {Stat::Ok, Stat::Acces}},
  };
  for (const auto& c : cases) {
    auto f = RemoteFs::create(link, rt.ex(), clock);
    std::vector<Stat> answers;
    for (const auto& p : c.mounts) answers.push_back(rt.run(f->path_to_id(p)).status());
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(f->gate()->confirm(), c.confirmed);
    // After confirmation every further MOUNT is refused; handles keep working unless closed.
    EXPECT_EQ(rt.run(f->path_to_id("/")).status(), Stat::Acces);
    auto h = f->id_to_fh(kRootId);
    EXPECT_EQ(f->fh_to_id(h).status(), c.answers.size() == 2 ? Stat::Stale : Stat::Ok);
  }
  EXPECT_EQ(fs->gate()->name().size(), 32u);
  EXPECT_EQ(fs->gate()->name().find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(FsTest, HandlesAreTheIdAndThisServersTail) {
  auto h = fs->id_to_fh(5);
  ASSERT_EQ(h.size(), 24u);
  EXPECT_EQ(std::vector<uint8_t>(h.begin(), h.begin() + 8), (std::vector<uint8_t>{5, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(fs->fh_to_id(h).value(), 5u);
  auto other = RemoteFs::create(link, rt.ex(), clock);
  EXPECT_EQ(other->fh_to_id(h).status(), Stat::BadHandle);
  EXPECT_EQ(fs->fh_to_id(std::span<const uint8_t>(h.data(), 23)).status(), Stat::BadHandle);
  h.push_back(0);
  EXPECT_EQ(fs->fh_to_id(h).status(), Stat::BadHandle);
}

TEST_F(FsTest, NamesAndChanges) {
  const FileId sub = id_of("sub");
  EXPECT_EQ(rt.run(fs->lookup(sub, ".")).value(), sub);
  EXPECT_EQ(rt.run(fs->lookup(kRootId, "..")).value(), kRootId);
  const size_t before = link->log().size();
  EXPECT_EQ(rt.run(fs->lookup(sub, ".hidden")).status(), Stat::NoEnt);
  EXPECT_EQ(link->log().size(), before);  // no listing for a dot name
  EXPECT_EQ(rt.run(fs->lookup(sub, "missing")).status(), Stat::NoEnt);
  EXPECT_EQ(rt.run(fs->lookup(id_of("e1"), "x")).status(), Stat::NotDir);
  EXPECT_EQ(rt.run(fs->getattr(4242)).status(), Stat::Stale);
  EXPECT_EQ(rt.run(fs->fsinfo(4242)).status(), Stat::Stale);
  EXPECT_EQ(rt.run(fs->read(4242, 0, 10)).status(), Stat::Stale);
  EXPECT_EQ(rt.run(fs->read(sub, 0, 10)).status(), Stat::IsDir);
  EXPECT_EQ(rt.run(fs->setattr(sub, {})).status(), Stat::RoFs);
  EXPECT_EQ(rt.run(fs->write(sub, 0, {})).status(), Stat::RoFs);
  EXPECT_EQ(rt.run(fs->create(sub, "n", {})).status(), Stat::RoFs);
  EXPECT_EQ(rt.run(fs->create_exclusive(sub, "n")).status(), Stat::RoFs);
  EXPECT_EQ(rt.run(fs->mkdir(sub, "n")).status(), Stat::RoFs);
  EXPECT_EQ(rt.run(fs->remove(sub, "n")), Stat::RoFs);
  EXPECT_EQ(rt.run(fs->rename(sub, "n", sub, "m")), Stat::RoFs);
  EXPECT_EQ(rt.run(fs->symlink(sub, "n", "t", {})).status(), Stat::RoFs);
  EXPECT_EQ(rt.run(fs->readlink(sub)).status(), Stat::NotSupp);
}

TEST_F(FsTest, ReaddirPagesByTheLastCookieSeen) {
  const FileId d = rt.run(fs->lookup(kRootId, "D")).value();
  auto p1 = rt.run(fs->readdir(d, 0, 4)).value();
  ASSERT_EQ(p1.entries.size(), 4u);
  EXPECT_FALSE(p1.end);
  EXPECT_EQ(p1.entries[0].name, "sub");
  EXPECT_EQ(p1.entries[0].attr.mode, 0555u);
  EXPECT_EQ(p1.entries[1].attr.mode, 0444u);
  EXPECT_EQ(p1.entries[1].attr.mtime, (nfs::Time{1'700'000'000, 0}));
  auto p2 = rt.run(fs->readdir(d, p1.entries[3].cookie, 4)).value();
  EXPECT_EQ(p2.entries.front().name, "e3");
  auto p3 = rt.run(fs->readdir(d, p2.entries[3].cookie, 4)).value();
  EXPECT_EQ(p3.entries.size(), 3u);
  EXPECT_TRUE(p3.end);
  // An entry that vanished from the listing can't be continued from.
  const FileId e9 = p3.entries.back().fileid;
  link->dirs["D"].pop_back();
  clock.advance(std::chrono::seconds(6));
  EXPECT_EQ(rt.run(fs->readdir(d, p3.entries.back().cookie, 4)).status(), Stat::BadCookie);
  EXPECT_EQ(rt.run(fs->getattr(e9)).status(), Stat::Stale);
}

// The computer tells no time of its own folder nor of its drives: they are dated when the
// mount began, alike in a listing's attributes and in getattr's (they read 1 January
// 1970). A drive that comes later dates the computer's folder then; the others keep theirs.
TEST_F(FsTest, TheComputersFolderAndItsDrivesAreDatedWhenTheMountBegan) {
  const nfs::Time began{1'700'000'000, 0};  // the fake clock's wall time as the mount began
  clock.advance(std::chrono::hours(1));
  auto root = rt.run(fs->getattr(kRootId)).value();
  EXPECT_EQ(root.mtime, began);
  EXPECT_EQ(root.ctime, began);
  auto page = rt.run(fs->readdir(kRootId, 0, 10)).value();
  ASSERT_EQ(page.entries.size(), 1u);
  const nfs::Attr drive = page.entries[0].attr;
  EXPECT_EQ(drive.mtime, began);
  EXPECT_EQ(drive.atime, began);
  EXPECT_EQ(rt.run(fs->getattr(page.entries[0].fileid)).value(), drive);

  link->drives.push_back({"E", 0, 0});
  clock.advance(std::chrono::seconds(6));
  page = rt.run(fs->readdir(kRootId, 0, 10)).value();
  ASSERT_EQ(page.entries.size(), 2u);
  EXPECT_EQ(page.entries[0].attr, drive);
  EXPECT_EQ(page.entries[1].attr.mtime, began);
  EXPECT_EQ(rt.run(fs->getattr(kRootId)).value().mtime, (nfs::Time{1'700'003'606, 0}));
}

// A reader that takes longer over a folder's pages than its listing stays fresh goes
// on from the listing it began with: nothing is fetched part way, not even for the
// folder's attributes that the NFS server sends with every page, and each page follows
// the one before. Starting over, or going back into a reading that nobody pages through
// any more, asks for a fresh listing, and so do the attributes once nobody has been
// handed a page of the folder for 5 s.
TEST_F(FsTest, AReaderGoingOnKeepsTheListingItBeganWith) {
  const FileId d = rt.run(fs->lookup(kRootId, "D")).value();
  // Listings of D itself (those of its subfolder, made in the background, aside).
  auto listings = [&] {
    auto log = link->log();
    return std::count(log.begin(), log.end(), std::string("list_dir D"));
  };
  auto p1 = rt.run(fs->readdir(d, 0, 4)).value();
  const auto listed = listings();
  link->dirs["D"].pop_back();  // the computer's folder changes meanwhile
  clock.advance(std::chrono::seconds(6));
  auto p2 = rt.run(fs->readdir(d, p1.entries[3].cookie, 4)).value();
  EXPECT_TRUE(rt.run(fs->getattr(d)).ok());
  clock.advance(std::chrono::seconds(6));
  auto p3 = rt.run(fs->readdir(d, p2.entries[3].cookie, 4)).value();
  EXPECT_TRUE(rt.run(fs->getattr(d)).ok());
  EXPECT_EQ(listings(), listed);
  EXPECT_EQ(p2.entries.front().name, "e3");
  EXPECT_EQ(p3.entries.size(), 3u);
  EXPECT_TRUE(p3.end);
  // From an entry of a reading that no reader pages through any more: a fresh listing,
  // without the entry gone.
  auto again = rt.run(fs->readdir(d, p1.entries[3].cookie, 100)).value();
  EXPECT_EQ(listings(), listed + 1);
  EXPECT_EQ(again.entries.size(), 6u);
  EXPECT_TRUE(again.end);
  clock.advance(std::chrono::seconds(4));
  EXPECT_TRUE(rt.run(fs->getattr(d)).ok());
  EXPECT_EQ(listings(), listed + 1);
  clock.advance(std::chrono::seconds(2));
  EXPECT_TRUE(rt.run(fs->getattr(d)).ok());
  EXPECT_EQ(listings(), listed + 2);
}

// A reader that stopped part way leaves no listing behind for others: a new reader from
// the first entry, once the folder changed and its listing is no longer fresh, gets the
// change.
TEST_F(FsTest, ANewReaderAfterAChangeGetsTheChange) {
  const FileId d = rt.run(fs->lookup(kRootId, "D")).value();
  // Listings of D itself (those of its subfolder, made in the background, aside).
  auto listings = [&] {
    auto log = link->log();
    return static_cast<size_t>(std::count(log.begin(), log.end(), std::string("list_dir D")));
  };
  (void)rt.run(fs->readdir(d, 0, 4)).value();
  link->dirs["D"].pop_back();
  clock.advance(std::chrono::seconds(20));
  auto fresh = rt.run(fs->readdir(d, 0, 100)).value();
  EXPECT_EQ(listings(), 2u);
  EXPECT_EQ(fresh.entries.size(), 10u);
  EXPECT_EQ(fresh.entries.back().name, "e8");
}

// The bridge gives up a page it waited too long for and starts over from the first entry:
// that reader goes through the reading it began, however old, nothing is fetched, and it
// gets every entry of it. Only that reader: the next gets the folder as it is now.
TEST_F(FsTest, AReaderCutShortStartsOverWithTheListingItBegan) {
  // The computer sends the listing slowly: two entries each 30 s.
  link->paging = FakeLink::Paging{&clock, 2, std::chrono::seconds(30)};
  const FileId d = rt.run(fs->lookup(kRootId, "D")).value();
  // Listings of D itself (those of its subfolder, made in the background, aside).
  auto listings = [&] {
    auto log = link->log();
    return static_cast<size_t>(std::count(log.begin(), log.end(), std::string("list_dir D")));
  };
  std::vector<std::string> began = {"sub", "e0", "e1", "e2", "e3", "e4", "e5", "e6", "e7", "e8", "e9"};
  auto first_asked = rt.start(fs->readdir(d, 0, 2));
  ASSERT_TRUE(test::eventually([&] { return listings() == 1; }));
  clock.advance(std::chrono::seconds(30));
  auto first = first_asked.get().value();
  // The second page comes later than the bridge waits; meanwhile the folder changes.
  auto second_asked = rt.start(fs->readdir(d, first.entries.back().cookie, 4));
  ASSERT_TRUE(test::eventually([&] { return fs->pages_asked(d) == 1; }));
  ASSERT_GT(std::chrono::seconds(150), RemoteFs::kCutShortAfter);
  link->dirs["D"].pop_back();
  clock.advance(std::chrono::seconds(150));  // the whole listing
  EXPECT_TRUE(second_asked.get().ok());
  // The bridge starts over once the listing is no longer fresh.
  clock.advance(std::chrono::seconds(6));
  auto again = rt.run(fs->readdir(d, 0, 100)).value();
  EXPECT_EQ(listings(), 1u);
  EXPECT_EQ(names_of(again), began);
  EXPECT_TRUE(again.end);
  // Another reader.
  clock.advance(std::chrono::seconds(6));
  auto next_asked = rt.start(fs->readdir(d, 0, 100));
  ASSERT_TRUE(test::eventually([&] { return listings() == 2; }));
  clock.advance(std::chrono::seconds(180));
  auto next = next_asked.get().value();
  began.pop_back();
  EXPECT_EQ(names_of(next), began);
}

TEST_F(FsTest, GetattrRefreshesOnlyVisitedFoldersWithOldListings) {
  const FileId d = rt.run(fs->lookup(kRootId, "D")).value();
  const FileId e1 = rt.run(fs->lookup(d, "e1")).value();  // D visited by the lookup
  const size_t lists = link->count("list_dir D");
  clock.advance(std::chrono::seconds(4));
  (void)rt.run(fs->getattr(e1));
  EXPECT_EQ(link->count("list_dir D"), lists);
  clock.advance(std::chrono::seconds(2));
  link->dirs["D"][2].size = 99;
  EXPECT_EQ(rt.run(fs->getattr(e1)).value().size, 99u);
  EXPECT_EQ(link->count("list_dir D"), lists + 1);
  // A folder never listed nor looked up in: its attributes come from the tree alone.
  const FileId sub = rt.run(fs->lookup(d, "sub")).value();
  clock.advance(std::chrono::seconds(6));
  (void)rt.run(fs->getattr(sub));
  EXPECT_EQ(link->count("list_dir D/sub"), 0u);
}

TEST_F(FsTest, HeadAndChunkPaths) {
  add("small", 100 * 1024);
  add("large", 20 * 1024 * 1024);
  const FileId small = id_of("small"), large = id_of("large");
  const std::string& s = link->files["D/small"];
  struct Case {
    FileId id;
    uint64_t offset;
    uint32_t count;
    size_t len;
    bool eof;
  } cases[] = {
      {small, 0, 4000, 4000, false},
      {small, 100 * 1024 - 4000, 4000, 4000, true},
      {small, 100 * 1024, 10, 0, true},
      {small, 200 * 1024, 10, 0, true},
      {small, 10, 0, 0, true},
      {large, 0, 131072, 131072, false},
      // A count above the advertised maximum is cut to it.
      {large, 0, 0xffffffffu, 1048576, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.count));
    auto r = read(c.id, c.offset, c.count);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().size(), c.len);
    EXPECT_EQ(r.value().eof, c.eof);
    // Bytes within one piece are answered from the piece's own buffer, not copied.
    EXPECT_TRUE(r.value().data.empty());
    EXPECT_EQ(r.value().held.has_value(), c.len > 0);
    if (c.id == small && c.len > 0) {
      EXPECT_EQ(bytes_of(r.value()), s.substr(c.offset, c.len));
    }
  }
  EXPECT_EQ(link->count("read D/small 0 262144"), 1u);  // the head, once
  EXPECT_EQ(link->count("read D/large 0 1048576"), 1u);
  // A file above 16 MiB reads ahead chunks 1 to 4 from its first read.
  ASSERT_TRUE(test::eventually([&] { return reads_of("large") == 5; }));
  auto cur = fs->cursor(large);
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->ahead, 4u);
  EXPECT_EQ(cur->window, 4u);
}

TEST_F(FsTest, AReadAcrossTwoChunksAssemblesBothInOrder) {
  add("f", 6 * kChunk);
  const FileId f = id_of("f");
  auto r = read(f, 4 * kChunk - 100, 300);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value().held);
  EXPECT_EQ(bytes_of(r.value()), link->files["D/f"].substr(4 * kChunk - 100, 300));
  // Within chunk 4 alone: its cached buffer itself, from the read's offset on.
  r = read(f, 4 * kChunk + 10, 300);
  ASSERT_TRUE(r.ok() && r.value().held);
  EXPECT_EQ(r.value().held->bytes.data(), fs->fetcher().cached_data(ChunkKey{f, 0, 4})->data() + 10);
  EXPECT_EQ(bytes_of(r.value()), link->files["D/f"].substr(4 * kChunk + 10, 300));
}

TEST_F(FsTest, SequentialReadersWidenTheWindow) {
  add("f", 100 * kChunk);
  const FileId f = id_of("f");
  std::vector<uint64_t> windows;
  for (uint64_t c = 0; c < 5; ++c) {
    ASSERT_TRUE(read(f, c * kChunk, 131072).ok());
    windows.push_back(fs->cursor(f)->window);
  }
  EXPECT_EQ(windows, (std::vector<uint64_t>{4, 8, 16, 16, 16}));
  EXPECT_EQ(fs->cursor(f)->ahead, 4u + 16u);
  ASSERT_TRUE(test::eventually([&] { return reads_of("f") == 21; }));
}

TEST_F(FsTest, JumpsBackFetchTheGapAndJumpsAwayStartAgain) {
  add("f", 100 * kChunk);
  const FileId f = id_of("f");
  for (uint64_t c : {0, 1, 2, 3, 4, 5}) ASSERT_TRUE(read(f, c * kChunk, 4096).ok());
  ASSERT_TRUE(test::eventually([&] { return reads_of("f") == 6 + 16; }));
  // Back by one from 5: jumped, and nothing between 4 and 5 to fetch.
  ASSERT_TRUE(read(f, 4 * kChunk, 4096).ok());
  EXPECT_TRUE(fs->cursor(f)->jumped);
  // Far forward with a wide window and a jump behind it: chunks around the new place.
  const size_t before = reads_of("f");
  ASSERT_TRUE(read(f, 60 * kChunk, 4096).ok());
  auto cur = fs->cursor(f);
  EXPECT_EQ(cur->position, 60u);
  EXPECT_EQ(cur->window, 4u);
  EXPECT_TRUE(cur->jumped);
  for (uint64_t c : {57, 58, 59, 61, 62, 63, 64}) {
    ASSERT_TRUE(test::eventually([&] {
      return link->count("read D/f " + std::to_string(c * kChunk) + " ") == 1;
    })) << c;
  }
  EXPECT_EQ(reads_of("f"), before + 1 + 7);
  // A read of the last chunk far away leaves the cursor alone.
  ASSERT_TRUE(read(f, 99 * kChunk, 4096).ok());
  EXPECT_EQ(fs->cursor(f)->position, 60u);
}

TEST_F(FsTest, AtMostSixteenCursorsTheLeastRecentlyUsedLeaves) {
  for (int i = 0; i < 17; ++i) add("c" + std::to_string(i), 2 * kChunk + 1);
  for (int i = 0; i < 17; ++i) {
    ASSERT_TRUE(read(id_of("c" + std::to_string(i)), kChunk, 10).ok());
    clock.advance(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(fs->cursor(id_of("c0")));
  EXPECT_TRUE(fs->cursor(id_of("c1")));
  EXPECT_TRUE(fs->cursor(id_of("c16")));
  // Idle past 2 s: swept by a read of another file.
  clock.advance(std::chrono::seconds(3));
  ASSERT_TRUE(read(id_of("c1"), kChunk, 10).ok());
  EXPECT_FALSE(fs->cursor(id_of("c2")));
  EXPECT_TRUE(fs->cursor(id_of("c1")));
}

// A cursor swept while its read-ahead waits on the computer: those fetches are stopped
// and their chunks are neither cached nor counted as coming, so a reader fetches them.
TEST_F(FsTest, CancellingACursorStopsItsFillsAndLeavesTheirCellsEmpty) {
  add("f", 8 * kChunk);
  add("g", 2 * kChunk + 1);
  const FileId f = id_of("f"), g = id_of("g");
  link->hold_reads("D/f", 2 * kChunk);
  ASSERT_TRUE(read(f, kChunk, 10).ok());
  ASSERT_TRUE(test::eventually([&] { return link->count("read D/f " + std::to_string(2 * kChunk) + " ") == 1; }));
  ASSERT_TRUE(test::eventually([&] { return link->count("read D/f " + std::to_string(3 * kChunk) + " ") == 1; }));
  EXPECT_TRUE(fs->fetcher().coming(f, 0, 2));
  // Idle past 2 s: a read of another file sweeps the cursor.
  clock.advance(std::chrono::seconds(3));
  ASSERT_TRUE(read(g, kChunk, 10).ok());
  EXPECT_FALSE(fs->cursor(f));
  for (uint64_t c : {2, 3}) {
    EXPECT_TRUE(test::eventually([&] { return link->count("cancelled D/f " + std::to_string(c * kChunk)) == 1; }))
        << c;
    EXPECT_TRUE(test::eventually([&] { return !fs->fetcher().coming(f, 0, c); })) << c;
  }
}

TEST_F(FsTest, OpeningFilesInOrderPrefetchesTheNextOnes) {
  for (const char* n : {"a", "b", "c", "d", "e"}) add(n, 300 * 1024);
  add("z", 0);
  const FileId a = id_of("a"), b = id_of("b"), c = id_of("c");
  ASSERT_TRUE(read(a, 0, 4096).ok());  // starts the walk
  EXPECT_EQ(reads_of("c"), 0u);
  ASSERT_TRUE(read(b, 0, 4096).ok());  // heads of c, d, e
  for (const char* n : {"c", "d", "e"}) {
    ASSERT_TRUE(test::eventually([&] { return link->count(std::string("read D/") + n + " 0 262144") == 1; })) << n;
    // Asked for is not yet held: a first chunk asked for before its head has come
    // fetches the head's bytes again.
    const ChunkKey head{id_of(n), 0, kHeadIndex};
    ASSERT_TRUE(test::eventually([&] { return fs->fetcher().cached_data(head) != nullptr; })) << n;
  }
  // b read to its end (above 256 KiB): the next files get their first chunks.
  ASSERT_TRUE(read(b, 262144, 65536).ok());
  ASSERT_TRUE(read(c, 0, 4096).ok());
  for (const char* n : {"d", "e"})
    ASSERT_TRUE(test::eventually([&] { return link->count(std::string("read D/") + n + " 262144 786432") == 1; }))
        << n;
  EXPECT_EQ(link->count("read D/z"), 0u);  // empty files are skipped
  // Going back starts a new walk and prefetches nothing.
  const size_t before = link->log().size();
  ASSERT_TRUE(read(a, 0, 4096).ok());
  EXPECT_EQ(link->log().size(), before);
}

TEST_F(FsTest, AFailedFetchIsIoAndIsFetchedAgainLater) {
  add("f", 5000);
  const FileId f = id_of("f");
  link->fail = true;
  EXPECT_EQ(read(f, 0, 100).status(), Stat::Io);
  link->fail = false;
  EXPECT_TRUE(read(f, 0, 100).ok());
}


// A reader that pages through a folder, all of it, from its first page on.
struct Reader {
  std::mutex mu;
  std::vector<std::string> names;
  bool ended = false;
  std::optional<Stat> failed;
  std::tuple<size_t, bool, std::optional<Stat>> state() {
    std::lock_guard lock(mu);
    return {names.size(), ended, failed};
  }
};

asio::awaitable<bool> read_all(std::shared_ptr<RemoteFs> fs, FileId dir, size_t max, std::shared_ptr<Reader> r) {
  for (uint64_t cookie = 0;;) {
    auto page = co_await fs->readdir(dir, cookie, max);
    std::lock_guard lock(r->mu);
    if (!page.ok()) r->failed = page.status();
    if (!page.ok()) co_return false;
    for (auto& e : page.value().entries) r->names.push_back(e.name);
    r->ended = page.value().end;
    if (r->ended || page.value().entries.empty()) co_return r->ended;
    cookie = page.value().entries.back().cookie;
  }
}

std::vector<remote::protocol::Entry> files_named(const std::vector<std::string>& names) {
  std::vector<remote::protocol::Entry> out;
  for (const auto& n : names) out.push_back(file(n, 1));
  return out;
}

// A folder "big" of a computer that sends its listings in pages as the clock moves.
struct BigFolder {
  test::Runtime rt;
  FakeClock clock;
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
  std::shared_ptr<RemoteFs> fs = RemoteFs::create(link, rt.ex(), clock);
  FileId id = 0;

  BigFolder(const std::vector<std::string>& listing, FakeLink::Paging paging) {
    link->drives = {{"D", 0, 0}};
    link->dirs["D"] = {folder("big")};
    link->dirs["D/big"] = files_named(listing);
    const FileId d = rt.run(fs->lookup(kRootId, "D")).value();
    id = rt.run(fs->lookup(d, "big")).value();
    paging.clock = &clock;
    link->paging = std::move(paging);
  }
};

std::vector<std::string> numbered(size_t n, std::string_view skip = "") {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    const std::string name = (i < 10 ? "n0" : "n") + std::to_string(i);
    if (name != skip) out.push_back(name);
  }
  return out;
}

// The computer sends a large folder's listing in pages, one a second on the test's
// clock. A reader's first page, and each after it, is answered as soon as the pages
// it needs are in: after each page the readers hold every whole NFS page of what came
// (`got`), without the clock moving on. Readers share the one listing, see no name
// twice and miss none; a listing that fails part way fails the readers' next page
// and leaves the tree as it was; one the computer starts again part way shows what it
// had shown and then the rest of its new listing, which is the one stored.
TEST(PagedReaddir, EachPageIsAnsweredOnceItsEntriesAreIn) {
  struct Case {
    const char* what;
    std::vector<std::string> listing;
    size_t page, max, readers;
    std::vector<size_t> got;  // after each page of the computer's; the last is the end
    std::vector<std::string> shown;  // all a reader gets, in order; empty when it fails
    std::vector<std::string> stored;
    size_t fail_at = SIZE_MAX, restart_at = SIZE_MAX;
    std::vector<std::string> after_restart = {};
  };
  const auto n35 = numbered(35);
  std::vector<std::string> restarted = {"m"};
  for (const auto& n : numbered(35, "n05")) restarted.push_back(n);
  std::vector<std::string> restart_shown = n35;
  restart_shown.insert(restart_shown.begin() + 20, "m");
  const Case cases[] = {
      {"one reader, NFS pages of 4", n35, 10, 4, 1, {8, 20, 28, 35}, n35, n35},
      {"three readers, NFS pages of 7", n35, 10, 7, 3, {7, 14, 28, 35}, n35, n35},
      {"a last page that is empty", numbered(30), 10, 10, 2, {10, 20, 30, 30}, numbered(30), numbered(30)},
      {"names again in later pages",
       {"a", "b", "c", "d", "e", "f", "b", "g", "/", "h", "a", "i", "j"},
       5,
       3,
       2,
       {3, 6, 10},
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"},
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}},
      {"failing on page 2", n35, 10, 4, 2, {8, 20, 20}, {}, {}, 2},
      {"started again at page 2", n35, 10, 4, 2, {8, 20, 20, 20, 28, 36}, restart_shown, restarted, SIZE_MAX, 2,
       restarted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BigFolder f(c.listing, {nullptr, c.page, std::chrono::seconds(1), c.fail_at, c.restart_at,
                            files_named(c.after_restart)});
    auto& [rt, clock, link, fs, big] = f;

    std::vector<std::shared_ptr<Reader>> readers;
    std::vector<std::future<bool>> done;
    for (size_t i = 0; i < c.readers; ++i) {
      readers.push_back(std::make_shared<Reader>());
      done.push_back(rt.start(read_all(fs, big, c.max, readers.back())));
    }
    // A lookup in the folder meanwhile waits for the whole listing.
    auto looked = rt.start(fs->lookup(big, c.listing.back()));
    ASSERT_TRUE(test::eventually([&] { return link->count("list_dir D/big") == 1; }));
    for (size_t k = 0; k < c.got.size(); ++k) {
      SCOPED_TRACE("after page " + std::to_string(k + 1));
      clock.advance(std::chrono::seconds(1));
      const bool last = k + 1 == c.got.size();
      for (auto& r : readers) {
        EXPECT_TRUE(test::eventually([&] {
          auto [n, ended, failed] = r->state();
          return last ? ended || failed : n >= c.got[k];
        }));
        auto [n, ended, failed] = r->state();
        EXPECT_EQ(n, c.got[k]);
        EXPECT_EQ(ended, last && !c.shown.empty());
      }
    }
    for (size_t i = 0; i < c.readers; ++i) {
      EXPECT_EQ(done[i].get(), !c.shown.empty());
      if (c.shown.empty()) {
        EXPECT_EQ(readers[i]->failed, std::optional<Stat>(Stat::Io));
      } else {
        EXPECT_EQ(readers[i]->names, c.shown);
      }
    }
    EXPECT_EQ(link->count("list_dir D/big"), 1u);
    auto found = looked.get();
    EXPECT_EQ(found.ok(), !c.shown.empty());
    // The tree holds exactly the listing stored: nothing of a failed one, nothing that
    // only an earlier reading showed.
    std::vector<std::string> in_tree;
    fs->folders().with_tree([&](Tree& t) {
      for (const auto& [id, node] : t.nodes)
        if (node.parent == big) in_tree.push_back(node.name);
      if (auto l = t.listings.find(big); l != t.listings.end()) {
        std::vector<std::string> listed;
        for (FileId id : l->second.children) listed.push_back(t.nodes.at(id).name);
        EXPECT_EQ(listed, c.stored);
      } else {
        EXPECT_TRUE(c.stored.empty());
      }
    });
    std::sort(in_tree.begin(), in_tree.end());
    auto want = c.stored;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(in_tree, want);
  }
}

// Two readings of one folder can order its entries apart: one that came while the
// computer started its listing again part way shows what it had shown first, and one
// made from the stored listing has the listing's own order. Readers of each whose
// pages end at the same entry go on in their own reading, and so does a reader whose
// reply had room for only part of its page.
TEST(PagedReaddir, ReadersOfTwoReadingsOfAFolderEachGoOnInTheirOwn) {
  // Pages of two, one a second; the computer starts again at its third page.
  BigFolder f({"g0", "g1", "s0", "s1", "s2", "s3"},
              {nullptr, 2, std::chrono::seconds(1), SIZE_MAX, 2, files_named({"c0", "c1", "s0", "s1", "s2", "s3"})});
  auto& [rt, clock, link, fs, big] = f;
  using Names = std::vector<std::string>;

  // B reads while the listing comes: g0 g1 s0 s1, then c0 c1 s2 s3 of the new one.
  auto b1_asked = rt.start(fs->readdir(big, 0, 3));
  ASSERT_TRUE(test::eventually([&] { return link->count("list_dir D/big") == 1; }));
  auto looked = rt.start(fs->lookup(big, "s3"));  // waits for the whole listing
  for (int i = 0; i < 6; ++i) {  // the sixth, empty, ends it
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(test::eventually([&] { return link->pages >= size_t(i + 1); }));
  }
  ASSERT_TRUE(looked.get().ok());
  const auto b1 = b1_asked.get().value();
  EXPECT_EQ(names_of(b1), (Names{"g0", "g1", "s0"}));
  // A reads the stored listing: c0 c1 s0 s1 s2 s3. Both pages end at s1.
  const auto a1 = rt.run(fs->readdir(big, 0, 4)).value();
  EXPECT_EQ(names_of(a1), (Names{"c0", "c1", "s0", "s1"}));
  const auto b2 = rt.run(fs->readdir(big, b1.entries.back().cookie, 1)).value();
  EXPECT_EQ(names_of(b2), (Names{"s1"}));

  const auto a2 = rt.run(fs->readdir(big, a1.entries.back().cookie, 10)).value();
  EXPECT_EQ(names_of(a2), (Names{"s2", "s3"}));
  EXPECT_TRUE(a2.end);
  // B's first reply had room for g0 and g1 alone.
  const auto cut = rt.run(fs->readdir(big, b1.entries[1].cookie, 10));
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(names_of(cut.value()), (Names{"s0", "s1", "c0", "c1", "s2", "s3"}));
  const auto b3 = rt.run(fs->readdir(big, b2.entries.back().cookie, 10)).value();
  EXPECT_EQ(names_of(b3), (Names{"c0", "c1", "s2", "s3"}));
  EXPECT_TRUE(b3.end);
  EXPECT_EQ(link->count("list_dir D/big"), 1u);
}

}  // namespace
}  // namespace kv::mount
