/*
 * Sends one file as a loop steered by the computer's answers: each backup_status says how many
 * bytes it holds, and the next piece starts there. So a piece that was cut off or sent twice needs
 * no bookkeeping on this side. Only the busy refusal is waited out; other failures end the call.
 */
#include "remote/src/backup/send.h"

#include <algorithm>
#include <fstream>
#include <vector>

#include "remote/src/share/clock_wait.h"

namespace kv::remote::backup {

namespace {

// Compared with the whole error text, so it must match the computer's wording exactly; otherwise a
// busy file fails at once.
constexpr const char* kBusyText = "this file is already being sent";

}  // namespace

asio::awaitable<Result<protocol::Response>> send_file(const Ask& ask, Clock& clock, const Upload& upload) {
  using protocol::Request;
  using protocol::Response;
  const Request begin = Request::BackupBegin{upload.drive, upload.sha256, upload.size, upload.name, upload.created};
  const std::span<const uint8_t> none;
  Result<Response> b = co_await ask(begin, none);
  if (!b) co_return b.error();
  Response last = std::move(*b);
  std::ifstream in(upload.file, std::ios::binary);
  std::vector<uint8_t> buffer;
  std::optional<Clock::TimePoint> busy_since;
  auto wait = kBusyFirstWait;
  for (;;) {
    auto* status = last.get_if<Response::BackupStatus>();
    if (!status) co_return protocol::unexpected_response(last);
    // An empty file ends here on the first status, since 0 >= 0, and no piece is sent.
    if (status->done || status->received >= upload.size) break;
    // At least 1 byte, so a piece of 0 can't loop forever. With size 40,000,000, piece 16,777,216
    // and 33,554,432 received, n is 6,445,568.
    const uint64_t n = std::min(std::max<uint64_t>(upload.piece, 1), upload.size - status->received);
    buffer.resize(static_cast<size_t>(n));
    in.seekg(static_cast<std::streamoff>(status->received));
    if (!in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(n))) {
      co_return Error("couldn't read " + upload.file.string());
    }
    const Request write = Request::BackupWrite{upload.drive, upload.sha256, status->received, n};
    const std::span<const uint8_t> raw(buffer);
    Result<Response> w = co_await ask(write, raw);
    if (w) {
      last = std::move(*w);
      busy_since.reset();
      wait = kBusyFirstWait;
      continue;
    }
    if (w.error().to_string() != kBusyText) co_return w.error();
    // Another stream still holds the file: the same piece again after a pause, which
    // grows while the refusal lasts. The answer then tells where the copy stands.
    const auto now = clock.now();
    if (!busy_since) busy_since = now;
    if (now - *busy_since >= kBusyPatience) co_return w.error();
    co_await share::wait_on_clock(clock, now + wait);
    // Pauses run 500, 1000, 2000, 4000, then 5000 ms until a piece is accepted.
    wait = std::min(wait * 2, kBusyLongestWait);
  }
  co_return last;
}

}  // namespace kv::remote::backup
