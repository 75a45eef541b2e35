/*
 * Shows the Library as a GTK window with a menu bar, a notice bar and a WebKit view whose page is
 * served by the program over its own URI scheme. Requests go from the scheme handler through serve
 * to the workers, and answers return to the main thread in finish_request. Posted messages reach
 * page_message, which acts on some at once and passes the others to the events callback; file menu
 * requests come in through handle. Menu choices are looked up by id in handle_menu. Closing clears
 * the window's pointers but keeps the Api and workers for the next opening.
 */
#include "tray/src/library/gtk_library.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>

#include "tray/src/library/desktop_gio.h"

namespace kv::library {

namespace {

// The one host the scheme handler serves (the scheme is registered once per process).
GtkLibrary* g_host = nullptr;

// The scheme has to match the name registered in build_window and the ten-character prefix that
// on_decide_policy compares, or the first load is refused.
constexpr const char* kStart = "tarvolk://app/";
// The page posts with `window.ipc.postMessage`.
constexpr const char* kIpcBridge =
    "window.ipc = { postMessage: (m) => window.webkit.messageHandlers.ipc.postMessage(String(m)) };";

void print_error(const std::string& text) { std::cerr << text << '\n'; }

// GTK is initialised on the first call and the outcome kept, so a failure isn't tried again: -1 is
// untried, 0 no display, 1 ready.
bool display_ready() {
  static int state = -1;
  if (state < 0) state = gtk_init_check(nullptr, nullptr) ? 1 : 0;
  return state == 1;
}

// Reads until the end of the stream; a request without a body gives an empty string, and a read
// error ends the loop with what has arrived so far.
std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  if (!in) return body;
  char buf[16384];
  for (;;) {
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buf, static_cast<size_t>(n));
  }
  // The getter hands over its own reference to the stream, so it is released here.
  g_object_unref(in);
  return body;
}

// Carries one answer from a worker to the main thread. It stands for the reference on `request`
// taken in serve; finish_request drops that reference and deletes the struct.
struct Finish {
  WebKitURISchemeRequest* request;
  HttpAnswer answer;
};

// Hands the answer to the web view; on the main thread.
gboolean finish_request(gpointer data) {
  auto* f = static_cast<Finish*>(data);
  // g_bytes_new copies the body, so the stream can still be read after `f` is deleted below.
  GBytes* bytes = g_bytes_new(f->answer.body.data(), f->answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(f->answer.body.size()));
  webkit_uri_scheme_response_set_status(response, f->answer.status, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : f->answer.headers) {
    // The content type has a setter of its own on the response; the other headers go into the
    // list.
    if (k == "Content-Type") webkit_uri_scheme_response_set_content_type(response, v.c_str());
    else soup_message_headers_append(headers, k.c_str(), v.c_str());
  }
  // The response takes over `headers`, which is why they are not freed below with the rest.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(f->request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
  g_object_unref(f->request);
  delete f;
  return G_SOURCE_REMOVE;
}

// The registration outlives any one window or host and carries no user data, so the current host
// is found through g_host.
void on_scheme(WebKitURISchemeRequest* request, gpointer) {
  if (g_host) g_host->serve(request);
}

// Keeps the view on the program's own pages: a navigation to the scheme or to about:blank goes
// ahead, while an https link, or anything that asks for a new window, is ignored. Returning FALSE
// for the other decision types leaves them to WebKit.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view u = uri ? uri : "";
  bool allowed = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                 (u.substr(0, 10) == "tarvolk://" || u == "about:blank");
  if (allowed) webkit_policy_decision_use(decision);
  else webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The bridge script turns whatever the page posts into a string, so other values are dropped. The
// text is a fresh allocation and is freed after the call.
void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  static_cast<GtkLibrary*>(self)->page_message(text ? text : "");
  g_free(text);
}

// Ties a menu item to its host and command id. Each connected item has its own, which the signal's
// closure deletes through free_activation when the item goes.
struct MenuActivation {
  GtkLibrary* host;
  std::string id;
};

void on_menu_item(GtkMenuItem*, gpointer data) {
  auto* a = static_cast<MenuActivation*>(data);
  a->host->handle_menu(a->id);
}

void free_activation(gpointer data, GClosure*) { delete static_cast<MenuActivation*>(data); }

