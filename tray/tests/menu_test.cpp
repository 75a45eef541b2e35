// The status menu of fixture states against golden dumps in tests/data/menus (the
// form `kvtool ctl menu` shows, as indented text). KV_UPDATE_GOLDEN=1 rewrites them.
#include "tray/tests/flows_harness.h"

#include "core/src/fs.h"
#include <sys/stat.h>

#include "remote/src/share/download.h"
#include "tray/src/flows/dialogs.h"
#include "tray/src/flows/menu.h"
#include "tray/src/flows/records.h"
#include "tray/src/icon/icon.h"
#include "preview/src/engine.h"
#include "media/tests/zone_guard.h"

namespace kv::shell::testing {
namespace KV_UNITY_ID {

constexpr uint64_t kDay = 86'400;

class Menus : public FlowsShell {
 protected:
  void SetUp() override {
    FlowsShell::SetUp();
    make_flows_app();
    now = clock->unix_seconds();
    app->drives = {drive("Macintosh HD", "/", false), drive("Data", "/media/u/Data")};
    app->drives[1].protocol = "USB";
    app->index = index->index;
    app->index_text = "Search index: 1,234 files on 1 drive";
    app->settings.keep_awake_while_sharing = true;
  }
  void TearDown() override {
    // No indexer was started for this index.
    if (app) app->index.reset();
    FlowsShell::TearDown();
  }
  void serve() {
    server = std::make_shared<fakes::FakeServer>(log, fakes::Delay{}, nullptr, clock);
    app->server = server;
  }
  std::shared_ptr<fakes::FakeServer> server;
  uint64_t now = 0;
};

struct FakeMount final : mount::Mount {
  std::filesystem::path dir{"/home/u/Kelvarun/Studio"};
  const std::filesystem::path& folder() const override { return dir; }
  asio::awaitable<void> stop() override { co_return; }
};

TEST_F(Menus, FixtureStatesMatchTheirGoldenDumps) {
  struct Case {
    std::string name;
    std::function<void()> setup;
  };
  const std::vector<Case> cases = {
      {"signed_out", [&] { serve(); }},
      {"keep_awake_unavailable",
       [&] {
         // A drive is shared where keeping awake can't work: the item shows the saved
         // setting, and the notice says why, whole, within the menu's width (the causes
         // below the reason go to the log).
         serve();
         app->share_status.shared = {"/media/u/Data"};
         app->share_status.running = true;
         system->keep_awake_fails = true;
         system->keep_awake_error = "keeping awake isn't available here";
         app->update_keep_awake();
       }},
      {"sharing_off",
       [&] {
         // No remote access: no devices, the sharing items off, one home-network share.
         app->index.reset();
         app->index_text = "Search index couldn't start";
         app->share_status.shared = {"/media/u/Data"};
         app->share_status.running = false;
         app->notice = Notice{"Sharing Data\u2026", std::nullopt};
       }},
      {"signed_in_with_computers",
       [&] {
         serve();
         app->account = account::SavedAccount{"acct-1", "anna@example.com", "t", "https://svc", "c"};
         RemoteComputer studio{.saved = {"Studio", key_of(1), {}}, .state = MountStateKind::Mounted};
         studio.mount = std::make_unique<FakeMount>();
         app->computers.push_back(std::move(studio));
         app->computers.push_back(RemoteComputer{.saved = {"Laptop", key_of(2), {}}, .from_account = true});
         app->computers.push_back(RemoteComputer{.saved = {"Attic", key_of(3), {}},
                                                 .from_account = true,
                                                 .state = MountStateKind::Offline,
                                                 .error = "The computer didn't answer within 30 s; it may be asleep "
                                                          "or offline, or its network blocks the connection. "
                                                          "Couldn't reach the computer."});
         app->share_status.shared = {"/media/u/Data"};
         app->share_status.running = true;
         app->home_address = "smb://studio.local";
       }},
      {"devices_paired",
       [&] {
         serve();
         app->signing_in = true;
         app->shown_code = "WX-YZ";
         remote::PairedDevice phone{.name = "Anna's Phone", .can_back_up = true, .backup_folder = "Anna's Phone"};
         remote::PairedDevice watch{.name = "Watch", .companion_of = "phone-id"};
         remote::PairedDevice tablet{.name = "Tablet"};
         app->devices = {{key_of(4), phone}, {key_of(5), watch}, {key_of(6), tablet}};
         app->keep_awake = std::make_unique<KeepAwake>();
         autostart_on = true;
       }},
      {"shares_active",
       [&] {
         serve();
         setvar("TARVOLK_ACCOUNT_SERVICE", "https://127.0.0.1:9");
         remote::Share link{.id = "s1", .path = "Films/Holiday.mov", .drive = "Data", .created = now,
                            .expires = now + 7 * kDay};
         remote::Share people{.id = "s2",
                              .path = "Photos/2026",
                              .people = true,
                              .requests = {{"carl@example.com", now - 3 * 3600, false},
                                           {"dora@example.com", now - 60, true}},
                              .drive = "Data",
                              .is_dir = true,
                              .people_list = {{"anna@example.com", now + 3 * kDay + 100}, {"bert@example.com", {}}}};
         remote::Share quiet{.id = "s3", .path = "Notes.txt", .people = true, .drive = "Data",
                             .people_list = {{"erin@example.com", {}}}};
         app->shares = {link, people, quiet};
       }},
      {"downloads",
       [&] {
         serve();
         app->download_sign_in = account::DownloadSignIn{"anna@example.com", "https://svc", "t", "a"};
         auto ticket = [](const std::string& id) { return remote::ShareTicket{"https://k/s#KVSHARE1" + id, id}; };
         app->downloads.push_back({ticket("a"), "Holiday.mov", links::Progress{"Holiday.mov", 1'500'000, 3'000'000}, {}});
         app->downloads.push_back({ticket("b"), std::nullopt, links::Connecting{}, {}});
         app->downloads.push_back(
             {ticket("c"), "Raw", links::Waiting{"Waiting for the sender's computer..."}, {}});
         app->downloads.push_back({remote::EmailShareTicket{"https://k/s#KVEMAIL1d", "d"}, "Slides",
                                   links::Waiting{"Confirming your email address."}, {}});
         app->downloads.push_back({ticket("e"), "Done.zip", links::Downloaded{"/home/u/Downloads/Done.zip"}, {}});
         app->downloads.push_back({ticket("f"), "Broken", links::Failed{"The file changed on the sender's computer."}, {}});
       }},
      {"shares_without_server",
       [&] {
         // Share links off (no server): the shares are still listed, new ones can't be made.
         remote::Share ending{.id = "s1", .path = "Films/Last Call.mov", .drive = "Data", .created = now - kDay,
                              .expires = now + 30};
         remote::Share nobody{.id = "s2",
                              .path = "Photos/A folder with a name far longer than forty characters",
                              .people = true,
                              .requests = {{"carl@example.com", now - 60, true}},
                              .drive = "Data",
                              .is_dir = true};
         remote::Share one{.id = "s3", .path = "Notes.txt", .people = true, .drive = "Data",
                           .people_list = {{"someone.with.a.very.long.address@example-company.com", now + 90}}};
         app->shares = {ending, nobody, one};
       }},
      {"downloads_running",
       [&] {
         serve();
         auto ticket = [](const std::string& id) { return remote::ShareTicket{"https://k/s#KVSHARE1" + id, id}; };
         app->downloads.push_back({ticket("a"), std::nullopt, links::Connecting{}, {}});
         app->downloads.push_back({ticket("b"), "A film with a name that is longer than fifty characters.mov",
                                   links::Progress{"", 0, 4'100'000'000}, {}});
         app->downloads.push_back({ticket("c"), "Raw", links::Progress{"Raw", 4'100'000'000, 4'100'000'000}, {}});
         for (const char* reason : {remote::share::kWaitingForSender, remote::share::kStillChanging,
                                    remote::share::kConfirming}) {
           app->downloads.push_back({ticket(reason), "Slides", links::Waiting{reason}, {}});
         }
         app->downloads.push_back({ticket("d"), "Slides", links::Waiting{"connection refused..."}, {}});
       }},
      {"downloads_failed",
       [&] {
         serve();
         app->download_sign_in =
             account::DownloadSignIn{"someone.with.a.very.long.address@example-company.com", "https://svc", "t", "a"};
         auto ticket = [](const std::string& id) { return remote::ShareTicket{"https://k/s#KVSHARE1" + id, id}; };
         for (const char* text : {remote::share::kExpiredText, remote::share::kTurnedOffText,
                                  remote::share::kNotYoursText, remote::share::kGaveUpText,
                                  remote::share::kTooManyFilesText, "Sign in to carry on: open the link again"}) {
           app->downloads.push_back({ticket(text), "Broken", links::Failed{text}, {}});
         }
         app->downloads.push_back({ticket("e"), "Done", links::Downloaded{"/home/u/Downloads/Done 2"}, {}});
       }},
  };
  bool update = std::getenv("KV_UPDATE_GOLDEN") != nullptr;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != &cases.front()) {
      TearDown();
      SetUp();
    }
    c.setup();
    const platform::ui::Menu built = app->build_menu();
    std::string got = dump(built);
    // Every item but a separator has an id of its own, and the same state builds the
    // same ids: a choice made on one menu names its item in the next, or none.
    std::set<std::string> ids;
    std::function<void(const std::vector<platform::ui::MenuItem>&)> walk = [&](const auto& items) {
      for (const auto& item : items) {
        if (item.kind == platform::ui::MenuItem::Kind::Separator) continue;
        EXPECT_FALSE(item.id.empty()) << item.text;
        EXPECT_TRUE(ids.insert(item.id).second) << item.id;
        // Named by its target, never by its place among items that do the same.
        EXPECT_EQ(item.id.find('#'), std::string::npos) << item.id;
        walk(item.items);
      }
    };
    walk(built.items);
    EXPECT_EQ(app->build_menu(), built);
    auto path = std::filesystem::path(KV_TEST_DATA) / "menus" / (c.name + ".txt");
    if (update) {
      ASSERT_TRUE(fs::write_atomic(path, got).ok());
    }
    auto want = fs::read_file(path);
    ASSERT_TRUE(want.ok()) << want.error().to_string();
    EXPECT_EQ(got, *want);
  }
}

// A notice takes the title's place without stretching the menu: a line of 80 characters
// made it run past the screen's edge. What doesn't fit the width of the other lines goes
// on the lines below (a word longer than the width is broken); its words are all there, in
// order, without the system's error number.
TEST_F(Menus, ANoticeFitsTheWidthOfTheMenusOtherLines) {
  auto chars = [](const std::string& text) {
    size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
    return n;
  };
  const std::string awake = "Couldn't keep the computer awake: keeping awake isn't available here: Failed to connect "
                            "to bus: No such file or directory";
  struct Case {
    std::string notice;
    std::vector<std::string> lines;  // the notice's lines, then the menu's width
  };
  const std::vector<Case> cases = {
      {"Connected to Studio", {"Connected to Studio"}},
      {awake + " (os error 2)",
       {"Couldn't keep the computer awake:", "keeping awake isn't available here:", "Failed to\u2026"}},
      {std::string(70, 'x'), {std::string(40, 'x'), std::string(30, 'x')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notice);
    app->show_notice(c.notice);
    EXPECT_EQ(app->notice->text.find("(os error"), std::string::npos);
    const auto menu = app->build_menu();
    size_t widest = 0;
    for (size_t i = c.lines.size(); i < menu.items.size(); ++i) widest = std::max(widest, chars(menu.items[i].text));
    // The widest other line is shorter than the least width a notice gets.
    EXPECT_EQ(widest, 36u);
    for (size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(menu.items[i].text, c.lines[i]);
      EXPECT_FALSE(menu.items[i].enabled);
      EXPECT_LE(chars(menu.items[i].text), 40u);
    }
    EXPECT_EQ(menu.items[c.lines.size()].kind, platform::ui::MenuItem::Kind::Separator);
  }
  // With wider lines the notice gets their width.
  serve();
  app->share_status.shared = {"/media/u/Data"};
  app->share_status.running = true;
  app->show_notice(awake);
  const auto menu = app->build_menu();
  EXPECT_EQ(menu.items[0].text, "Couldn't keep the computer awake: keeping");
  EXPECT_EQ(menu.items[1].text, "awake isn't available here: Failed to\u2026");
  EXPECT_EQ(menu.items[2].kind, platform::ui::MenuItem::Kind::Separator);
}

// A computer paired again with a new key leaves its old record behind under the same name:
// the two rows were alike, and removing the wrong one cut the working computer off. Devices
// of one name say when each last reached this computer (in the computer's time zone), or
// since when none of it has; each row's items still name their device by its key.
TEST_F(Menus, DevicesOfOneNameAreToldApartByWhenTheyLastConnected) {
  media::test::ZoneGuard utc("UTC");
  serve();
  // The clock reads Tuesday 14 November 2023, 22:13:20; this run began at 09:05.
  clock->set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
  now = clock->unix_seconds();
  app->started_at = now - 13 * 3600 - 8 * 60;
  struct Case {
    std::optional<uint64_t> last_connected;
    std::string title;
  };
  const Case cases[] = {
      {now - 120, "\u2068vm\u2069 \u2014 last connected today at 22:11"},
      {now - 23 * 3600, "\u2068vm\u2069 \u2014 last connected yesterday at 23:13"},
      {now - 3 * kDay, "\u2068vm\u2069 \u2014 last connected on 11 November 2023"},
      {std::nullopt, "\u2068vm\u2069 \u2014 not connected since 09:05 today"},
  };
  app->devices = {{key_of(20), {.name = "Tablet", .last_connected = now}},
                  {key_of(21), {.name = "Tablet", .companion_of = "someone"}},
                  // The name a device gave itself: its words, without the controls in them.
                  {key_of(22), {.name = std::string("Ev\u202Eil\0\x1b[2J", 12)}}};
  for (size_t i = 0; i < std::size(cases); ++i)
    app->devices.push_back({key_of(static_cast<uint8_t>(i + 1)), {.name = "vm", .last_connected = cases[i].last_connected}});
  const auto menu = app->build_menu();
  // A device's key in hex, as its items' ids name it.
  const auto hex = [](uint8_t key) { return std::string{"0123456789abcdef"[key >> 4], "0123456789abcdef"[key & 15]} + std::string(62, '0'); };
  const auto row = [&](uint8_t key) -> const platform::ui::MenuItem* {
    for (const auto& item : menu.items)
      if (item.id == "device/" + hex(key)) return &item;
    return nullptr;
  };
  const auto title_of = [&](uint8_t key) { return row(key) ? row(key)->text : "(no row)"; };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(title_of(static_cast<uint8_t>(i + 1)), cases[i].title);
  // A name of its own stays as it is; a companion has no row and makes no name shared.
  EXPECT_EQ(title_of(20), "\u2068Tablet\u2069");
  EXPECT_EQ(title_of(22), "\u2068Evil[2J\u2069");
  // Removing the third one names it by its key.
  ASSERT_TRUE(row(3));
  const auto& inner = row(3)->items;
  const auto remove = std::find_if(inner.begin(), inner.end(), [](const auto& i) { return i.text == "Remove\u2026"; });
  ASSERT_NE(remove, inner.end());
  EXPECT_EQ(remove->id, "remove-device/" + hex(3));
}

TEST(MenuText, TimeLeftAndEmailLists) {
  struct Time {
    uint64_t from, to;
    std::string want;
  };
  for (const auto& t : std::vector<Time>{{100, 50, "less than a minute"},
                                          {0, 59, "less than a minute"},
                                          {0, 60, "1 minute"},
                                          {0, 119, "1 minute"},
                                          {0, 120, "2 minutes"},
                                          {0, 7'199, "119 minutes"},
                                          {0, 7'200, "2 hours"},
                                          {0, 86'400, "24 hours"},
                                          {0, 172'799, "47 hours"},
                                          {0, 172'800, "2 days"},
                                          {0, 30 * 86'400, "30 days"}}) {
    EXPECT_EQ(dialogs::time_left(t.from, t.to), t.want) << t.to - std::min(t.to, t.from);
  }

  using Emails = std::vector<std::string>;
  auto parsed = [](const std::string& text) { return dialogs::parse_emails(text); };
  EXPECT_EQ(std::get<Emails>(parsed("a@x.org, b@x.org;c@x.org d@x.org")), (Emails{"a@x.org", "b@x.org", "c@x.org", "d@x.org"}));
  EXPECT_EQ(std::get<Emails>(parsed("\u00a0Anna@X.org\u3000anna@x.org")), (Emails{"anna@x.org"}));
  EXPECT_EQ(std::get<std::string>(parsed(" ,; ")), "Type the email address of the person to share with.");
  std::string long_bad(70, 'z');
  EXPECT_EQ(std::get<std::string>(parsed("a@x.org " + long_bad + " nope")),
            "\u201c" + std::string(60, 'z') + "\u201d isn't an email address.");
  std::string twenty, twenty_one;
  for (int i = 0; i < 21; ++i) (i < 20 ? twenty : twenty_one) += "p" + std::to_string(i) + "@x.org ";
  EXPECT_EQ(std::get<Emails>(parsed(twenty)).size(), 20u);
  EXPECT_EQ(std::get<std::string>(parsed(twenty + twenty_one)), "Share with at most 20 people at a time.");
  // A bad address is reported before the count is looked at.
  EXPECT_EQ(std::get<std::string>(parsed(twenty + twenty_one + "bad")), "\u201c" "bad" "\u201d isn't an email address.");
}

TEST(MenuText, DownloadLines) {
  auto line = [](std::optional<std::string> name, links::State state) {
    return links::Download{remote::ShareTicket{"t", "id"}, std::move(name), std::move(state), {}}.line();
  };
  // The item's name and the reasons a download waits or failed may be the sender's words:
  // each stands as a run of its own, without controls, cut at whole characters.
  const std::string flag = "\U0001F1EB\U0001F1F7";
  struct Case {
    std::optional<std::string> name;
    links::State state;
    std::string line;
  };
  const Case cases[] = {
      {std::nullopt, links::Connecting{}, "Shared item \u2014 Connecting\u2026"},
      {"Film", links::Progress{"Film", 1'500'000, 3'000'000}, "\u2068Film\u2069 \u2014 1.5 MB of 3.0 MB"},
      {"Film", links::Waiting{"Waiting for the sender's computer."},
       "\u2068Film\u2069 \u2014 Waiting for the sender's computer"},
      {"Film", links::Waiting{std::string("the drive\0 is \u202Eaway.", 22)},
       "\u2068Film\u2069 \u2014 Waiting: \u2068the drive is away\u2069"},
      {"Film", links::Failed{"It was turned off.."}, "\u2068Film\u2069 \u2014 \u2068It was turned off\u2069"},
      // A saved item goes by the name it was saved under.
      {"x", links::Downloaded{"/d/" + std::string(51, 'n')}, "\u2068" + std::string(49, 'n') + "\u2026\u2069 \u2014 Downloaded"},
      {std::string(48, 'n') + flag + flag + flag, links::Connecting{},
       "\u2068" + std::string(48, 'n') + flag + "\u2026\u2069 \u2014 Connecting\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(line(c.name, c.state), c.line);
}

}  // namespace
}  // namespace kv::shell::testing

namespace kv::shell::testing {
namespace KV_UNITY_ID {

TEST(Icon, FolderWithTheArrowCutOut) {
  auto icon = icon::folder();
  ASSERT_EQ(icon.rgba.size(), 32u * 32u * 4u);
  auto alpha = [&](int x, int y) { return icon.rgba[static_cast<size_t>((y * 32 + x) * 4 + 3)]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(5, 24), 255);   // the front panel, left of the arrow
  EXPECT_EQ(alpha(16, 18), 0);    // inside the arrow's cut
  EXPECT_EQ(alpha(16, 10), 0);    // the gap between the panels
  EXPECT_EQ(alpha(8, 6), 255);    // the back panel above the gap
  bool graded = false;
  for (size_t i = 3; i < icon.rgba.size(); i += 4) {
    unsigned n = (icon.rgba[i] * 16 + 254) / 255;  // steps of 255/16, rounded down
    EXPECT_EQ(icon.rgba[i], 255 * n / 16) << i;
    graded = graded || (icon.rgba[i] > 0 && icon.rgba[i] < 255);
    EXPECT_EQ(icon.rgba[i - 3] | icon.rgba[i - 2] | icon.rgba[i - 1], 0);
  }
  EXPECT_TRUE(graded);
  EXPECT_EQ(icon::folder().rgba, icon.rgba);
}

// The symbolic icon panels recolour is the same picture as the drawn one: rendered at
// 32 pixels, its coverage follows the drawn alpha closely everywhere.
TEST(Icon, TheSymbolicDrawingIsTheSamePicture) {
  auto icon = icon::folder();
  ASSERT_EQ(icon.svg, icon::folder_svg());
  auto svg = preview::local::render_svg(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(icon.svg.data()), icon.svg.size()), 32);
  ASSERT_TRUE(svg.ok()) << svg.error().to_string();
  ASSERT_EQ(svg->width, 32u);
  ASSERT_EQ(svg->height, 32u);
  // Grey #bebebe on white: 255 is none of it, 190 all of it.
  double total = 0, worst = 0;
  for (size_t i = 0; i < 32u * 32u; ++i) {
    double covered = (255.0 - svg->px[i * 3]) / (255.0 - 190.0);
    double drawn = icon.rgba[i * 4 + 3] / 255.0;
    total += std::abs(covered - drawn);
    worst = std::max(worst, std::abs(covered - drawn));
  }
  EXPECT_LT(total / (32 * 32), 0.02);
  EXPECT_LT(worst, 0.35);
}

TEST(Records, AccountFilesReadStrictlyAndWritePrivately) {
  char tmpl[] = "/tmp/kvrec-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  auto write = [&](const std::string& text) { ASSERT_TRUE(fs::write_atomic(dir / "account.json", text).ok()); };
  struct Case {
    std::string text;
    bool reads;
  };
  const std::string session = R"("session": {"token": "t", "account": "a"})";
  for (const auto& c : std::vector<Case>{
           {R"({"service": "s", )" + session + R"(, "certificate": "c", "email": null, "extra": 1})", true},
           {R"({"service": "s", )" + session + R"(})", false},
           {R"({"service": "s", "session": {"token": "t"}, "certificate": "c"})", false},
           {R"({"service": "s", "service": "s", )" + session + R"(, "certificate": "c"})", false},
           {R"({"service": "s", )" + session + R"(, "certificate": "c"} x)", false},
           {R"({"service": 1, )" + session + R"(, "certificate": "c"})", false},
       }) {
    SCOPED_TRACE(c.text);
    write(c.text);
    EXPECT_EQ(account::load(dir).has_value(), c.reads);
  }
  account::SavedAccount a{"acct", std::nullopt, "tok", "https://svc", "cert"};
  ASSERT_TRUE(account::save(dir, a).ok());
  EXPECT_EQ(*fs::read_file(dir / "account.json"),
            "{\n  \"service\": \"https://svc\",\n  \"session\": {\n    \"token\": \"tok\",\n    \"account\": \"acct\"\n  },\n"
            "  \"certificate\": \"cert\"\n}");
  EXPECT_EQ(account::load(dir), a);
  EXPECT_EQ(account::download_sign_in_from(a), std::nullopt);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "account.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(account::remove(dir).ok());
  EXPECT_TRUE(account::remove(dir).ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "account.json"));

  ASSERT_TRUE(links::save(dir, {{"https://k/s#KVSHARE1a", std::nullopt}, {"https://k/s#KVSHARE1b", "Film"}}).ok());
  EXPECT_EQ(links::load(dir), (std::vector<links::Saved>{{"https://k/s#KVSHARE1a", std::nullopt},
                                                         {"https://k/s#KVSHARE1b", "Film"}}));
  ASSERT_TRUE(links::save(dir, {}).ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "share-downloads.json"));
  ASSERT_TRUE(links::save(dir, {}).ok());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kv::shell::testing
