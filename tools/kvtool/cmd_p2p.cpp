// kvtool p2p: endpoint ids, an echo server and a dialler that checks the echo.

#include <chrono>
#include <iostream>
#include <thread>

#include "core/src/json.h"
#include "p2p/src/addr_json.h"
#include "p2p/src/endpoint.h"
#include "remote/src/keys.h"
#include "tools/kvtool/registry.h"

namespace {

using namespace kv;
using namespace kv::p2p;

struct Options {
  std::map<std::string, std::string> named;
  std::vector<std::string> positional;
};

kv::Result<Options> parse(const std::vector<std::string>& args, size_t from, const std::set<std::string>& known) {
  Options o;
  for (size_t i = from; i < args.size(); ++i) {
    if (args[i].rfind("--", 0) == 0) {
      if (!known.count(args[i])) return kv::Error("unknown option " + args[i]);
      if (i + 1 >= args.size()) return kv::Error(args[i] + " needs a value");
      o.named[args[i]] = args[i + 1];
      ++i;
    } else {
      o.positional.push_back(args[i]);
    }
  }
  return o;
}

asio::awaitable<void> echo_stream(std::shared_ptr<BiStream> s) {
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    auto n = co_await s->recv.read(buf);
    if (!n || *n == 0) break;
    if (!co_await s->send.write_all(std::span<const uint8_t>(buf.data(), *n))) co_return;
  }
  (void)co_await s->send.finish();
}

struct CloseAfter {
  bool set = false;
  uint64_t code = 0;
  std::string reason;
};

asio::awaitable<void> serve_connection(Connection conn, CloseAfter close_after) {
  auto ex = co_await asio::this_coro::executor;
  if (close_after.set) {
    conn.close(close_after.code, close_after.reason);
    co_return;
  }
  for (;;) {
    auto bi = co_await conn.accept_bi();
    if (!bi) co_return;
    asio::co_spawn(ex, echo_stream(std::make_shared<BiStream>(std::move(*bi))), asio::detached);
  }
}

std::vector<uint8_t> pattern(size_t n, size_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = static_cast<uint32_t>(seed * 2654435761u + 1);
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    v[i] = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

asio::awaitable<void> write_side(std::shared_ptr<SendStream> send, std::shared_ptr<std::vector<uint8_t>> data,
                                 std::shared_ptr<std::optional<Status>> done) {
  auto st = co_await send->write_all(*data);
  if (st) st = co_await send->finish();
  done->emplace(st);
}

asio::awaitable<Status> echo_once(Connection conn, size_t bytes, size_t seed) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return bi.error();
  auto data = std::make_shared<std::vector<uint8_t>>(pattern(bytes, seed));
  auto send = std::make_shared<SendStream>(std::move(bi->send));
  auto done = std::make_shared<std::optional<Status>>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, write_side(send, data, done), asio::detached);
  std::vector<uint8_t> back(bytes);
  auto st = co_await bi->recv.read_exact(back);
  if (!st) co_return st;
  uint8_t extra;
  auto end = co_await bi->recv.read(std::span<uint8_t>(&extra, 1));
  if (!end) co_return end.error();
  if (*end != 0) co_return Error("the echo is longer than what was sent");
  while (!done->has_value()) {
    asio::steady_timer t(ex, std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
  }
  if (!**done) co_return **done;
  if (back != *data) co_return Error("the echo differs from what was sent");
  co_return ok();
}

asio::awaitable<void> one_stream(Connection c, size_t bytes, size_t seed, std::shared_ptr<size_t> remaining,
                                 std::shared_ptr<std::optional<Error>> first_error) {
  auto st = co_await echo_once(c, bytes, seed);
  if (!st && !*first_error) {
    // A stream that fails because the peer closed the connection reports the close.
    auto reason = c.close_reason();
    *first_error = reason ? Error(reason->to_string()) : st.error();
  }
  --*remaining;
}

struct DialResult {
  std::optional<Error> error;
  double ms = 0;
};

