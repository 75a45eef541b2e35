/*
 * Turns what the main loop delivers into calls on App and decides which texts count as links. The
 * start and each handled deadline set the next deadline, while messages carry a call, a batch of
 * URLs or a user event. Both ways of quitting end in exit(), whose flag makes later deadlines and
 * messages do nothing.
 */
#include "tray/src/main/event_loop.h"

#include <cctype>

#include "remote/src/share/ticket.h"

namespace kv::shell {

std::optional<std::string> url_scheme(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    // The first character must be a letter: “1a:x” has no scheme, while “Ab+1:x” gives “ab+1”.
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  return scheme;
}

bool opens_as_link(const std::string& text) {
  if (url_scheme(text) == std::optional<std::string>("kelvarun")) return true;
  const std::string page = std::string(remote::share::kSharePage) + "#";
  if (text.size() < page.size()) return false;
  // Only the text is lowered, so the page's address must itself be lower case to match; what
  // follows “#” isn't checked here.
  for (size_t i = 0; i < page.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != page[i]) return false;
  return true;
}

void open_links(App& app, const std::vector<std::string>& urls) {
  for (const auto& url : urls)
    if (opens_as_link(url)) app.open_share_link(url);
}

void LoopHandler::on_start() {
  app_.start();
  if (app_.services().getenv("TARVOLK_OPEN_LIBRARY") == std::optional<std::string>("1")) app_.open_library(std::nullopt);
  control_.wait_until(app_.clock().now() + app_.timing().refresh);
}

void LoopHandler::on_deadline() {
  if (exiting_) return;
  app_.refresh(false);
  // Counted from the end of the refresh, so a slow one pushes the next back.
  control_.wait_until(app_.clock().now() + app_.timing().refresh);
}

void LoopHandler::on_message(LoopMessage&& message) {
  if (exiting_) return;
  if (auto* work = std::get_if<MainThreadCall>(&message)) {
    if (work->call) work->call();
    return;
  }
  if (auto* urls = std::get_if<UrlOpen>(&message)) {
    open_links(app_, urls->urls);
    return;
  }
  on_user_event(std::get<UserEvent>(std::move(message)));
}

void LoopHandler::on_user_event(UserEvent&& event) {
  if (auto* menu = std::get_if<ev::Menu>(&event.v)) {
    // Whoever made it from outside and stopped waiting was told it wasn't carried out.
    if (menu->answer && !menu->answer->take()) return;
    app_.choice_answer = std::move(menu->answer);
    // The Library is asked first, so the ids it handles needn't be in menu_actions.
    if (app_.library_handle_menu(menu->id)) {
      app_.answer_choice(ok());
      return;
    }
    // The item of a menu rebuilt since, whose target went: nothing is done, and so it's said.
    if (!app_.menu_actions.count(menu->id)) {
      app_.answer_choice(Error("no menu item \u201c" + menu->id + "\u201d"));
      return;
    }
    const bool quit = app_.handle_menu(menu->id);
    app_.answer_choice(ok());
    // App::shut_down has already run when handle_menu returns true, so it isn't called here as it
    // is for ShutDown.
    if (quit) exit();
    return;
  }
  if (std::holds_alternative<ev::ShutDown>(event.v)) {
    app_.shut_down();
    exit();
    return;
  }
  if (auto* library = std::get_if<ev::Library>(&event.v)) {
    app_.open_library(std::move(library->event));
    return;
  }
  app_.handle_event(std::move(event));
}

void LoopHandler::exit() {
  exiting_ = true;
  app_.remove_status_item();
  control_.exit(0);
}

}  // namespace kv::shell
