#include "tray/src/main/app.h"

#include <signal.h>

#include <asio/signal_set.hpp>
#include <algorithm>
#include <atomic>
#include <thread>

#include "core/src/format.h"
#include "core/src/fs.h"
#include "core/src/unicode.h"

namespace kv::shell {

using namespace std::chrono_literals;

namespace {

std::string trim(const std::string& text) {
  auto begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string::npos) return "";
  auto end = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

std::string truncate(const std::string& text, size_t n) {
  // Count Unicode scalar values: every byte that does not continue a sequence starts one.
  size_t chars = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++chars;
  if (chars <= n) return text;
  size_t keep = n == 0 ? 0 : n - 1;
  size_t seen = 0, i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == keep) break;
      ++seen;
    }
  }
  return text.substr(0, i) + "\u2026";
}

std::string sentence(const std::string& text) {
  // A peer's words that make the sentence (a run of their own) are capitalised inside it,
  // and the stop follows the run.
  constexpr std::string_view kRunStart = "\u2068", kRunEnd = "\u2069";
  const size_t start = text.starts_with(kRunStart) ? kRunStart.size() : 0;
  size_t first = start;
  if (first < text.size()) {
    ++first;
    while (first < text.size() && (static_cast<unsigned char>(text[first]) & 0xC0) == 0x80) ++first;
  }
  std::string out = text.substr(0, start) + unicode::to_upper(std::string_view(text).substr(start, first - start)) +
                    text.substr(first);
  std::string_view said = out;
  if (start && said.ends_with(kRunEnd)) said.remove_suffix(kRunEnd.size());
  if (said.empty() || (said.back() != '.' && !said.ends_with("\u2026"))) out += '.';
  return out;
}

library::StatusSource status_of(std::shared_ptr<IndexerSlot> slot) {
  return [slot]() -> std::optional<index::IndexerStatus> {
    std::lock_guard lock(slot->mu);
    if (!slot->indexer) return std::nullopt;
    return slot->indexer->status();
  };
}

Result<std::unique_ptr<App>> App::create(EventProxy proxy, Services services) {
  std::unique_ptr<App> app(new App(std::move(services)));
  app->proxy = proxy;
  // Before any state file is read: each one found damaged reaches the menu.
  // Those found on the main thread (all at start) are in the first menu.
  // A file said unreadable that reads again leaves the menu. What is heard on other threads
  // comes later, so the line shows what holds when it is handled.
  auto on_main = [proxy, main = std::this_thread::get_id()](std::function<void()> call) {
    if (std::this_thread::get_id() == main) {
      call();
    } else {
      proxy.post_call(std::move(call));
    }
  };
  app->set_aside_listener = std::make_unique<kv::fs::SetAsideListener>(
      [on_main, raw = app.get()](const kv::fs::SetAside& a) { on_main([raw, a] { raw->add_set_aside(a); }); },
      [on_main, raw = app.get()](const std::filesystem::path& p) { on_main([raw, p] { raw->drop_unread(p); }); });
  // 1. The Library window host with its two callbacks; nothing is opened.
  if (app->services_.library) {
    auto shared_proxy = std::make_shared<std::pair<std::mutex, EventProxy>>();
    shared_proxy->second = proxy;
    auto events = [shared_proxy](library::LibraryEvent event) {
      std::lock_guard lock(shared_proxy->first);
      shared_proxy->second.post(ev::Library{std::move(event)});
    };
    auto quit = [proxy] { proxy.post(ev::ShutDown{}); };
    auto choose = [proxy](std::string id) { proxy.post(ev::Menu{std::move(id)}); };
    app->library = app->services_.library(events, quit, choose);
  }
  // 2. The async runtime.
  KV_TRY(app->runtime, Runtime::start());
  // 3.-4. The indexer slot and endpoint cell exist already; the remembered addresses.
  auto dir = app->config_dir();
  if (app->services_.remote) {
    app->known_addrs = app->services_.remote->known_addrs(
        dir ? std::optional<std::filesystem::path>(*dir / "known-addresses.json") : std::nullopt);
  }
  // 6. The account-service trust, then the settings.
  app->trust = app->services_.account
                   ? app->services_.account->pinned_trust()
                   : std::make_shared<const kv::account::Trust>(kv::account::Trust::pinned(app->clock()));
  app->settings = settings::Settings::load();
  // 8. The saved download sign-in.
  if (dir && app->services_.flows) app->download_sign_in = app->services_.flows->load_download_sign_in(*dir);
  // 9.
  app->menu_built = app->clock().now();
  app->started_at = app->clock().unix_seconds();
  return app;
}

