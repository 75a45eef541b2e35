#include "platform/src/gtk/gtk_ui.h"

#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator.h>
// Xlib's macros that clash with names of ours.
#undef Status
#undef None
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/src/fs.h"

namespace kv::platform::ui {

namespace {

constexpr int kFirstButton = 1000;

// The dialog's answer from its response: a button's index, else the number of buttons.
size_t button_of(int response, size_t buttons) {
  if (response < kFirstButton || static_cast<size_t>(response - kFirstButton) >= buttons) return buttons;
  return static_cast<size_t>(response - kFirstButton);
}

// The part of the screen windows may take (without the desktop's panels): the primary
// monitor's, else the first's.
GdkRectangle work_area() {
  GdkRectangle area{0, 0, 1024, 768};
  if (GdkDisplay* display = gdk_display_get_default()) {
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (monitor) gdk_monitor_get_workarea(monitor, &area);
  }
  return area;
}

// A dialog fits the screen it opens on, its buttons included, centred on it. GTK sizes a
// file chooser from the font and the size it had last, which may be more than a small
// screen holds, and no window manager need be there to keep a window on the screen.
void fit_on_screen(GtkWidget* w) {
  const GdkRectangle area = work_area();
  GdkGeometry most{};
  most.max_width = area.width;
  most.max_height = area.height;
  gtk_window_set_geometry_hints(GTK_WINDOW(w), nullptr, &most, GDK_HINT_MAX_SIZE);
  gtk_window_set_position(GTK_WINDOW(w), GTK_WIN_POS_CENTER);
}

// An alert's texts wrap at about 60 characters, inside words too: a peer's words may hold
// one longer than the screen is wide, which would otherwise set the dialog's least width.
void wrap_texts(GtkWidget* dialog) {
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* c = children; c; c = c->next) {
    if (!GTK_IS_LABEL(c->data)) continue;
    GtkLabel* label = GTK_LABEL(c->data);
    gtk_label_set_line_wrap(label, TRUE);
    gtk_label_set_line_wrap_mode(label, PANGO_WRAP_WORD_CHAR);
    gtk_label_set_max_width_chars(label, 60);
  }
  g_list_free(children);
}

GtkWidget* message_dialog(const Dialog& d) {
  GtkWidget* w = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE, "%s",
                                        d.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(w), "%s", d.message.c_str());
  gtk_window_set_title(GTK_WINDOW(w), "Kelvarun");
  gtk_window_set_keep_above(GTK_WINDOW(w), TRUE);
  // GTK lays buttons out from the right: add them last first, so the first is the rightmost.
  for (size_t i = d.buttons.size(); i-- > 0;) {
    gtk_dialog_add_button(GTK_DIALOG(w), d.buttons[i].c_str(), kFirstButton + static_cast<int>(i));
  }
  if (!d.buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(w), kFirstButton);
  wrap_texts(w);
  fit_on_screen(w);
  return w;
}

// The dialogs running on the main thread, and whether the program is quitting: a dialog
// then ends as dismissed, and none shows any more, so that the main thread reaches the stop.
struct Running {
  std::set<GtkWidget*> dialogs;
  bool closed = false;
};
Running& running() {
  static Running r;  // the main thread's alone
  return r;
}

// gtk_dialog_run, unless the program is quitting (the dialog is then dismissed).
int run_dialog(GtkWidget* w) {
  if (running().closed) return GTK_RESPONSE_DELETE_EVENT;
  running().dialogs.insert(w);
  const int response = gtk_dialog_run(GTK_DIALOG(w));
  running().dialogs.erase(w);
  return running().closed ? GTK_RESPONSE_DELETE_EVENT : response;
}

gboolean close_running_dialogs(gpointer) {
  running().closed = true;
  for (GtkWidget* w : std::set<GtkWidget*>(running().dialogs)) {
    gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_DELETE_EVENT);
  }
  return G_SOURCE_REMOVE;
}

DialogAnswer run_alert(const Dialog& d) {
  GtkWidget* w = message_dialog(d);
  GtkWidget* entry = nullptr;
  if (d.kind == Dialog::Kind::AskText) {
    entry = gtk_entry_new();
    gtk_entry_set_placeholder_text(GTK_ENTRY(entry), d.placeholder.c_str());
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_widget_set_size_request(entry, 260, 24);
    gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(w))), entry, FALSE, FALSE, 0);
    gtk_widget_show(entry);
    gtk_widget_grab_focus(entry);
  }
  DialogAnswer a = dismissed(d);
  a.button = button_of(run_dialog(w), d.buttons.size());
  if (entry) a.text = gtk_entry_get_text(GTK_ENTRY(entry));
  gtk_widget_destroy(w);
  return a;
}

