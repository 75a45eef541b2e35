// The owner's share store, share tickets and the owner's share operations on the server.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "core/src/fs.h"
#include "core/tests/temp_dir.h"
#include "remote/src/share/store.h"
#include "remote/src/share/ticket.h"

namespace KV_UNITY_ID {

using namespace kv::remote::share;
using kv::remote::DriveRoot;
using namespace std::chrono_literals;

// Checks the owner's share store and the texts of share links directly, with no server or network.
// Store calls take the current time as an argument, so the tests move it by passing kNow plus some
// seconds and never wait for a share to end. The fixture supplies a small drive and a store whose
// file lies in a temporary folder; tests change the store, then look at its answers, its records
// or the file loaded again. The ticket tests at the end turn tickets into text and back, and
// damage the text on purpose.
constexpr uint64_t kNow = 1'700'000'000;

// Each test gets a fresh drive with a Photos folder and one picture in it, and an empty store.
// SetUp doesn't make the "config" folder itself; that is left to the store.
class ShareStore : public ::testing::Test {
 protected:
  void SetUp() override {
    root = DriveRoot{"Disk", tmp / "disk", std::string("VOL-1"), 0, 0};
    std::filesystem::create_directories(root.mount_point / "Photos" / "2024");
    std::ofstream(root.mount_point / "Photos" / "a.jpg") << "a";
    store = Shares(tmp / "config" / "shares.json");
  }
  kv::testing::TempDir tmp;
  DriveRoot root;
  Shares store;
};

TEST_F(ShareStore, LinkLifetimesAndItemsAreCheckedInOrder) {
  struct Case {
    // Finer than seconds on purpose: 30 days are 2,592,000 s, and a lifetime 500 ms longer must be
    // refused and not rounded down to the limit.
    std::chrono::nanoseconds lifetime;
    // Judged by where it leads, not by how it is written: "/./" and "to-root" both come down to
    // the drive itself, while "outside" leads to the folder above it and is an invalid path.
    std::string item;
    std::string error;  // empty: made
  } cases[] = {
      {0s, "Photos", "a link has to last a while"},
      {2'592'000s, "Photos", ""},
      {2'592'000s + 500ms, "Photos", "a link can last at most 30 days"},
      {2'592'001s, "Photos", "a link can last at most 30 days"},
      {1s, "", "a whole drive can't be shared, only a file or folder on it"},
      {1s, "/./", "a whole drive can't be shared, only a file or folder on it"},
      {1s, "to-root", "a whole drive can't be shared, only a file or folder on it"},
      {1s, "Photos/../x", "invalid path"},
      {1s, "outside", "invalid path"},
      {1s, "missing", "no such file or folder"},
  };
  // The links have to exist before the loop, or their cases would fail as missing items and not
  // for the reason under test.
  std::filesystem::create_symlink(root.mount_point, root.mount_point / "to-root");
  std::filesystem::create_symlink(tmp.path(), root.mount_point / "outside");
  for (const auto& c : cases) {
    auto made = store.create(root, c.item, c.lifetime, kNow);
    if (c.error.empty()) {
      ASSERT_TRUE(made.ok()) << made.error().to_string();
      // Holds for the one case that succeeds, whose lifetime is the full 30 days.
      EXPECT_EQ(made->first.expires, kNow + 2'592'000);
      EXPECT_EQ(made->second.size(), 52u);
    } else {
      ASSERT_FALSE(made.ok()) << c.item;
      EXPECT_EQ(made.error().message(), c.error) << c.item;
    }
  }
}

// The share stores the path the link leads to, so pointing "latest" somewhere else afterwards
// doesn't change what is shared. The name shown comes from that real path too.
TEST_F(ShareStore, ItemThroughALinkIsPinnedAtItsRealPlace) {
  std::filesystem::create_symlink("Photos/2024", root.mount_point / "latest");
  auto made = store.create(root, "latest", 60s, kNow);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->first.path, "Photos/2024");
  EXPECT_TRUE(made->first.is_dir);
  EXPECT_EQ(made->first.name(), "2024");
  EXPECT_EQ(made->first.volume_id, std::optional<std::string>("VOL-1"));
}