// The web view paints the page rightly only when it paints all of it: a part handed back
// to be painted alone (where a menu, a tooltip or a list of a select closed over the page,
// on a screen without a compositing manager) is left as the window's background, a grey
// patch, until the page next changes. A draw of a part is followed by one of the whole.
gboolean draw_whole_page(GtkWidget* view, cairo_t* cr, gpointer) {
  // In a view of 800 by 600, a clip of 200 by 80 at (100, 50) queues a full draw. That one has the
  // clip (0, 0, 800, 600), passes the test and queues nothing, so the redraws end.
  GdkRectangle clip;
  if (gdk_cairo_get_clip_rectangle(cr, &clip) &&
      (clip.x > 0 || clip.y > 0 || clip.width < gtk_widget_get_allocated_width(view) ||
       clip.height < gtk_widget_get_allocated_height(view)))
    gtk_widget_queue_draw(view);
  // FALSE lets the view's own drawing run after this handler.
  return FALSE;
}

// The web view's own editing command of an Edit menu item.
const char* editing_command(const std::string& what) {
  if (what == "undo") return WEBKIT_EDITING_COMMAND_UNDO;
  if (what == "redo") return WEBKIT_EDITING_COMMAND_REDO;
  if (what == "cut") return WEBKIT_EDITING_COMMAND_CUT;
  if (what == "copy") return WEBKIT_EDITING_COMMAND_COPY;
  if (what == "paste") return WEBKIT_EDITING_COMMAND_PASTE;
  if (what == "select-all") return WEBKIT_EDITING_COMMAND_SELECT_ALL;
  return nullptr;
}

// Each monitor's work area: its part that panels and docks leave to windows.
std::vector<Monitor> monitors(GdkDisplay* display, Monitor& primary) {
  std::vector<Monitor> out;
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkRectangle r;
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &r);
    out.push_back(Monitor{double(r.x), double(r.y), double(r.width), double(r.height)});
  }
  GdkMonitor* p = gdk_display_get_primary_monitor(display);
  // Some display servers name no primary monitor, so the first one stands in. With no monitors at
  // all, `primary` keeps the value the caller gave it.
  if (!p && n > 0) p = gdk_display_get_monitor(display, 0);
  if (p) {
    GdkRectangle r;
    gdk_monitor_get_workarea(p, &r);
    primary = Monitor{double(r.x), double(r.y), double(r.width), double(r.height)};
  }
  return out;
}

}  // namespace

GtkLibrary::GtkLibrary(std::function<void(LibraryEvent)> events, std::function<void()> quit,
                       std::function<void(std::string)> choose, ConfigDir config, std::shared_ptr<api::Desktop> desktop)
    : events_(std::move(events)),
      quit_(std::move(quit)),
      choose_(std::move(choose)),
      config_(std::move(config)),
      desktop_(std::move(desktop)) {
  // The newest host gets the scheme's requests from here on.
  g_host = this;
}

GtkLibrary::~GtkLibrary() {
  drop_status_menu();
  // Destroying the window runs its destroy handler, which goes through closing() and saves the
  // place while the members are still alive. After that window_ is null and the steps below find
  // little or nothing left to do.
  if (window_) gtk_widget_destroy(window_);
  stop_watching_index();
  forget_presses();
  // Cleared only while it is still this host, so that a newer one keeps receiving requests.
  if (g_host == this) g_host = nullptr;
}

// A page message is only a request for a file's menu and never opens the window. Any other event,
// or none, opens the window or brings it forward.
void GtkLibrary::handle(std::optional<LibraryEvent> event, std::shared_ptr<index::OpenIndex> index,
                        StatusSource status) {
  if (event) {
    if (auto* m = std::get_if<LibraryMessage>(&*event)) {
      auto parsed = parse_page_message(m->json);
      if (parsed) show_file_menu(*parsed);
      return;
    }
  }
  open(std::move(index), std::move(status));
}

void GtkLibrary::open(std::shared_ptr<index::OpenIndex> index, StatusSource status) {
  if (!display_ready()) {
    print_error("Kelvarun: couldn't open the Library: no display to show it on");
    return;
  }
  if (window_) {
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
    return;
  }
  // Made at the first opening and kept when the window closes. Later openings reuse it, so the
  // index and status passed then are not taken up.
  if (!api_) api_ = std::make_shared<api::Api>(index ? index->index() : nullptr, std::move(status), desktop_);
  if (!workers_) workers_ = Workers::start();
  build_window();
}