// What a share panel shares: the location the user typed (Ctrl+L), else the item the user
// picked in its list, else the folder it shows. GTK selects a folder's first row by itself
// when the list has the focus as the folder opens; such a row is no pick, and its
// selection is taken back at once.
struct PanelPick {
  const Dialog* dialog = nullptr;
  GtkFileChooser* chooser = nullptr;
  GtkEntry* location = nullptr;        // the chooser's own location field, once it had the focus
  std::optional<std::filesystem::path> last_typed;  // what the field names, or named as Enter was pressed
  std::optional<std::filesystem::path> entered;     // what it named when Enter took it
  GtkWidget* chosen = nullptr;         // the line that says what will be shared
  GtkWidget* reason = nullptr;         // the line that says why an item can't be
  GtkWidget* folder_button = nullptr;  // "Choose This Folder"
  GtkWidget* accept = nullptr;         // the first button, which takes what is chosen
  bool picked = false;                 // the selection is the user's own
  bool clearing = false;

  // Whether the event being handled is the user's own click or key.
  static bool users_doing() {
    GdkEvent* e = gtk_get_current_event();
    if (!e) return false;
    const GdkEventType type = e->type;
    gdk_event_free(e);
    return type == GDK_BUTTON_PRESS || type == GDK_2BUTTON_PRESS || type == GDK_3BUTTON_PRESS ||
           type == GDK_BUTTON_RELEASE || type == GDK_KEY_PRESS || type == GDK_KEY_RELEASE;
  }
  static std::string name_of(const gchar* path) {
    return path ? std::filesystem::path(path).filename().string() : std::string();
  }
  // The location typed in the chooser's field while it shows: a path from the top, from
  // the home folder ("~/"), or from the folder shown.
  std::optional<std::filesystem::path> typed() const {
    if (!location || !gtk_widget_get_mapped(GTK_WIDGET(location))) return std::nullopt;
    const std::string text = gtk_entry_get_text(location);
    if (text.empty()) return std::nullopt;
    std::filesystem::path p;
    if (text == "~" || text.starts_with("~/")) {
      p = std::filesystem::path(g_get_home_dir()) / text.substr(std::min<size_t>(text.size(), 2));
    } else if (text.front() == '/') {
      p = text;
    } else {
      gchar* folder = gtk_file_chooser_get_current_folder(chooser);
      if (!folder) return std::nullopt;
      p = std::filesystem::path(folder) / text;
      g_free(folder);
    }
    p = p.lexically_normal();
    if (p.filename().empty() && p != p.root_path()) p = p.parent_path();
    return p;
  }
  std::optional<std::filesystem::path> path() const {
    if (entered) return entered;
    if (auto t = typed()) return t;
    gchar* chosen = picked ? gtk_file_chooser_get_filename(chooser) : nullptr;
    if (!chosen) chosen = gtk_file_chooser_get_current_folder(chooser);
    std::optional<std::filesystem::path> out;
    if (chosen) out = std::filesystem::path(chosen);
    g_free(chosen);
    return out;
  }
  void unpick() {
    picked = false;
    clearing = true;
    gtk_file_chooser_unselect_all(chooser);
    if (location) gtk_entry_set_text(location, "");
    last_typed.reset();
    clearing = false;
  }
  std::optional<std::string> refusal(const gchar* path) const {
    if (!path || !dialog->refuse) return std::nullopt;
    return dialog->refuse(path);
  }
  void say_why(const std::optional<std::string>& why) {
    gtk_label_set_text(GTK_LABEL(reason), why ? why->c_str() : "");
    gtk_widget_set_visible(reason, why.has_value());
  }
  void show() {
    const std::optional<std::filesystem::path> typed_path = typed();
    gchar* file = typed_path ? g_strdup(typed_path->c_str()) : picked ? gtk_file_chooser_get_filename(chooser) : nullptr;
    gchar* folder = file ? nullptr : gtk_file_chooser_get_current_folder(chooser);
    // What can't be shared (a whole drive, say) isn't offered: the line below says why.
    const std::optional<std::string> why = refusal(file ? file : folder);
    std::string text;
    if (why) {
      text = "Chosen: nothing yet";
    } else if (file) {
      std::string name = name_of(file);
      if (name.empty()) name = file;
      text = "Chosen: \u201c" + name + "\u201d";
    } else if (folder) {
      std::string name = name_of(folder);
      text = "Chosen: this folder, \u201c" + (name.empty() ? std::string(folder) : name) + "\u201d";
    } else {
      // A list of no folder (recent files) leaves nothing to take until an item is picked.
      text = "Chosen: nothing yet";
    }
    gtk_label_set_text(GTK_LABEL(chosen), text.c_str());
    say_why(why);
    gtk_widget_set_sensitive(folder_button, file != nullptr);
    if (accept) gtk_widget_set_sensitive(accept, !why && (file != nullptr || folder != nullptr));
    g_free(folder);
    g_free(file);
  }
  static void selection_changed(GtkFileChooser*, gpointer data) {
    auto* p = static_cast<PanelPick*>(data);
    if (p->clearing) return;
    gchar* file = gtk_file_chooser_get_filename(p->chooser);
    if (!file) {
      p->picked = false;
    } else if (users_doing()) {
      p->picked = true;
    } else if (!p->picked && !p->typed()) {
      // GTK also selects the row a typed location names, later, on a timer of its own:
      // that selection follows the field, which stays.
      p->unpick();
    }
    g_free(file);
    p->show();
  }
  static void folder_changed(GtkFileChooser*, gpointer data) {
    auto* p = static_cast<PanelPick*>(data);
    p->picked = false;
    p->show();
  }
  // A double click or Enter on a file shares that file.
  static void file_activated(GtkFileChooser*, gpointer data) { static_cast<PanelPick*>(data)->picked = true; }
  // The chooser makes its location field when the user first asks for it (Ctrl+L): it is
  // found as it takes the focus, and what is typed there is followed from then on.
  static void focus_moved(GtkWindow*, GtkWidget* widget, gpointer data) {
    auto* p = static_cast<PanelPick*>(data);
    if (!widget || std::string_view(G_OBJECT_TYPE_NAME(widget)) != "GtkFileChooserEntry" ||
        GTK_ENTRY(widget) == p->location)
      return;
    p->forget_location();
    p->location = GTK_ENTRY(widget);
    g_object_add_weak_pointer(G_OBJECT(widget), reinterpret_cast<gpointer*>(&p->location));
    g_signal_connect(widget, "changed", G_CALLBACK(location_changed), p);
    g_signal_connect(widget, "map", G_CALLBACK(location_changed), p);
    g_signal_connect(widget, "unmap", G_CALLBACK(location_changed), p);
    g_signal_connect(widget, "key-press-event", G_CALLBACK(location_key), p);
  }
  static bool is_enter(const GdkEventKey& e) {
    return e.type == GDK_KEY_PRESS &&
           (e.keyval == GDK_KEY_Return || e.keyval == GDK_KEY_KP_Enter || e.keyval == GDK_KEY_ISO_Enter);
  }
  // Enter in the location field takes what was typed there, as the first button would.
  // GTK's own handling of the key comes first and empties the field, taking nothing: what
  // the field held before is taken.
  static gboolean location_key(GtkWidget* field, GdkEventKey* e, gpointer data) {
    auto* p = static_cast<PanelPick*>(data);
    if (!is_enter(*e) || !p->last_typed || !p->accept || !gtk_widget_is_sensitive(p->accept)) return FALSE;
    p->entered = p->last_typed;
    gtk_dialog_response(GTK_DIALOG(gtk_widget_get_toplevel(field)), kFirstButton);
    return TRUE;
  }
  static void location_changed(GtkWidget*, gpointer data) {
    auto* p = static_cast<PanelPick*>(data);
    if (p->clearing) return;
    // The field emptied by GTK as Enter is pressed keeps what it held for that Enter.
    GdkEvent* e = gtk_get_current_event();
    const bool entering = e && (e->type == GDK_KEY_PRESS) && is_enter(e->key);
    if (e) gdk_event_free(e);
    if (auto t = p->typed()) p->last_typed = t;
    else if (!entering) p->last_typed.reset();
    p->show();
  }
  void forget_location() {
    if (!location) return;
    g_signal_handlers_disconnect_by_data(location, this);
    g_object_remove_weak_pointer(G_OBJECT(location), reinterpret_cast<gpointer*>(&location));
    location = nullptr;
  }
  static void folder_chosen(GtkButton*, gpointer data) {
    auto* p = static_cast<PanelPick*>(data);
    p->unpick();
    p->show();
  }
};

