// The folder tree: merges of listings, coalesced fetches, names that can't be shown.

#include "mount/src/tree.h"

#include "mount/tests/support.h"

namespace kv::mount {
namespace KV_UNITY_ID {

using test::FakeLink;
using test::file;
using test::folder;

// Runs the folder tree against a scripted computer and a clock that the tests move by hand. A
// typical test lists a folder, edits the link's entries, moves the clock until the listing is
// stale and lists again, then compares nodes by id. Without the clock step the cached listing
// would be returned and nothing merged. The runtime is declared last, so it is destroyed first and
// its threads are joined while the link, clock and tree still exist.
struct TreeTest : ::testing::Test {
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
  FakeClock clock;
  std::shared_ptr<Folders> folders = std::make_shared<Folders>(link, clock);
  test::Runtime rt;

  void SetUp() override {
    link->drives = {{"Photos", 0, 0}, {"Music", 0, 0}};
    link->dirs["Photos"] = {file("a.jpg", 10), folder("trip"), file("b.jpg", 20)};
    link->dirs["Photos/trip"] = {file("c.jpg", 30), folder("day1")};
    link->dirs["Photos/trip/day1"] = {file("d.jpg", 40)};
  }
  ChildIds children(FileId id) { return rt.run(folders->children(id)); }
  // Lists `dir` if its listing is stale, so a call may add a request to the link's log. A missing
  // name is a non-fatal failure: the test goes on with 0 as the id.
  FileId child(FileId dir, const std::string& name) {
    auto ids = children(dir);
    for (FileId id : ids.value())
      if (folders->node(id).value().name == name) return id;
    ADD_FAILURE() << "no " << name;
    return 0;
  }
};

TEST_F(TreeTest, NodesCarryDrivePathAndParent) {
  const FileId photos = child(kRootId, "Photos");
  const FileId trip = child(photos, "trip");
  const FileId day1 = child(trip, "day1");
  const FileId d = child(day1, "d.jpg");
  auto n = folders->node(d).value();
  // The path is relative to the drive, whose name is held separately.
  EXPECT_EQ(n.path, "trip/day1/d.jpg");
  EXPECT_EQ(n.drive, std::optional<std::string>("Photos"));
  EXPECT_EQ(n.parent, day1);
  EXPECT_EQ(n.size, 40u);
  EXPECT_EQ(folders->node(child(photos, "a.jpg")).value().path, "a.jpg");
  // The root lists the drives in the order the computer sent them.
  auto root = children(kRootId).value();
  ASSERT_EQ(root.size(), 2u);
  EXPECT_EQ(folders->node(root[1]).value().name, "Music");
  // A known id that is a file gives NotDir, while an id that was never given out gives Stale.
  EXPECT_EQ(children(d).status(), Stat::NotDir);
  EXPECT_EQ(children(9999).status(), Stat::Stale);
}

TEST_F(TreeTest, MergesKeepIdsRaiseChangesAndDropWhatVanished) {
  const FileId photos = child(kRootId, "Photos");
  const FileId a = child(photos, "a.jpg");
  const FileId trip = child(photos, "trip");
  const FileId day1 = child(trip, "day1");
  const FileId d = child(day1, "d.jpg");
  const uint64_t before = folders->node(photos).value().changed_at;
  EXPECT_EQ(before, 0u);  // a first listing leaves the change time alone

  // The cases run in order on one tree, so `a_changes` is a running total: growing makes it 1, a
  // new modification time 2, turning into a folder 3. `folder_changed` is about one step only, and
  // is set when entries are reordered or vanish, not when an entry's own size, time or kind
  // changes.
  struct Case {
    const char* what;
    std::vector<remote::protocol::Entry> listing;
    uint64_t a_changes;
    bool trip_kept;
    bool folder_changed;
  } cases[] = {
      {"the same listing", {file("a.jpg", 10), folder("trip"), file("b.jpg", 20)}, 0, true, false},
      {"a grew", {file("a.jpg", 11), folder("trip"), file("b.jpg", 20)}, 1, true, false},
      {"a touched", {file("a.jpg", 11, 5), folder("trip"), file("b.jpg", 20)}, 2, true, false},
      {"new order", {folder("trip"), file("a.jpg", 11, 5), file("b.jpg", 20)}, 2, true, true},
      {"a became a folder", {folder("trip"), folder("a.jpg"), file("b.jpg", 20)}, 3, true, false},
      {"trip gone", {folder("a.jpg"), file("b.jpg", 20)}, 3, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    link->dirs["Photos"] = c.listing;
    clock.advance(std::chrono::seconds(6));
    const uint64_t was = folders->node(photos).value().changed_at;
    (void)children(photos);
    ASSERT_TRUE(folders->node(a).ok());
    EXPECT_EQ(folders->node(a).value().changes, c.a_changes);
    EXPECT_EQ(folders->node(trip).ok(), c.trip_kept);
    EXPECT_EQ(folders->node(photos).value().changed_at > was, c.folder_changed);
  }
  // Everything that was below the vanished folder is stale for good.
  EXPECT_EQ(folders->node(day1).status(), Stat::Stale);
  EXPECT_EQ(folders->node(d).status(), Stat::Stale);
  link->dirs["Photos"].push_back(folder("trip"));
  clock.advance(std::chrono::seconds(6));
  EXPECT_NE(child(photos, "trip"), trip);  // ids are never given out twice
}

TEST_F(TreeTest, ChangeTimeGrowsEvenWhenTheWallClockDoesNot) {
  const FileId photos = child(kRootId, "Photos");
  (void)children(photos);
  const auto at_1000 = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
  link->dirs["Photos"].push_back(file("new", 1));
  clock.advance(std::chrono::seconds(6));
  // Set after the advance, so the wall clock reads exactly 1000 s at the merge.
  clock.set_wall(at_1000);
  (void)children(photos);
  const uint64_t first = folders->node(photos).value().changed_at;
  // Nanoseconds: 1000 s times 10^9.
  EXPECT_EQ(first, 1000'000'000'000u);
  link->dirs["Photos"].pop_back();
  clock.advance(std::chrono::seconds(6));
  clock.set_wall(at_1000);
  (void)children(photos);
  // The entry's removal is a second change at the same wall time, so the value is the previous one
  // plus 1.
  EXPECT_EQ(folders->node(photos).value().changed_at, first + 1);
}

TEST_F(TreeTest, ConcurrentCallersShareOneFetchAndFreshListingsAreReused) {
  const FileId photos = child(kRootId, "Photos");
  (void)children(photos);
  (void)children(photos);  // fresh: no fetch
  EXPECT_EQ(link->count("list_dir Photos"), 1u);
  // Five seconds are already enough to make a listing stale.
  clock.advance(std::chrono::seconds(5));
  link->hold();
  auto one = rt.start(folders->children(photos));
  auto two = rt.start(folders->children(photos));
  // One request from the first listing and one for both callers. If the second caller is late, it
  // joins the fetch or finds its result still fresh, so the total stays 2.
  ASSERT_TRUE(test::eventually([&] { return link->count("list_dir Photos") == 2; }));
  EXPECT_TRUE(folders->pending(photos));
  link->release();
  EXPECT_EQ(one.get().value(), two.get().value());
  EXPECT_EQ(link->count("list_dir Photos"), 2u);
  EXPECT_FALSE(folders->pending(photos));
}

TEST_F(TreeTest, AFailedListingIsIoForEveryWaiterAndIsTriedAgain) {
  const FileId photos = child(kRootId, "Photos");
  const FileId trip = child(photos, "trip");
  // Set before the requests start, because the link decides on failure when a request arrives, not
  // when it is released.
  link->fail = true;
  link->hold();
  auto one = rt.start(folders->children(trip));
  auto two = rt.start(folders->children(trip));
  ASSERT_TRUE(test::eventually([&] { return link->count("list_dir Photos/trip") == 1; }));
  link->release();
  EXPECT_EQ(one.get().status(), Stat::Io);
  EXPECT_EQ(two.get().status(), Stat::Io);
  link->fail = false;
  // The clock hasn't moved since the failure, so this passes only if a failed listing isn't kept
  // as a fresh one.
  EXPECT_EQ(children(trip).value().size(), 2u);
}

// The first pages of a listing are in the tree while the rest comes (readers are shown
// them); when a later page fails, the tree is as it was before the listing: known
// entries have their sizes and change counts back, new ones are gone, the old listing
// stays.
TEST_F(TreeTest, AListingThatFailsPartWayLeavesTheTreeAsItWas) {
  const FileId photos = child(kRootId, "Photos");
  const FileId a = child(photos, "a.jpg");
  const auto before = children(photos).value();
  link->dirs["Photos"] = {file("a.jpg", 11), file("new", 1), folder("trip"), file("b.jpg", 20)};
  // Pages of two entries, one per second, with page 1 failing: "a.jpg" and "new" arrive after 1 s,
  // and the error comes at 2 s.
  link->paging = FakeLink::Paging{&clock, 2, std::chrono::seconds(1), 1};
  clock.advance(std::chrono::seconds(6));
  auto listed = rt.start(folders->children(photos));
  ASSERT_TRUE(test::eventually([&] { return link->count("list_dir Photos") == 2; }));
  clock.advance(std::chrono::seconds(1));
  // The link counts a page only after its callback has returned, so the tree can be inspected from
  // here on.
  ASSERT_TRUE(test::eventually([&] { return link->pages == 1; }));
  const auto new_key = std::make_pair(std::optional<std::string>("Photos"), std::string("new"));
  EXPECT_EQ(folders->node(a).value().size, 11u);
  EXPECT_TRUE(folders->with_tree([&](Tree& t) { return t.ids.count(new_key) == 1; }));
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(listed.get().status(), Stat::Io);
  EXPECT_EQ(folders->node(a).value().size, 10u);
  EXPECT_EQ(folders->node(a).value().changes, 0u);
  EXPECT_TRUE(folders->with_tree([&](Tree& t) { return t.ids.count(new_key) == 0; }));
  EXPECT_EQ(folders->with_tree([&](Tree& t) { return t.listings.at(photos).children; }), before);
}

TEST_F(TreeTest, UnusableNamesAreLeftOut) {
  auto names = [](const std::vector<Node>& nodes) {
    std::vector<std::string> out;
    for (auto& n : nodes) out.push_back(n.name);
    return out;
  };
  std::vector<Node> nodes;
  // The limit is 255 bytes, so the 256-byte name goes and the 255-byte one stays. The name with a
  // NUL needs its explicit length, or it would end at "n". Of the two "ok" entries one is kept.
  const std::vector<std::string> all = {"",    ".",  "..",      std::string(256, 'x'), std::string(255, 'y'), "a/b",
                                       std::string("n\0ul", 4), "ok", "ok", ".hidden", "naïve"};
  for (const auto& name : all) {
    Node n;
    n.name = name;
    nodes.push_back(n);
  }
  EXPECT_EQ(names(usable(nodes)),
            (std::vector<std::string>{std::string(255, 'y'), "ok", ".hidden", "naïve"}));
}

TEST_F(TreeTest, ListInsideStartsUpToEightStaleSubfolders) {
  std::vector<remote::protocol::Entry> many;
  for (int i = 0; i < 20; ++i) {
    many.push_back(folder("f" + std::to_string(i)));
    link->dirs["Music/f" + std::to_string(i)] = {};
  }
  link->dirs["Music"] = many;
  const FileId music = child(kRootId, "Music");
  // Makes f0, f2 and f5 fresh, so they must be passed over without using up any of the eight
  // places.
  for (int i : {0, 2, 5}) (void)children(child(music, "f" + std::to_string(i)));
  // Counted after those listings have finished, so that later lines in the log belong to
  // `list_inside`.
  const size_t before = link->log().size();
  folders->list_inside(music, rt.ex());
  ASSERT_TRUE(test::eventually([&] { return link->log().size() == before + 8; }));
  auto log = link->log();
  std::vector<std::string> started(log.begin() + static_cast<ptrdiff_t>(before), log.end());
  // The fetches may be logged in any order, as two threads run them.
  std::sort(started.begin(), started.end());
  // The first eight stale folders in listing order are f1, f3, f4 and f6 to f10; f11 to f19 are
  // left alone. Sorting as text puts f10 right after f1.
  EXPECT_EQ(started, (std::vector<std::string>{"list_dir Music/f1", "list_dir Music/f10", "list_dir Music/f3",
                                                "list_dir Music/f4", "list_dir Music/f6", "list_dir Music/f7",
                                                "list_dir Music/f8", "list_dir Music/f9"}));
}

}  // namespace
}  // namespace kv::mount