void GtkLibrary::build_window() {
  // The default web context lives as long as the process and takes a scheme only once, while this
  // method runs for each new window.
  static bool registered = false;
  WebKitWebContext* context = webkit_web_context_get_default();
  if (!registered) {
    registered = true;
    webkit_web_context_register_uri_scheme(context, "tarvolk", on_scheme, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "tarvolk");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tarvolk");
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Library");
  GdkGeometry hints{};
  hints.min_width = static_cast<gint>(kMinWidth);
  hints.min_height = static_cast<gint>(kMinHeight);
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  // Serves as the screen when the display reports no monitors: the default size at the origin.
  Monitor primary{0, 0, kDefaultWidth, kDefaultHeight};
  auto screens = monitors(gdk_display_get_default(), primary);
  Geometry place = choose_geometry(read_geometry_file(config_()), screens, primary);
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<gint>(std::lround(place.width)),
                              static_cast<gint>(std::lround(place.height)));
  gtk_window_move(GTK_WINDOW(window), static_cast<gint>(std::lround(place.x)), static_cast<gint>(std::lround(place.y)));

  // The menu bar, each tracked item under an id of its own.
  GtkAccelGroup* accels = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window), accels);
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& top : menu_bar()) {
    GtkWidget* top_item = gtk_menu_item_new_with_label(top.label.c_str());
    GtkWidget* sub = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(sub), accels);
    for (const auto& e : top.children) {
      if (e.kind == MenuEntry::Kind::Separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(sub), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* item = gtk_menu_item_new_with_label(e.label.c_str());
      if (!e.accelerator.empty()) {
        guint key = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(e.accelerator.c_str(), &key, &mods);
        // A key of 0 means the accelerator text didn't parse; the item then simply has no
        // shortcut.
        if (key) gtk_widget_add_accelerator(item, "activate", accels, key, mods, GTK_ACCEL_VISIBLE);
      }
      // "Copy" under "Edit" becomes "bar:Edit/Copy". An entry without a command is given "system:"
      // and its system name instead, for example "system:copy", and handle_menu tells the two
      // kinds apart by that prefix.
      std::string id = "bar:" + top.label + "/" + e.label;
      if (e.command) {
        track(id, *e.command);
        if (e.command->kind == Command::Kind::Page && e.command->name == kInspectorCommand) inspector_item_ = item;
      } else {
        id = "system:" + e.system;
      }
      g_signal_connect_data(item, "activate", G_CALLBACK(on_menu_item), new MenuActivation{this, id}, free_activation,
                            GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(sub), item);
    }
    // The page's own button may have shown or hidden the inspector since it was last named.
    if (inspector_item_ && gtk_widget_get_parent(inspector_item_) == sub) {
      g_signal_connect(sub, "show", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         static_cast<GtkLibrary*>(self)->name_inspector_item();
                       }),
                       this);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top_item), sub);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top_item);
  }
  // The window and the submenus hold references of their own to the group.
  g_object_unref(accels);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Injected at document start, so window.ipc exists before any script of the page runs, and only
  // in the top frame.
  webkit_user_content_manager_add_script(
      content, webkit_user_script_new(kIpcBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  // Connected before the handler is registered, so that no early message is lost.
  g_signal_connect(content, "script-message-received::ipc", G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler(content, "ipc");
  // Both the context and the content manager can be set only at construction, hence g_object_new
  // rather than a plain constructor followed by setters.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "draw", G_CALLBACK(draw_whole_page), nullptr);
  // The item is also named once the page has loaded, since before that the page can't tell whether
  // its inspector shows.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     if (event == WEBKIT_LOAD_FINISHED) static_cast<GtkLibrary*>(self)->name_inspector_item();
                   }),
                   this);
  // Page messages arrive after their mouse event is gone: the press that may start a
  // drag of a file out of the window is kept.
  auto remember = +[](GtkWidget*, GdkEvent* e, gpointer self) -> gboolean {
    static_cast<GtkLibrary*>(self)->pressed(e);
    return FALSE;
  };
  g_signal_connect(view, "button-press-event", G_CALLBACK(remember), this);
  g_signal_connect(view, "button-release-event", G_CALLBACK(remember), this);

  // Files are dragged out from a box around the web view.
  GtkWidget* drag_box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(drag_box), view);
  g_signal_connect(drag_box, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer self) {
                     static_cast<GtkLibrary*>(self)->drag_data(data);
                   }),
                   this);

  // The notice bar: shown only while it has a line (place_status_menu).
  GtkWidget* notice = gtk_info_bar_new();
  gtk_info_bar_set_message_type(GTK_INFO_BAR(notice), GTK_MESSAGE_INFO);
  gtk_info_bar_set_show_close_button(GTK_INFO_BAR(notice), TRUE);
  GtkWidget* line = gtk_label_new("");
  gtk_label_set_line_wrap(GTK_LABEL(line), TRUE);
  gtk_label_set_xalign(GTK_LABEL(line), 0);
  gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(notice))), line);
  gtk_widget_show(line);
  // Keeps the bar out of gtk_widget_show_all below. Its label is shown separately above, so
  // showing the bar later is enough to make the text appear.
  gtk_widget_set_no_show_all(notice, TRUE);
  g_signal_connect(notice, "response", G_CALLBACK(+[](GtkInfoBar*, gint, gpointer self) {
                     static_cast<GtkLibrary*>(self)->dismiss_notice();
                   }),
                   this);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), notice, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), drag_box, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);

  // Closing saves the place, then destroys the window (and the web view with it).
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<GtkLibrary*>(self)->closing();
                     // TRUE stops GTK's own handling, which would destroy the window a second
                     // time.
                     return TRUE;
                   }),
                   this);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     // Also saved whenever the window loses focus, so the place is recorded
                     // without waiting for the window to be closed.
                     static_cast<GtkLibrary*>(self)->save_geometry();
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                     static_cast<GtkLibrary*>(self)->window_state(
                         e->new_window_state & GDK_WINDOW_STATE_ICONIFIED,
                         e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer self) {
                     auto* host = static_cast<GtkLibrary*>(self);
                     // closing() clears window_ before it destroys the widget, so this matches
                     // only when the destruction began elsewhere, as in the destructor.
                     if (host->window() == w) host->closing();
                   }),
                   this);

  // The members are filled in together once all widgets exist. They must be set before the load
  // and place_status_menu, which work through them.
  window_ = window;
  view_ = WEBKIT_WEB_VIEW(view);
  drag_source_ = drag_box;
  bar_ = bar;
  notice_bar_ = notice;
  notice_label_ = line;
  webkit_web_view_load_uri(view_, kStart);
  gtk_widget_show_all(window);
  // Comes after the bars exist and show_all has run: a status menu received while no window was
  // open is put in place here.
  place_status_menu();
  gtk_window_present(GTK_WINDOW(window));
  watch_index();
}

