// A GTK module that the program's tests load into the real `kelvarun` (GTK_MODULES names
// it): it runs scripts in the Library window's page for them. It listens on the Unix
// socket that KV_LIBRARY_PROBE names, one JSON request per connection:
//   {"script":".."} -> {"ok":true,"value":".."}  (the script's value as text)
// and {"ok":false,"error":".."} when no Library window is open or the script fails. Only
// the process of the program itself serves: helpers and the web engine's processes that
// load GTK too leave the socket alone.

#include <errno.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

namespace {

constexpr size_t kMaxRequest = 1 << 20;
// How long a script may take on the program's main loop before it is answered as failed.
constexpr std::chrono::seconds kScriptLimit{20};

struct Answer {
  bool ok = false;
  std::string text;  // the value, or what went wrong
};

WebKitWebView* web_view_in(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  gtk_container_forall(
      GTK_CONTAINER(widget),
      [](GtkWidget* child, gpointer data) {
        auto* found = static_cast<WebKitWebView**>(data);
        if (!*found) *found = web_view_in(child);
      },
      &found);
  return found;
}

// The web view of the program's open windows; the program has one, the Library's.
WebKitWebView* library_view() {
  GList* windows = gtk_window_list_toplevels();
  WebKitWebView* found = nullptr;
  for (GList* w = windows; w && !found; w = w->next) found = web_view_in(GTK_WIDGET(w->data));
  g_list_free(windows);
  return found;
}

struct Asked {
  std::string script;
  std::promise<Answer> answer;
};

// Runs on the main loop, where the window lives.
gboolean evaluate(gpointer data) {
  std::unique_ptr<std::shared_ptr<Asked>> held(static_cast<std::shared_ptr<Asked>*>(data));
  WebKitWebView* view = library_view();
  if (!view) {
    (*held)->answer.set_value({false, "no Library window is open"});
    return G_SOURCE_REMOVE;
  }
  // The script is read before the request is let go of: the order of a call's arguments is
  // the compiler's.
  const std::string script = (*held)->script;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Asked>> held(static_cast<std::shared_ptr<Asked>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          (*held)->answer.set_value({false, error ? error->message : "the script failed"});
          if (error) g_error_free(error);
          return;
        }
        char* text = jsc_value_to_string(value);
        (*held)->answer.set_value({true, text ? text : ""});
        g_free(text);
        g_object_unref(value);
      },
      held.release());
  return G_SOURCE_REMOVE;
}

Answer run_script(const std::string& script) {
  auto asked = std::make_shared<Asked>();
  asked->script = script;
  auto answer = asked->answer.get_future();
  g_main_context_invoke(nullptr, evaluate, new std::shared_ptr<Asked>(asked));
  if (answer.wait_for(kScriptLimit) != std::future_status::ready) return {false, "the Library window didn't answer"};
  return answer.get();
}

void serve_one(int fd) {
  std::string request;
  char buf[8192];
  while (request.find('\n') == std::string::npos && request.size() < kMaxRequest) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    request.append(buf, static_cast<size_t>(n));
  }
  nlohmann::json reply;
  const auto parsed = nlohmann::json::parse(request.substr(0, request.find('\n')), nullptr, false);
  if (!parsed.is_object() || !parsed.contains("script") || !parsed["script"].is_string()) {
    reply = {{"ok", false}, {"error", "a request is {\"script\": TEXT}"}};
  } else {
    const Answer answer = run_script(parsed["script"].get<std::string>());
    reply = answer.ok ? nlohmann::json{{"ok", true}, {"value", answer.text}}
                      : nlohmann::json{{"ok", false}, {"error", answer.text}};
  }
  const std::string line = reply.dump() + "\n";
  for (size_t sent = 0; sent < line.size();) {
    const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// The socket at `path`, listening; -1 when another process serves there or it can't be made.
int listen_at(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "library probe: the socket path %s is too long\n", path.c_str());
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    ::close(fd);  // an earlier copy of the program serves there
    return -1;
  }
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    std::fprintf(stderr, "library probe: couldn't listen at %s: %s\n", path.c_str(), std::strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
  const char* path = std::getenv("KV_LIBRARY_PROBE");
  if (!path || !*path || std::strcmp(program_invocation_short_name, "kelvarun") != 0) return;
  const int fd = listen_at(path);
  if (fd < 0) return;
  // Serves for as long as the program runs, one request at a time.
  std::thread([fd] {
    for (;;) {
      const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      serve_one(client);
      ::close(client);
    }
  }).detach();
}
