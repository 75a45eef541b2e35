// Many callers ask the data API for the index status, the drive list and search hits
// while a drive is taken away and plugged in again, over and over, and the API is told so
// each time: every answer names the drives plugged in at one moment (both, or only the
// one that stays), never a mix, and the answer after the last change sees it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "index/tests/test_util.h"
#include "index/src/indexer.h"
#include "library/src/api.h"

namespace kv::library {
namespace {

using json::Json;

struct NoDesktop : api::Desktop {
  Status open(const std::string&, const std::optional<std::string>&) override { return ok(); }
  Status reveal(const std::string&) override { return ok(); }
  Status copy_text(const std::string&) override { return ok(); }
  Status quick_look(const std::string&) override { return ok(); }
  std::vector<api::AppInfo> apps_for(const std::string&) override { return {}; }
  bool is_app(const std::string&) override { return false; }
};

// The index in `dir` of the one drive `card`, always plugged in (none when it won't open).
std::shared_ptr<index::Index> card_index(const index::testing::TempDir& dir, const index::Drive& card) {
  auto idx = index::Index::open(dir.path() / "index", [card] { return std::vector<index::Drive>{card}; });
  EXPECT_TRUE(idx.ok()) << idx.error().to_string();
  if (!idx.ok()) return nullptr;
  (*idx)->set_require_mount_roots(false);
  return *idx;
}

// A catalogue pass without pictures, moments, texts or speech.
index::PassOptions plain_pass() {
  index::PassOptions opts;
  opts.background = false;
  opts.previews = opts.embeddings = opts.frames = opts.vision = opts.speech = false;
  return opts;
}

TEST(DrivesStress, EveryAnswerNamesTheDrivesOfOneMomentWhileADriveComesAndGoes) {
  index::testing::TempDir dir;
  auto drive = [&](const std::string& name, const char* folder) {
    index::testing::write_file(dir.path() / folder / "a.jpg", "x");
    index::testing::write_file(dir.path() / folder / "b.mov", "x");
    index::Drive d;
    d.name = name;
    d.mount_point = dir.path() / folder;
    d.volume_id = "UUID-" + name;
    d.total_bytes = 1000;
    d.external = true;
    return d;
  };
  const index::Drive stays = drive("Card", "card"), comes = drive("Photos", "photos");
  std::mutex mu;
  std::vector<index::Drive> plugged{stays, comes};
  auto idx = index::Index::open(dir.path() / "index", [&] {
    std::lock_guard lock(mu);
    return plugged;
  });
  ASSERT_TRUE(idx.ok()) << idx.error().to_string();
  (*idx)->set_require_mount_roots(false);
  index::PassOptions opts;
  opts.background = false;
  for (const auto& d : {stays, comes}) {
    index::ScanControl control;
    ASSERT_TRUE((*idx)->scan(d, opts, control).ok());
  }
  api::Api the_api(*idx, api::StatusSource{}, std::make_shared<NoDesktop>());
  const Json both = Json::array({"UUID-Card", "UUID-Photos"}), one = Json::array({"UUID-Card"});

  // The drives an answer says are plugged in, in the drive list's order.
  auto online_in = [&](int route) -> Json {
    static const char* routes[] = {"tarvolk://app/api/status", "tarvolk://app/api/drives",
                                   "tarvolk://app/api/search?q=&limit=10"};
    Json j = Json::parse(the_api.handle("GET", routes[route], "").body, nullptr, false);
    if (route == 0) return j["online"];
    Json out = Json::array();
    if (route == 1) {
      for (const auto& d : j["drives"])
        if (d["online"] == true) out.push_back(d["key"]);
      return out;
    }
    for (const char* key : {"UUID-Card", "UUID-Photos"}) {
      for (const auto& h : j["hits"]) {
        if (h["drive_key"] == key && h["online"] == true) {
          out.push_back(key);
          break;
        }
      }
    }
    return out;
  };
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    for (int i = 0; !stop; ++i) {
      {
        std::lock_guard lock(mu);
        plugged = i % 2 ? std::vector<index::Drive>{stays, comes} : std::vector<index::Drive>{stays};
      }
      the_api.drives_changed();
    }
  });
  std::atomic<int> mixed{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        Json online = online_in(t % 3);
        if (online != both && online != one) ++mixed;
      }
    });
  }
  for (auto& c : callers) c.join();
  stop = true;
  flipper.join();
  EXPECT_EQ(mixed.load(), 0);
  {
    std::lock_guard lock(mu);
    plugged = {stays};
  }
  the_api.drives_changed();
  for (int route = 0; route < 3; ++route) EXPECT_EQ(online_in(route), one) << route;
}