// The file chooser inside a panel.
GtkWidget* chooser_in(GtkWidget* w) {
  if (GTK_IS_FILE_CHOOSER_WIDGET(w)) return w;
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(w));
  GtkWidget* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = chooser_in(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

// How often a closed panel looks whether its chooser's timers have run, and how many
// times at most (a guard: they run within a fraction of a second).
constexpr guint kQuietCheck = 50;
constexpr int kQuietChecks = 100;

// Destroys the closed panel `data` (holding a reference to it) once no timer of its
// chooser waits, and gives the reference back.
gboolean destroy_when_quiet(gpointer data) {
  GObject* panel = G_OBJECT(data);
  const int checks = GPOINTER_TO_INT(g_object_get_data(panel, "kv-checks")) + 1;
  g_object_set_data(panel, "kv-checks", GINT_TO_POINTER(checks));
  gpointer chooser = g_object_get_data(panel, "kv-chooser");
  if (chooser && g_main_context_find_source_by_user_data(nullptr, chooser) && checks < kQuietChecks)
    return G_SOURCE_CONTINUE;
  gtk_widget_destroy(GTK_WIDGET(panel));
  g_object_unref(panel);
  return G_SOURCE_REMOVE;
}

DialogAnswer run_panel(const Dialog& d) {
  GtkWidget* w = gtk_file_chooser_dialog_new("Kelvarun", nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  for (size_t i = d.buttons.size(); i-- > 0;) {
    gtk_dialog_add_button(GTK_DIALOG(w), d.buttons[i].c_str(), kFirstButton + static_cast<int>(i));
  }
  gtk_dialog_set_default_response(GTK_DIALOG(w), kFirstButton);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(w), FALSE);
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(w), FALSE);
  if (d.start_folder) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(w), d.start_folder->c_str());

  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
  gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
  GtkWidget* entry = nullptr;
  int row = 0;
  GtkWidget* message = gtk_label_new(d.message.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(message), 70);
  gtk_grid_attach(GTK_GRID(grid), message, 0, row++, 2, 1);
  if (d.field_label) {
    entry = gtk_entry_new();
    gtk_entry_set_placeholder_text(GTK_ENTRY(entry), d.placeholder.c_str());
    gtk_widget_set_size_request(entry, 296, 24);
    gtk_grid_attach(GTK_GRID(grid), gtk_label_new(d.field_label->c_str()), 0, row, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), entry, 1, row++, 1, 1);
  }
  GtkWidget* popup = gtk_combo_box_text_new();
  for (const auto& r : d.popup_rows) gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(popup), r.c_str());
  gtk_combo_box_set_active(GTK_COMBO_BOX(popup), static_cast<gint>(d.popup_selected));
  gtk_grid_attach(GTK_GRID(grid), gtk_label_new(d.popup_label.c_str()), 0, row, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), popup, 1, row++, 1, 1);
  PanelPick pick;
  pick.dialog = &d;
  pick.chooser = GTK_FILE_CHOOSER(w);
  pick.chosen = gtk_label_new("");
  gtk_label_set_ellipsize(GTK_LABEL(pick.chosen), PANGO_ELLIPSIZE_MIDDLE);
  gtk_label_set_xalign(GTK_LABEL(pick.chosen), 0);
  gtk_widget_set_hexpand(pick.chosen, TRUE);
  pick.folder_button = gtk_button_new_with_label("Choose This Folder");
  pick.accept = gtk_dialog_get_widget_for_response(GTK_DIALOG(w), kFirstButton);
  gtk_grid_attach(GTK_GRID(grid), pick.chosen, 0, row, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), pick.folder_button, 1, row++, 1, 1);
  pick.reason = gtk_label_new("");
  gtk_label_set_line_wrap(GTK_LABEL(pick.reason), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(pick.reason), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(pick.reason), 70);
  gtk_label_set_xalign(GTK_LABEL(pick.reason), 0);
  gtk_widget_set_no_show_all(pick.reason, TRUE);
  gtk_grid_attach(GTK_GRID(grid), pick.reason, 0, row++, 2, 1);
  g_signal_connect(w, "selection-changed", G_CALLBACK(PanelPick::selection_changed), &pick);
  g_signal_connect(w, "current-folder-changed", G_CALLBACK(PanelPick::folder_changed), &pick);
  g_signal_connect(w, "file-activated", G_CALLBACK(PanelPick::file_activated), &pick);
  g_signal_connect(pick.folder_button, "clicked", G_CALLBACK(PanelPick::folder_chosen), &pick);
  g_signal_connect(w, "set-focus", G_CALLBACK(PanelPick::focus_moved), &pick);
  gtk_widget_show_all(grid);
  pick.show();
  gtk_file_chooser_set_extra_widget(GTK_FILE_CHOOSER(w), grid);
  fit_on_screen(w);

  DialogAnswer a = dismissed(d);
  for (;;) {
    a.button = button_of(run_dialog(w), d.buttons.size());
    if (a.button != 0) break;
    a.path = pick.path();
    // A choice that can't be shared (taken by a double click, say) leaves the panel open,
    // saying why.
    const auto why = a.path ? pick.refusal(a.path->c_str()) : std::nullopt;
    if (!why) break;
    a.path.reset();
    pick.entered.reset();
    pick.say_why(why);
  }
  // Nothing of the panel's points at `pick` once it returns.
  g_signal_handlers_disconnect_by_data(w, &pick);
  g_signal_handlers_disconnect_by_data(pick.folder_button, &pick);
  pick.forget_location();
  gint active = gtk_combo_box_get_active(GTK_COMBO_BOX(popup));
  a.row = active < 0 ? d.popup_rows.size() : static_cast<size_t>(active);
  if (entry) a.text = gtk_entry_get_text(GTK_ENTRY(entry));
  // The chooser answers a change of its location field on a timer of its own, which only
  // its finalization removes: run on a chooser destroyed but not yet finalized, it reads
  // what the destruction freed (Enter empties the field as it is taken). The panel leaves
  // the screen now; a reference of its own keeps it until none of the chooser's timers
  // waits any more, and then it is destroyed.
  gtk_widget_hide(w);
  g_object_set_data(G_OBJECT(w), "kv-chooser", chooser_in(w));
  g_timeout_add(kQuietCheck, destroy_when_quiet, g_object_ref(w));
  return a;
}

