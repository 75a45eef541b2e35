/*
 * Carries out the Library's desktop actions through GIO and GTK: opening, revealing and previewing
 * files, copying text, and listing the applications for a file's type. Clipboard work goes to the
 * main loop's thread through on_main, which waits on the clock for its answer, while the previews
 * and chosen applications are launched from the calling thread. A preview is a child process whose
 * pid and path are kept under a mutex, so that a later request can close or replace it.
 */
#include "tray/src/library/desktop_gio.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/src/say.h"
#include "core/src/unicode.h"
#include "platform/src/ui/desktop.h"
#include "platform/src/ui/main_thread_request.h"

namespace kv::library {

namespace {

template <class T>
struct Unref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
// Owns one reference, so it is for GIO calls that hand over a new reference, not for borrowed
// pointers such as the list entries in apps_for.
template <class T>
using GPtr = std::unique_ptr<T, Unref<T>>;

// Takes over `e` and frees it, so a caller must not touch the error afterwards. A call that failed
// without setting an error still gives a message.
Error gerror(GError* e, const std::string& context) {
  Error out(e ? e->message : "unknown error");
  if (e) g_error_free(e);
  return out.context(context);
}

// File names here are bytes that need not be UTF-8, so what doesn't decode is replaced before the
// name goes into a message.
std::string name_of(const std::string& path) {
  return unicode::from_utf8_lossy(std::filesystem::path(path).filename().string());
}

// A hand-off that failed, as the menu says one: the desktop's plain reason to the user, the
// system's own words to the log.
Error plainly(const std::string& failed, const Error& why) {
  say_on_stderr(why.context(failed).to_string());
  return platform::ui::said_plainly(failed, why);
}

std::string content_type(const std::string& path) {
  GPtr<GFile> file(g_file_new_for_path(path.c_str()));
  // A synchronous query that follows symbolic links. It gives null when the file can't be read,
  // and the type then falls back to the generic binary one.
  GPtr<GFileInfo> info(g_file_query_info(file.get(), G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE,
                                         nullptr, nullptr));
  const char* type = info ? g_file_info_get_content_type(info.get()) : nullptr;
  return type ? type : "application/octet-stream";
}

// Runs `f` on the main loop's thread and waits on `clock` for how it went (at once when
// already there). A main loop that doesn't take it within kDesktopTakeLimit has it dropped
// unrun: the caller is told it failed, and so it never happens.
Status on_main(Clock& clock, std::function<Status()> f, std::string_view what) {
  // The thread that owns the default context would wait here for a source only it can run, so it
  // calls `f` directly.
  if (g_main_context_is_owner(g_main_context_default())) return f();
  struct Job {
    std::function<Status()> f;
    std::shared_ptr<platform::ui::MainThreadRequest> request;
  };
  return platform::ui::ask_main_thread(
      clock, what,
      [&](std::shared_ptr<platform::ui::MainThreadRequest> request) {
        // An idle source of the default context, never a call on this thread: only the
        // main loop's thread may touch the window system.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
              // The source's destroy notify deletes the job, so nothing is freed here. The job
              // shares the request with the waiting caller; once that caller has given up, take()
              // refuses and `f` stays unrun.
              auto* job = static_cast<Job*>(p);
              if (job->request->take()) job->request->answer(job->f());
              return G_SOURCE_REMOVE;
            },
            new Job{std::move(f), std::move(request)}, [](gpointer p) { delete static_cast<Job*>(p); });
        return true;
      },
      platform::ui::kDesktopTakeLimit);
}

class GioDesktop final : public api::Desktop {
 public:
  explicit GioDesktop(Clock& clock) : clock_(clock) {}
  ~GioDesktop() override {
    std::lock_guard lock(mu_);
    // The child was started without automatic reaping, so it is waited for after the signal, or it
    // would stay behind as a zombie.
    if (preview_pid_ > 0) {
      ::kill(preview_pid_, SIGTERM);
      ::waitpid(preview_pid_, nullptr, 0);
    }
  }

  Status open(const std::string& path, const std::optional<std::string>& app) override {
    if (!app) {
      if (auto opened = platform::ui::open_with_default(path); !opened)
        return plainly("Couldn't open \u201c" + name_of(path) + "\u201d", opened.error());
      return ok();
    }
    GError* err = nullptr;
    GPtr<GFile> file(g_file_new_for_path(path.c_str()));
    GPtr<GDesktopAppInfo> info(g_desktop_app_info_new(app->c_str()));
    if (!info) return Error(*app + " isn't an app");
    // A one-element list on the stack: the launch only reads it, so neither the list nor the file
    // is handed over.
    GList files{file.get(), nullptr, nullptr};
    if (!g_app_info_launch(G_APP_INFO(info.get()), &files, nullptr, &err)) return gerror(err, "couldn't run " + *app);
    return ok();
  }

  Status reveal(const std::string& path) override {
    if (auto shown = platform::ui::reveal_in_files(path); !shown)
      return plainly("Couldn't show \u201c" + name_of(path) + "\u201d in Files", shown.error());
    return ok();
  }

