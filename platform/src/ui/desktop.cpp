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

Status HeadlessDesktop::show_picture(const std::filesystem::path& png, const std::string&) {
  std::lock_guard lock(mu_);
  requests_.push_back("picture " + png.string());
  picture_ = png;
  return ok();
}

void HeadlessDesktop::close_picture(const std::filesystem::path& png) {
  std::lock_guard lock(mu_);
  if (!picture_ || *picture_ != png) return;
  requests_.push_back("close picture " + png.string());
  picture_.reset();
}

Status HeadlessDesktop::copy(const std::string& text) {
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

Error gerror(GError* e) {
  Error out(e ? e->message : "unknown failure");
  if (e) g_error_free(e);
  return out;
}

std::string uri_of(const std::string& target) {
  if (target.find("://") != std::string::npos) return target;
  gchar* uri = g_filename_to_uri(std::filesystem::absolute(target).c_str(), nullptr, nullptr);
  std::string out = uri ? uri : target;
  g_free(uri);
  return out;
}

class GioDesktop final : public HeadlessDesktop {
 public:
  Status open(const std::string& target) override {
    (void)HeadlessDesktop::open(target);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri_of(target).c_str(), nullptr, &error)) return gerror(error);
    return ok();
  }
  Status show_picture(const std::filesystem::path& png, const std::string& title) override {
    (void)HeadlessDesktop::show_picture(png, title);
    return Error("there is no display to show it on");
  }
  Status reveal(const std::filesystem::path& path) override {
    (void)HeadlessDesktop::reveal(path);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return gerror(error);
    const gchar* uris[] = {nullptr, nullptr};
    std::string uri = uri_of(path.string());
    uris[0] = uri.c_str();
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) return gerror(error);
    g_variant_unref(reply);
    return ok();
  }
};

}  // namespace

std::shared_ptr<HeadlessDesktop> gio_desktop() { return std::make_shared<GioDesktop>(); }

}  // namespace kv::platform::ui