class GtkDialogs final : public Dialogs {
 public:
  DialogAnswer show(const Dialog& d) override {
    return d.kind == Dialog::Kind::ChooseItem ? run_panel(d) : run_alert(d);
  }
  // Always queued on the main loop's context (a dialog's own loop runs it too): invoked from
  // another thread while the main loop doesn't hold the context, GLib would run it there.
  void close_all() override { g_idle_add(close_running_dialogs, nullptr); }
};

// The icon as an RGBA PNG file.
Status write_icon(const Icon& icon, const std::filesystem::path& path) {
  std::string out;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = icon.width;
  image.height = icon.height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, icon.rgba.data(), 0, nullptr)) {
    return Error("couldn't draw the icon");
  }
  out.resize(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, icon.rgba.data(), 0, nullptr)) {
    return Error("couldn't draw the icon");
  }
  out.resize(size);
  return fs::write_atomic(path, out, {.mode = 0600, .create_parents = true, .parent_mode = 0700});
}

// A menu shortcut as GTK's key and modifiers. The command key of the menu model is
// Control here, as desktops keep the Super key for themselves.
std::pair<guint, GdkModifierType> accelerator_keys(const Accelerator& a) {
  guint mods = 0;
  size_t start = 0;
  while (start <= a.modifiers.size()) {
    size_t end = a.modifiers.find('+', start);
    if (end == std::string::npos) end = a.modifiers.size();
    std::string m = a.modifiers.substr(start, end - start);
    if (m == "ctrl" || m == "meta") mods |= GDK_CONTROL_MASK;
    else if (m == "shift") mods |= GDK_SHIFT_MASK;
    else if (m == "alt") mods |= GDK_MOD1_MASK;
    start = end + 1;
  }
  guint key = gdk_keyval_from_name(a.key.c_str());
  if (key == GDK_KEY_VoidSymbol) key = 0;
  return {gdk_keyval_to_lower(key), GdkModifierType(mods)};
}

