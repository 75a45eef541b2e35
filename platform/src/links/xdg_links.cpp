/*
 * Makes a program the user's handler for the link scheme by bringing three things up to date: the
 * icon files, the desktop entry and mimeapps.list. register_program compares each with what is on
 * disk and writes only what differs, so running it again is cheap. The list is edited as text by
 * with_default_handler, which touches no files, with GLib's key-file parser underneath. The first
 * failure ends the run and leaves the earlier steps done; a later run picks up from there.
 */
#include "platform/src/links/xdg_links.h"

#include <glib.h>

#include <cstdlib>
#include <memory>

#include "core/src/fs.h"
#include "core/src/settings.h"
#include "platform/src/autostart/xdg_autostart.h"

namespace kv::links_handler {

namespace {

constexpr const char* kDefaults = "Default Applications";
constexpr const char* kAdded = "Added Associations";

std::optional<std::filesystem::path> data_home() {
  // Relative values are invalid and ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return std::filesystem::path(xdg);
  auto home = settings::home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

// The read text, or an empty one when the file doesn't exist.
Result<std::string> read_or_empty(const std::filesystem::path& path) {
  auto text = fs::read_file(path);
  // Only a missing file becomes empty text. Other read errors are passed on, so a file that exists
  // but can't be read isn't overwritten as if it were new.
  if (!text && text.error().kind() == ErrorKind::NotFound) return std::string();
  return text;
}

// Whether a ";"-separated list of desktop ids names `id`.
bool lists(const std::string& v, const std::string& id) {
  size_t start = 0;
  // Elements are compared whole: in "a.desktop;kelvarun.desktop;" the second one matches, while
  // "my-kelvarun.desktop" wouldn't. After the last element start becomes size + 1, which ends the
  // loop.
  while (start <= v.size()) {
    size_t end = v.find(';', start);
    if (end == std::string::npos) end = v.size();
    if (v.compare(start, end - start, id) == 0 && end - start == id.size()) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::optional<Places> places() {
  auto data = data_home();
  auto config = settings::app_support_dir();
  if (!data || !config) return std::nullopt;
  return Places{*data / "applications", *config / "mimeapps.list", *data / "icons" / "hicolor"};
}

// register_program compares this text byte for byte with the file, so any change to it, or a
// program at a new path, rewrites the entry at the next registration.
std::string handler_entry(const std::filesystem::path& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Kelvarun\n"
         "GenericName=Personal storage server\n"
         "Comment=Search your drives and reach them from your other computers\n"
         "Exec=" + platform::desktop_exec(program) + " %u\n"
         "Icon=" + std::string(kIconName) + "\n"
         "Terminal=false\n"
         "Categories=Utility;FileTools;\n"
         "MimeType=" + std::string(kScheme) + ";\n"
         "StartupNotify=false\n";
}

namespace {

using KeyFile = std::unique_ptr<GKeyFile, decltype(&g_key_file_free)>;

Result<KeyFile> parse(const std::string& text) {
  KeyFile file(g_key_file_new(), g_key_file_free);
  GError* err = nullptr;
  // Empty text, as a missing file gives, skips the parser and yields an empty key file. The flags
  // keep comments and translated keys, which would otherwise be lost when the list is written
  // back.
  if (!text.empty() &&
      !g_key_file_load_from_data(file.get(), text.data(), text.size(),
                                 GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS), &err)) {
    Error e(err->message, ErrorKind::InvalidData);
    g_error_free(err);
    return e;
  }
  return file;
}

// A missing group or key gives an empty string, so callers needn't tell "absent" from "empty".
// GLib allocates the value, hence the copy before g_free.
std::string get(GKeyFile* file, const char* group) {
  char* value = g_key_file_get_string(file, group, kScheme, nullptr);
  std::string out = value ? value : "";
  g_free(value);
  return out;
}

// Whether the entry is the scheme's first default and among its associations.
bool is_default(GKeyFile* file) {
  std::string first = get(file, kDefaults);
  // Only the first id counts: "a.desktop;kelvarun.desktop" gives "a.desktop", so the entry isn't
  // the default yet. Without a ";" find returns npos and the whole value is kept.
  first = first.substr(0, first.find(';'));
  return first == kEntryName && lists(get(file, kAdded), kEntryName);
}

Status write(const std::filesystem::path& path, const std::string& text) {
  auto written = fs::write_atomic(path, text);
  if (!written) return written.error().context("couldn't write " + path.string());
  return ok();
}

}  // namespace

Result<std::string> with_default_handler(const std::string& mimeapps) {
  KV_TRY(auto file, parse(mimeapps));
  const std::string id = kEntryName;
  // This replaces the scheme's whole list of defaults, whereas the associations below keep their
  // other programs.
  g_key_file_set_string(file.get(), kDefaults, kScheme, (id + ";").c_str());
  std::string added = get(file.get(), kAdded);
  // The entry goes in front of what is there: "a.desktop;" becomes "kelvarun.desktop;a.desktop;".
  // The check keeps repeated calls from adding it twice.
  if (!lists(added, id)) g_key_file_set_string(file.get(), kAdded, kScheme, (id + ";" + added).c_str());
  gsize size = 0;
  char* text = g_key_file_to_data(file.get(), &size, nullptr);
  std::string out(text, size);
  g_free(text);
  return out;
}

Status register_program(const Places& p, const std::filesystem::path& program, const std::vector<IconFile>& icon) {
  // The pictures first: a menu that reads the new entry finds its icon.
  for (const auto& picture : icon) {
    auto path = p.icons / picture.path;
    KV_TRY(auto existing, read_or_empty(path));
    if (existing != picture.bytes) KV_CHECK(write(path, picture.bytes));
  }
  // The entry is written before the list, so mimeapps.list is never pointed at an entry whose
  // writing failed.
  auto entry_path = p.applications / kEntryName;
  const std::string entry = handler_entry(program);
  KV_TRY(auto existing, read_or_empty(entry_path));
  if (existing != entry) KV_CHECK(write(entry_path, entry));
  KV_TRY(auto mimeapps, read_or_empty(p.mimeapps));
  KV_TRY(auto file, parse(mimeapps));
  // Stopping here leaves a list that is already right untouched, down to its formatting.
  if (is_default(file.get())) return ok();
  KV_TRY(auto updated, with_default_handler(mimeapps));
  return write(p.mimeapps, updated);
}

Status register_program(const std::filesystem::path& program, const std::vector<IconFile>& icon) {
  auto p = places();
  if (!p) return Error("no home folder for this user", ErrorKind::NotFound);
  return register_program(*p, program, icon);
}

}  // namespace kv::links_handler
