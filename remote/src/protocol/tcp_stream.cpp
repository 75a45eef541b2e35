/*
 * Maps the protocol's stream operations onto one Asio socket. Each operation collects its Asio
 * error in a local code instead of throwing, and `from_asio` turns that into the error value the
 * caller gets. `connect` makes the socket and hands it to a new TcpStream, which then owns it.
 */
#include "remote/src/protocol/tcp_stream.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <asio/connect.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace kv::remote::protocol {

// Only the system category holds errno numbers; Asio's other categories count on their own, so
// those errors keep just their text.
Error from_asio(const asio::error_code& ec) {
  if (ec.category() == asio::system_category()) return Error::from_errno(ec.value());
  return Error(ec.message());
}

asio::awaitable<Status> TcpStream::write_all(std::span<const uint8_t> bytes) {
  asio::error_code ec;
  co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return from_asio(ec);
  co_return ok();
}

asio::awaitable<Status> TcpStream::finish() {
  asio::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return from_asio(ec);
  co_return ok();
}

asio::awaitable<Result<size_t>> TcpStream::read_some(std::span<uint8_t> out) {
  if (out.empty()) co_return size_t{0};
  asio::error_code ec;
  size_t n = co_await socket_.async_read_some(asio::buffer(out.data(), out.size()),
                                              asio::redirect_error(asio::use_awaitable, ec));
  // Asio reports the end of the stream as an error, while `read_some` promises 0 for it.
  if (ec == asio::error::eof) co_return size_t{0};
  if (ec) co_return from_asio(ec);
  co_return n;
}

asio::awaitable<Result<std::unique_ptr<TcpStream>>> TcpStream::connect(const asio::ip::tcp::endpoint& endpoint) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  asio::error_code ec;
  // Opened here rather than by Asio, so that no child the program starts inherits it.
  int raw = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (raw < 0) co_return Error::from_errno(errno, "couldn't open a TCP socket");
  socket.assign(endpoint.protocol(), raw, ec);
  // A failed assign leaves `raw` with this function, so it is closed here; after a successful one
  // the socket's destructor closes it.
  if (ec) {
    ::close(raw);
    co_return from_asio(ec);
  }
  co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return from_asio(ec).context("couldn't connect to " + endpoint.address().to_string() + " port " +
                                          std::to_string(endpoint.port()));
  co_return std::make_unique<TcpStream>(std::move(socket));
}

}  // namespace kv::remote::protocol