App::~App() {
  if (services_.flows) services_.flows->stop_tasks(*this);
}

std::optional<std::filesystem::path> App::config_dir() const { return services_.config_dir(); }

void App::start() {
  System& sys = *services_.system;
  // 1.-3. Drives and home-network sharing.
  drives = sys.list_drives();
  share_status = sys.sharing_status();
  home_address = sys.sharing_address();

  // 4. The configuration folder.
  auto dir = config_dir();
  services_.flows->starting(*this);
  if (!dir) {
    print("Kelvarun: no settings folder, so remote access is off");
  } else if (services_.remote) {
    auto& remote = *services_.remote;
    // 5. The relay choice.
    auto env = services_.getenv("TARVOLK_RELAY");
    std::string text = env && unicode::is_valid_utf8(*env) ? *env : settings.relay;
    text = trim(text);
    if (text.empty()) text = "worker";
    auto relays = remote.relays_from_str(text);
    if (!relays) print("Kelvarun: ignoring the relay setting: " + relays.error().to_string());
    remote.set_relays(relays ? *relays : remote::Relays::Public);
    // 6. Whether an account is saved, for the relay choice.
    remote.set_on_account(services_.flows->load_account(*dir).has_value());
    // 7.-8. Remote access.
    std::string name = sys.computer_name();
    auto started =
        runtime->block_on(remote.start(*dir, name, remote.external_drives()), clock(), timing().server_start);
    if (!started) {
      print("Kelvarun: couldn't start remote access: remote access didn't start within " +
            std::to_string(timing().server_start.count()) + " s");
    } else if (!started->ok()) {
      print("Kelvarun: couldn't start remote access: " + started->error().to_string());
      // Why, where the owner looks: a key that can't be read is never replaced behind
      // their back, so only they can put it right.
      notice = Notice{
          truncate(without_error_numbers("Remote access couldn't start: " + started->error().to_string()), 80),
          clock().now() + timing().notice};
    } else {
      server = std::move(started->value());
      for (auto& aside : server->set_aside()) add_set_aside(std::move(aside));
      std::lock_guard lock(server_slot->mu);
      server_slot->server = server;
    }
  } else {
    print("Kelvarun: couldn't start remote access: remote access isn't part of this build");
  }

  // 9. Shares, and the share-link endpoint when there are any.
  shares = server ? server->shares() : std::vector<remote::Share>{};
  if (!shares.empty()) services_.flows->start_share_links(*this, false);

  // 10. The media index and its indexer.
  Result<std::shared_ptr<index::OpenIndex>> opened =
      services_.index ? services_.index->open_default()
                      : Result<std::shared_ptr<index::OpenIndex>>(Error("the media index isn't part of this build"));
  if (opened) {
    index = std::move(*opened);
    if (auto aside = index->set_aside()) {
      print("Kelvarun: the search index was damaged; kept it as " + aside->kept_as.string() + " and started a new one");
      add_set_aside(std::move(*aside));
    }
    if (server) server->set_catalog(index->catalog());
    start_indexer_thread();
  } else {
    print("Kelvarun: couldn't open the media index: " + opened.error().to_string());
  }
  // 11.-13.
  index_text = index_line();
  devices = server ? server->devices() : remote::Devices{};
  update_keep_awake();

  // 14. Mount the saved computers.
  if (dir && services_.mounts) {
    for (const auto& saved : services_.mounts->load_saved(*dir)) {
      services_.flows->spawn_mount(*this, saved, false);
      computers.push_back(RemoteComputer{.saved = saved});
    }
  }
  // 15. The saved account.
  if (dir) {
    if (auto saved = services_.flows->load_account(*dir)) services_.flows->activate_account(*this, std::move(*saved));
  }
  // 16. The status item.
  auto menu = build_menu();
  auto item = services_.make_status_item(services_.flows->icon(), "Kelvarun", std::move(menu),
                                         notice ? std::optional<std::string>(notice->text) : std::nullopt);
  if (!item) {
    print("failed to create the menu bar icon: " + item.error().to_string());
    services_.exit_process(1);
    return;
  }
  status_item = std::move(*item);
  // A panel may take the icon a moment after it appears.
  ask_panel_at = clock().now() + timing().panel_wait;
  // 17. Restart the saved downloads.
  if (dir && services_.share_links) {
    for (auto& saved : services_.flows->load_downloads(*dir)) {
      if (auto link = services_.share_links->share_ticket_from_str(saved.link)) {
        services_.flows->start_download(*this, std::move(*link), saved.name);
      } else if (auto email = services_.share_links->email_ticket_from_str(saved.link)) {
        services_.flows->start_download(*this, std::move(*email), saved.name);
      }
    }
  }
  // 18. The links that arrived before the status item existed.
  auto pending = std::move(pending_links);
  pending_links.clear();
  for (const auto& text : pending) open_share_link(text);
}

