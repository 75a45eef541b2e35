/*
 * Writes a handful of one-byte files into three folders, scans each folder into a real index as a
 * drive, and puts the data API over that index. A test asks by address, reads the answer as JSON
 * and checks what the recorders were asked. The index and the API read the drives, the status and
 * the clock through shared members, so a test changes an answer by changing the member. Drive
 * changes may also need the clock moved on or the API told, because answers can come from a cache.
 */
#pragma once
// A small real index for the data API tests: "Card" (volume UUID, plugged in), and two
// drives both named "Travel" without a UUID, one plugged in and one not. The desktop
// actions and the preview engine are recorders.

#include <gtest/gtest.h>

#include "index/src/index.h"
#include "index/tests/test_util.h"
#include "library/src/api.h"

namespace kv::library::testing {

using index::testing::TempDir;
using index::testing::write_file;

struct RecordingDesktop : api::Desktop {
  std::vector<std::string> calls;
  std::vector<api::AppInfo> apps;
  std::optional<Error> fail;
  // The call is recorded before the failure is looked at, so a test that sets one still sees what
  // was asked for.
  Status note(std::string call) {
    calls.push_back(std::move(call));
    if (fail) return *fail;
    return ok();
  }
  Status open(const std::string& path, const std::optional<std::string>& app) override {
    return note("open " + path + (app ? " with " + *app : ""));
  }
  Status reveal(const std::string& path) override { return note("reveal " + path); }
  Status copy_text(const std::string& text) override { return note("copy " + text); }
  Status quick_look(const std::string& path) override { return note("quicklook " + path); }
  std::vector<api::AppInfo> apps_for(const std::string&) override { return apps; }
  // Goes by the ending alone: "viewer.desktop" is an app, "/bin/sh" isn't.
  bool is_app(const std::string& app) override { return app.ends_with(".desktop"); }
};

// Pictures whose bytes name the size asked for.
struct SizeRenderer : index::PreviewRenderer {
  Result<index::Preview> render(const std::filesystem::path&, uint32_t max_px) override {
    return index::Preview{"jpeg@" + std::to_string(max_px), max_px, max_px};
  }
  Result<index::Preview> render_frame(const std::filesystem::path&, uint64_t t_ms, uint32_t max_px) override {
    return index::Preview{"frame@" + std::to_string(t_ms) + "@" + std::to_string(max_px), max_px, max_px};
  }
  std::vector<Result<index::Preview>> render_frames(const std::filesystem::path& path, std::span<const uint64_t> times,
                                                    uint32_t max_px) override {
    // One result for each time, in the order given, so a caller can match them by position.
    std::vector<Result<index::Preview>> out;
    for (uint64_t t : times) out.push_back(render_frame(path, t, max_px));
    return out;
  }
  Result<std::vector<uint8_t>> luma_signature(std::string_view) override { return std::vector<uint8_t>(256, 0); }
};

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* card[] = {"Photos/red car.jpg", "Videos/talk.mov", "<img src=x onerror=alert(1)>.jpg", ".profile",
                          "archive.", "IMG.JPG"};
    for (const char* p : card) write_file(dir.path() / "card" / p, "x");
    write_file(dir.path() / "away" / "trip.jpg", "x");
    write_file(dir.path() / "home" / "home.jpg", "x");
    auto i = index::Index::open(dir.path() / "index", [this] { return plugged; }, clock);
    ASSERT_TRUE(i.ok()) << i.error().to_string();
    idx = *i;
    // The drives are plain folders in a temporary directory, not mounts.
    idx->set_require_mount_roots(false);
    auto card_drive = drive("Card", "card", std::string("UUID-CARD"), 1000);
    auto away = drive("Travel", "away", std::nullopt, 2000);
    auto home = drive("Travel", "home", std::nullopt, 3000);
    index::PassOptions opts;
    opts.background = false;
    for (const auto& d : {card_drive, away, home}) {
      index::ScanControl control;
      auto r = idx->scan(d, opts, control);
      ASSERT_TRUE(r.ok()) << r.error().to_string();
    }
    // Nothing is plugged in during the scans, which are handed their drives directly. Leaving
    // "away" out here makes its files known to the index but offline.
    plugged = {card_drive, home};
    idx->refresh_drives();
    // The files hold just "x", so there are no camera or video details to read; they are written
    // straight into the table.
    sql("UPDATE files SET camera = 'Canon EOS R5' WHERE name = 'red car.jpg'");
    sql("UPDATE files SET camera = 'Sony', video_codec = 'hevc', duration = 10 WHERE name = 'talk.mov'");
    // Set after the scans, so the first scan a test runs is the one that makes thumbnails with it.
    idx->set_renderer(std::make_shared<SizeRenderer>());
    desktop = std::make_shared<RecordingDesktop>();
    api = std::make_shared<api::Api>(idx, [this] { return status; }, desktop, clock);
  }

  // Without a volume UUID the key is built from name and size, such as name:Travel:3000, so the
  // two "Travel" drives need different totals.
  index::Drive drive(std::string name, const char* folder, std::optional<std::string> uuid, uint64_t total) {
    index::Drive d;
    d.name = std::move(name);
    d.mount_point = dir.path() / folder;
    d.file_system = "ext4";
    d.volume_id = std::move(uuid);
    d.total_bytes = total;
    d.external = true;
    return d;
  }
  // A failed assertion here leaves this helper, not the test that called it.
  void sql(const std::string& text) {
    auto s = idx->write([&](index::db::Connection& c) { return c.exec(text); });
    ASSERT_TRUE(s.ok()) << s.error().to_string();
  }
  // Gives -1 when no file has the name; with several of one name it takes whichever row comes
  // first.
  int64_t id_of(const std::string& name) {
    return idx->read([&](index::db::Connection& c) -> int64_t {
      auto st = index::db::Stmt::prepare(c, "SELECT id FROM files WHERE name = ?");
      st->bind(1, name);
      auto row = st->step();
      return row.ok() && *row ? st->i64(0) : -1;
    });
  }
  api::Reply get(const std::string& address) { return api->handle("GET", address, ""); }
  json::Json body(const api::Reply& r) { return json::Json::parse(r.body); }

  // Members go in reverse order, so the folder, clock and drive list outlive the index and the API
  // that use them.
  TempDir dir;
  FakeClock clock;
  std::vector<index::Drive> plugged;
  std::shared_ptr<index::Index> idx;
  std::shared_ptr<RecordingDesktop> desktop;
  std::optional<index::IndexerStatus> status;
  std::shared_ptr<api::Api> api;
};

}  // namespace kv::library::testing
