// kvtool library: the Library window's data API from outside. `serve` answers the web
// app and its data routes over HTTP on 127.0.0.1 for browser tests (every request must
// carry the token; lines on standard input plug drives in and out); `api` answers one
// request on standard output.

#include <httplib.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "core/src/json.h"
#include "core/src/settings.h"
#include "index/src/index.h"
#include "library/src/serve.h"
#include "tools/kvtool/registry.h"

namespace KV_UNITY_ID {

using Args = std::vector<std::string>;
using kv::json::Json;
namespace api = kv::library::api;

int fail(const kv::Error& e) {
  std::cerr << "kvtool: " << e.to_string() << '\n';
  return 1;
}

// Desktop actions are not run here: each one is printed as a JSON line instead.
struct PrintingDesktop : api::Desktop {
  std::mutex mu;
  // One line of JSON on standard output, never mixed with another thread's.
  void print_line(const Json& j) {
    std::lock_guard lock(mu);
    kvtool::print_json_line(kv::json::compact(j));
  }
  kv::Status print(const char* action, const std::string& arg, const std::optional<std::string>& app = std::nullopt) {
    Json j{{"desktop", action}, {"arg", arg}};
    if (app) j["app"] = *app;
    print_line(j);
    return kv::ok();
  }
  kv::Status open(const std::string& path, const std::optional<std::string>& app) override {
    return print("open", path, app);
  }
  kv::Status reveal(const std::string& path) override { return print("reveal", path); }
  kv::Status copy_text(const std::string& text) override { return print("copy_text", text); }
  kv::Status quick_look(const std::string& path) override { return print("quick_look", path); }
  std::vector<api::AppInfo> apps_for(const std::string&) override { return {}; }
  bool is_app(const std::string&) override { return false; }
};

// The drives that count as plugged in, at the place they were catalogued from; a test
// may change them while the server runs, as a drive is unplugged or plugged in.
class Plugged {
 public:
  void catalogued(std::vector<kv::index::Drive> drives) {
    std::lock_guard lock(mu_);
    catalogued_ = std::move(drives);
  }
  // A drive plugged in now (the one of that name, when it is known, is replaced).
  void plug(const kv::index::Drive& drive) {
    std::lock_guard lock(mu_);
    for (auto* list : {&catalogued_, &plugged_})
      std::erase_if(*list, [&](const kv::index::Drive& d) { return d.name == drive.name; });
    catalogued_.push_back(drive);
    plugged_.push_back(drive);
  }
  // Exactly the drives named (by name or volume UUID) become plugged in; gives their names.
  std::vector<std::string> set(const std::vector<std::string>& online) {
    std::lock_guard lock(mu_);
    plugged_.clear();
    std::vector<std::string> names;
    for (const auto& d : catalogued_) {
      for (const auto& o : online) {
        if (o == d.name || (d.volume_id && o == *d.volume_id)) {
          plugged_.push_back(d);
          names.push_back(d.name);
          break;
        }
      }
    }
    return names;
  }
  std::vector<kv::index::Drive> list() {
    std::lock_guard lock(mu_);
    return plugged_;
  }