TEST_F(ShareStore, StoreHoldsAtMostFiveHundredAfterPruning) {
  // insert() puts records in directly, which fills the store without 499 real items.
  for (int i = 0; i < 499; ++i) store.insert(Record{Share{.id = "ID" + std::to_string(i), .expires = kNow + 10}, {}});
  // Ends exactly at kNow, which already counts as expired. The store holds 500 records here;
  // create() drops this one, adds its own and is back at 500, so the next share of either kind is
  // one too many.
  store.insert(Record{Share{.id = "GONE", .expires = kNow}, {}});
  EXPECT_TRUE(store.create(root, "Photos", 60s, kNow).ok());  // the expired one made room
  auto link = store.create(root, "Photos", 60s, kNow);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().message(), "too many share links; turn some off first");
  auto people = store.create_for_people(root, "Photos", {{"a@example.com", std::nullopt}}, kNow);
  ASSERT_FALSE(people.ok());
  EXPECT_EQ(people.error().message(), "too many shares; stop sharing some first");
}

TEST_F(ShareStore, LinkCheckRefusesEverythingButTheRightSecretInTime) {
  auto made = store.create(root, "Photos/a.jpg", 60s, kNow);
  ASSERT_TRUE(made.ok());
  // Supplies a secret that is valid, but for another share.
  auto other = store.create(root, "Photos", 60s, kNow);
  auto people = store.create_for_people(root, "Photos", {{"a@example.com", std::nullopt}}, kNow);
  ASSERT_TRUE(other.ok() && people.ok());
  const std::string id = made->first.id, secret = made->second;
  // The end itself is excluded: a 60 s link works at kNow + 59 and is refused at kNow + 60.
  EXPECT_TRUE(store.check(id, secret, kNow + 59).ok());
  for (auto [share, key, at] : std::vector<std::tuple<std::string, std::string, uint64_t>>{
           {id, secret, kNow + 60}, {id, other->second, kNow}, {id, "", kNow}, {"NOSUCHSHAREID234", secret, kNow},
           {people->id, secret, kNow}}) {
    auto r = store.check(share, key, at);
    ASSERT_FALSE(r.ok());
    // A late, wrong or empty secret, an unknown id and a people share opened as a link give the
    // same text, so the answer doesn't tell which of them it was.
    EXPECT_EQ(r.error().to_string(), "this link has expired or been turned off");
  }
}

TEST_F(ShareStore, PeopleAreNormalisedAddedAndEndedAsTheOwnerSays) {
  auto none = new_people({}, kNow);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // The same address 101 times: the limit applies to the entries as given, before duplicates are
  // merged into one.
  std::vector<PersonInput> many(101, {"a@example.com", std::nullopt});
  EXPECT_EQ(new_people(many, kNow).error().message(), "a share can be for at most 100 people");
  // The address is trimmed before it is checked, so the message quotes it without the spaces.
  EXPECT_EQ(new_people({{"  nope ", std::nullopt}}, kNow).error().message(), "\u201cnope\u201d isn't an email address");
  // An end equal to the current time is refused; it has to lie after it.
  EXPECT_EQ(new_people({{"a@example.com", kNow}}, kNow).error().message(), "an end date has to be in the future");
  // Addresses are put in lower case, so the first and third entries are the same person. The later
  // one wins and takes the later place: b comes first, then ann with the end kNow + 9.
  auto twice = new_people({{"Ann@Example.com", kNow + 5}, {"b@example.com", std::nullopt}, {"ann@example.com", kNow + 9}}, kNow);
  ASSERT_TRUE(twice.ok());
  ASSERT_EQ(twice->size(), 2u);
  EXPECT_EQ((*twice)[1], (Person{"ann@example.com", kNow, kNow + 9}));

  auto share = store.create_for_people(root, "Photos", {{"ann@example.com", kNow + 100}}, kNow);
  ASSERT_TRUE(share.ok());
  // A people share has no end of its own; the end is kept for each person.
  EXPECT_EQ(share->expires, kNever);
  const std::string id = share->id;
  // True means a new request was recorded. Asking again, or asking while already on the share,
  // gives false and adds nothing.
  EXPECT_EQ(store.ask_for_access(id, "cy@example.com", kNow).value(), true);
  EXPECT_EQ(store.ask_for_access(id, "cy@example.com", kNow).value(), false);
  EXPECT_EQ(store.ask_for_access(id, "ann@example.com", kNow).value(), false);
  // Adding an address already there changes only its end; adding an asker drops the request.
  auto added = store.add_people(id, {{"ann@example.com", std::nullopt}, {"cy@example.com", std::nullopt}}, kNow + 1);
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(added->people[0], (Person{"ann@example.com", kNow, std::nullopt}));
  EXPECT_TRUE(added->requests.empty());
  // Person checks: the copy carries only the person's own end.
  auto ann = store.check_person(id, "ann@example.com", kNow);
  ASSERT_TRUE(ann.ok());
  EXPECT_TRUE(ann->people.empty());
  // The copy's end is the person's own. Ann's was cleared above, so it is kNever.
  EXPECT_EQ(ann->expires, kNever);
  EXPECT_EQ(store.check_person(id, "dee@example.com", kNow).error().message(), kOtherEmailText);
  EXPECT_EQ(store.remove_person(id, "dee@example.com").error().message(), "that person isn't on this share");
  ASSERT_TRUE(store.remove_person(id, "ann@example.com").ok());
  // Someone who was removed gets the same answer as a person who was never on the share.
  EXPECT_EQ(store.check_person(id, "ann@example.com", kNow).error().message(), kOtherEmailText);
  EXPECT_EQ(store.revoke("NOSUCHSHAREID234").error().message(), "no such share link");
}

