#pragma once
// A TCP connection as a protocol stream (tests and loopback tools). Finishing shuts
// down the sending direction; the peer then reads the end of the stream.

#include <asio/ip/tcp.hpp>

#include "remote/src/protocol/stream.h"

namespace kv::remote::protocol {

class TcpStream : public Stream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<Status> write_all(std::span<const uint8_t> bytes) override;
  asio::awaitable<Status> finish() override;
  asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> out) override;

  asio::ip::tcp::socket& socket() { return socket_; }

  // Connects to `endpoint`.
  static asio::awaitable<Result<std::unique_ptr<TcpStream>>> connect(const asio::ip::tcp::endpoint& endpoint);

 private:
  asio::ip::tcp::socket socket_;
};

// An Asio error as one of ours: system errors render as "{text} (os error {n})".
Error from_asio(const asio::error_code& ec);

}  // namespace kv::remote::protocol