 private:
  std::mutex mu_;
  std::vector<kv::index::Drive> catalogued_, plugged_;
};

// The index in `config`/index, with the drives named in `online` plugged in.
kv::Result<std::shared_ptr<kv::index::Index>> open_index(const std::optional<std::string>& config,
                                                         const std::shared_ptr<Plugged>& plugged,
                                                         const std::vector<std::string>& online) {
  // The Library only reads the index: a damaged one fails its searches and stays in place.
  if (!config) return kv::index::Index::open_default(kv::index::Opening::Reader);
  KV_TRY(auto idx, kv::index::Index::open(
                       std::filesystem::path(*config) / "index", [plugged] { return plugged->list(); },
                       kv::system_clock(), kv::index::Opening::Reader));
  KV_TRY(auto rows, idx->read([&](kv::index::db::Connection& c) -> kv::Result<std::vector<kv::index::Drive>> {
    KV_TRY(auto st, kv::index::db::Stmt::prepare(c, "SELECT name, volume_id, mount_point, total_bytes, file_system FROM drives"));
    std::vector<kv::index::Drive> out;
    for (;;) {
      KV_TRY(bool row, st.step());
      if (!row) break;
      kv::index::Drive d;
      d.name = st.text(0);
      d.volume_id = st.opt_text(1);
      d.mount_point = st.opt_text(2).value_or("");
      d.total_bytes = static_cast<uint64_t>(st.i64(3));
      d.file_system = st.opt_text(4).value_or("");
      d.external = true;
      out.push_back(std::move(d));
    }
    return out;
  }));
  plugged->catalogued(std::move(rows));
  plugged->set(online);
  idx->set_require_mount_roots(false);
  idx->refresh_drives();
  return idx;
}

struct Options {
  std::optional<std::string> config, token, method, body;
  std::optional<uint16_t> port;
  std::vector<std::string> online;
  std::vector<std::string> rest;
};

std::optional<Options> read_options(const Args& args, std::string& problem) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) != 0) {
      o.rest.push_back(a);
      continue;
    }
    if (i + 1 >= args.size()) {
      problem = "missing value after " + a;
      return std::nullopt;
    }
    const std::string& v = args[++i];
    if (a == "--config") o.config = v;
    else if (a == "--token") o.token = v;
    else if (a == "--online") o.online.push_back(v);
    else if (a == "--method") o.method = v;
    else if (a == "--body") o.body = v;
    else if (a == "--port") {
      uint16_t p = 0;
      auto [end, err] = std::from_chars(v.data(), v.data() + v.size(), p);
      if (err != std::errc() || end != v.data() + v.size()) {
        problem = "not a port: " + v;
        return std::nullopt;
      }
      o.port = p;
    } else {
      problem = "unknown option " + a;
      return std::nullopt;
    }
  }
  return o;
}

bool same_text(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The token from the "kvtoken" cookie or the X-Kv-Token header.
std::string presented_token(const httplib::Request& req) {
  if (req.has_header("X-Kv-Token")) return req.get_header_value("X-Kv-Token");
  std::string cookies = req.get_header_value("Cookie");
  size_t at = 0;
  while (at < cookies.size()) {
    size_t end = cookies.find(';', at);
    std::string part = cookies.substr(at, end == std::string::npos ? std::string::npos : end - at);
    size_t start = part.find_first_not_of(' ');
    if (start != std::string::npos && part.compare(start, 8, "kvtoken=") == 0) return part.substr(start + 8);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return {};
}

// The pass a line on standard input runs, as the indexer's status shows it.
struct Running {
  std::mutex mu;
  std::shared_ptr<kv::index::ScanControl> control;
  std::optional<kv::index::IndexerStatus> status() {
    std::lock_guard lock(mu);
    if (!control) return std::nullopt;
    return kv::index::IndexerStatus{control->progress()};
  }
};

// Catalogues the folder of a {"scan": {"root", "name", "uuid"}} line as a drive plugged in
// now, as the indexer catalogues a drive (without its pictures, moments, texts or speech);
// gives the pass's report, or the error.
Json scan_line(const Json& asked, kv::index::Index& index, Plugged& plugged, Running& running) {
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!asked.contains(key) || !asked[key].is_string()) return std::nullopt;
    return asked[key].get<std::string>();
  };
  auto root = text("root");
  if (!root) return Json{{"error", "which folder?"}};
  kv::index::Drive drive;
  drive.mount_point = *root;
  drive.name = text("name").value_or(std::filesystem::path(*root).filename().string());
  drive.volume_id = text("uuid");
  drive.file_system = "folder";
  drive.total_bytes = 1'000'000'000;
  drive.external = true;
  plugged.plug(drive);
  index.refresh_drives();
  kv::index::PassOptions opts;
  opts.background = false;
  opts.previews = opts.embeddings = opts.frames = opts.vision = opts.speech = false;
  auto control = std::make_shared<kv::index::ScanControl>();
  {
    std::lock_guard lock(running.mu);
    running.control = control;
  }
  auto report = index.scan(drive, opts, *control);
  {
    std::lock_guard lock(running.mu);
    running.control.reset();
  }
  if (!report.ok()) return Json{{"error", report.error().to_string()}};
  return kv::index::to_json(*report);
}

// The test server's threads, and how long a used connection may wait for its next request.
constexpr size_t kServeThreads = 64;
constexpr time_t kServeKeepAliveSeconds = 1;
// How long the kernel holds a new connection for its first request, and how many it holds.
constexpr int kServeFirstRequestSeconds = 60;
constexpr int kServeBacklog = 256;

