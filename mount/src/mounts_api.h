#pragma once
// What the application shell uses of remote drive mounts: the saved computers and the
// running mount of one computer's drives, with its stop. The shell calls only this.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "account/src/token.h"
#include "core/src/error.h"
#include "remote/src/server_api.h"

namespace kv::mount {

// A paired computer remembered in computers.json.
struct SavedComputer {
  std::string name;
  std::array<uint8_t, 32> key{};    // its endpoint public key
  std::vector<std::string> addrs;   // its endpoint's direct addresses and relay
  bool operator==(const SavedComputer&) const = default;
};

// This computer's certificate and how the account's computers are reached, as the
// running remote server gives them.
using CertificateCell = remote::CertificateCell;
using AccountLink = remote::AccountLink;

// One running mount of a computer's drives.
class Mount {
 public:
  virtual ~Mount() = default;
  virtual const std::filesystem::path& folder() const = 0;
  // Unmounts, ends the unmount guard, removes the folder, stops the local server and
  // closes the link. Dropping a Mount without stopping leaves the unmount to its guard.
  virtual asio::awaitable<void> stop() = 0;
};

class Mounts {
 public:
  virtual ~Mounts() = default;
  // The saved computers of computers.json in file order; empty when missing or unreadable.
  virtual std::vector<SavedComputer> load_saved(const std::filesystem::path& config_dir) = 0;
  // Connects to the computer and mounts its drives.
  virtual asio::awaitable<Result<std::unique_ptr<Mount>>> mount(SavedComputer computer) = 0;
  // The same for a computer of the signed-in account (not a saved one).
  virtual asio::awaitable<Result<std::unique_ptr<Mount>>> mount_account(SavedComputer /*computer*/,
                                                                        AccountLink /*link*/) {
    co_return Error("account computers aren't part of this build");
  }
  // Pairs with the computer of an invite ticket as `device_name` and saves it in
  // computers.json of `config_dir`.
  virtual asio::awaitable<Result<SavedComputer>> pair(std::filesystem::path /*config_dir*/, std::string /*ticket*/,
                                                     std::string /*device_name*/) {
    co_return Error("pairing isn't part of this build");
  }
  // Forgets a computer: its record in computers.json of `config_dir` and the addresses
  // remembered for it. Writes files: call it off the main thread.
  virtual Status forget(const std::filesystem::path& /*config_dir*/, const std::array<uint8_t, 32>& /*key*/) {
    return ok();
  }
  // The computers mounted now, with their folders.
  struct Running {
    SavedComputer computer;
    std::filesystem::path folder;
  };
  virtual std::vector<Running> running() { return {}; }
};

}  // namespace kv::mount