// Whether a system tray of the XEmbed kind runs on the default screen: the indicator's
// fallback icon goes into it.
bool xembed_tray_runs() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  const std::string selection =
      "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display)));
  return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), gdk_x11_get_xatom_by_name_for_display(display, selection.c_str())) != 0;
}

// GTK 3 asserts once when a system tray embeds the indicator's fallback icon (it thaws
// the icon window's updates one time more than it froze them); the icon is drawn all
// the same. That one message is dropped; every other goes on to GLib's handler.
void drop_embedding_assertion(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (message && std::strstr(message, "gdk_window_thaw_toplevel_updates")) return;
  g_log_default_handler(domain, level, message, nullptr);
}

}  // namespace

class LiveMenu::Impl {
 public:
  explicit Impl(std::function<void(const std::string&)> chosen)
      : chosen_(std::move(chosen)), accels_(gtk_accel_group_new()), menu_(gtk_menu_new()) {
    g_object_ref_sink(menu_);
  }
  ~Impl() {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
    g_object_unref(accels_);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void show(const Menu& menu) { update(GTK_MENU_SHELL(menu_), shown_, menu.items); }
  GtkWidget* widget() const { return menu_; }

 private:
  struct Choice {
    std::function<void(const std::string&)>* chosen;
    std::string id;  // the item's id: the same for the widget's whole life
  };

  // One item as shown.
  struct Shown {
    MenuItem::Kind kind;
    std::string key;  // what identifies it among its menu's items
    GtkWidget* widget;
    Choice* choice = nullptr;  // owned by the widget's signal; none for separators and submenus
    std::optional<Accelerator> accelerator;
    GtkWidget* submenu = nullptr;
    std::vector<Shown> items;  // a submenu's
  };

  static void activated(GtkMenuItem* widget, gpointer data) {
    // A disabled item does nothing, even when a panel sends its click.
    if (!gtk_widget_get_sensitive(GTK_WIDGET(widget))) return;
    auto* c = static_cast<Choice*>(data);
    (*c->chosen)(c->id);
  }
  static void forget(gpointer data, GClosure*) { delete static_cast<Choice*>(data); }

  // The keys of a menu's items: an item's id; for a separator, the id of the item it
  // heads (a section's first item is its steadiest; "$" at the end), with a count for
  // separators side by side.
  static std::vector<std::string> keys_of(const std::vector<MenuItem>& items) {
    std::vector<std::string> keys(items.size());
    std::string after = "$";
    int separators = 0;
    for (size_t i = items.size(); i-- > 0;) {
      if (items[i].kind == MenuItem::Kind::Separator) {
        keys[i] = "\x1f" + after + "\x1f" + std::to_string(separators++);
      } else {
        keys[i] = items[i].id;
        after = items[i].id;
        separators = 0;
      }
    }
    return keys;
  }

  // Makes `shell`, shown as `shown`, show `items`. An item is kept when one of the same key
  // and kind comes after the last one kept; the others are made anew.
  void update(GtkMenuShell* shell, std::vector<Shown>& shown, const std::vector<MenuItem>& items) {
    const std::vector<std::string> keys = keys_of(items);
    std::map<std::string, size_t> old_at;
    for (size_t i = 0; i < shown.size(); ++i) old_at.emplace(shown[i].key, i);
    std::vector<std::optional<size_t>> kept(items.size());
    std::vector<bool> stays(shown.size(), false);
    size_t next = 0;  // old items before this one can't be kept any more
    for (size_t i = 0; i < items.size(); ++i) {
      auto it = old_at.find(keys[i]);
      if (it == old_at.end() || it->second < next || shown[it->second].kind != items[i].kind) continue;
      kept[i] = it->second;
      stays[it->second] = true;
      next = it->second + 1;
    }
    for (size_t i = 0; i < shown.size(); ++i)
      if (!stays[i]) gtk_widget_destroy(shown[i].widget);
    std::vector<Shown> now;
    now.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      if (kept[i]) {
        now.push_back(std::move(shown[*kept[i]]));
        change(now.back(), items[i]);
      } else {
        now.push_back(make(items[i], keys[i]));
        gtk_menu_shell_insert(shell, now.back().widget, static_cast<gint>(i));
      }
    }
    shown = std::move(now);
  }