void GtkLibrary::watch_index() {
  // A non-zero index_watch_ means the timer already runs. Without an index there is nothing to
  // compare, so the callback can rely on having one.
  if (index_watch_ || !api_ || !api_->index()) return;
  shown_version_ = api_->index()->shown_version();
  index_watch_ = g_timeout_add(1000, [](gpointer self) -> gboolean {
    auto* host = static_cast<GtkLibrary*>(self);
    // Once a second the index's version is compared with the one last shown, and the page is asked
    // to refresh only when it differs. The script checks window.library first because the page may
    // still be loading.
    uint64_t now = host->api_->index()->shown_version();
    if (now != host->shown_version_ && host->view_) {
      host->shown_version_ = now;
      host->run_script("window.library && window.library.statusNow()");
    }
    return G_SOURCE_CONTINUE;
  }, this);
}

void GtkLibrary::stop_watching_index() {
  if (index_watch_) g_source_remove(index_watch_);
  // 0 marks the timer as stopped, which lets watch_index start a new one for the next window.
  index_watch_ = 0;
}

// The one way a window goes, whether by its close button or by destruction from outside. The place
// is saved first because that needs window_, and the status menu is dropped while its bar still
// exists. A second call finds window_ null and returns.
void GtkLibrary::closing() {
  if (!window_) return;
  save_geometry();
  drop_status_menu();
  bar_ = notice_bar_ = notice_label_ = nullptr;
  // window_ is cleared before the widget is destroyed, so the destroy handler doesn't enter here
  // again. When destruction is already under way, the widget is left to finish it.
  GtkWidget* w = window_;
  window_ = nullptr;
  view_ = nullptr;
  stop_watching_index();
  inspector_item_ = nullptr;
  drag_source_ = nullptr;
  iconified_ = fullscreen_ = false;
  forget_presses();
  // The web view goes with its window.
  if (gtk_widget_in_destruction(w) == FALSE) gtk_widget_destroy(w);
}

void GtkLibrary::save_geometry() {
  // The position and size of a minimised or full-screen window are not the place to come back to,
  // so the last saved one stands.
  if (!window_ || iconified_ || fullscreen_) return;
  auto config = config_();
  if (!config) return;
  gint x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  auto saved = save_geometry_file(*config, Geometry{double(x), double(y), double(w), double(h)});
  if (!saved.ok()) print_error("Kelvarun: couldn't save the Library window's place: " + saved.error().to_string());
}

void GtkLibrary::serve(void* req) {
  auto* request = static_cast<WebKitURISchemeRequest*>(req);
  if (!api_ || !workers_) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "the Library isn't open");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // The body is read here, before the hand-over, so the workers get plain strings and never touch
  // the WebKit request.
  std::string body = read_body(request);
  // Keeps the request alive until its answer comes back, however late; finish_request releases it.
  g_object_ref(request);
  dispatch(api_, *workers_, method ? method : "GET", webkit_uri_scheme_request_get_uri(request), std::move(body),
           [request](HttpAnswer answer) {
             // While the main loop runs, an answer from a worker is queued to it, as WebKit may
             // only be used there. Only the request is captured, not `this`, so an answer may
             // arrive after the host is gone.
             g_main_context_invoke(nullptr, finish_request, new Finish{request, std::move(answer)});
           });
}