void App::start_indexer_thread() {
  auto idx = index;
  auto slot = indexer;
  auto service = services_.index;
  auto print_line = services_.print;
  auto getenv = services_.getenv;
  auto idle = timing().embedder_idle;
  auto exit_process = services_.exit_process;
  try {
    std::thread([=] {
      auto embedder = service->load_lazy_embedder(idle);
      if (embedder) {
        idx->set_embedder(std::move(*embedder));
      } else {
        const std::string why = embedder.error().to_string();
        print_line("Kelvarun: search by meaning is off: " + why);
        if (why != index::kNoModelText) idx->model_failed(why);
      }
      if (getenv("TARVOLK_NO_INDEXER") == std::optional<std::string>("1")) {
        print_line("Kelvarun: TARVOLK_NO_INDEXER=1, so the index isn't updated");
        return;
      }
      std::unique_ptr<index::RunningIndexer> started;
      try {
        started = service->start_indexer(idx);
      } catch (const std::system_error& e) {
        // Without its thread the indexer can't run: that stops the program.
        print_line("spawning the indexer thread: " + std::string(e.what()));
        exit_process(1);
        return;
      }
      std::unique_ptr<index::RunningIndexer> earlier;
      {
        std::lock_guard lock(slot->mu);
        earlier = std::move(slot->indexer);
        slot->indexer = std::move(started);
      }
    }).detach();
  } catch (const std::system_error&) {
    print("failed to spawn thread");
    services_.exit_process(1);
  }
}

std::string App::index_line() {
  if (!index) return "Search index couldn't start";
  if (index->damage_found()) return "Search index is damaged; a new one is built when Kelvarun starts again";
  std::optional<index::IndexerStatus> status = status_of(indexer)();
  if (status && status->error) return "Search index: waiting (" + *status->error + ")";
  if (status && status->progress) {
    const auto& pass = *status->progress;
    std::string head = "\tIndexing " + pass.drive;
    auto counts = [](uint64_t done, uint64_t total) { return format::count(done) + " of " + format::count(total); };
    if (pass.paused) return head + ": paused while another app uses it";
    switch (pass.phase) {
      case 1: return head + ": looking through files\u2026";
      case 2: return head + ": reading details, " + counts(pass.probe_done, pass.probe_total);
      case 3:
      case 4: return head + ": thumbnails, " + counts(pass.preview_done, pass.preview_total);
      case 5: return head + ": video moments, " + counts(pass.frames_done, pass.frames_total);
      case 6: return head + ": reading pictures, " + counts(pass.vision_done, pass.vision_total);
      case 7: return head + ": transcripts, " + counts(pass.speech_done, pass.speech_total);
      default: return head + "\u2026";
    }
  }
  auto stats = index->stats();
  if (!stats) return "Search index: " + stats.error().message();
  if (stats->files == 0) return "Search index: waiting for drives";
  return "Search index: " + format::counted(stats->files, "file", "files") + " on " +
         format::counted(stats->drives, "drive", "drives");
}