// From the second of the end on, the person counts as not being on the share, so a request that
// gave false for a current member is now recorded.
TEST_F(ShareStore, PersonWhoseEndHasComeIsRefusedAndMayAskAgain) {
  auto share = store.create_for_people(root, "Photos", {{"ann@example.com", kNow + 10}}, kNow);
  ASSERT_TRUE(share.ok());
  EXPECT_EQ(store.check_person(share->id, "ann@example.com", kNow + 10).error().message(), kOtherEmailText);
  EXPECT_EQ(store.ask_for_access(share->id, "ann@example.com", kNow + 10).value(), true);
}

TEST_F(ShareStore, RequestsAreCappedWaitingAndIgnored) {
  Share s{.id = "PEOPLESHARE23456", .expires = kNever, .kind = ShareKind::People};
  // The last field marks a request as ignored. With 19 waiting and 999 ignored, x becomes the 20th
  // waiting and is accepted, while y is refused; the ignored ones don't use up that room.
  for (int i = 0; i < 19; ++i) s.requests.push_back({"w" + std::to_string(i) + "@example.com", kNow, false});
  for (int i = 0; i < 999; ++i) s.requests.push_back({"i" + std::to_string(i) + "@example.com", kNow, true});
  store.insert(Record{s, {}});
  EXPECT_EQ(store.ask_for_access(s.id, "x@example.com", kNow).value(), true);
  auto full = store.ask_for_access(s.id, "y@example.com", kNow);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message(), kTooManyRequestsText);
  // Must still succeed with 999 requests already ignored.
  auto ignored = store.ignore_request(s.id, "x@example.com");
  ASSERT_TRUE(ignored.ok());
  EXPECT_EQ(store.ignore_request(s.id, "zz@example.com").error().message(), "no such request");
}