void GtkLibrary::page_message(const std::string& text) {
  auto m = parse_page_message(text);
  if (!m) return;
  // The messages acted on here include the two drags, which need the mouse press still held. The
  // others go out through events_ as raw text, and a file menu request is parsed again in handle.
  if (!handled_at_once(*m)) {
    if (events_) events_(LibraryMessage{text});
    return;
  }
  if (m->cmd == "log") {
    print_error("Kelvarun Library: " + m->msg);
  } else if (m->cmd == "zoom") {
    if (!window_) return;
    if (gtk_window_is_maximized(GTK_WINDOW(window_))) gtk_window_unmaximize(GTK_WINDOW(window_));
    else gtk_window_maximize(GTK_WINDOW(window_));
  } else if (m->cmd == "drag_window") {
    // The message comes after its press has been handled: the move starts from the left
    // press still held over the web view.
    GdkEvent* event = gtk_get_current_event();
    // gtk_get_current_event returns a copy, so the stored press is copied too: either way `event`
    // is ours and is freed once below.
    if (!event && press_) event = gdk_event_copy(static_cast<GdkEvent*>(press_));
    if (window_ && event && (event->type == GDK_BUTTON_PRESS || event->type == GDK_MOTION_NOTIFY)) {
      gdouble x = 0, y = 0;
      gdk_event_get_root_coords(event, &x, &y);
      // Button 1 with the press's screen position and time, which the window manager needs to take
      // over the move.
      gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, int(x), int(y), gdk_event_get_time(event));
    }
    if (event) gdk_event_free(event);
  } else if (m->cmd == "drag_file") {
    if (!m->id || !api_) return;
    // Only a file the index knows on a plugged-in drive is ever dragged.
    auto path = api_->local_path_for(*m->id);
    if (!path) return;
    start_drag(*path, api_->thumb_jpeg(*m->id));
  }
}

// Keeps two copies: press_ is the left press while it is held, for drags, and last_press_ is the
// latest press of any button, for opening menus. After a left press and its release, press_ is
// null and last_press_ still holds the press.
void GtkLibrary::pressed(void* e) {
  auto* event = static_cast<GdkEvent*>(e);
  if (press_) gdk_event_free(static_cast<GdkEvent*>(press_));
  press_ = nullptr;
  // A release or the extra event of a double click ends here, with press_ already cleared and
  // last_press_ untouched.
  if (event->type != GDK_BUTTON_PRESS) return;
  if (event->button.button == 1) press_ = gdk_event_copy(event);
  if (last_press_) gdk_event_free(static_cast<GdkEvent*>(last_press_));
  last_press_ = gdk_event_copy(event);
}

// The copied events keep a reference to the window they came from, so they are let go when the
// window closes.
void GtkLibrary::forget_presses() {
  if (press_) gdk_event_free(static_cast<GdkEvent*>(press_));
  if (last_press_) gdk_event_free(static_cast<GdkEvent*>(last_press_));
  press_ = last_press_ = nullptr;
}

void GtkLibrary::show_about() {
  if (!window_) return;
  gtk_show_about_dialog(GTK_WINDOW(window_), "program-name", "Kelvarun", "version", KV_PROGRAM_VERSION, "comments",
                        "Search your drives and reach them from your other computers", "logo-icon-name",
                        "folder-download", nullptr);
}

void GtkLibrary::name_inspector_item() {
  if (!view_ || !inspector_item_) return;
  // The answer may come once the window is gone: it reaches the item only while it lives.
  auto* item = new GtkWidget*(inspector_item_);
  g_object_add_weak_pointer(G_OBJECT(inspector_item_), reinterpret_cast<gpointer*>(item));
  // Asks the page and returns at once. The inspector counts as shown only if the page's state says
  // so and its styles don't hide it.
  webkit_web_view_evaluate_javascript(
      view_,
      "!!(window.library && window.library.state.inspector) &&"
      " getComputedStyle(document.getElementById('inspector')).display !== 'none'",
      -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Frees the cell on every path out of the callback.
        std::unique_ptr<GtkWidget*> item(static_cast<GtkWidget**>(data));
        // Null when the script failed, for example while the page isn't ready; the label then
        // stays as it is.
        JSCValue* shown = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (*item) {
          if (shown) gtk_menu_item_set_label(GTK_MENU_ITEM(*item), jsc_value_to_boolean(shown) ? kHideInspector
                                                                                            : kShowInspector);
          // Taken off before the cell is freed, or GObject would later write its null into freed
          // memory. If the item has already gone, there is nothing left to remove.
          g_object_remove_weak_pointer(G_OBJECT(*item), reinterpret_cast<gpointer*>(item.get()));
        }
        if (shown) g_object_unref(shown);
      },
      item);
}

