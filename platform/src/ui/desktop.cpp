/*
 * Keeps an in-memory record of desktop requests and a clipboard, and can also hand requests to the
 * real desktop through GIO. HeadlessDesktop only records, under one mutex, so other threads can
 * read its state. GioDesktop records through that base first and then acts, so a request shows in
 * the list even when it fails. Revealing asks the file manager over D-Bus and falls back to
 * opening the containing folder.
 */
#include "platform/src/ui/desktop.h"

#include <gio/gio.h>

namespace kv::platform::ui {

Status HeadlessDesktop::open(const std::string& target) {
  std::lock_guard lock(mu_);
  requests_.push_back("open " + target);
  return ok();
}

Status HeadlessDesktop::reveal(const std::filesystem::path& path) {
  std::lock_guard lock(mu_);
  requests_.push_back("reveal " + path.string());
  return ok();
}

// Only the path is recorded; the title and words are ignored.
Status HeadlessDesktop::show_picture(const std::filesystem::path& png, const std::string&,
                                     const std::vector<std::string>&) {
  std::lock_guard lock(mu_);
  requests_.push_back("picture " + png.string());
  picture_ = png;
  return ok();
}

void HeadlessDesktop::close_picture(const std::filesystem::path& png) {
  std::lock_guard lock(mu_);
  // Only the latest picture can be closed: after a.png and then b.png, closing a.png does nothing.
  if (!picture_ || *picture_ != png) return;
  requests_.push_back("close picture " + png.string());
  picture_.reset();
}

Status HeadlessDesktop::copy(const std::string& text) {
  // Takes no lock here because remember locks mu_ itself.
  remember(text);
  return ok();
}

std::string HeadlessDesktop::paste() { return remembered(); }

std::string HeadlessDesktop::remembered() const {
  std::lock_guard lock(mu_);
  return clipboard_;
}

void HeadlessDesktop::remember(const std::string& text) {
  std::lock_guard lock(mu_);
  clipboard_ = text;
}

std::vector<std::string> HeadlessDesktop::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

namespace {

// Takes ownership of e and frees it, so callers must be done with it first.
Error gerror(GError* e) {
  Error out(e ? e->message : "unknown failure");
  if (e) g_error_free(e);
  return out;
}

// Paths are made absolute because g_filename_to_uri refuses relative ones; it also escapes them, a
// space becoming %20. If it fails, the target is passed on unchanged.
std::string uri_of(const std::string& target) {
  if (target.find("://") != std::string::npos) return target;
  gchar* uri = g_filename_to_uri(std::filesystem::absolute(target).c_str(), nullptr, nullptr);
  std::string out = uri ? uri : target;
  g_free(uri);
  return out;
}

}  // namespace

Status open_with_default(const std::string& target) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri_of(target).c_str(), nullptr, &error)) return ok();
  // Must be tested before gerror frees the error.
  const bool none = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED);
  Error out = gerror(error);
  if (!none) return out;
  // The error_code overload keeps a failed lookup from throwing; it then counts as not a
  // directory.
  std::error_code ec;
  return out.context(std::filesystem::is_directory(target, ec) ? "no file manager is set up"
                                                               : "no application is set up to open it");
}

// Builds a new error from the text alone, so the kind and system code of why aren't carried over.
Error said_plainly(const std::string& failed, const Error& why) { return Error(failed + ": " + why.message()); }

namespace {

// The clipboard isn't overridden, so it stays in memory. The qualified base calls avoid calling
// the override again.
class GioDesktop final : public HeadlessDesktop {
 public:
  Status open(const std::string& target) override {
    (void)HeadlessDesktop::open(target);
    return open_with_default(target);
  }
  Status show_picture(const std::filesystem::path& png, const std::string& title,
                      const std::vector<std::string>& words) override {
    (void)HeadlessDesktop::show_picture(png, title, words);
    // Fails after recording, so a later close_picture still matches this picture.
    return Error("there is no display to show it on");
  }
  Status reveal(const std::filesystem::path& path) override {
    (void)HeadlessDesktop::reveal(path);
    return reveal_in_files(path);
  }
};

}  // namespace

Status reveal_in_files(const std::filesystem::path& path) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus) {
    const std::string uri = uri_of(path.string());
    const gchar* uris[] = {uri.c_str(), nullptr};
    // Waits at most 5000 ms. No error is collected, as any failure leads to the folder below.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(bus);
    if (reply) {
      g_variant_unref(reply);
      return ok();
    }
  }
  // No file manager answers on the bus: the folder that holds it opens instead.
  const std::filesystem::path absolute = std::filesystem::absolute(path);
  return open_with_default(absolute.has_parent_path() ? absolute.parent_path().string() : absolute.string());
}

std::shared_ptr<HeadlessDesktop> gio_desktop() { return std::make_shared<GioDesktop>(); }

}  // namespace kv::platform::ui