// Many callers ask for the index status while a drive is catalogued again and again, a
// file coming and going each time: the count of changes each caller sees never goes back,
// and an answer asked for after a pass ended counts that pass's change.
TEST(DrivesStress, TheChangeCountNeverGoesBackAndCountsEveryFinishedPass) {
  index::testing::TempDir dir;
  index::testing::write_file(dir.path() / "card" / "a.jpg", "x");
  index::Drive card;
  card.name = "Card";
  card.mount_point = dir.path() / "card";
  card.volume_id = "UUID-Card";
  card.total_bytes = 1000;
  card.external = true;
  auto idx = card_index(dir, card);
  ASSERT_TRUE(idx);
  const index::PassOptions opts = plain_pass();
  api::Api the_api(idx, api::StatusSource{}, std::make_shared<NoDesktop>());
  auto changes = [&] {
    Json j = Json::parse(the_api.handle("GET", "tarvolk://app/api/status", "").body, nullptr, false);
    return j["changes"].get<uint64_t>();
  };
  std::atomic<uint64_t> finished{changes()};
  std::atomic<bool> stop{false};
  std::thread cataloguer([&] {
    for (int i = 0; i < 30; ++i) {
      if (i % 2) std::filesystem::remove(dir.path() / "card" / "b.jpg");
      else index::testing::write_file(dir.path() / "card" / "b.jpg", "x");
      index::ScanControl control;
      ASSERT_TRUE(idx->scan(card, opts, control).ok());
      finished = idx->shown_version();
    }
    stop = true;
  });
  std::atomic<int> back{0}, missed{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&] {
      uint64_t last = 0;
      while (!stop) {
        uint64_t ended = finished, seen = changes();
        if (seen < last) ++back;
        if (seen < ended) ++missed;
        last = seen;
      }
    });
  }
  cataloguer.join();
  for (auto& c : callers) c.join();
  EXPECT_EQ(back.load(), 0);
  EXPECT_EQ(missed.load(), 0);
  EXPECT_EQ(changes(), idx->shown_version());
  EXPECT_GE(changes(), 30u);
}

// Many callers inspect files that went from a plugged-in drive, first with no indexer to
// look at their folders, then while one catalogues the drive and the folders it is asked
// about: no answer says the drive is away, the folders waiting never pass their bound, and
// once the indexer has caught up every file gone is gone from the index too.
TEST(DrivesStress, FilesGoneFromAPluggedInDriveAreLookedForOnceEachWhileManyAsk) {
  index::testing::TempDir dir;
  constexpr int kFolders = 100;
  for (int f = 0; f < kFolders; ++f) index::testing::write_file(dir.path() / "card" / std::to_string(f) / "a.jpg", "x");
  const index::Drive card = index::testing::make_drive("Card", dir.path() / "card", "ext4", std::string("UUID-Card"), 1);
  auto idx = card_index(dir, card);
  ASSERT_TRUE(idx);
  const index::PassOptions opts = plain_pass();
  index::ScanControl control;
  ASSERT_TRUE(idx->scan(card, opts, control).ok());
  std::vector<int64_t> ids;
  auto listed = idx->read([&](index::db::Connection& c) -> Status {
    KV_TRY(auto st, index::db::Stmt::prepare(c, "SELECT id FROM files"));
    for (;;) {
      KV_TRY(bool row, st.step());
      if (!row) return ok();
      ids.push_back(st.i64(0));
    }
  });
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(ids.size(), size_t(kFolders));
  for (int f = 0; f < kFolders; ++f) std::filesystem::remove(dir.path() / "card" / std::to_string(f) / "a.jpg");
  api::Api the_api(idx, api::StatusSource{}, std::make_shared<NoDesktop>());
  std::atomic<int> away{0};
  auto ask_all = [&](const std::function<bool()>& done) {
    std::vector<std::thread> callers;
    for (int t = 0; t < 6; ++t) {
      callers.emplace_back([&, t] {
        while (!done()) {
          for (size_t i = t; i < ids.size(); i += 3) {
            Json j = Json::parse(the_api.handle("GET", "tarvolk://app/api/file?id=" + std::to_string(ids[i]), "").body,
                                 nullptr, false);
            // Once the indexer has caught up, the file is no longer in the index at all.
            if (!j.contains("error") && j["gone"] != true) ++away;
          }
        }
      });
    }
    for (auto& c : callers) c.join();
  };
  std::atomic<int> rounds{0};
  ask_all([&] { return ++rounds > 6 * 3; });
  auto waiting = idx->take_look_again();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting.begin()->second.size(), index::kLookAgainFolders);

  index::IndexerOptions o;
  o.watch = false;
  o.pass = opts;
  auto indexer = index::Indexer::start(idx, [&] { return std::vector<index::Drive>{card}; }, o);
  auto files_left = [&] {
    return idx->read([](index::db::Connection& c) { return index::testing::count(c, "SELECT count(*) FROM files"); });
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  ask_all([&] { return files_left() == 0 || std::chrono::steady_clock::now() > deadline; });
  EXPECT_EQ(files_left(), 0);
  EXPECT_EQ(away.load(), 0);
  indexer->shutdown();
}

}  // namespace
}  // namespace kv::library
