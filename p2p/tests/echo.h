#pragma once
// Both ends of an echo over an endpoint's connection, for tests that need a peer answering.

#include <string>

#include <asio.hpp>

#include "p2p/src/endpoint.h"

namespace kv::p2p::test_support {

// Sends back whatever arrives on each stream the peer opens, until the connection ends.
inline asio::awaitable<void> echo(Connection conn) {
  for (;;) {
    auto bi = co_await conn.accept_bi();
    if (!bi) co_return;
    auto all = co_await bi->recv.read_to_end(1 << 20);
    if (all) {
      (void)co_await bi->send.write_all(*all);
      (void)co_await bi->send.finish();
    }
  }
}

// Sends a text on a new stream and returns what comes back, or the error as text.
inline asio::awaitable<std::string> echo_text(Connection conn, std::string text) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return "error: " + bi.error().to_string();
  (void)co_await bi->send.write_all(text);
  (void)co_await bi->send.finish();
  auto back = co_await bi->recv.read_to_end(1 << 20);
  co_return back ? *back : "error: " + back.error().to_string();
}

}  // namespace kv::p2p::test_support