TEST_F(ShareStore, FileFormatRoundTripsAndRefusesWhatItCantRead) {
  auto link = store.create(root, "Photos/a.jpg", 60s, kNow);
  auto people = store.create_for_people(root, "Photos", {{"ann@example.com", std::nullopt}}, kNow);
  ASSERT_TRUE(link.ok() && people.ok());
  ASSERT_TRUE(store.ask_for_access(people->id, "cy@example.com", kNow).ok());
  const auto text = kv::fs::read_file(store.path());
  ASSERT_TRUE(text.ok());
  // This is kNever, the largest 64-bit value, written as a plain integer. It has to come back
  // exactly, which a floating-point number couldn't do.
  EXPECT_NE(text->find("\"expires\": 18446744073709551615"), std::string::npos);
  // Default values are left out of the file: a request that isn't ignored has no "ignored", and a
  // share without requests has no empty list.
  EXPECT_EQ(text->find("\"ignored\""), std::string::npos);
  EXPECT_EQ(text->find("\"requests\": []"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(store.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = Shares::load(store.path(), kNow);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->records(), store.records());
  // Expired shares are pruned on load.
  EXPECT_EQ(Shares::load(store.path(), kNow + 60)->records().size(), 1u);

  struct Case {
    // The refused texts have an unknown kind, no end, the same key twice, or broken JSON. A
    // repeated key is an error, so neither of its values silently wins.
    std::string text;
    bool ok;
  } cases[] = {
      {"{}", true},
      {R"({"A":{"id":"A","drive":"D","path":"p","is_dir":false,"created":1,"expires":9999999999}})", true},
      {R"({"A":{"id":"A","drive":"D","path":"p","is_dir":false,"created":1,"expires":9,"kind":"group"}})", false},
      {R"({"A":{"id":"A","drive":"D","path":"p","is_dir":false,"created":1}})", false},
      {R"({"A":{"id":"A","id":"A","drive":"D","path":"p","is_dir":false,"created":1,"expires":9}})", false},
      {"[", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(kv::fs::write_atomic(store.path(), c.text).ok());
    // Time 0 lies before each end in the table, so no record is pruned and the result depends on
    // the text alone.
    auto r = Shares::load(store.path(), 0);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "shares.json is damaged") << c.text;
    } else if (!r->records().empty()) {
      EXPECT_EQ(r->records().begin()->second.share.kind, ShareKind::Link);  // "kind" left out
    }
  }
}

TEST_F(ShareStore, RevokeWhoseSaveFailedStaysRevokedAndIsSavedLater) {
  auto made = store.create(root, "Photos", 60s, kNow);
  ASSERT_TRUE(made.ok());
  // The folder is replaced by a file: the save fails, the share is off anyway.
  const auto folder = store.path().parent_path();
  // A plain file where the folder was makes the write fail whatever the user's rights, which
  // taking away permissions wouldn't do for root.
  std::filesystem::rename(folder, tmp / "aside");
  std::ofstream(folder) << "in the way";
  EXPECT_FALSE(store.revoke(made->first.id).ok());
  EXPECT_TRUE(store.unsaved());
  // The share is off in memory although the file, moved aside, still lists it.
  EXPECT_FALSE(store.check(made->first.id, made->second, kNow).ok());
  std::filesystem::remove(folder);
  std::filesystem::rename(tmp / "aside", folder);
  // The restored file still holds the share, so the empty load below shows that this call wrote
  // the pending change.
  ASSERT_TRUE(store.save().ok());
  EXPECT_TRUE(Shares::load(store.path(), kNow)->records().empty());
}

TEST(ShareTicket, TextsRoundTripAndDamageIsNamed) {
  kv::p2p::EndpointAddr addr{kv::p2p::SecretKey::generate().public_key(), {"https://relay.example/"}, {}};
  ShareTicket t{addr, "ABCDEFGHIJKLMNOP", "SECRET"};
  const std::string text = t.to_string();
  // Starts after the 8 characters of the prefix, whose final '1' isn't in this alphabet.
  EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 8), std::string::npos);
  std::string spaced;
  // Lower case with a space and a line break after each character, as a link may look after being
  // copied from a message; the parser has to accept it.
  for (char c : text) spaced += std::string(1, static_cast<char>(std::tolower(c))) + " \n";
  // In the form with two '#' signs, the ticket is what follows the last one.
  for (const std::string& form : {text, t.link(), "x#y#" + text, spaced}) {
    auto back = ShareTicket::from_str(form);
    ASSERT_TRUE(back.ok()) << form;
    EXPECT_EQ(*back, t);
  }
  EmailShareTicket e{addr, "ABCDEFGHIJKLMNOP"};
  EXPECT_EQ(EmailShareTicket::from_str(e.link()).value(), e);
  // Each kind turns down the other's link as foreign and not as damaged, as the prefix differs.
  EXPECT_EQ(ShareTicket::from_str(e.link()).error().message(), "not a Kelvarun share link");
  EXPECT_EQ(EmailShareTicket::from_str(t.link()).error().message(), "not a Kelvarun share link");

  // Writing a ticket doesn't check the id, so this builds texts that are sound apart from it: ids
  // of 15 and 17 characters, and one of 16 with a '0', which is outside the alphabet.
  auto with_id = [&](const std::string& id) { return ShareTicket{addr, id, "S"}.to_string(); };
  std::string flipped = text;
  // Picks a letter that differs from the present one but is still in the alphabet, so the damage
  // can't be found by looking at the characters alone.
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  for (const std::string& bad : {std::string("KVSHARE1"), with_id("ABCDEFGHIJKLMNO"), with_id("ABCDEFGHIJKLMNOPQ"),
                                 with_id("ABCDEFGHIJKLMNO0"), flipped}) {
    auto r = ShareTicket::from_str(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "share link is damaged") << bad;
  }
  EXPECT_EQ(ShareTicket::from_str("hello").error().message(), "not a Kelvarun share link");
}

// With a relay, the direct addresses are dropped from what a link carries. With none they are the
// one way to reach the owner, so the address comes back unchanged.
TEST(ShareTicket, AddressesLeaveDirectOnesOutWhenARelayReaches) {
  const auto id = kv::p2p::SecretKey::generate().public_key();
  const kv::p2p::SocketAddr direct(asio::ip::make_address("192.0.2.1"), 4433);
  kv::p2p::EndpointAddr relayed{id, {"https://relay.example/"}, {direct}};
  EXPECT_TRUE(share_address(relayed).direct.empty());
  kv::p2p::EndpointAddr bare{id, {}, {direct}};
  EXPECT_EQ(share_address(bare), bare);
}

}  // namespace