  Shown make(const MenuItem& item, const std::string& key) {
    Shown s{.kind = item.kind, .key = key, .widget = nullptr};
    switch (item.kind) {
      case MenuItem::Kind::Separator:
        s.widget = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::Check:
        s.widget = gtk_check_menu_item_new_with_label(item.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(s.widget), item.checked);
        break;
      case MenuItem::Kind::Submenu:
        s.widget = gtk_menu_item_new_with_label(item.text.c_str());
        s.submenu = gtk_menu_new();
        update(GTK_MENU_SHELL(s.submenu), s.items, item.items);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(s.widget), s.submenu);
        break;
      case MenuItem::Kind::Normal:
        s.widget = gtk_menu_item_new_with_label(item.text.c_str());
        break;
    }
    gtk_widget_set_sensitive(s.widget, item.enabled);
    // Assistive tools know the item by its id too.
    if (!item.id.empty()) atk_object_set_accessible_id(gtk_widget_get_accessible(s.widget), item.id.c_str());
    set_accelerator(s, item);
    if (item.kind == MenuItem::Kind::Normal || item.kind == MenuItem::Kind::Check) {
      s.choice = new Choice{&chosen_, item.id};
      g_signal_connect_data(s.widget, "activate", G_CALLBACK(activated), s.choice, forget, GConnectFlags(0));
    }
    gtk_widget_show_all(s.widget);
    if (s.submenu) gtk_widget_show_all(s.submenu);
    return s;
  }

  // Brings an item of the same id and kind up to `item`, touching only what differs.
  void change(Shown& s, const MenuItem& item) {
    if (s.kind != MenuItem::Kind::Separator) {
      const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(s.widget));
      if (!label || item.text != label) gtk_menu_item_set_label(GTK_MENU_ITEM(s.widget), item.text.c_str());
    }
    if (gtk_widget_get_sensitive(s.widget) != item.enabled) gtk_widget_set_sensitive(s.widget, item.enabled);
    if (s.kind == MenuItem::Kind::Check &&
        bool(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(s.widget))) != item.checked) {
      // Setting the state activates the item: that is no choice of the user's.
      g_signal_handlers_block_by_func(s.widget, reinterpret_cast<gpointer>(activated), s.choice);
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(s.widget), item.checked);
      g_signal_handlers_unblock_by_func(s.widget, reinterpret_cast<gpointer>(activated), s.choice);
    }
    if (s.accelerator != item.accelerator) set_accelerator(s, item);
    if (s.submenu) update(GTK_MENU_SHELL(s.submenu), s.items, item.items);
  }

  // The shortcut shows beside the item (and goes over D-Bus as the item's shortcut).
  void set_accelerator(Shown& s, const MenuItem& item) {
    if (s.accelerator) {
      auto [key, mods] = accelerator_keys(*s.accelerator);
      if (key) gtk_widget_remove_accelerator(s.widget, accels_, key, mods);
    }
    s.accelerator.reset();
    if (!item.accelerator || item.kind == MenuItem::Kind::Separator) return;
    auto [key, mods] = accelerator_keys(*item.accelerator);
    if (key) gtk_widget_add_accelerator(s.widget, "activate", accels_, key, mods, GTK_ACCEL_VISIBLE);
    s.accelerator = item.accelerator;
  }

  std::function<void(const std::string&)> chosen_;
  GtkAccelGroup* accels_;
  GtkWidget* menu_;
  std::vector<Shown> shown_;
};

