#pragma once
// The sending side of one file's backup, as a paired device runs it: announce the file,
// then send its pieces from where the computer's copy stands until it is stored.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "core/src/clock.h"
#include "core/src/error.h"
#include "remote/src/protocol/messages.h"

namespace kv::remote::backup {

// One exchange with the computer: the request, with the raw bytes of a backup_write
// behind it; an error answer comes back as a failure with its message as text.
using Ask = std::function<asio::awaitable<Result<protocol::Response>>(const protocol::Request&,
                                                                     std::span<const uint8_t>)>;

// The computer refuses a piece while another stream writes the same file. A sender that
// was cut off (a phone's app killed, a dropped network) leaves such a stream behind until
// the computer notices the old connection is gone, which takes up to its idle time-out;
// the new sender waits and asks again meanwhile, and gives up only after `kBusyPatience`.
inline constexpr std::chrono::milliseconds kBusyFirstWait{500};
inline constexpr std::chrono::milliseconds kBusyLongestWait{5'000};
inline constexpr std::chrono::seconds kBusyPatience{90};

struct Upload {
  std::filesystem::path file;
  std::string drive, sha256, name;
  uint64_t size = 0;
  std::optional<int64_t> created;
  uint64_t piece = 16'777'216;  // bytes per backup_write
};

// Announces the file and sends it; the last backup_status (its done set once stored).
asio::awaitable<Result<protocol::Response>> send_file(const Ask& ask, Clock& clock, const Upload& upload);

}  // namespace kv::remote::backup
