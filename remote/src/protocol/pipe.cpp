#include "remote/src/protocol/pipe.h"

#include <algorithm>
#include <deque>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace kv::remote::protocol {

// One direction of the pipe.
struct PipeEnd::Channel {
  explicit Channel(const asio::any_io_executor& executor) : wake(executor, asio::steady_timer::time_point::max()) {}

  std::deque<uint8_t> bytes;
  bool finished = false;     // the writer finished: the end comes after the bytes
  bool reset = false;        // the writer went away without finishing
  bool reader_gone = false;  // nobody will read any more
  asio::steady_timer wake;   // a waiting reader sleeps on it; writers cancel it

  void notify() { wake.cancel(); }
};

PipeEnd::PipeEnd(std::shared_ptr<Channel> in, std::shared_ptr<Channel> out)
    : in_(std::move(in)), out_(std::move(out)) {}

PipeEnd::~PipeEnd() {
  if (!out_->finished) {
    out_->reset = true;
    out_->notify();
  }
  in_->reader_gone = true;
}

asio::awaitable<Status> PipeEnd::write_all(std::span<const uint8_t> bytes) {
  if (out_->finished) co_return Error("the stream is already finished");
  if (out_->reader_gone) co_return Error("the peer stopped the stream");
  out_->bytes.insert(out_->bytes.end(), bytes.begin(), bytes.end());
  out_->notify();
  co_return ok();
}

asio::awaitable<Status> PipeEnd::finish() {
  if (out_->finished) co_return Error("the stream is already finished");
  out_->finished = true;
  out_->notify();
  co_return ok();
}

asio::awaitable<Result<size_t>> PipeEnd::read_some(std::span<uint8_t> out) {
  if (out.empty()) co_return size_t{0};
  // Keep the channel alive across the wait even if this end is dropped meanwhile.
  std::shared_ptr<Channel> in = in_;
  while (in->bytes.empty()) {
    if (in->finished) co_return size_t{0};
    if (in->reset) co_return Error("the stream was reset by the peer");
    in->wake.expires_at(asio::steady_timer::time_point::max());
    asio::error_code ec;
    co_await in->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  const size_t n = std::min(out.size(), in->bytes.size());
  std::copy_n(in->bytes.begin(), n, out.begin());
  in->bytes.erase(in->bytes.begin(), in->bytes.begin() + static_cast<std::ptrdiff_t>(n));
  co_return n;
}

size_t PipeEnd::buffered() const { return in_->bytes.size(); }

std::pair<std::unique_ptr<PipeEnd>, std::unique_ptr<PipeEnd>> make_pipe(const asio::any_io_executor& executor) {
  auto a_to_b = std::make_shared<PipeEnd::Channel>(executor);
  auto b_to_a = std::make_shared<PipeEnd::Channel>(executor);
  return {std::make_unique<PipeEnd>(b_to_a, a_to_b), std::make_unique<PipeEnd>(a_to_b, b_to_a)};
}

}  // namespace kv::remote::protocol