LiveMenu::LiveMenu(std::function<void(const std::string&)> chosen) : impl_(std::make_unique<Impl>(std::move(chosen))) {}
LiveMenu::~LiveMenu() = default;
void LiveMenu::show(const Menu& menu) { impl_->show(menu); }
GtkWidget* LiveMenu::widget() const { return impl_->widget(); }

namespace {

// The tray's menu is a LiveMenu: the menu exported over D-Bus numbers its items once, and
// a panel clicks by those numbers.
class TrayItem final : public StatusItem {
 public:
  TrayItem(AppIndicator* indicator, std::function<void(const std::string&)> chosen)
      : indicator_(indicator), menu_(std::move(chosen)) {}
  ~TrayItem() override {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }

  void set_menu(Menu menu, std::optional<std::string>) override {
    menu_.show(menu);
    if (!given_) {
      app_indicator_set_menu(indicator_, GTK_MENU(menu_.widget()));
      given_ = true;
    }
  }

  std::optional<bool> on_a_panel() const override {
    gboolean connected = FALSE;
    g_object_get(indicator_, "connected", &connected, nullptr);
    return connected || xembed_tray_runs();
  }

 private:
  AppIndicator* indicator_;
  LiveMenu menu_;
  bool given_ = false;
};

struct HostWatch {
  std::string symbolic, drawn;  // icon names: for a panel that recolours, and drawn in the style's colour
};

// The colour of text in the desktop's style, "#rrggbb".
std::string style_foreground() {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkStyleContext* style = gtk_widget_get_style_context(window);
  GdkRGBA c{};
  if (!gtk_style_context_lookup_color(style, "theme_fg_color", &c))
    gtk_style_context_get_color(style, gtk_style_context_get_state(style), &c);
  gtk_widget_destroy(window);
  char text[8];
  auto byte = [](double v) { return static_cast<unsigned>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  std::snprintf(text, sizeof text, "#%02x%02x%02x", byte(c.red), byte(c.green), byte(c.blue));
  return text;
}

// `svg` with its root's colour replaced.
std::string coloured(std::string svg, const std::string& colour) {
  size_t at = svg.find(" color=\"#");
  if (at != std::string::npos && at < svg.find('>')) svg.replace(at + 8, 7, colour);
  return svg;
}

void connection_changed(AppIndicator* indicator, gboolean connected, gpointer data) {
  auto* watch = static_cast<HostWatch*>(data);
  // A panel of the notifier kind recolours the symbolic icon itself; the system-tray icon
  // the library falls back to draws symbolic icons black unless the tray says otherwise,
  // so it gets the icon drawn in the desktop style's colour.
  const std::string& name = connected ? watch->symbolic : watch->drawn;
  app_indicator_set_icon_full(indicator, name.c_str(), app_indicator_get_title(indicator));
}

class GtkDesktop final : public HeadlessDesktop {
 public:
  GtkDesktop() : inner_(gio_desktop()) {}
  ~GtkDesktop() override {
    if (!window_) return;
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }
  GtkDesktop(const GtkDesktop&) = delete;
  GtkDesktop& operator=(const GtkDesktop&) = delete;
  Status open(const std::string& target) override {
    (void)HeadlessDesktop::open(target);
    return inner_->open(target);
  }
  Status reveal(const std::filesystem::path& path) override {
    (void)HeadlessDesktop::reveal(path);
    return inner_->reveal(path);
  }
  // The picture at its own size above its words in a plain window, which the user closes
  // when done.
  Status show_picture(const std::filesystem::path& png, const std::string& title,
                      const std::vector<std::string>& words) override {
    (void)HeadlessDesktop::show_picture(png, title, words);
    GError* error = nullptr;
    GdkPixbuf* picture = gdk_pixbuf_new_from_file(png.c_str(), &error);
    if (!picture) {
      Error out(error ? error->message : "unknown failure");
      if (error) g_error_free(error);
      return out.context("couldn't read " + png.filename().string());
    }
    // At most 60% of the screen's shorter side, made smaller by a whole divisor so that a
    // picture of square modules (a QR code) keeps them square and sharp.
    const GdkRectangle area = work_area();
    const int limit = std::max(200, std::min(area.width, area.height) * 6 / 10);
    const int width = gdk_pixbuf_get_width(picture), height = gdk_pixbuf_get_height(picture);
    int divisor = 1;
    while (std::max(width, height) / divisor > limit) ++divisor;
    if (divisor > 1) {
      GdkPixbuf* smaller = gdk_pixbuf_scale_simple(picture, width / divisor, height / divisor, GDK_INTERP_NEAREST);
      g_object_unref(picture);
      picture = smaller;
      if (!picture) return Error("couldn't scale " + png.filename().string());
    }
    close_picture(shown_);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    gtk_container_set_border_width(GTK_CONTAINER(box), 16);
    gtk_container_add(GTK_CONTAINER(window_), box);
    GtkWidget* image = gtk_image_new_from_pixbuf(picture);
    g_object_unref(picture);
    gtk_box_pack_start(GTK_BOX(box), image, FALSE, FALSE, 0);
    for (size_t i = 0; i < words.size(); ++i) {
      GtkWidget* label = gtk_label_new(nullptr);
      if (i == 0) {
        gchar* markup = g_markup_printf_escaped("<b>%s</b>", words[i].c_str());
        gtk_label_set_markup(GTK_LABEL(label), markup);
        g_free(markup);
      } else {
        gtk_label_set_text(GTK_LABEL(label), words[i].c_str());
      }
      // Wrapped to about the picture's width, not widening the window to one long line.
      gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
      gtk_label_set_max_width_chars(GTK_LABEL(label), 48);
      gtk_label_set_xalign(GTK_LABEL(label), 0);
      gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
    }
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<GtkDesktop*>(self)->window_ = nullptr;
                     }),
                     this);
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
    shown_ = png;
    return ok();
  }
  void close_picture(const std::filesystem::path& png) override {
    if (!window_ || png != shown_) return;
    HeadlessDesktop::close_picture(png);
    gtk_widget_destroy(window_);
    window_ = nullptr;
  }
  Status copy(const std::string& text) override {
    remember(text);
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(), static_cast<gint>(text.size()));
    gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    return ok();
  }
  std::string paste() override {
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    std::string out = text ? text : "";
    g_free(text);
    return out;
  }

 private:
  std::shared_ptr<HeadlessDesktop> inner_;
  GtkWidget* window_ = nullptr;  // the picture's window while it shows
  std::filesystem::path shown_;
};

}  // namespace