// cpp-httplib hands each connection to a worker as soon as it is accepted, and the worker
// waits for the first request no longer than between requests. A browser sends a request
// again when a connection it had kept for later turns out closed, but not on the connection
// it has just opened for it: a first request that came late (the browser held up on a
// loaded machine) failed the page's load. So a connection is accepted only once its first
// request has come (TCP_DEFER_ACCEPT): until then it holds no worker and is never closed
// for waiting, and the sockets a browser opens ahead of need cost the server nothing.
class Server : public httplib::Server {
 public:
  // After binding. cpp-httplib listens with a backlog of 5, which also bounds how many new
  // connections the kernel may hold; listening again only raises it.
  bool hold_new_connections() {
    const int held = kServeFirstRequestSeconds;
    return ::listen(svr_sock_, kServeBacklog) == 0 &&
           ::setsockopt(svr_sock_, IPPROTO_TCP, TCP_DEFER_ACCEPT, &held, sizeof held) == 0;
  }
};

int serve(const Args& args) {
  std::string problem;
  auto o = read_options(args, problem);
  if (!o) return kvtool::usage_error(problem);
  if (!o->config || !o->port || !o->token || o->token->empty() || !o->rest.empty())
    return kvtool::usage_error("usage: kvtool library serve --config DIR --port P --token T [--online DRIVE]...");
  auto plugged = std::make_shared<Plugged>();
  auto idx = open_index(o->config, plugged, o->online);
  std::shared_ptr<kv::index::Index> index;
  if (idx.ok()) index = *idx;
  else std::cerr << "kvtool: " << idx.error().context("couldn't open the media index").to_string() << '\n';
  auto desktop = std::make_shared<PrintingDesktop>();
  auto running = std::make_shared<Running>();
  auto the_api = std::make_shared<api::Api>(index, [running] { return running->status(); }, desktop);
  auto workers = kv::library::Workers::start();
  const std::string token = *o->token;
  // No indexer runs here: a folder the Library asks to be looked at again is printed,
  // {"look_again": {"drive": KEY, "folder": PATH}}.
  if (index) {
    std::weak_ptr<kv::index::Index> weak = index;
    index->on_look_again([weak, desktop] {
      auto idx = weak.lock();
      if (!idx) return;
      for (const auto& [drive, folders] : idx->take_look_again()) {
        for (const auto& folder : folders) desktop->print_line(Json{{"look_again", {{"drive", drive}, {"folder", folder}}}});
      }
    });
  }

  Server server;
  // Each connection holds one of the pool's threads while it is open, so the idle sockets a
  // browser keeps after using them must neither fill the pool nor stay long.
  server.new_task_queue = [] { return new httplib::ThreadPool(kServeThreads); };
  server.set_keep_alive_timeout(kServeKeepAliveSeconds);
  server.set_read_timeout(kServeKeepAliveSeconds, 0);
  // The token is checked before anything else; the request is routed with its body read.
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    // The first address carries the token once: it becomes a cookie for the page.
    if (req.path == "/" && req.has_param("token") && same_text(req.get_param_value("token"), token)) {
      res.set_header("Set-Cookie", "kvtoken=" + token + "; Path=/; HttpOnly; SameSite=Strict");
      res.set_redirect("/");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!same_text(presented_token(req), token)) {
      res.status = 403;
      res.set_content(R"({"error":"forbidden"})", "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto route = [&](const httplib::Request& req, httplib::Response& res) {
    std::string address = "tarvolk://app" + req.target;
    std::promise<kv::library::HttpAnswer> answered;
    auto done = answered.get_future();
    kv::library::dispatch(the_api, workers, req.method, address, req.body,
                          [&answered](kv::library::HttpAnswer a) { answered.set_value(std::move(a)); });
    auto a = done.get();
    res.status = a.status;
    std::string type = "application/octet-stream";
    for (const auto& [k, v] : a.headers) {
      if (k == "Content-Type") type = v;
      else res.set_header(k, v);
    }
    // The answer goes out as it is, never compressed: the window's scheme handler hands the
    // web view plain bytes too, and compressing on loopback only costs (brotli at its top
    // quality took hundreds of milliseconds over a page of search results).
    // (A body given with its length is sent untouched; set_content would be compressed.)
    if (a.body.empty()) {
      res.set_content("", type);
    } else {
      auto body = std::make_shared<std::string>(std::move(a.body));
      res.set_content_provider(body->size(), type, [body](size_t offset, size_t length, httplib::DataSink& sink) {
        return sink.write(body->data() + offset, length);
      });
    }
  };
  server.Get(".*", route);
  server.Post(".*", route);
  server.Put(".*", route);
  server.Patch(".*", route);
  server.Delete(".*", route);
  server.Options(".*", route);
  int port = *o->port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", *o->port) ? *o->port : -1);
  if (port < 0) return fail(kv::Error("couldn't listen on 127.0.0.1 port " + std::to_string(*o->port)));
  if (!server.hold_new_connections())
    return fail(kv::Error(std::string("couldn't hold new connections for their first request: ") + std::strerror(errno)));
  kvtool::print_json_line(kv::json::compact(Json{{"url", "http://127.0.0.1:" + std::to_string(port) + "/?token=" + token}}));
  // A line {"online": [drive, ...]} on standard input plugs in exactly those drives (the
  // others go away); the change is confirmed with the names now plugged in. A line
  // {"scan": {"root": DIR, "name": NAME, "uuid": UUID}} plugs in the folder as a drive and
  // catalogues it, the status showing the pass meanwhile; {"scanned": report or error}
  // confirms it. Other lines are ignored.
  std::thread([plugged, the_api, desktop, index, running] {
    std::string line;
    while (std::getline(std::cin, line)) {
      Json asked = Json::parse(line, nullptr, false);
      if (asked.is_object() && asked.contains("scan") && asked["scan"].is_object() && index) {
        Json report = scan_line(asked["scan"], *index, *plugged, *running);
        the_api->drives_changed();
        desktop->print_line(Json{{"scanned", std::move(report)}});
        continue;
      }
      if (!asked.is_object() || !asked.contains("online") || !asked["online"].is_array()) continue;
      std::vector<std::string> names;
      for (const auto& n : asked["online"])
        if (n.is_string()) names.push_back(n.get<std::string>());
      Json now = plugged->set(names);
      the_api->drives_changed();
      desktop->print_line(Json{{"online", std::move(now)}});
    }
  }).detach();
  if (!server.listen_after_bind()) return fail(kv::Error("the server stopped"));
  return 0;
}

int one_request(const Args& args) {
  std::string problem;
  auto o = read_options(args, problem);
  if (!o) return kvtool::usage_error(problem);
  if (o->rest.size() != 1)
    return kvtool::usage_error("usage: kvtool library api PATH_AND_QUERY [--method M] [--body TEXT] [--config DIR] [--online DRIVE]...");
  auto idx = open_index(o->config, std::make_shared<Plugged>(), o->online);
  if (!idx.ok()) return fail(idx.error().context("couldn't open the media index"));
  api::Api the_api(*idx, api::StatusSource{}, std::make_shared<PrintingDesktop>());
  std::string address = "tarvolk://app" + (o->rest[0].rfind("/", 0) == 0 ? o->rest[0] : "/" + o->rest[0]);
  the_api.received(address);
  auto reply = the_api.handle(o->method.value_or("GET"), address, o->body.value_or(""));
  Json body = reply.content_type == "application/json" ? Json::parse(reply.body, nullptr, false) : Json(nullptr);
  if (body.is_discarded() || body.is_null()) body = reply.body.size() > 4096 ? Json(std::to_string(reply.body.size()) + " bytes") : Json(reply.body);
  kvtool::print_json_line(kv::json::compact(Json{{"body", body},
                                                 {"cacheable", reply.cacheable},
                                                 {"content_type", reply.content_type},
                                                 {"status", reply.status}}));
  return 0;
}

kvtool::Register library_cmd(
    "library",
    {{"serve --config DIR --port P --token T [--online DRIVE]...",
      "serve the Library web app and its data API on 127.0.0.1 (tests only)"},
     {"api PATH_AND_QUERY [--method M] [--body TEXT] [--config DIR] [--online DRIVE]...",
      "answer one Library data-API request"}},
    [](const Args& args) {
      if (args.empty()) return kvtool::usage_error("usage: kvtool library serve|api ...");
      Args rest(args.begin() + 1, args.end());
      if (args[0] == "serve") return serve(rest);
      if (args[0] == "api") return one_request(rest);
      return kvtool::usage_error("unknown library command " + args[0]);
    });

}  // namespace
