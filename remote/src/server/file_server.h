#pragma once
// The answering side of the file protocol: one request and one answer per stream,
// raw bytes behind data answers, and the pairing gate in front of everything but
// pair and authenticate.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/src/error.h"
#include "p2p/src/endpoint.h"
#include "remote/src/protocol/messages.h"
#include "remote/src/protocol/stream.h"
#include "remote/src/server/state.h"

namespace kv::remote::server {

inline constexpr const char* kFilesAlpn = "tarvolk/files/1";

// Peers that aren't paired may send only small requests, few at a time, and quickly.
inline constexpr uint32_t kUnpairedMaxRequest = 65'536;
inline constexpr int kUnpairedMaxStreams = 8;
inline constexpr std::chrono::seconds kUnpairedRequestTime{10};
inline constexpr std::chrono::seconds kPairedRequestTime{60};
// The close of a connection whose request didn't arrive in time.
inline constexpr uint64_t kTooSlowCode = 6;
inline constexpr const char* kTooSlowReason = "request took too long";
// Bodies are sent through a buffer of at most this many bytes.
inline constexpr size_t kBodyBuffer = 262'144;

// An open file positioned at the first byte to send, and how many to send.
struct FileBody {
  int fd = -1;
  uint64_t len = 0;
  explicit FileBody(int f, uint64_t n) : fd(f), len(n) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
};

struct Answer {
  protocol::Response response;
  std::unique_ptr<FileBody> file;
  std::string bytes;  // an image, sent whole after a thumbnail_data answer
  // The response written as JSON already, when it was (a page of a listing, written in
  // its holder's turn): sent as it is.
  std::string json = {};
};

// The answer to one request of `peer` (its endpoint id as hex). `asker`, when given, is
// the stream the answer goes to: work queued for the request is dropped once nothing
// could reach the asker any more.
asio::awaitable<Result<Answer>> respond(std::shared_ptr<State> state, p2p::EndpointId peer, protocol::Request request,
                                        protocol::SendStream* asker = nullptr);

// Sends the body's bytes; "file shrank while sending" when the file ends early.
asio::awaitable<Status> send_file(protocol::SendStream& send, FileBody& body);

// Request deadlines of one connection, watched by one task that closes the connection
// when a request doesn't arrive in time.
class RequestWatch;

// Serves one stream: reads the request (bounded in size by whether the peer is paired,
// and in time by `watch`), answers it and sends the body.
asio::awaitable<Status> handle_stream(std::shared_ptr<State> state, p2p::EndpointId peer,
                                      std::shared_ptr<RequestWatch> watch, protocol::Stream& stream);

// Serves a connection until it can no longer open streams.
asio::awaitable<void> accept(std::shared_ptr<State> state, p2p::Connection connection);

// For the fuzzer and tests: a watch that never closes anything.
std::shared_ptr<RequestWatch> unwatched(const std::string& peer, bool count_unpaired = false);

}  // namespace kv::remote::server