void GtkLibrary::start_drag(const std::filesystem::path& path, const std::optional<std::string>& preview) {
  GdkEvent* event = gtk_get_current_event();
  if (!event && press_) event = gdk_event_copy(static_cast<GdkEvent*>(press_));
  if (!drag_source_ || !event || (event->type != GDK_BUTTON_PRESS && event->type != GDK_MOTION_NOTIFY)) {
    if (event) gdk_event_free(event);
    return;
  }
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  // Kept in a member because the drop target asks for the data later, through drag_data, when this
  // call has long returned.
  drag_uri_ = uri ? uri : "";
  g_free(uri);
  g_object_unref(file);
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(targets, 0);
  // Only copy and link are offered, so a drop target isn't offered a move of the original. The 1
  // is the left button, and -1, -1 takes the starting point from the event.
  GdkDragContext* context = gtk_drag_begin_with_coordinates(
      drag_source_, targets, GdkDragAction(GDK_ACTION_COPY | GDK_ACTION_LINK), 1, event, -1, -1);
  gtk_target_list_unref(targets);
  if (context && preview) {
    // The stored preview, its longer side 96 pixels, centred on the pointer.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    // If the preview doesn't decode, the drag goes on with GTK's default icon.
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(preview->data()), preview->size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      // Belongs to the loader, so it is used only before the loader is released below.
      GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
      double w = gdk_pixbuf_get_width(image), h = gdk_pixbuf_get_height(image);
      // A preview of 320 by 240 gets the scale 0.3 and becomes 96 by 72, held at (48, 36). Smaller
      // ones are enlarged the same way, and the 1.0 rules out a division by zero.
      double scale = 96.0 / std::max({w, h, 1.0});
      // At least one pixel each way: 2000 by 5 would round to a height of 0, which can't be scaled
      // to.
      int sw = std::max(1, int(std::lround(w * scale))), sh = std::max(1, int(std::lround(h * scale)));
      GdkPixbuf* scaled = gdk_pixbuf_scale_simple(image, sw, sh, GDK_INTERP_BILINEAR);
      gtk_drag_set_icon_pixbuf(context, scaled, sw / 2, sh / 2);
      g_object_unref(scaled);
    }
    g_object_unref(loader);
  }
  gdk_event_free(event);
}

void GtkLibrary::drag_data(void* selection) {
  if (drag_uri_.empty()) return;
  const char* uris[] = {drag_uri_.c_str(), nullptr};
  // The selection makes its own copy of the list, which must end in a null pointer.
  gtk_selection_data_set_uris(static_cast<GtkSelectionData*>(selection), const_cast<char**>(uris));
}

