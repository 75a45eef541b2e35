// kvtool p2p: endpoint ids, an echo server and a dialler that checks the echo.

#include <asio/signal_set.hpp>

#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "core/src/json.h"
#include "p2p/src/addr_json.h"
#include "p2p/src/endpoint.h"
#include "p2p/src/endpoint_internal.h"
#include "p2p/src/lookup_client.h"
#include "p2p/src/lookup_record.h"
#include "remote/src/keys.h"
#include "tools/kvtool/registry.h"

namespace KV_UNITY_ID {

using namespace kv;
using namespace kv::p2p;

// Exercises the peer-to-peer endpoint from both ends. The serving side hands each accepted stream
// to its own coroutine, which either echoes the bytes or counts them, depending on the protocol
// the connection was made with. The dialling side opens its streams together on one connection,
// writes and reads each at the same time, and compares the answer with what it sent. Its
// coroutines share their state through shared pointers, and the result is read only after the
// threads running the io_context have joined. Command lines are parsed once, into one structure
// that the commands read.
struct Options {
  std::map<std::string, std::string> named;
  std::set<std::string> flags;
  std::vector<std::string> positional;
};

// Options that take no value.
const std::set<std::string> kFlags = {"--one-way"};

// `known` lists the options that take a value; those without one come from kFlags. Parsing starts
// at `from`, which lets the caller skip the command word.
kv::Result<Options> parse(const std::vector<std::string>& args, size_t from, const std::set<std::string>& known) {
  Options o;
  for (size_t i = from; i < args.size(); ++i) {
    if (kFlags.count(args[i])) {
      o.flags.insert(args[i]);
    } else if (args[i].rfind("--", 0) == 0) {
      if (!known.count(args[i])) return kv::Error("unknown option " + args[i]);
      if (i + 1 >= args.size()) return kv::Error(args[i] + " needs a value");
      // The next argument is taken as the value whatever it looks like, so `--key --alpn` stores
      // "--alpn" as the key. An option given twice keeps its last value.
      o.named[args[i]] = args[i + 1];
      ++i;
    } else {
      o.positional.push_back(args[i]);
    }
  }
  return o;
}

// Runs detached, so the shared pointer held as its parameter is what keeps the stream alive.
asio::awaitable<void> echo_stream(std::shared_ptr<BiStream> s) {
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    auto n = co_await s->recv.read(buf);
    if (!n || *n == 0) break;
    // The write is awaited before the next read. At most one 256 KiB buffer is held per stream,
    // and a peer that reads slowly slows down the reading here.
    if (!co_await s->send.write_all(std::span<const uint8_t>(buf.data(), *n))) co_return;
  }
  (void)co_await s->send.finish();
}

// `set` tells a missing --close from one with code 0 and an empty reason.
struct CloseAfter {
  bool set = false;
  uint64_t code = 0;
  std::string reason;
};

// The parameters are taken by value because the coroutine goes on after the handler that made it
// has returned. The loop ends when no further stream can be accepted, which is how a closed
// connection gets out of it.
asio::awaitable<void> serve_connection(Connection conn, CloseAfter close_after) {
  auto ex = co_await asio::this_coro::executor;
  if (close_after.set) {
    conn.close(close_after.code, close_after.reason);
    co_return;
  }
  for (;;) {
    auto bi = co_await conn.accept_bi();
    if (!bi) co_return;
    // Each stream gets a coroutine of its own, so a long echo doesn't hold up accepting the next
    // stream.
    asio::co_spawn(ex, echo_stream(std::make_shared<BiStream>(std::move(*bi))), asio::detached);
  }
}

// The protocol `p2p dial --one-way` speaks: each stream is read to its end and answered
// with the number of bytes read (8 bytes, big-endian).
constexpr const char* kCountAlpn = "kvtool/count/1";

asio::awaitable<void> count_stream(std::shared_ptr<BiStream> s) {
  std::vector<uint8_t> buf(256 * 1024);
  uint64_t total = 0;
  for (;;) {
    auto n = co_await s->recv.read(buf);
    // A stream that breaks gets no answer, so the dialler can't take a partial count for a real
    // one.
    if (!n) co_return;
    if (*n == 0) break;
    total += *n;
  }
  uint8_t answer[8];
  // The highest byte goes first. A total of 1024 gives six zero bytes, then 1024 >> 8 = 4, then 0;
  // transfer_once puts the number together again in the same order.
  for (int i = 0; i < 8; ++i) answer[i] = static_cast<uint8_t>(total >> (56 - 8 * i));
  if (co_await s->send.write_all(answer)) (void)co_await s->send.finish();
}