asio::awaitable<void> dial_all(std::shared_ptr<Endpoint> ep, EndpointAddr addr, std::string alpn, size_t streams,
                               size_t bytes, std::shared_ptr<DialResult> out) {
  auto start = std::chrono::steady_clock::now();
  auto conn = co_await ep->connect(addr, alpn);
  if (!conn) {
    out->error = conn.error();
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  auto remaining = std::make_shared<size_t>(streams);
  auto first_error = std::make_shared<std::optional<Error>>();
  for (size_t i = 0; i < streams; ++i) {
    asio::co_spawn(ex, one_stream(*conn, bytes, i, remaining, first_error), asio::detached);
  }
  while (*remaining > 0) {
    asio::steady_timer t(ex, std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
  }
  out->ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (*first_error) out->error = **first_error;
  conn->close(0, "bye");
}

int cmd_id(const Options& o) {
  if (!o.named.count("--key")) return kvtool::usage_error("p2p id needs --key FILE");
  auto key = remote::load_or_create_key(o.named.at("--key"));
  if (!key) {
    std::cerr << "kvtool: " << key.error().to_string() << '\n';
    return 1;
  }
  std::cout << key->public_key().to_hex() << '\n';
  return 0;
}

int cmd_serve(const Options& o) {
  if (!o.named.count("--key") || !o.named.count("--alpn")) return kvtool::usage_error("p2p serve needs --key and --alpn");
  auto key = remote::load_or_create_key(o.named.at("--key"));
  if (!key) {
    std::cerr << "kvtool: " << key.error().to_string() << '\n';
    return 1;
  }
  CloseAfter close_after;
  if (o.named.count("--close")) {
    // CODE:REASON: close every connection at once with that code and reason.
    const std::string& v = o.named.at("--close");
    auto colon = v.find(':');
    close_after.set = true;
    close_after.code = std::stoull(v.substr(0, colon));
    close_after.reason = colon == std::string::npos ? "" : v.substr(colon + 1);
  }
  SocketAddr bind(asio::ip::make_address("127.0.0.1"), 0);
  if (o.named.count("--bind")) {
    auto b = parse_socket_addr(o.named.at("--bind"));
    if (!b) return kvtool::usage_error(b.error().to_string());
    bind = *b;
  }
  RelayMap relays;
  if (o.named.count("--relay")) relays.push_back(RelayNode{o.named.at("--relay"), std::nullopt});
  asio::io_context io;
  auto ep = Endpoint::builder()
                .secret_key(*key)
                .relay_map(relays)
                .bind_addr(bind)
                .alpn(o.named.at("--alpn"),
                      [close_after](Connection c) -> asio::awaitable<void> { return serve_connection(c, close_after); })
                .bind(io.get_executor());
  if (!ep) {
    std::cerr << "kvtool: " << ep.error().to_string() << '\n';
    return 1;
  }
  kvtool::print_json_line(json::compact(addr_to_json((*ep)->addr())));
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  return 0;
}

int cmd_dial(const Options& o) {
  if (o.positional.size() != 1 || !o.named.count("--alpn")) {
    return kvtool::usage_error("p2p dial needs ADDR_JSON and --alpn");
  }
  auto addr = addr_from_json_text(o.positional[0]);
  if (!addr) return kvtool::usage_error(addr.error().to_string());
  size_t streams = o.named.count("--streams") ? std::stoull(o.named.at("--streams")) : 1;
  size_t bytes = o.named.count("--bytes") ? std::stoull(o.named.at("--bytes")) : 1024;
  asio::io_context io;
  auto ep = Endpoint::builder().bind_addr(SocketAddr(asio::ip::make_address("127.0.0.1"), 0)).bind(io.get_executor());
  if (!ep) {
    std::cerr << "kvtool: " << ep.error().to_string() << '\n';
    return 1;
  }
  auto result = std::make_shared<DialResult>();
  asio::co_spawn(io, dial_all(*ep, *addr, o.named.at("--alpn"), streams, bytes, result),
                 [&](std::exception_ptr) { (*ep)->close(); });
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  if (result->error) {
    std::cout << result->error->to_string() << '\n';
    return 1;
  }
  json::Json j;
  j["ok"] = true;
  j["streams"] = streams;
  j["bytes"] = bytes;
  j["ms"] = static_cast<uint64_t>(result->ms);
  kvtool::print_json_line(json::compact(j));
  return 0;
}

kvtool::Register reg("p2p",
                     {{"id --key FILE", "the endpoint id of the key in FILE"},
                      {"serve --key FILE --alpn ALPN [--relay URL] [--bind ADDR] [--close CODE:REASON]",
                       "an echo server on a QUIC endpoint"},
                      {"dial ADDR_JSON --alpn ALPN [--streams N] [--bytes B]", "send bytes to an echo server and check them"}},
                     [](const std::vector<std::string>& args) -> int {
                       if (args.empty()) return kvtool::usage_error("p2p needs id, serve or dial");
                       auto o = parse(args, 1, {"--key", "--alpn", "--relay", "--bind", "--close", "--streams", "--bytes"});
                       if (!o) return kvtool::usage_error(o.error().to_string());
                       if (args[0] == "id") return cmd_id(*o);
                       if (args[0] == "serve") return cmd_serve(*o);
                       if (args[0] == "dial") return cmd_dial(*o);
                       return kvtool::usage_error("unknown p2p command: " + args[0]);
                     });

}  // namespace