Status gtk_ready() {
  static const bool ready = gtk_init_check(nullptr, nullptr);
  if (!ready) return Error("no display to show windows on");
  return ok();
}

std::shared_ptr<Dialogs> gtk_dialogs() { return std::make_shared<GtkDialogs>(); }

std::shared_ptr<HeadlessDesktop> gtk_desktop() { return std::make_shared<GtkDesktop>(); }

Result<std::unique_ptr<StatusItem>> tray_status_item(const std::string& id, Icon icon, const std::string& tooltip,
                                                     Menu menu, const std::filesystem::path& icon_dir,
                                                     std::function<void(const std::string&)> chosen) {
  KV_CHECK(gtk_ready());
  static const guint dropping = g_log_set_handler("Gdk", G_LOG_LEVEL_CRITICAL, drop_embedding_assertion, nullptr);
  (void)dropping;
  KV_CHECK(write_icon(icon, icon_dir / (id + ".png")));
  // A symbolic icon: panels draw it in their own foreground colour, light or dark.
  std::string icon_name = id, drawn;
  if (!icon.svg.empty()) {
    icon_name = id + "-symbolic";
    drawn = id + "-styled";
    KV_CHECK(fs::write_atomic(icon_dir / (icon_name + ".svg"), icon.svg));
    KV_CHECK(fs::write_atomic(icon_dir / (drawn + ".svg"), coloured(icon.svg, style_foreground())));
  }
  // Where no tray shows indicators, the library falls back to a status icon and then
  // looks for the icon folder in the theme's search path, reading past the end of that
  // list when the folder is missing from it. The folder is put there first.
  static std::set<std::string> searched;
  if (searched.insert(icon_dir.string()).second)
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon_dir.c_str());
  AppIndicator* indicator =
      app_indicator_new_with_path(id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                  icon_dir.c_str());
  if (!indicator) return Error("couldn't create the tray icon");
  app_indicator_set_title(indicator, tooltip.c_str());
  static HostWatch* watch = new HostWatch{};
  if (!drawn.empty()) {
    watch->symbolic = icon_name;
    watch->drawn = drawn;
    g_signal_connect(indicator, "connection-changed", G_CALLBACK(connection_changed), watch);
  }
  auto item = std::make_unique<TrayItem>(indicator, std::move(chosen));
  item->set_menu(std::move(menu), std::nullopt);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<StatusItem>(std::move(item));
}

}  // namespace kv::platform::ui