void App::update_index() {
  std::lock_guard lock(indexer->mu);
  if (indexer->indexer) indexer->indexer->rescan_now();
}

// Whether the same drives are plugged in at the same places (free space aside).
static bool same_drives_plugged(const std::vector<Drive>& a, const std::vector<Drive>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Drive& x, const Drive& y) {
    return x.volume_id == y.volume_id && x.name == y.name && drives::same_path(x.mount_point, y.mount_point);
  });
}

void App::refresh(bool force) {
  if (ask_panel_at && clock().now() >= *ask_panel_at) {
    ask_panel_at.reset();
    panel_asked = true;
    if (status_item && status_item->on_a_panel() == false) {
      print("Kelvarun: no tray shows the icon here; its menu is in the Library window's menu bar, which the "
            "desktop entry brings back");
      // Nothing on the screen would say that the program runs: its Library window does,
      // unless the user has found the program already.
      show_menu_in_window(true);
      if (!reached) open_library(std::nullopt);
    }
  } else if (panel_asked && status_item) {
    // A panel may come or go later on (one started, or its process ended).
    show_menu_in_window(status_item->on_a_panel() == false);
  }
  // 1. An expired notice goes, and forces the rebuild.
  if (notice && notice->until && clock().now() >= *notice->until) {
    notice.reset();
    force = true;
  }
  services_.flows->refreshed(*this);
  // 2. Read afresh.
  System& sys = *services_.system;
  auto new_drives = sys.list_drives();
  auto new_status = sys.sharing_status();
  auto new_devices = server ? server->devices() : remote::Devices{};
  auto new_index = index_line();
  auto new_shares = server ? server->shares() : std::vector<remote::Share>{};
  auto new_lines = services_.flows->download_lines(*this);
  // 3. Stop when nothing the menu shows has changed.
  if (!force) {
    bool same = new_drives == drives && new_status.running == share_status.running &&
                new_status.shared == share_status.shared && new_status.unavailable == share_status.unavailable &&
                new_devices == devices && new_index == index_text &&
                new_shares == shares && new_lines == shown_download_lines;
    if (same) return;
  }
  // 4. The first new access request, over all shares.
  std::optional<std::string> asked;
  for (const auto& share : new_shares) {
    if (asked) break;
    const remote::Share* old = nullptr;
    for (const auto& s : shares)
      if (s.id == share.id) old = &s;
    for (const auto& request : share.requests) {
      if (request.ignored) continue;
      bool known = false;
      if (old)
        for (const auto& r : old->requests) known = known || r.email == request.email;
      if (known) continue;
      asked = truncate(request.email, 40) + " asked for access to \u201c" + truncate(share.name(), 30) + "\u201d";
      break;
    }
  }
  // 5. Keep what was read; an open Library shows a drive that came or went at once, and
  // the indexer catalogues one that came without waiting for its next look.
  if (!same_drives_plugged(new_drives, drives)) {
    if (library) library->drives_changed();
    std::lock_guard lock(indexer->mu);
    if (indexer->indexer) indexer->indexer->drives_changed();
  }
  shares = std::move(new_shares);
  index_text = std::move(new_index);
  drives = std::move(new_drives);
  share_status = std::move(new_status);
  devices = std::move(new_devices);
  // 6. Computers that joined through the account.
  if (account) {
    std::vector<std::string> names;
    for (const auto& [key, device] : devices)
      if (device.account && !announced_devices.count(key)) names.push_back(device.name);
    for (const auto& [key, device] : devices)
      if (device.account) announced_devices.insert(key);
    if (!names.empty())
      show_notice("\u201c" + unicode::peer_words(names.front(), 60) +
                  "\u201d joined your account and can see your drives");
  }
  // 7.-8.
  update_keep_awake();
  if (asked) {
    show_notice(*asked);
  } else {
    rebuild_menu();
  }
}

