// The pairing gate, drive listings, ranged reads, path safety and catalogue requests.

#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>

#include "remote/src/paths.h"
#include "remote/src/server/listings.h"
#include "remote/tests/other_device.h"
#include "remote/tests/server_fixture.h"

namespace kv::remote {
namespace KV_UNITY_ID {

using protocol::Request;
using protocol::Response;

class Dispatch : public testing::ServerFixture {};

TEST_F(Dispatch, AnUnpairedPeerGetsOnlyPairAndAuthenticate) {
  const std::vector<Request> requests = {
      Request::ListDrives{},
      Request::ListDir{"D", ""},
      Request::Read{"D", "a", 0, std::nullopt},
      Request::Search{"x", 1, 0},
      Request::Thumbnail{"D", "a", 64},
      Request::FileInfo{"D", "a"},
      Request::CatalogDrives{},
      Request::CatalogList{"D", ""},
      Request::FrameThumbnail{"D", "a", 0, 64},
      Request::Transcript{"D", "a"},
      Request::BackupTargets{},
      Request::BackupBegin{"D", std::string(64, 'a'), 1, "n", std::nullopt},
      Request::AddCompanion{p2p::SecretKey::generate().public_key().to_hex(), "x"},
      Request::BackupWrite{"D", std::string(64, 'a'), 0, 0},
  };
  const auto stranger = new_peer();
  for (const auto& r : requests) EXPECT_EQ(error_of(stranger, r), kNotPairedText) << r.op();
  EXPECT_EQ(error_of(stranger, Request::Pair{"nope", "x", std::nullopt}), "this invite has expired or was already used");
  EXPECT_EQ(error_of(stranger, Request::Authenticate{"x"}), "this computer isn't signed in to a Kelvarun account");
  std::lock_guard lock(state->mu);
  EXPECT_TRUE(state->paired.empty());
}

TEST_F(Dispatch, ListsFoldersFirstByLowerCasedNameWithoutHiddenEntries) {
  for (auto d : {"Zed", "alpha"}) std::filesystem::create_directories(drive / d);
  for (auto f : {"b.txt", "A.txt", ".hidden"}) write(drive / f, "12345");
  std::filesystem::create_directory_symlink(drive / "alpha", drive / "link");
  auto peer = new_peer();
  pair_peer(peer);
  for (const char* path : {"", "/", "."}) {
    auto r = answer(peer, Request::ListDir{"D", path});
    auto* e = r.get_if<Response::Entries>();
    ASSERT_TRUE(e) << protocol::to_json(r);
    std::vector<std::string> names;
    for (auto& x : e->entries) names.push_back(x.name);
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Zed", "A.txt", "b.txt", "link"}));
    EXPECT_FALSE(e->entries[4].is_dir);  // a link to a folder is not one
    EXPECT_EQ(e->entries[2].size, 5u);
    EXPECT_EQ(e->entries[0].size, 0u);
  }
  EXPECT_EQ(error_of(peer, Request::ListDir{"D", "A.txt"}).rfind("not a folder: ", 0), 0u);
  EXPECT_EQ(error_of(peer, Request::ListDir{"Nope", ""}), "no drive called Nope");
  EXPECT_EQ(error_of(peer, Request::ListDir{"d", ""}), "no drive called d");
  auto drives = answer(peer, Request::ListDrives{});
  EXPECT_EQ(drives, Response(Response::Drives{{{"D", 100'000'000'000, 7'000'000'000}}}));
}

TEST_F(Dispatch, ReadsAreClippedToTheFile) {
  std::string content(5000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  write(drive / "f.bin", content);
  std::filesystem::create_directories(drive / "dir");
  auto peer = new_peer();
  pair_peer(peer);
  struct Case {
    uint64_t offset;
    std::optional<uint64_t> len;
    uint64_t sent;
  } cases[] = {{1000, std::nullopt, 4000}, {0, 10, 10}, {4990, 100, 10}, {5000, 10, 0}, {0, 0, 0}};
  for (const auto& c : cases) {
    auto a = ask(peer, Request::Read{"D", "f.bin", c.offset, c.len});
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    EXPECT_EQ(a->response, Response(Response::FileData{5000, c.offset, c.sent}));
    ASSERT_TRUE(a->file);
    std::string got(c.sent, '\0');
    ASSERT_EQ(::read(a->file->fd, got.data(), got.size()), static_cast<ssize_t>(c.sent));
    EXPECT_EQ(got, content.substr(c.offset, c.sent));
  }
  EXPECT_EQ(error_of(peer, Request::Read{"D", "f.bin", 5001, std::nullopt}), "offset is past the end of the file");
  EXPECT_EQ(error_of(peer, Request::Read{"D", "dir", 0, std::nullopt}), "not a file");
  EXPECT_EQ(error_of(peer, Request::Read{"D", "missing", 0, std::nullopt}).rfind("no such file or folder: ", 0), 0u);
}

TEST_F(Dispatch, PathsStayBeneathTheirDrive) {
  const auto outside = tmp.path() / "outside";
  write(outside / "secret", "secret");
  write(drive / "inside" / "file", "ok");
  std::filesystem::create_symlink(outside / "secret", drive / "out-file");
  std::filesystem::create_directory_symlink(outside, drive / "out-dir");
  std::filesystem::create_symlink("inside/file", drive / "rel-in");
  std::filesystem::create_symlink(drive / "inside" / "file", drive / "abs-in");
  std::filesystem::create_symlink("../outside/secret", drive / "dotdot-link");
  auto peer = new_peer();
  pair_peer(peer);
  struct Case {
    const char* path;
    const char* error;  // null: readable, giving "ok"
  } cases[] = {
      {"rel-in", nullptr},       {"abs-in", nullptr},         {"/inside//./file", nullptr},
      {"out-file", "invalid path"}, {"out-dir/secret", "invalid path"}, {"dotdot-link", "invalid path"},
      {"../outside/secret", "invalid path"}, {"inside/../../outside/secret", "invalid path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto a = ask(peer, Request::Read{"D", c.path, 0, std::nullopt});
    if (c.error) {
      ASSERT_FALSE(a.ok());
      EXPECT_EQ(a.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(a.ok()) << a.error().to_string();
      EXPECT_EQ(a->response, Response(Response::FileData{2, 0, 2}));
    }
  }
  EXPECT_EQ(error_of(peer, Request::ListDir{"D", "out-dir"}), "invalid path");
  EXPECT_EQ(error_of(peer, Request::ListDir{"D", ".."}), "invalid path");
}

TEST_F(Dispatch, AnotherFileSystemMountedInsideADriveIsNotCrossed) {
  std::filesystem::create_directories(drive / "inner");
  if (::mount("kvtest", (drive / "inner").c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "can't mount";
  write(drive / "inner" / "f", "x");
  std::filesystem::create_symlink("inner/f", drive / "to-inner");
  auto peer = new_peer();
  pair_peer(peer);
  EXPECT_EQ(error_of(peer, Request::Read{"D", "inner/f", 0, std::nullopt}), "invalid path");
  EXPECT_EQ(error_of(peer, Request::Read{"D", "to-inner", 0, std::nullopt}), "invalid path");
  EXPECT_EQ(error_of(peer, Request::ListDir{"D", "inner"}), "invalid path");
  ::umount2((drive / "inner").c_str(), MNT_DETACH);
}

// Records what the server asked; answers from fixed data or throws.
class FakeCatalog : public Catalog {
 public:
  std::vector<std::string> calls;
  std::mutex mu;
  bool throw_next = false;
  void note(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
    if (throw_next) {
      throw_next = false;
      throw std::runtime_error("boom");
    }
  }
  Result<std::vector<protocol::CatalogItem>> search(const std::string& q, uint32_t limit, uint32_t offset) override {
    note("search " + q + " " + std::to_string(limit) + " " + std::to_string(offset));
    return std::vector<protocol::CatalogItem>{};
  }
  Result<std::optional<CatalogImage>> thumbnail(const std::string& d, const std::string& p, uint32_t px) override {
    note("thumbnail " + d + " [" + p + "] " + std::to_string(px));
    if (p == "none") return std::optional<CatalogImage>();
    return std::optional<CatalogImage>(CatalogImage{"JPEG", 4, 3});
  }
  Result<CatalogFileInfo> file_info(const std::string& d, const std::string& p) override {
    note("file_info " + d + " [" + p + "]");
    return Error("not in the index");
  }
  Result<std::vector<protocol::CatalogDrive>> drives() override {
    note("drives");
    return std::vector<protocol::CatalogDrive>{{"D", std::nullopt, true, 3, 10, std::nullopt}};
  }
  // The items a folder listing answers, named by their number, and how many of them it
  // made last time.
  size_t listed = 0;
  size_t made = 0;
  Result<std::vector<protocol::CatalogItem>> list(const std::string& d, const std::string& p,
                                                  const CatalogRoom& room) override {
    note("list " + d + " [" + p + "]");
    std::vector<protocol::CatalogItem> items;
    for (size_t i = 0; i < listed; ++i) {
      protocol::CatalogItem item;
      item.name = std::to_string(i);
      if (!room(item)) {
        made = items.size();
        return Error("no room");
      }
      items.push_back(std::move(item));
    }
    made = items.size();
    return items;
  }
  Result<std::optional<CatalogImage>> frame_thumbnail(const std::string& d, const std::string& p, uint64_t t,
                                                      uint32_t px) override {
    note("frame " + d + " [" + p + "] " + std::to_string(t) + " " + std::to_string(px));
    return std::optional<CatalogImage>();
  }
  Result<CatalogTranscript> transcript(const std::string& d, const std::string& p) override {
    note("transcript " + d + " [" + p + "]");
    return CatalogTranscript{"en", {{0, 10, "hi"}}};
  }
};

TEST_F(Dispatch, CatalogueRequestsAreClampedAndNormalised) {
  auto peer = new_peer();
  pair_peer(peer);
  EXPECT_EQ(error_of(peer, Request::CatalogDrives{}), kNotIndexedText);
  EXPECT_TRUE(answer(peer, Request::ListDrives{}).is<Response::Drives>());
  auto catalog = std::make_shared<FakeCatalog>();
  {
    std::lock_guard lock(state->mu);
    state->catalog = catalog;
  }
  struct Case {
    Request request;
    std::string call;
    std::string answer;  // JSON, or the error text
  } cases[] = {
      {Request::Search{"q", 0, 5}, "search q 1 5", R"({"kind":"search_results","items":[]})"},
      {Request::Search{"q", 10'000, 0}, "search q 500 0", R"({"kind":"search_results","items":[]})"},
      {Request::Thumbnail{"D", "/a/./b", 0}, "thumbnail D [a/b] 16", R"({"kind":"thumbnail_data","width":4,"height":3,"len":4})"},
      {Request::Thumbnail{"D", "none", 100'000}, "thumbnail D [none] 2048", "no preview for this file"},
      {Request::FrameThumbnail{"D", "v", 1500, 4096}, "frame D [v] 1500 2048", "no frame at that time"},
      {Request::CatalogList{"D", "/"}, "list D []", R"({"kind":"catalog_entries","entries":[]})"},
      {Request::FileInfo{"D", "x"}, "file_info D [x]", "not in the index"},
      {Request::Transcript{"Gone", "a"}, "transcript Gone [a]",
       R"({"kind":"transcript_segments","language":"en","segments":[{"start_ms":0,"end_ms":10,"text":"hi"}]})"},
      {Request::CatalogList{"D", "a/../b"}, "", "invalid path"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.call);
    catalog->calls.clear();
    auto a = ask(peer, c.request);
    std::string got = a ? protocol::to_json(a->response) : a.error().to_string();
    EXPECT_EQ(got, c.answer);
    EXPECT_EQ(catalog->calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
    if (a && a->response.is<Response::ThumbnailData>()) {
      EXPECT_EQ(a->bytes, "JPEG");
    }
  }
  // A call that throws fails only itself.
  catalog->throw_next = true;
  EXPECT_EQ(error_of(peer, Request::CatalogDrives{}), "a blocking task failed: boom");
  EXPECT_TRUE(answer(peer, Request::CatalogDrives{}).is<Response::CatalogDrives>());
}

// A folder too large for one answer is read in pages from an offset; a peer that asks
// without one gets the first page. The pages after the first come only from the listing
// the first was cut from, which the first page names; it is kept per peer for a while,
// and after its last page only that page stays, for a reader that asks for it again.
// Once it is gone, a later page is answered "list it again", never cut afresh. A page
// asked for without a name comes from the peer's newest listing of the folder.
TEST_F(Dispatch, LargeFoldersAreListedInPagesOfOneReading) {
  const size_t n = 2 * protocol::kListPage + 3;
  testing::make_files(drive / "many", "f", 0, n);
  auto peer = new_peer(), other = new_peer();
  pair_peer(peer);
  pair_peer(other);
  // Size and first name of the page from `offset` of `folder`, or the error's text.
  std::optional<std::string> named;  // the listing named by the last answer
  auto page = [&](const p2p::EndpointId& who, uint64_t offset, std::optional<std::string> listing = std::nullopt,
                  const std::string& folder = "many") {
    auto r = answer(who, Request::ListDir{"D", folder, offset, std::move(listing)});
    named.reset();
    if (auto* e = r.get_if<Response::Entries>()) {
      named = e->listing;
      return std::pair<size_t, std::string>(e->entries.size(), e->entries.empty() ? "" : e->entries.front().name);
    }
    auto* failed = r.get_if<Response::Error>();
    EXPECT_TRUE(failed) << protocol::to_json(r).substr(0, 200);
    return std::pair<size_t, std::string>(0, failed ? failed->message : "");
  };
  using P = std::pair<size_t, std::string>;
  const P gone(0, protocol::kListingGoneText);
  EXPECT_EQ(page(peer, 0), P(protocol::kListPage, "f000000"));
  ASSERT_TRUE(named);
  const std::string first = *named;
  // A file added meanwhile sorts first; this peer's later pages still come from its
  // first listing; another peer has no listing of its own to go on from, not even by
  // this one's name, nor has another folder of this peer.
  write(drive / "many" / "a-new", "");
  EXPECT_EQ(page(other, protocol::kListPage), gone);
  EXPECT_EQ(page(other, protocol::kListPage, first), gone);
  EXPECT_EQ(page(peer, protocol::kListPage, first, ""), gone);
  // A second reading of the folder by the same peer doesn't disturb the first.
  EXPECT_EQ(page(peer, 0), P(protocol::kListPage, "a-new"));
  ASSERT_TRUE(named);
  const std::string second = *named;
  EXPECT_NE(second, first);
  EXPECT_EQ(page(peer, protocol::kListPage, first), P(protocol::kListPage, "f005000"));
  EXPECT_EQ(named, first);
  EXPECT_EQ(page(peer, 2 * protocol::kListPage, first), P(3, "f010000"));
  // The last page again, as a reader whose answer was lost asks for it; nothing else of
  // that listing is left.
  EXPECT_EQ(page(peer, 2 * protocol::kListPage, first), P(3, "f010000"));
  EXPECT_EQ(page(peer, protocol::kListPage, first), gone);
  EXPECT_EQ(page(peer, n + 1, first), gone);
  // Without a name: the newest listing of the folder, the second.
  EXPECT_EQ(page(peer, protocol::kListPage), P(protocol::kListPage, "f004999"));
  EXPECT_EQ(page(peer, protocol::kListPage, second), P(protocol::kListPage, "f004999"));
  // A listing is kept for a minute at most.
  clock.advance(std::chrono::seconds(61));
  EXPECT_EQ(page(peer, protocol::kListPage, second), gone);
  EXPECT_EQ(page(peer, UINT64_MAX), gone);
  // Nor past a restart of the server.
  EXPECT_EQ(page(peer, 0), P(protocol::kListPage, "a-new"));
  const std::string third = named.value_or("");
  {
    std::lock_guard lock(state->mu);
    state->listings->held = HeldListings(state->listings->held.bounds());
  }
  EXPECT_EQ(page(peer, protocol::kListPage, third), gone);
  // A folder of one page names no listing.
  write(drive / "few" / "x", "");
  EXPECT_EQ(page(peer, 0, std::nullopt, "few"), P(1, "x"));
  EXPECT_FALSE(named);

  // The catalogue's folder listings page the same way, asking the index once.
  auto catalog = std::make_shared<FakeCatalog>();
  catalog->listed = 2 * protocol::kCatalogPage + 1;
  {
    std::lock_guard lock(state->mu);
    state->catalog = catalog;
  }
  std::vector<size_t> sizes;
  std::optional<std::string> listing;
  for (uint64_t offset = 0;; offset += protocol::kCatalogPage) {
    auto r = answer(peer, Request::CatalogList{"D", "x", offset, listing});
    auto* e = r.get_if<Response::CatalogEntries>();
    ASSERT_TRUE(e) << protocol::to_json(r).substr(0, 200);
    if (offset == 0) listing = e->listing;
    EXPECT_TRUE(e->listing);
    EXPECT_EQ(e->listing, listing);
    sizes.push_back(e->entries.size());
    if (!e->entries.empty()) {
      EXPECT_EQ(e->entries.front().name, std::to_string(offset));
    }
    if (e->entries.size() < protocol::kCatalogPage) break;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{protocol::kCatalogPage, protocol::kCatalogPage, 1}));
  EXPECT_EQ(catalog->calls, std::vector<std::string>{"list D [x]"});
}

// A catalogue listing asks room for its items before they are made: one that outgrows a
// device's bound stops there, and what it took never passed the bound.
TEST_F(Dispatch, ACatalogueListingAsksRoomBeforeItIsMade) {
  auto peer = new_peer();
  pair_peer(peer);
  auto catalog = std::make_shared<FakeCatalog>();
  catalog->listed = 50'000;
  constexpr size_t kBound = size_t{512} << 10;
  {
    std::lock_guard lock(state->mu);
    state->catalog = catalog;
    state->listings->held.set_bounds({kBound, 4 * kBound, 4});
  }
  EXPECT_EQ(error_of(peer, Request::CatalogList{"D", "x"}), "the folder holds too many entries to be listed");
  EXPECT_GT(catalog->made, 0u);
  EXPECT_LT(catalog->made, catalog->listed / 10);
  std::lock_guard lock(state->mu);
  EXPECT_LE(state->listings->held.peak(), kBound);
  EXPECT_EQ(state->listings->held.bytes(), 0u);
}

TEST(Paths, NormalizeDropsEmptyAndDotComponents) {
  EXPECT_EQ(*paths::normalize("/a//./b/"), "a/b");
  EXPECT_EQ(*paths::normalize(""), "");
  EXPECT_FALSE(paths::normalize("a/../b").ok());
  EXPECT_FALSE(paths::normalize(std::string("a\0b", 3)).ok());
  EXPECT_TRUE(paths::is_within("/m/a/b", "/m/a"));
  EXPECT_FALSE(paths::is_within("/m/ab", "/m/a"));
}

}  // namespace
}  // namespace kv::remote