  Status copy_text(const std::string& text) override {
    // The text is captured by value because the job may still sit in the main loop after this call
    // has given up waiting.
    return on_main(clock_, [text]() -> Status {
      if (!gdk_display_get_default()) return Error("couldn't copy: no display");
      GtkClipboard* clip = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      gtk_clipboard_set_text(clip, text.c_str(), static_cast<gint>(text.size()));
      // Asks the clipboard manager to keep the text, so that it can outlast this program.
      gtk_clipboard_store(clip);
      return ok();
    }, "the copy to the clipboard");
  }

  Status quick_look(const std::string& path) override {
    std::lock_guard lock(mu_);
    if (preview_pid_ > 0) {
      // With WNOHANG, 0 means the child still runs. A child that has already ended is reaped by
      // this very call, so it must not be waited for again.
      bool running = ::waitpid(preview_pid_, nullptr, WNOHANG) == 0;
      if (running) {
        ::kill(preview_pid_, SIGTERM);
        ::waitpid(preview_pid_, nullptr, 0);
      }
      // Forgotten as soon as it is reaped: the system may give the pid to another process, which a
      // later kill would hit.
      preview_pid_ = -1;
      std::error_code ec;
      // The comparison by file fails when either path no longer exists; equal path strings then
      // still count as the same file.
      bool same = std::filesystem::equivalent(preview_path_, path, ec) || preview_path_ == path;
      // The second request for a running preview only closes it. If the user had already closed
      // it, `running` is false and a new one starts below.
      if (running && same) return ok();
    }
    // The preview is the file's default application, started as a process of our own.
    GPtr<GAppInfo> info(g_app_info_get_default_for_type(content_type(path).c_str(), FALSE));
    if (!info || !G_IS_DESKTOP_APP_INFO(info.get())) return Error("no application shows this file").context("couldn't start the preview");
    GPtr<GFile> file(g_file_new_for_path(path.c_str()));
    char* uri = g_file_get_uri(file.get());
    GList uris{uri, nullptr, nullptr};
    GError* err = nullptr;
    GPid pid = -1;
    // Launching as manager gives the pid through the callback, and G_SPAWN_DO_NOT_REAP_CHILD
    // leaves the waiting to this class. Both are needed for closing the preview later.
    bool started = g_desktop_app_info_launch_uris_as_manager(
        G_DESKTOP_APP_INFO(info.get()), &uris, nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
        nullptr, nullptr, [](GDesktopAppInfo*, GPid p, gpointer out) { *static_cast<GPid*>(out) = p; }, &pid, &err);
    g_free(uri);
    if (!started) return gerror(err, "couldn't start the preview");
    preview_pid_ = pid;
    preview_path_ = path;
    return ok();
  }

  std::vector<api::AppInfo> apps_for(const std::string& path) override {
    std::string type = content_type(path);
    GPtr<GAppInfo> def(g_app_info_get_default_for_type(type.c_str(), FALSE));
    std::string def_id = def && g_app_info_get_id(def.get()) ? g_app_info_get_id(def.get()) : "";
    std::vector<api::AppInfo> out;
    GList* all = g_app_info_get_all_for_type(type.c_str());
    for (GList* l = all; l; l = l->next) {
      auto* info = static_cast<GAppInfo*>(l->data);
      const char* id = g_app_info_get_id(info);
      if (!id) continue;
      std::string name = unicode::from_utf8_lossy(g_app_info_get_display_name(info) ? g_app_info_get_display_name(info) : id);
      out.push_back(api::AppInfo{name, id, id == def_id});
    }
    g_list_free_full(all, g_object_unref);
    auto lower = [](std::string s) {
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    // The default must come first, since the pass below keeps the first entry of a name. With
    // "Viewer" and a default "viewer", the default is the one left.
    std::stable_sort(out.begin(), out.end(), [&](const api::AppInfo& a, const api::AppInfo& b) {
      if (a.is_default != b.is_default) return a.is_default;
      return lower(a.name) < lower(b.name);
    });
    std::vector<api::AppInfo> unique;
    std::vector<std::string> seen;
    for (auto& a : out) {
      if (std::find(seen.begin(), seen.end(), lower(a.name)) != seen.end()) continue;
      seen.push_back(lower(a.name));
      unique.push_back(std::move(a));
    }
    return unique;
  }

  bool is_app(const std::string& app) override {
    GPtr<GDesktopAppInfo> info(g_desktop_app_info_new(app.c_str()));
    return info != nullptr;
  }

 private:
  Clock& clock_;
  std::mutex mu_;
  // Guarded by mu_, like preview_path_; -1 while there is no child to signal or reap.
  GPid preview_pid_ = -1;
  std::string preview_path_;
};

}  // namespace

std::shared_ptr<api::Desktop> gio_desktop(Clock& clock) { return std::make_shared<GioDesktop>(clock); }

}  // namespace kv::library