void App::update_keep_awake() {
  bool shared = false;
  for (const auto& d : drives) shared = shared || share_status.is_shared(d.mount_point);
  bool wanted = settings.keep_awake_while_sharing && (shared || !devices.empty() || !shares.empty());
  if (!wanted) {
    keep_awake.reset();
    keep_awake_failure.reset();
    return;
  }
  if (keep_awake) return;
  // The reason told last is kept beside the settings, so that it isn't told again at every
  // start; it goes once keeping awake works.
  const auto dir = services_.config_dir();
  const auto told = dir ? std::optional(*dir / "keep-awake-unavailable.txt") : std::nullopt;
  auto started = services_.system->start_keep_awake();
  if (started) {
    keep_awake = std::move(*started);
    keep_awake_failure.reset();
    std::error_code ec;
    if (told) std::filesystem::remove(*told, ec);
    return;
  }
  // Tried again at the next call; a reason already given isn't given again at every try.
  const std::string why = started.error().to_string();
  if (keep_awake_failure == why) return;
  keep_awake_failure = why;
  if (told) {
    auto before = fs::read_file(*told);
    if (before && *before == why) return;
    (void)fs::write_atomic(*told, why);
  }
  print("Kelvarun: couldn't keep the computer awake: " + why);
  // The first words of the chain say it whole; its causes are for the log.
  show_notice("The computer may sleep while sharing: " + started.error().message());
}

void App::open_library(std::optional<library::LibraryEvent> event) {
  reached = true;
  if (!library) return;
  library->handle(std::move(event), index, status_of(indexer));
}

bool App::library_handle_menu(const std::string& id) {
  if (!library || !library->handle_menu(id)) return false;
  reached = true;
  return true;
}

void App::tell_server_account() {
  if (!server) return;
  if (!account) {
    server->set_account(std::nullopt);
    return;
  }
  std::string current;
  {
    std::shared_lock lock(*certificate_lock);
    current = *certificate;
  }
  server->set_account(remote::AccountMembership{account->account, std::move(current), *trust});
}

void App::move_relay_home(bool on_account) {
  if (services_.remote) services_.remote->set_on_account(on_account);
  if (!server) return;
  auto move = [](std::shared_ptr<remote::Server> s) -> asio::awaitable<void> { co_await s->move_relay_home(); };
  if (!runtime->block_on(move(server), clock(), timing().relay_move)) {
    print("Kelvarun: moving remote access to its home relay is taking long; going on");
  }
}

platform::ui::Menu App::build_menu() { return services_.flows->build_menu(*this); }

void App::add_set_aside(kv::fs::SetAside aside) {
  if (aside.unread && !kv::fs::said_unreadable(aside.kept_as)) return;
  for (const auto& a : set_aside)
    if (a.kept_as == aside.kept_as) return;
  set_aside.push_back(std::move(aside));
  if (status_item) rebuild_menu();
}

void App::drop_unread(const std::filesystem::path& path) {
  if (kv::fs::said_unreadable(path)) return;
  if (std::erase_if(set_aside, [&](const kv::fs::SetAside& a) { return a.unread && a.kept_as == path; }) &&
      status_item) {
    rebuild_menu();
  }
}

void App::rebuild_menu() {
  auto menu = build_menu();
  if (!status_item) return;
  auto line = notice ? std::optional<std::string>(notice->text) : std::nullopt;
  if (menu_in_window && library) {
    // No icon shows what the menu has to say: its notice, and what it says of state files
    // kept aside or left unread. A new line brings the closed window up, the line in its bar.
    std::vector<std::string> lines;
    if (line) lines.push_back(*line);
    for (const auto& aside : set_aside) lines.push_back(aside.lost);
    const bool fresh = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return std::find(window_lines.begin(), window_lines.end(), l) == window_lines.end();
    });
    window_lines = lines;
    library->show_status_menu(menu, std::move(lines));
    if (fresh && !library->is_open()) open_library(std::nullopt);
  }
  status_item->set_menu(std::move(menu), std::move(line));
}

void App::show_menu_in_window(bool shown) {
  if (shown == menu_in_window) return;
  menu_in_window = shown;
  if (!library) return;
  if (shown) {
    rebuild_menu();
  } else {
    window_lines.clear();
    library->show_status_menu(std::nullopt, {});
  }
}