void GtkLibrary::show_file_menu(const PageMessage& m) {
  if ((m.cmd != "context" && m.cmd != "open_with_menu") || !m.id || !api_ || !window_ || !view_) return;
  auto file = api_->describe(*m.id);
  if (!file) return;
  // The previous menu's commands are dropped only now, not when it closed, because GTK closes a
  // menu before it activates the chosen item and the command is still looked up then.
  for (const auto& id : context_ids_) commands_.erase(id);
  context_ids_.clear();
  std::vector<api::AppInfo> apps;
  // A file without a local path at the moment gets an empty list of applications.
  if (auto path = api_->local_path_for(*m.id)) apps = desktop_->apps_for(path->string());

  // Calls itself for submenus, so entries at any depth get their ids and handlers in the same way.
  std::function<GtkWidget*(const std::vector<MenuEntry>&)> build = [&](const std::vector<MenuEntry>& entries) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& e : entries) {
      GtkWidget* item = e.kind == MenuEntry::Kind::Separator ? gtk_separator_menu_item_new()
                                                              : gtk_menu_item_new_with_label(e.label.c_str());
      gtk_widget_set_sensitive(item, e.enabled);
      if (e.kind == MenuEntry::Kind::Submenu) gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build(e.children));
      if (e.command) {
        // The counter only goes up, so an id from an earlier menu can't reach a command of this
        // one.
        std::string id = "ctx:" + std::to_string(++next_menu_id_);
        track(id, *e.command);
        context_ids_.push_back(id);
        g_signal_connect_data(item, "activate", G_CALLBACK(on_menu_item), new MenuActivation{this, id},
                              free_activation, GConnectFlags(0));
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    return menu;
  };
  GtkWidget* menu = build(file_menu(m.cmd, *m.id, *file, apps));
  gtk_widget_show_all(menu);
  // Attached, the menu is destroyed along with the web view if the window closes first.
  gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(view_), nullptr);
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                     // Destroyed from an idle call, since the chosen item's activation comes after
                     // "deactivate" and still needs the item and its data.
                     g_idle_add(+[](gpointer w) -> gboolean {
                       gtk_widget_destroy(GTK_WIDGET(w));
                       return G_SOURCE_REMOVE;
                     }, shell);
                   }),
                   nullptr);
  // The message arrives after its click has been handled, so there is no current event:
  // the menu opens at the page's point when it gave one, else at the pointer over the web
  // view, with the last press there as the event that opened it.
  GtkWidget* view = GTK_WIDGET(view_);
  GdkWindow* where = gtk_widget_get_window(view);
  // A view that isn't realised has no window to place the menu against.
  if (!where) {
    gtk_widget_destroy(menu);
    return;
  }
  GtkAllocation area;
  gtk_widget_get_allocation(view, &area);
  // A view with a window of its own counts from that window's corner.
  if (gtk_widget_get_has_window(view)) area.x = area.y = 0;
  int x = 0, y = 0;
  if (m.x && m.y) {
    // The page's point counts from the view's corner. With the view at (0, 30) in its window, the
    // page's (100.4, 20) becomes (100, 50).
    x = area.x + int(std::lround(*m.x));
    y = area.y + int(std::lround(*m.y));
  } else {
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(where)));
    gdk_window_get_device_position(where, pointer, &x, &y, nullptr);
    // Keeps the point inside the view: at x 0 and width 800 the range is 0 to 799. The inner max
    // keeps the upper bound from falling below the lower one, which std::clamp requires.
    x = std::clamp(x, area.x, area.x + std::max(0, area.width - 1));
    y = std::clamp(y, area.y, area.y + std::max(0, area.height - 1));
  }
  // A single pixel, with the menu's top left corner placed on it.
  GdkRectangle rect{x, y, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(menu), where, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                         static_cast<GdkEvent*>(last_press_));
}

// Returns false only for an id it doesn't know. A known one counts as handled even if there is no
// window or Api to act on.
bool GtkLibrary::handle_menu(const std::string& id) {
  if (id.rfind("system:", 0) == 0) {
    if (!window_) return true;
    // Cuts the seven characters of "system:", so "system:close" gives "close".
    std::string what = id.substr(7);
    GtkWindow* w = GTK_WINDOW(window_);
    // Closes as the user would, through the delete-event handler, so the place is saved.
    if (what == "close") gtk_window_close(w);
    else if (what == "minimize" || what == "hide") gtk_window_iconify(w);
    else if (what == "show" || what == "front") {
      gtk_window_deiconify(w);
      gtk_window_present(w);
    } else if (what == "about") show_about();
    else if (auto command = editing_command(what); command && view_)
      webkit_web_view_execute_editing_command(view_, command);
    else if (what == "zoom") gtk_window_is_maximized(w) ? gtk_window_unmaximize(w) : gtk_window_maximize(w);
    else if (what == "fullscreen") fullscreen_ ? gtk_window_unfullscreen(w) : gtk_window_fullscreen(w);
    return true;
  }
  auto it = commands_.find(id);
  if (it == commands_.end()) return false;
  // A copy, so the command stays valid even if the table changes while it is carried out.
  const Command c = it->second;
  switch (c.kind) {
    case Command::Kind::Page:
      if (view_) run_script(page_command_script(c.name));
      // The command may have shown or hidden the inspector, so its label is asked for again.
      if (c.name == kInspectorCommand) name_inspector_item();
      return true;
    case Command::Kind::Quit:
      if (quit_) quit_();
      return true;
    case Command::Kind::FileAction: break;
  }
  if (!api_) return true;
  std::optional<std::string> failure;
  if (!api_->index()) {
    failure = "no index";
  } else {
    // Only an offline drive or a failed action leaves a message, which the page shows as a toast.
    // With no window open it is dropped.
    auto out = api_->run_action(c.name, c.id, c.app);
    if (out.kind == api::Outcome::Kind::Offline) failure = "Plug in " + out.drive + " to open this";
    else if (out.kind == api::Outcome::Kind::Failed) failure = out.error->to_string();
  }
  if (failure && view_) run_script(page_toast_script(*failure));
  return true;
}

void GtkLibrary::drives_changed() {
  // The Api is told first, so that the page's question below is answered with the new drives.
  if (api_) api_->drives_changed();
  // The page reads the drives plugged in with the index status: asked now, not at its next look.
  if (view_) run_script("window.library && window.library.statusNow()");
}