// Takes no CloseAfter, so --close has no effect on connections that speak the counting protocol.
asio::awaitable<void> count_connection(Connection conn) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto bi = co_await conn.accept_bi();
    if (!bi) co_return;
    asio::co_spawn(ex, count_stream(std::make_shared<BiStream>(std::move(*bi))), asio::detached);
  }
}

// Bytes no two streams send alike: stream i sends pattern[i, i + bytes).
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = 1;
  for (size_t i = 0; i < n; ++i) {
    // A linear congruential generator that relies on unsigned wrap-around at 32 bits. The top byte
    // is kept because the low byte of such a sequence repeats every 256 steps. The start value is
    // fixed, so each run sends the same bytes; the first is 1015568748 >> 24 = 60.
    x = x * 1664525u + 1013904223u;
    v[i] = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

// One object serves all streams of a dial. dial_all fills in the connection before it starts a
// stream; the rest is set by cmd_dial and not changed afterwards.
struct Transfer {
  Connection conn;
  std::shared_ptr<const std::vector<uint8_t>> data;  // made before the clock starts
  size_t bytes = 0;
  bool one_way = false;
};

// The span doesn't own its bytes. They belong to the Transfer, which cmd_dial holds until its
// threads have joined, so they outlast this coroutine even when the reading side gives up early.
asio::awaitable<void> write_side(std::shared_ptr<SendStream> send, std::span<const uint8_t> data,
                                 std::shared_ptr<std::optional<Status>> done) {
  auto st = co_await send->write_all(data);
  if (st) st = co_await send->finish();
  // Set after a failure as well as a success, since transfer_once waits for it.
  done->emplace(st);
}

// Sends stream `index`'s bytes and checks what comes back, as it comes.
asio::awaitable<Status> transfer_once(std::shared_ptr<Transfer> t, size_t index) {
  auto bi = co_await t->conn.open_bi();
  if (!bi) co_return bi.error();
  // With 1024 bytes, stream 3 sends pattern[3, 1027). The pattern is bytes + streams long, so the
  // highest index, streams - 1, still fits.
  std::span<const uint8_t> sent(t->data->data() + index, t->bytes);
  auto send = std::make_shared<SendStream>(std::move(bi->send));
  auto done = std::make_shared<std::optional<Status>>();
  auto ex = co_await asio::this_coro::executor;
  // Writing runs beside the reading. The echo server stops reading while its own write is blocked,
  // so sending a large amount before reading any of it back could leave both sides waiting for
  // each other.
  asio::co_spawn(ex, write_side(send, sent, done), asio::detached);
  // A wrong answer is only noted here and returned after the writer has finished, because a write
  // error takes precedence over it.
  std::optional<Status> checked;
  if (t->one_way) {
    // The limit is the exact size of a count. A shorter answer is caught by the size test below,
    // before its value is looked at.
    auto answer = co_await bi->recv.read_to_end(8);
    if (!answer) co_return answer.error();
    uint64_t count = 0;
    for (unsigned char c : *answer) count = count << 8 | c;
    if (answer->size() != 8) {
      checked = Error("the peer answered no count");
    } else if (count != t->bytes) {
      checked = Error("the peer counted " + std::to_string(count) + " bytes, not " + std::to_string(t->bytes));
    }
  } else {
    std::vector<uint8_t> buf(256 * 1024);
    size_t got = 0;
    bool differs = false;
    for (;;) {
      auto n = co_await bi->recv.read(buf);
      if (!n) co_return n.error();
      if (*n == 0) break;
      // Has to come before the comparison, which would otherwise read past the end of what was
      // sent.
      if (got + *n > sent.size()) co_return Error("the echo is longer than what was sent");
      // Once set it stays set and no more is compared, but reading goes on to the end of the
      // stream.
      differs = differs || std::memcmp(buf.data(), sent.data() + got, *n) != 0;
      got += *n;
    }
    if (got != sent.size() || differs) checked = Error("the echo differs from what was sent");
  }
  // Looks every millisecond whether write_side has left its status.
  while (!done->has_value()) {
    asio::steady_timer timer(ex, std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (!**done) co_return **done;
  co_return checked.value_or(ok());
}

// Counts `remaining` down whether the stream succeeded or failed, since dial_all waits for it to
// reach zero. The first error is kept and later ones are dropped.
asio::awaitable<void> one_stream(std::shared_ptr<Transfer> t, size_t index, std::shared_ptr<size_t> remaining,
                                 std::shared_ptr<std::optional<Error>> first_error) {
  auto st = co_await transfer_once(t, index);
  if (!st && !*first_error) {
    // A stream that fails because the peer closed the connection reports the close.
    auto reason = t->conn.close_reason();
    *first_error = reason ? Error(reason->to_string()) : st.error();
  }
  --*remaining;
}

// Written by dial_all and read by cmd_dial after the threads have joined. No error means that
// every stream was checked and matched.
struct DialResult {
  std::optional<Error> error;
  double connect_ms = 0;
  double ms = 0;
};

// `connect_ms` runs from the dial's start to the connection made; `ms` from the first
// stream opened to the last answer checked (the data to send is made before it starts).
asio::awaitable<void> dial_all(std::shared_ptr<Endpoint> ep, EndpointAddr addr, std::string alpn, size_t streams,
                               std::shared_ptr<Transfer> t, std::shared_ptr<DialResult> out) {
  const auto dialled = std::chrono::steady_clock::now();
  auto conn = co_await ep->connect(addr, alpn);
  // Taken before the result is looked at, so a failed dial has its time recorded too.
  out->connect_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - dialled).count();
  if (!conn) {
    out->error = conn.error();
    co_return;
  }
  // Must be set before the first stream starts, because transfer_once opens its stream through it.
  t->conn = *conn;
  auto ex = co_await asio::this_coro::executor;
  auto remaining = std::make_shared<size_t>(streams);
  auto first_error = std::make_shared<std::optional<Error>>();
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < streams; ++i) asio::co_spawn(ex, one_stream(t, i, remaining, first_error), asio::detached);
  // With zero streams the loop is skipped and the dial succeeds on the connection alone.
  while (*remaining > 0) {
    asio::steady_timer timer(ex, std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  out->ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (*first_error) out->error = **first_error;
  // Closed only after the last stream has reported, as closing earlier would cut off those still
  // running.
  conn->close(0, "bye");
}

// --lookup URL[,URL...]: the lookup servers to publish to and resolve through; none without it.
std::vector<std::string> lookup_servers(const Options& o) {
  std::vector<std::string> out;
  if (!o.named.count("--lookup")) return out;
  const std::string& list = o.named.at("--lookup");
  for (size_t start = 0; start <= list.size();) {
    // A missing comma gives npos, which the minimum turns into the end of the list. For "u1,,u2"
    // the pieces start at 0, 3 and 4; the one at 3 is empty and skipped, and start then becomes 7,
    // past the size of 6, which ends the loop.
    size_t comma = std::min(list.find(',', start), list.size());
    if (comma > start) out.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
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

// --trust ID[,ID...]: the peers the endpoint trusts, as it would paired devices (and the
// same for --watch ID[,ID...]).
kv::Result<std::set<EndpointId>> trusted_ids(const Options& o, const std::string& option = "--trust") {
  // Without the option the set is empty, which is not an error. One id that doesn't parse fails
  // the whole list, empty entries are skipped and repeated ids count once.
  std::set<EndpointId> ids;
  if (!o.named.count(option)) return ids;
  const std::string& list = o.named.at(option);
  for (size_t start = 0; start <= list.size();) {
    size_t comma = std::min(list.find(',', start), list.size());
    if (comma > start) {
      KV_TRY(auto id, EndpointId::parse(list.substr(start, comma - start)));
      ids.insert(id);
    }
    start = comma + 1;
  }
  return ids;
}

// For each watched peer, the handshakes it began through a relay: every Initial of it that
// the endpoint took as a new handshake's, admitted or not. The endpoint asks whether it
// trusts the peer each time, on its strand; a retransmission of an Initial it admitted
// goes to that handshake and asks nothing. One dial that began more than one was refused
// (or its handshake ended) and had to send again.
using Began = std::map<EndpointId, uint64_t>;

// What the endpoint did with strangers so far, as a line of JSON.
std::string endpoint_counters(const EndpointCore& core, const Began& began) {
  // Each counter is loaded on its own, so the line is not a snapshot of one moment. `began` is a
  // plain map, which is why the caller must be on the endpoint's strand.
  json::Json j;
  j["connections_made"] = core.server_conns_made.load();
  j["initials_unopened"] = core.initials_unopened.load();
  j["initials_without_hello"] = core.initials_without_hello.load();
  j["hello_pieces_early"] = core.hello_pieces_early.load();
  j["hello_pieces_joined"] = core.hello_pieces_joined.load();
  j["hello_pieces_dropped"] = core.hello_pieces_dropped.load();
  j["handshakes_refused"] = core.handshakes_refused.load();
  j["handshakes_replaced"] = core.handshakes_replaced.load();
  j["handshakes_retried"] = core.handshakes_retried.load();
  j["relayed_dropped"] = core.relay_inbound_dropped.load();
  // The field is left out when no peer is watched.
  if (!began.empty()) {
    json::Json b = json::Json::object();
    for (const auto& [id, n] : began) b[id.to_hex()] = n;
    j["began"] = b;
  }
  return json::compact(j);
}

int cmd_serve(const Options& o) {
  if (!o.named.count("--key") || !o.named.count("--alpn")) return kvtool::usage_error("p2p serve needs --key and --alpn");
  auto trusted = trusted_ids(o);
  if (!trusted) return kvtool::usage_error(trusted.error().to_string());
  auto watched = trusted_ids(o, "--watch");
  if (!watched) return kvtool::usage_error(watched.error().to_string());
  // Read and written on the endpoint's strand only.
  auto began = std::make_shared<Began>();
  // Entering each watched peer with 0 does two things: the trust callback counts only ids already
  // in the map, and a peer that never began a handshake still shows up in the output.
  for (const auto& id : *watched) (*began)[id] = 0;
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
    // "7:going away" gives code 7 and the reason "going away"; a plain "7" gives an empty reason.
    // Only the first colon splits, so a reason may contain more of them.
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
                .lookup(lookup_servers(o))
                .bind_addr(bind)
                .alpn(o.named.at("--alpn"),
                      [close_after](Connection c) -> asio::awaitable<void> { return serve_connection(c, close_after); })
                .alpn(kCountAlpn, count_connection)
                .trusted([ids = *trusted, began](const EndpointId& id) {
                  // Counted before the answer is given and apart from it, so a peer can be watched
                  // without being trusted.
                  if (auto it = began->find(id); it != began->end()) ++it->second;
                  return ids.count(id) > 0;
                })
                .bind(io.get_executor());
  if (!ep) {
    std::cerr << "kvtool: " << ep.error().to_string() << '\n';
    return 1;
  }
  // SIGUSR1 (from the moment the address is out): a line of the endpoint's counters.
  asio::signal_set usr1(io, SIGUSR1);
  // A signal wait completes once, so the handler calls this function again to arm the next one. It
  // is a std::function so that the lambda can refer to itself by name.
  std::function<void()> on_usr1 = [&] {
    usr1.async_wait([&](const asio::error_code& ec, int) {
      if (ec) return;
      auto core = (*ep)->core();
      // The handler runs on whichever thread took the signal, while the trust callback changes
      // `began` on the strand. Posting there keeps the two apart.
      asio::post(core->strand, [core, began] { kvtool::print_json_line(endpoint_counters(*core, *began)); });
      on_usr1();
    });
  };
  on_usr1();
  // Printed after the signal wait is armed. A reader of the address may send SIGUSR1 at once, and
  // its default action would end the process.
  kvtool::print_json_line(json::compact(addr_to_json((*ep)->addr())));
  // The signal wait is armed again each time, so there is always work pending and the server runs
  // until the process is killed.
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  return 0;
}

int cmd_dial(const Options& o) {
  const bool one_way = o.flags.count("--one-way") > 0;
  // --alpn may be left out with --one-way, which uses its own protocol and ignores a name given
  // here.
  if (o.positional.size() != 1 || (!o.named.count("--alpn") && !one_way)) {
    return kvtool::usage_error("p2p dial needs ADDR_JSON and --alpn");
  }
  auto addr = addr_from_json_text(o.positional[0]);
  if (!addr) return kvtool::usage_error(addr.error().to_string());
  size_t streams = o.named.count("--streams") ? std::stoull(o.named.at("--streams")) : 1;
  // This is the size per stream: 4 streams of 1000 bytes send 4000 in all, out of a pattern 1004
  // bytes long.
  size_t bytes = o.named.count("--bytes") ? std::stoull(o.named.at("--bytes")) : 1024;
  auto b = Endpoint::builder();
  if (o.named.count("--key")) {
    auto key = remote::load_or_create_key(o.named.at("--key"));
    if (!key) {
      std::cerr << "kvtool: " << key.error().to_string() << '\n';
      return 1;
    }
    b.secret_key(*key);
  }
  asio::io_context io;
  auto ep = b.bind_addr(SocketAddr(asio::ip::make_address("127.0.0.1"), 0))
                .lookup(lookup_servers(o))
                .bind(io.get_executor());
  if (!ep) {
    std::cerr << "kvtool: " << ep.error().to_string() << '\n';
    return 1;
  }
  auto result = std::make_shared<DialResult>();
  auto transfer = std::make_shared<Transfer>();
  transfer->data = std::make_shared<const std::vector<uint8_t>>(pattern(bytes + streams));
  transfer->bytes = bytes;
  transfer->one_way = one_way;
  std::string alpn = one_way ? kCountAlpn : o.named.at("--alpn");
  // There is no work guard, so io.run() returns when nothing is pending. Closing the endpoint as
  // the dial ends, whatever its outcome, lets that happen.
  asio::co_spawn(io, dial_all(*ep, *addr, alpn, streams, transfer, result),
                 [&](std::exception_ptr) { (*ep)->close(); });
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  if (result->error) {
    // A failed dial prints its reason on stdout as plain text, while a failure to set up the
    // endpoint goes to stderr.
    std::cout << result->error->to_string() << '\n';
    return 1;
  }
  json::Json j;
  j["ok"] = true;
  j["streams"] = streams;
  j["bytes"] = bytes;
  // The fraction is cut off, not rounded, so 3.9 ms is printed as 3.
  j["ms"] = static_cast<uint64_t>(result->ms);
  j["connect_ms"] = static_cast<uint64_t>(result->connect_ms);
  if (one_way) j["one_way"] = true;
  kvtool::print_json_line(json::compact(j));
  return 0;
}

// Asks each lookup server for the id's record and checks it as a dial would.
int cmd_lookup(const Options& o) {
  if (o.positional.size() != 1) return kvtool::usage_error("p2p lookup needs an endpoint ID");
  auto id = EndpointId::parse(o.positional[0]);
  if (!id) return kvtool::usage_error(id.error().to_string());
  // --server replaces the default list rather than adding to it.
  std::vector<std::string> servers =
      o.named.count("--server") ? std::vector<std::string>{o.named.at("--server")} : default_lookup_servers();
  if (servers.empty()) return kvtool::usage_error("no lookup server: set KV_P2P_LOOKUP or give --server URL");
  bool found = false;
  for (const auto& url : servers) {
    json::Json j;
    j["server"] = url;
    LookupConn conn(url, LookupService::kRequestLimit);
    auto bytes = conn.resolve(*id);
    // Three outcomes are kept apart: the request failed, the server answered that it has no
    // record, or it sent one that may still fail the check against the id and the current time.
    if (!bytes) {
      j["error"] = bytes.error().to_string();
    } else if (!*bytes) {
      j["found"] = false;
    } else if (auto record = check_record(**bytes, *id, system_clock().unix_seconds()); !record) {
      j["error"] = record.error().to_string();
    } else {
      found = true;
      j["found"] = true;
      j["addr"] = addr_to_json(record->addr());
      j["issued_ms"] = record->issued_ms;
      j["expires"] = record->expires;
    }
    kvtool::print_json_line(json::compact(j));
  }
  // One server with a valid record is enough for 0, even if others reported errors.
  return found ? 0 : 1;
}

kvtool::Register reg("p2p",
                     {{"id --key FILE", "the endpoint id of the key in FILE"},
                      {"serve --key FILE --alpn ALPN [--relay URL] [--lookup URLS] [--bind ADDR] [--close CODE:REASON] "
                       "[--trust IDS] [--watch IDS]",
                       "an echo server on a QUIC endpoint, published to the lookup servers, trusting the peers IDS "
                       "(comma-separated) as paired devices; on SIGUSR1 it prints a line of its counters, with "
                       "(--watch, for tests) how many handshakes each watched peer began through a relay"},
                      {"dial ADDR_JSON --alpn ALPN [--key FILE] [--streams N] [--bytes B] [--one-way] [--lookup URLS]",
                       "send bytes to an echo server and check them, as the key in FILE when given"},
                      {"lookup ID [--server URL]",
                       "the record each lookup server (KV_P2P_LOOKUP, else the relays) keeps for an endpoint id"}},
                     [](const std::vector<std::string>& args) -> int {
                       if (args.empty()) return kvtool::usage_error("p2p needs id, serve, dial or lookup");
                       // One list covers all the commands, so an option that belongs to another
                       // command parses and is then not read.
                       auto o = parse(args, 1, {"--key", "--alpn", "--relay", "--bind", "--close", "--streams", "--bytes",
                                                "--server", "--lookup", "--trust", "--watch"});
                       if (!o) return kvtool::usage_error(o.error().to_string());
                       if (args[0] == "id") return cmd_id(*o);
                       if (args[0] == "serve") return cmd_serve(*o);
                       if (args[0] == "dial") return cmd_dial(*o);
                       if (args[0] == "lookup") return cmd_lookup(*o);
                       return kvtool::usage_error("unknown p2p command: " + args[0]);
                     });

}  // namespace
