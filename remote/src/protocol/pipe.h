#pragma once
// An in-memory bidirectional stream pair for tests and local plumbing: what one end
// writes, the other end reads. Both ends must be used from the executor they were
// made with (one thread at a time).
//
// Dropping an end without finishing it resets its sending side: the other end's
// reads fail once the buffered bytes are read. Writing to an end whose peer is gone
// fails.

#include <cstddef>
#include <memory>
#include <utility>

#include <asio/any_io_executor.hpp>

#include "remote/src/protocol/stream.h"

namespace kv::remote::protocol {

class PipeEnd : public Stream {
 public:
  struct Channel;
  PipeEnd(std::shared_ptr<Channel> in, std::shared_ptr<Channel> out);
  ~PipeEnd() override;
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;

  asio::awaitable<Status> write_all(std::span<const uint8_t> bytes) override;
  asio::awaitable<Status> finish() override;
  asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> out) override;

  // Bytes written by the peer and not read yet at this end.
  size_t buffered() const;

 private:
  std::shared_ptr<Channel> in_;
  std::shared_ptr<Channel> out_;
};

// Two connected ends.
std::pair<std::unique_ptr<PipeEnd>, std::unique_ptr<PipeEnd>> make_pipe(const asio::any_io_executor& executor);

}  // namespace kv::remote::protocol