namespace {

// The status menu's shortcuts are the panel's keys: in the window they would name a key
// that does nothing, so its items show none there.
void drop_shortcuts(std::vector<platform::ui::MenuItem>& items) {
  for (auto& i : items) {
    i.accelerator.reset();
    drop_shortcuts(i.items);
  }
}

}  // namespace

// Kept even while no window is open, since build_window places it later. Lines belong to a menu,
// so without one they are cleared.
void GtkLibrary::show_status_menu(std::optional<platform::ui::Menu> menu, std::vector<std::string> lines) {
  if (menu) drop_shortcuts(menu->items);
  status_menu_ = std::move(menu);
  status_lines_ = status_menu_ ? std::move(lines) : std::vector<std::string>{};
  place_status_menu();
}

void GtkLibrary::place_status_menu() {
  if (!window_) return;
  if (!status_menu_) {
    drop_status_menu();
  } else {
    // The title and its menu are made once for each window; later changes only update the live
    // menu in place.
    if (!live_menu_) {
      live_menu_ = std::make_unique<platform::ui::LiveMenu>([this](const std::string& id) {
        if (choose_) choose_(id);
      });
      // Among the application's own menus, before "Window".
      status_title_ = gtk_menu_item_new_with_label(kStatusMenuTitle);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(status_title_), live_menu_->widget());
      GList* tops = gtk_container_get_children(GTK_CONTAINER(bar_));
      // The place before the last title: with five in the bar it is 4, and the old last one moves
      // to 5. An empty bar gives 0.
      const gint place = std::max(0, static_cast<gint>(g_list_length(tops)) - 1);
      g_list_free(tops);
      gtk_menu_shell_insert(GTK_MENU_SHELL(bar_), status_title_, place);
      gtk_widget_show(status_title_);
    }
    live_menu_->show(*status_menu_);
  }
  // The menu's lines not closed yet, one under another; while it has none, why the menu is
  // here, until closed. A closed line that went from the menu shows again should it come back.
  std::erase_if(dismissed_, [&](const std::string& line) {
    // The explanatory line is never among status_lines_, so it is exempt here; otherwise it would
    // be forgotten at once and come back at each update.
    return line != kNoPanelLine && std::find(status_lines_.begin(), status_lines_.end(), line) == status_lines_.end();
  });
  // Rebuilt from scratch: with lines A and B and A dismissed, only B is shown. dismiss_notice
  // reads this list to know what the user has closed.
  shown_lines_.clear();
  for (const auto& line : status_lines_)
    if (!dismissed_.count(line)) shown_lines_.push_back(line);
  if (status_lines_.empty() && status_menu_ && !dismissed_.count(kNoPanelLine)) shown_lines_.push_back(kNoPanelLine);
  if (!shown_lines_.empty()) {
    std::string text;
    for (const auto& line : shown_lines_) text += (text.empty() ? "" : "\n") + line;
    gtk_label_set_text(GTK_LABEL(notice_label_), text.c_str());
    gtk_widget_show(notice_bar_);
  } else {
    gtk_widget_hide(notice_bar_);
  }
}

void GtkLibrary::drop_status_menu() {
  // The menu goes first: it leaves its title's submenu, so the title's going can't take it.
  live_menu_.reset();
  // Destroying the title also takes it out of the bar. With both pointers null, the next
  // place_status_menu makes a new pair.
  if (status_title_) gtk_widget_destroy(status_title_);
  status_title_ = nullptr;
}

void GtkLibrary::dismiss_notice() {
  if (!notice_label_) return;
  // Closes all the lines on show at once. Lines that appear later aren't in the set and bring the
  // bar back.
  dismissed_.insert(shown_lines_.begin(), shown_lines_.end());
  shown_lines_.clear();
  gtk_widget_hide(notice_bar_);
}

// Needs view_ to be set, which the callers check. It doesn't wait for the script, and neither its
// result nor an error is reported back.
void GtkLibrary::run_script(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// `config` is copied into the factory, but the clock is held by reference and must outlive both
// the factory and each Library made from it. Every Library gets a desktop of its own, and so its
// own preview.
LibraryFactory gtk_library_factory(ConfigDir config, Clock& clock) {
  return [config, &clock](std::function<void(LibraryEvent)> events, std::function<void()> quit,
                          std::function<void(std::string)> choose) -> std::unique_ptr<Library> {
    return std::make_unique<GtkLibrary>(std::move(events), std::move(quit), std::move(choose), config,
                                        gio_desktop(clock));
  };
}

}  // namespace kv::library
