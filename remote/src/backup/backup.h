#pragma once
// The backup store: where a device's backups go on a drive, the ledger of received
// files, partial files being received, the room rule, and the final check and move.
//
// On a drive: "Kelvarun Backups/<device folder>/" holds the received files in year and
// month folders (UTC, from the file's creation time) and the bookkeeping folder
// ".tarvolk" with the ledger "backed-up.jsonl" and the folder "partial" (one partial
// file per SHA-256 and its pending record "<sha256>.json").

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/error.h"
#include "remote/src/protocol/messages.h"

namespace kv::remote {
struct State;
}

namespace kv::remote::backup {

inline constexpr const char* kBackupArea = "Kelvarun Backups";
inline constexpr uint64_t kMinReserve = 2'147'483'648;  // 2 GiB
inline constexpr uint64_t kMaxPiece = 16'777'216;
inline constexpr const char* kNotAllowedText =
    "this computer doesn't accept backups from this device; allow it in Kelvarun on the computer";

// Where one device's files go on one drive.
struct Place {
  std::string label;              // "Kelvarun Backups/<device folder>"
  std::filesystem::path folder;   // canonical device folder
  uint64_t available_bytes = 0;
  uint64_t total_bytes = 0;

  std::filesystem::path ledger() const { return folder / ".tarvolk" / "backed-up.jsonl"; }
  std::filesystem::path partial(const std::string& sha256) const { return folder / ".tarvolk" / "partial" / sha256; }
  std::filesystem::path pending(const std::string& sha256) const {
    return folder / ".tarvolk" / "partial" / (sha256 + ".json");
  }
};

// What a device announced for one file.
struct Pending {
  std::string name;
  uint64_t size = 0;
  std::optional<int64_t> created;
};
std::string pending_to_json(const Pending& p);
Result<Pending> pending_from_json(std::string_view text);

// One server's in-memory bookkeeping.
class Backups {
 public:
  struct Stored {
    std::string path;
    uint64_t size = 0;
  };
  using Ledger = std::map<std::string, Stored>;

  // The ledger of a device folder, read on first use.
  std::optional<Stored> lookup(const Place& place, const std::string& sha256);
  void record(const Place& place, const std::string& sha256, std::string path, uint64_t size);

 private:
  friend class WritingGuard;
  friend Result<std::string> finish(Backups&, const Place&, const std::string&, const Pending&);
  std::mutex ledger_mu_;
  std::map<std::filesystem::path, Ledger> ledgers_;
  std::mutex writing_mu_;  // also the finishing lock
  std::vector<std::filesystem::path> writing_;
};

// One upload's claim on a partial file.
class WritingGuard {
 public:
  static Result<std::unique_ptr<WritingGuard>> claim(const std::shared_ptr<Backups>& backups,
                                                     const std::filesystem::path& partial);
  ~WritingGuard();
  WritingGuard(const WritingGuard&) = delete;
  WritingGuard& operator=(const WritingGuard&) = delete;

 private:
  WritingGuard(std::shared_ptr<Backups> b, std::filesystem::path p) : backups_(std::move(b)), path_(std::move(p)) {}
  std::shared_ptr<Backups> backups_;
  std::filesystem::path path_;
};

// Room for new files: available less the larger of a twentieth of total and 2 GiB.
uint64_t room(uint64_t total, uint64_t available);
std::string no_room(const std::string& drive, uint64_t total, uint64_t available);

std::string clean_name(std::string_view name);
std::pair<std::string, std::string> split_name(std::string_view name);
std::string folder_name(std::string_view device_name);
std::string unique_folder(const std::string& name, const std::set<std::string>& taken);

Result<std::filesystem::path> make_dirs(const std::filesystem::path& base, std::initializer_list<std::string> names);
Result<std::filesystem::path> check_inside(const std::filesystem::path& path, const std::filesystem::path& base);
// Opens for appending, refusing a symbolic link as the last component; gives the fd.
Result<int> open_partial(const std::filesystem::path& path);
Backups::Ledger read_ledger(const std::filesystem::path& path);
Result<std::string> hash_file(const std::filesystem::path& path);
bool is_sha256(std::string_view text);

// Locks the state itself.
Result<protocol::Response::BackupTargets> targets(State& state, const std::string& peer);
Result<Place> place(State& state, const std::string& peer, const std::string& drive);
// The label path of an earlier copy still there with this size.
std::optional<std::string> already_backed_up(Backups& backups, const Place& place, const std::string& sha256,
                                             uint64_t size);
// Checks the digest and moves the partial file into its month folder without
// overwriting; gives the label path of the stored file. Blocking.
Result<std::string> finish(Backups& backups, const Place& place, const std::string& sha256, const Pending& pending);

// The answer to backup_begin. Blocking.
Result<protocol::Response> begin(State& state, const std::string& peer, const protocol::Request::BackupBegin& req);

}  // namespace kv::remote::backup
