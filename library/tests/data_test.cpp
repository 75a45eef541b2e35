// The data routes: search, drives, status, facets, files, folders and actions.

#include <gtest/gtest.h>

#include "index/src/fake_embedder.h"
#include "library/tests/api_fixture.h"

namespace kv::library::testing {
namespace KV_UNITY_ID {

using json::Json;

TEST_F(ApiTest, SearchPagesAndLimits) {
  // A limit of 0 is raised to 1, and one that isn't a number falls back to a default that holds
  // all seven files. "more" means the page came back full: limit=7 fills it with exactly seven
  // files and says true, and the next page, at offset 7, is empty and says false. The mode is
  // matched by case, so MEANING is an ordinary keyword search and finds the five jpg files.
  struct Case {
    const char* query;
    size_t hits;
    bool more;
  } cases[] = {
      {"q=&limit=0", 1, true},        {"q=&limit=x", 7, false},  {"q=&limit=5000", 7, false},
      {"q=&limit=7", 7, true},        {"q=&limit=7&offset=7", 0, false},
      {"q=jpg&mode=MEANING", 5, false},
  };
  for (const auto& c : cases) {
    auto j = body(get(std::string("tarvolk://app/api/search?") + c.query));
    EXPECT_EQ(j["hits"].size(), c.hits) << c.query;
    EXPECT_EQ(j["more"], c.more) << c.query;
    EXPECT_EQ(j["semantic"], false);
    EXPECT_TRUE(j.contains("ms"));
  }
  // Search by meaning without a model is answered inside the JSON.
  auto meaning = body(get("tarvolk://app/api/search?q=beach&mode=meaning&seq=2"));
  // The caller's number comes back even when the search fails, and the hits stay an empty list, so
  // a page can read both without checking for the error first.
  EXPECT_EQ(meaning["seq"], 2);
  EXPECT_EQ(meaning["hits"], Json::array());
  EXPECT_TRUE(meaning["error"].is_string());
  // Sorted by name through the query's word.
  auto named = body(get("tarvolk://app/api/search?q=kind:photo&sort=name"));
  ASSERT_GE(named["hits"].size(), 2u);
  // "<" sorts before letters, which puts this name first. It also shows that the name travels as
  // it is, without being escaped for HTML.
  EXPECT_EQ(named["hits"][0]["name"], "<img src=x onerror=alert(1)>.jpg");
}

TEST_F(ApiTest, SearchByMeaningThatFailsIsSaidBesideTheKeywordHits) {
  auto model = std::make_shared<index::FakeEmbedder>();
  idx->set_embedder(model);
  // The model stays installed and just fails when used, which is a different case from having
  // none.
  model->set_failing(true);
  auto j = body(get("tarvolk://app/api/search?q=red"));
  ASSERT_EQ(j["hits"].size(), 1u);
  EXPECT_EQ(j["hits"][0]["name"], "red car.jpg");
  // True because a model is there, even though this search couldn't use it; the failure is told in
  // its own field, and the keyword hit on "red" still arrives.
  EXPECT_EQ(j["semantic"], true);
  EXPECT_EQ(j["semantic_error"], "the fake model is switched off");
  model->set_failing(false);
  // The error belongs to one answer: the same query asked after the model recovers carries none.
  EXPECT_FALSE(body(get("tarvolk://app/api/search?q=red")).contains("semantic_error"));
}

// Search by meaning is off because the installed model didn't load: every answer that
// says it is off says why, and none says so once a model works.
TEST_F(ApiTest, AModelThatDidntLoadIsSaidWhereSearchByMeaningIsOff) {
  const std::string why = "config.json: missing \"vision_config\"";
  idx->set_model_failure(why);
  for (const char* route : {"tarvolk://app/api/status", "tarvolk://app/api/search?q=red",
                            "tarvolk://app/api/search?q=red&mode=meaning"}) {
    auto j = body(get(route));
    EXPECT_EQ(j["semantic"], false) << route;
    EXPECT_EQ(j["model_error"], why) << route;
  }
  // A search that insists on meaning has no keyword hits to fall back on, so its error repeats the
  // reason in a full sentence, besides the separate field checked above.
  EXPECT_EQ(body(get("tarvolk://app/api/search?q=red&mode=meaning"))["error"],
            "semantic search needs the on-device model, which couldn't be loaded: " + why);
  // Setting a working model is enough to clear the stored reason; the test doesn't reset it
  // separately.
  idx->set_embedder(std::make_shared<index::FakeEmbedder>());
  for (const char* route : {"tarvolk://app/api/status", "tarvolk://app/api/search?q=red"})
    EXPECT_FALSE(body(get(route)).contains("model_error")) << route;
}

TEST_F(ApiTest, DrivesWithOneNameStayApart) {
  auto drives = body(get("tarvolk://app/api/drives"))["drives"];
  ASSERT_EQ(drives.size(), 3u);
  std::map<std::string, std::string> key_of_folder;
  // Filed by the last folder of the mount point, since two of the three drives share a name. The
  // drive that is away still reports the folder it was last seen at, or "away" would have no
  // entry.
  for (const auto& d : drives) key_of_folder[std::filesystem::path(d["mount_point"].get<std::string>()).filename()] = d["key"];
  EXPECT_EQ(key_of_folder["card"], "UUID-CARD");
  EXPECT_NE(key_of_folder["away"], key_of_folder["home"]);
  // The bare name would fit both Travel drives, so it can't serve as the key of either.
  EXPECT_NE(key_of_folder["away"], "Travel");

  // Each key lists, searches and previews its own drive.
  struct Case {
    std::string folder;
    const char* file;
    bool online;
  } cases[] = {{"away", "trip.jpg", false}, {"home", "home.jpg", true}};
  for (const auto& c : cases) {
    std::string key = key_of_folder[c.folder];
    auto list = body(api->handle("GET", "tarvolk://app/api/list?drive=" + key, ""));
    ASSERT_EQ(list["entries"].size(), 1u) << key << list.dump();
    EXPECT_EQ(list["entries"][0]["name"], c.file);
    EXPECT_EQ(list["entries"][0]["drive_key"], key);
    EXPECT_EQ(list["entries"][0]["online"], c.online);
    // The %22 are quotation marks: they keep a key with colons in it, such as name:Travel:3000,
    // together as one value of the drive: word.
    auto found = body(get("tarvolk://app/api/search?q=" + std::string("drive:%22") + key + "%22"));
    ASSERT_EQ(found["hits"].size(), 1u) << key;
    EXPECT_EQ(found["hits"][0]["name"], c.file);
  }
  // Only a plugged-in drive gives a path. trip.jpg still exists in its folder on disk, but its
  // drive isn't in the plugged list, so it gets none.
  EXPECT_EQ(*api->local_path_for(id_of("home.jpg")), dir.path() / "home" / "home.jpg");
  EXPECT_FALSE(api->local_path_for(id_of("trip.jpg")));
}

TEST_F(ApiTest, ListingEntries) {
  auto list = body(get("tarvolk://app/api/list?drive=UUID-CARD"));
  EXPECT_EQ(list["drive"], "UUID-CARD");
  EXPECT_EQ(list["path"], "");
  auto entries = list["entries"];
  ASSERT_GE(entries.size(), 3u);
  // Folders come before files, and Photos comes before Videos.
  EXPECT_EQ(entries[0]["is_dir"], true);
  EXPECT_EQ(entries[0]["name"], "Photos");
  const Json* file = nullptr;
  // Keeps a pointer to the last entry that is a file. It points into the local copy of the
  // entries, so that copy has to stay alive and unchanged for the checks below.
  for (const auto& e : entries)
    if (!e["is_dir"].get<bool>()) file = &e;
  ASSERT_TRUE(file);
  for (const char* key : {"id", "summary", "drive_key", "online", "kind", "size", "has_thumbnail"})
    EXPECT_TRUE(file->contains(key)) << key;
  // A drive can be asked for by its name in any case as well as by its key; the error below gives
  // the name as the drive has it, "Card", though "card" was asked for.
  EXPECT_EQ(body(get("tarvolk://app/api/list?drive=card&path=Photos"))["entries"][0]["name"], "red car.jpg");
  EXPECT_EQ(body(get("tarvolk://app/api/list?drive=card&path=Nope")),
            (Json{{"error", "no folder Nope on Card in the index"}}));
}

TEST_F(ApiTest, StatusLines) {
  // The change count depends on how many passes ran, so its type is checked and it is then
  // dropped, which lets the rest be compared whole.
  auto line = [&] {
    auto j = body(get("tarvolk://app/api/status"));
    EXPECT_TRUE(j["changes"].is_number_unsigned()) << j;
    j.erase("changes");
    return j;
  };
  // Comparing the whole object also proves that an idle answer has no "done" field. The seven
  // files include the one on the drive that is away, and so do the three drives, while "online"
  // leaves that drive out.
  EXPECT_EQ(line(), (Json{{"busy", false},
                          {"files", 7},
                          {"line", "7 files on 3 drives"},
                          {"online", Json::array({"UUID-CARD", "name:Travel:3000"})},
                          {"semantic", false}}));
  index::ScanProgress p;
  p.drive = "Card";
  struct Case {
    uint8_t phase;
    const char* text;
    // Null in the phases that have no total to count towards, the first and the last.
    Json done;
  } cases[] = {
      {1, "Indexing Card: looking through files (1,234)", nullptr},
      {2, "Indexing Card: reading details, 3 of 4,000", 3},
      {3, "Indexing Card: thumbnails, 5 of 6", 5},
      // Phases 3 and 4 share one pair of counters, as the menu's line does.
      {4, "Indexing Card: thumbnails, 5 of 6", 5},
      {5, "Indexing Card: video frames, 7 of 8", 7},
      {6, "Indexing Card: reading text in pictures, 9 of 10", 9},
      {7, "Indexing Card: transcribing, 11 of 12", 11},
      {8, "Indexing Card: finishing up", nullptr},
  };
  p.seen = 1234;
  // Each counter has its own number, so a line that read the wrong pair would show it: phase 5
  // must say 7 of 8, not 5 of 6.
  p.probe_done = 3, p.probe_total = 4000, p.preview_done = 5, p.preview_total = 6, p.frames_done = 7,
  p.frames_total = 8, p.vision_done = 9, p.vision_total = 10, p.speech_done = 11, p.speech_total = 12;
  // No expected line mentions 13 or 14, so these would show up if a phase took them by mistake.
  p.embed_done = 13, p.embed_total = 14;
  for (const auto& c : cases) {
    p.phase = c.phase;
    status = index::IndexerStatus{p};
    auto j = line();
    EXPECT_EQ(j["line"], c.text);
    EXPECT_EQ(j["busy"], true);
    EXPECT_EQ(j["done"], c.done);
    // The idle answer has this field; the busy one leaves it out.
    EXPECT_FALSE(j.contains("semantic"));
  }
  // Idle again: the drive list is cached for under 4 s.
  status.reset();
  write_file(dir.path() / "card" / "new.jpg", "x");
  index::ScanControl control;
  index::PassOptions opts;
  opts.background = false;
  ASSERT_TRUE(idx->scan(plugged[0], opts, control).ok());
  // The scan has already added the eighth file, but the clock hasn't moved, so the cached count is
  // still given. Four seconds later the cache has run out and the new count shows.
  EXPECT_EQ(line()["files"], 7);
  clock.advance(std::chrono::seconds(4));
  EXPECT_EQ(line()["line"], "8 files on 3 drives");
}

TEST_F(ApiTest, StatusNamesThePluggedInDrivesWhileIdleAndWhileIndexing) {
  auto online = [&] { return body(get("tarvolk://app/api/status"))["online"]; };
  // Copies, because the list they come from is replaced below.
  const auto card = plugged[0], home = plugged[1];
  const Json both = Json::array({"UUID-CARD", "name:Travel:3000"});
  for (bool busy : {false, true}) {
    status.reset();
    // A progress with nothing filled in is enough to make the status busy.
    if (busy) status = index::IndexerStatus{index::ScanProgress{}};
    EXPECT_EQ(online(), both) << busy;
    // Card goes away: the answer says so once the drive list is read again (it is kept for
    // under 4 s), or at once when the API is told that the drives changed.
    plugged = {home};
    // The API isn't told of this change, so the answer can follow only from the cached list
    // running out. Plugging in again below works the other way: the API is told and the clock
    // stays still.
    clock.advance(std::chrono::seconds(4));
    EXPECT_EQ(online(), Json::array({"name:Travel:3000"})) << busy;
    plugged = {card, home};
    api->drives_changed();
    EXPECT_EQ(online(), both) << busy;
  }
}

// The status counts the finished changes to what the page shows, idle or busy: files
// that come, change or go move it; a pass that finds nothing new, a drive taken away
// and plugged in again (the page sees that by the drive list) and asking again don't.
TEST_F(ApiTest, StatusCountsTheChangesThatShowInTheOpenView) {
  auto changes = [&] { return body(get("tarvolk://app/api/status"))["changes"].get<uint64_t>(); };
  auto rescan = [&] {
    index::ScanControl control;
    index::PassOptions opts;
    opts.background = false;
    // Scans whatever is first in the list, so a case that changes the list must put Card back in
    // first place.
    auto r = idx->scan(plugged[0], opts, control);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  };
  const auto card = plugged[0], home = plugged[1];
  // The cases run in order on one index and build on each other: "nothing new" holds because the
  // first case has already made the thumbnails, and the changed file is the one added just before.
  // Its new text is six bytes instead of one, so its size differs even if both writes get the same
  // time.
  struct Case {
    const char* what;
    std::function<void()> act;
    bool moves;
  } cases[] = {
      // The fixture's files get their thumbnails: they show now.
      {"the thumbnails made", rescan, true},
      {"asked again", [] {}, false},
      {"a pass that finds nothing new", rescan, false},
      {"a file added", [&] { write_file(dir.path() / "card" / "Photos" / "new.jpg", "x"); rescan(); }, true},
      {"a file changed", [&] { write_file(dir.path() / "card" / "Photos" / "new.jpg", "longer"); rescan(); }, true},
      {"a folder taken away", [&] { std::filesystem::remove_all(dir.path() / "card" / "Photos"); rescan(); }, true},
      {"a drive unplugged and plugged in", [&] { plugged = {home}; api->drives_changed(); plugged = {card, home};
         api->drives_changed(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t before = changes();
    c.act();
    EXPECT_EQ(changes() != before, c.moves);
  }
  // The busy form carries the count too, each change in the next answer.
  status = index::IndexerStatus{index::ScanProgress{}};
  // Two answers in a row must agree while busy too, so that the rise checked below comes from the
  // new file and not from asking.
  uint64_t before = changes();
  EXPECT_EQ(changes(), before);
  write_file(dir.path() / "card" / "later.jpg", "x");
  rescan();
  EXPECT_GT(changes(), before);
}

TEST_F(ApiTest, Facets) {
  auto f = body(get("tarvolk://app/api/facets"));
  // Each camera has one file, so the equal counts leave the order to the name.
  EXPECT_EQ(f["camera"], (Json::parse(R"([{"count":1,"value":"Canon EOS R5"},{"count":1,"value":"Sony"}])")));
  std::set<std::string> exts;
  for (const auto& e : f["ext"]) exts.insert(e["value"].get<std::string>());
  EXPECT_TRUE(exts.count("jpg"));   // IMG.JPG lower-cased
  EXPECT_FALSE(exts.count(""));     // "archive." has none
  // Cached for ten minutes.
  sql("UPDATE files SET camera = 'Nikon' WHERE name = 'trip.jpg'");
  // The third camera is already in the table, but the answer is still the cached one with two. At
  // exactly 600 seconds the cache no longer holds, and the camera counts although its file is on
  // the drive that is away.
  EXPECT_EQ(body(get("tarvolk://app/api/facets"))["camera"].size(), 2u);
  clock.advance(std::chrono::seconds(600));
  EXPECT_EQ(body(get("tarvolk://app/api/facets"))["camera"].size(), 3u);
}

TEST_F(ApiTest, FileAnswer) {
  auto j = body(get("tarvolk://app/api/file?id=" + std::to_string(id_of("red car.jpg"))));
  EXPECT_EQ(j["file"]["name"], "red car.jpg");
  EXPECT_EQ(j["drive_key"], "UUID-CARD");
  EXPECT_EQ(j["local_path"], (dir.path() / "card" / "Photos" / "red car.jpg").string());
  EXPECT_TRUE(j["details"].is_object());
  EXPECT_TRUE(j["moments"]["frames"].is_array());
  EXPECT_TRUE(j["moments"]["texts"].is_array());
  auto away = body(get("tarvolk://app/api/file?id=" + std::to_string(id_of("trip.jpg"))));
  // The file is still described from the index; just the path is null, since there is nothing to
  // open.
  EXPECT_EQ(away["local_path"], nullptr);
  EXPECT_EQ(body(get("tarvolk://app/api/apps?id=" + std::to_string(id_of("trip.jpg")))),
            (Json{{"apps", Json::array()}, {"drive", "Travel"}, {"offline", true}}));
  desktop->apps = {{"Viewer", "viewer.desktop", true}};
  EXPECT_EQ(body(get("tarvolk://app/api/apps?id=" + std::to_string(id_of("red car.jpg")))),
            (Json::parse(R"({"apps":[{"default":true,"name":"Viewer","path":"viewer.desktop"}]})")));
}

TEST_F(ApiTest, Actions) {
  std::string car = std::to_string(id_of("red car.jpg")), trip = std::to_string(id_of("trip.jpg"));
  std::string car_path = (dir.path() / "card" / "Photos" / "red car.jpg").string();
  // Answers are compared as exact text, so the order of their fields matters. A drive that is away
  // is noticed before the action is looked at: "rm" on trip.jpg gives 409, while on red car.jpg it
  // gives 400. Copying a path needs no file, so it works for trip.jpg too. The action may come in
  // the address or, when that is empty, as JSON in the body.
  struct Case {
    std::string query;
    std::string body;
    uint16_t status;
    std::string answer;
    std::string call;  // what the desktop was asked, "" for nothing
  } cases[] = {
      {"action=open&id=" + car, "", 200, R"({"ok":true})", "open " + car_path},
      {"action=reveal&id=" + car, "", 200, R"({"ok":true})", "reveal " + car_path},
      {"action=quicklook&id=" + car, "", 200, R"({"ok":true})", "quicklook " + car_path},
      {"action=open_with&id=" + car + "&app=viewer.desktop", "", 200, R"({"ok":true})",
       "open " + car_path + " with viewer.desktop"},
      {"action=open_with&id=" + car, "", 400, R"({"error":"which app?"})", ""},
      {"action=open_with&id=" + car + "&app=/bin/sh", "", 400, R"({"error":"/bin/sh isn't an app"})", ""},
      {"action=rm&id=" + car, "", 400, R"({"error":"unknown action rm"})", ""},
      {"action=open&id=" + trip, "", 409, R"({"error":"Plug in Travel to open this","offline":true})", ""},
      {"action=rm&id=" + trip, "", 409, R"({"error":"Plug in Travel to open this","offline":true})", ""},
      {"", R"({"action":"copy_path","id":)" + trip + "}", 200, R"({"ok":true})",
       "copy " + (dir.path() / "away" / "trip.jpg").string()},
      {"", R"({"id":5})", 400, R"({"error":"bad action: missing field `action`"})", ""},
      {"", R"({"action":"open","id":1.5})", 400, R"({"error":"bad action: `id` must be a whole number"})", ""},
      {"", "{", 400, R"({"error":"bad action: the body isn't JSON"})", ""},
      {"action=open&id=999999", "", 400, R"({"error":"file 999999 isn't in the index"})", ""},
  };
  for (const auto& c : cases) {
    // The recorder is shared by all cases, so it is emptied first; the full list is then compared,
    // which catches an extra call as well as a missing one.
    desktop->calls.clear();
    auto r = api->handle("POST", "tarvolk://app/api/action?" + c.query, c.body);
    EXPECT_EQ(r.status, c.status) << c.query << c.body;
    EXPECT_EQ(r.body, c.answer) << c.query << c.body;
    EXPECT_EQ(desktop->calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call})
        << c.query << c.body;
  }
  // The context added last is said first: "couldn't open", then the cause.
  desktop->fail = Error("couldn't run gio").context("couldn't open");
  EXPECT_EQ(api->handle("POST", "tarvolk://app/api/action?action=open&id=" + car, "").body,
            R"({"error":"couldn't open: couldn't run gio"})");
  auto d = api->describe(id_of("trip.jpg"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->drive, "Travel");
  EXPECT_FALSE(d->reachable);
}

// A file gone from its plugged-in drive before the index saw it go is said to be moved or
// deleted (not its drive to plug in), and its folder is asked to be looked at again.
TEST_F(ApiTest, AFileGoneFromItsPluggedInDriveIsSaidMovedAndItsFolderLookedAtAgain) {
  const std::string car = std::to_string(id_of("red car.jpg"));
  // No scan follows, so the index still holds the old name and id, and the lookups by "red
  // car.jpg" below keep working.
  std::filesystem::rename(dir.path() / "card" / "Photos" / "red car.jpg", dir.path() / "card" / "Photos" / "car.jpg");
  auto j = body(get("tarvolk://app/api/file?id=" + car));
  EXPECT_EQ(j["gone"], true);
  EXPECT_EQ(j["local_path"], nullptr);
  // Taking the list also empties it, which the later checks for an empty list rely on. The drive
  // is named here by the index's own form, with "uuid:" in front, not by the key used in
  // addresses.
  EXPECT_EQ(idx->take_look_again(), (std::map<std::string, std::set<std::string>>{{"uuid:UUID-CARD", {"Photos"}}}));
  auto r = api->handle("POST", "tarvolk://app/api/action?action=open&id=" + car, "");
  EXPECT_EQ(r.body, "{\"error\":\"\u201cred car.jpg\u201d was moved or deleted\"}");
  EXPECT_TRUE(desktop->calls.empty());
  auto d = api->describe(id_of("red car.jpg"));
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->gone);
  EXPECT_FALSE(d->reachable);
  (void)idx->take_look_again();
  // One replaced by a link that leads off its drive is there but out of reach: neither gone
  // nor away, and nothing opens it.
  const std::string img = std::to_string(id_of("IMG.JPG"));
  const auto img_path = dir.path() / "card" / "IMG.JPG";
  ASSERT_TRUE(std::filesystem::exists(img_path));
  std::filesystem::remove(img_path);
  // The link leads to a real file on another plugged-in drive, so following it would succeed; the
  // refusal has to come from where it leads.
  std::filesystem::create_symlink(dir.path() / "home" / "home.jpg", img_path);
  auto off = body(get("tarvolk://app/api/file?id=" + img));
  EXPECT_EQ(off["gone"], false);
  EXPECT_EQ(off["unreachable"], true);
  EXPECT_EQ(off["local_path"], nullptr);
  EXPECT_EQ(api->handle("POST", "tarvolk://app/api/action?action=open&id=" + img, "").body,
            "{\"error\":\"Kelvarun can't reach \u201cIMG.JPG\u201d on Card\"}");
  EXPECT_TRUE(desktop->calls.empty());
  d = api->describe(id_of("IMG.JPG"));
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->unreachable);
  EXPECT_FALSE(d->gone);
  // Looking at the folder again wouldn't help with a file that is there but out of reach, so none
  // is asked for.
  EXPECT_TRUE(idx->take_look_again().empty());
  // A file whose drive is away is only that.
  EXPECT_EQ(body(get("tarvolk://app/api/file?id=" + std::to_string(id_of("trip.jpg"))))["gone"], false);
  // Nor for a drive that is away, whose folders can't be looked at until it returns.
  EXPECT_TRUE(idx->take_look_again().empty());
}

}  // namespace
}  // namespace kv::library::testing