void App::show_notice(std::string text) {
  notice = Notice{truncate(without_error_numbers(text), 80), clock().now() + timing().notice};
  rebuild_menu();
}

bool App::handle_menu(const std::string& id) {
  reached = true;
  return services_.flows->handle_menu(*this, id);
}

void App::open_share_link(const std::string& text) {
  if (!status_item) {
    pending_links.push_back(text);
    return;
  }
  services_.flows->open_link(*this, text);
}

void App::handle_event(UserEvent&& event) { services_.flows->handle_event(*this, std::move(event)); }

void App::quit_on_signal(EventProxy signal_proxy) {
  // The signal streams are registered before this returns, so that a signal arriving
  // right after start-up already takes the orderly road.
  auto signals = std::make_shared<asio::signal_set>(runtime->io());
  asio::error_code ec;
  signals->add(SIGTERM, ec);
  if (!ec) signals->add(SIGINT, ec);
  if (ec) return;
  signals->async_wait([this, signals, signal_proxy](const asio::error_code& error, int) {
    if (error) return;
    // The watchdog starts here, not on the main thread: a main thread stuck in some call
    // would otherwise never reach the stop, and the signal would never end the program.
    arm_watchdog();
    close_dialogs();
    signal_proxy.post(ev::ShutDown{});
  });
}

void App::close_dialogs() {
  // A dialog waiting for its user would hold the main thread away from the stop.
  if (services_.dialogs) services_.dialogs->close_all();
}

void App::arm_watchdog() {
  static_assert(std::atomic<bool>::is_always_lock_free);
  if (watchdog_armed_.exchange(true)) return;
  Clock* clk = services_.clock;
  auto deadline = clk->now() + timing().watchdog;
  auto print_line = services_.print;
  auto exit_process = services_.exit_process;
  try {
    std::thread([clk, deadline, print_line, exit_process] {
      clk->sleep_until(deadline);
      print_line("Kelvarun: quitting took too long; exiting anyway");
      exit_process(0);
    }).detach();
  } catch (const std::system_error&) {
    print("failed to spawn thread");
    services_.exit_process(1);
  }
}

void App::shut_down() {
  // 1. The watchdog (already running when a signal asked for the stop).
  arm_watchdog();
  services_.flows->stop_tasks(*this);
  // 2.-3. The indexer leaves its slot and is dropped on a thread of its own.
  std::unique_ptr<index::RunningIndexer> taken;
  {
    std::lock_guard lock(indexer->mu);
    taken = std::move(indexer->indexer);
  }
  std::thread dropper;
  try {
    dropper = std::thread([idx = std::move(taken)]() mutable { idx.reset(); });
  } catch (const std::system_error&) {
    print("failed to spawn thread");
    services_.exit_process(1);
    return;
  }
  // 4. The mounts, one after another, all within one limit.
  std::vector<std::unique_ptr<mount::Mount>> running;
  for (auto& computer : computers)
    if (computer.state == MountStateKind::Mounted && computer.mount) running.push_back(std::move(computer.mount));
  computers.clear();
  if (!running.empty()) {
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    auto stop_all = [](std::vector<std::unique_ptr<mount::Mount>> mounts,
                       std::shared_ptr<std::atomic<bool>> abandoned) -> asio::awaitable<void> {
      for (auto& m : mounts) {
        if (*abandoned) co_return;
        co_await m->stop();
      }
    };
    if (!runtime->block_on(stop_all(std::move(running), abandoned), clock(), timing().mounts_stop)) *abandoned = true;
  }
  // 5. Remote access.
  {
    std::lock_guard lock(server_slot->mu);
    server_slot->server.reset();
  }
  if (auto stopping = std::move(server)) {
    server.reset();
    auto stop = [](std::shared_ptr<remote::Server> s) -> asio::awaitable<void> { co_await s->shutdown(); };
    (void)runtime->block_on(stop(std::move(stopping)), clock(), timing().server_stop);
  }
  // 6. The indexer is gone.
  dropper.join();
}

}  // namespace kv::shell
