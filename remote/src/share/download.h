#pragma once
// The recipient's resumable download of a shared file or folder: tries until it has
// the item, the link is over, or 30 days have passed since the first try. Everything
// that must survive a restart lives in the download's work folder:
//   "resume.json"  when it started, the share's end, what "partial" was started against;
//   "item"         the staged item (the file, or the folder fetched so far);
//   "partial"      the one file being fetched.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/src/clock.h"
#include "core/src/error.h"
#include "remote/src/protocol/messages.h"
#include "remote/src/share/client.h"

namespace kv::remote::share {

inline constexpr uint64_t kReadBytes = 8'388'608;
// Files of at most this size have their reads sent ahead, this many at once.
inline constexpr uint64_t kAheadSize = 262'144;
inline constexpr size_t kReadsAhead = 32;
inline constexpr size_t kMaxDepth = 64;
inline constexpr size_t kMaxFiles = 200'000;
inline constexpr std::chrono::seconds kTryLimit{30};
inline constexpr std::chrono::seconds kFirstDelay{2};
inline constexpr std::chrono::seconds kLongestDelay{300};
inline constexpr int kChangedRepeats = 2;
inline constexpr uint64_t kGiveUpAfter = 2'592'000;  // 30 days
inline constexpr const char* kOriginAttribute = "user.xdg.origin.url";

// User-facing texts.
inline constexpr const char* kWaitingForSender = "Waiting for the sender's computer";
inline constexpr const char* kStillChanging = "A file is still changing on the sender's computer";
inline constexpr const char* kConfirming = "Confirming your email address";
inline constexpr const char* kExpiredText = "The link has expired.";
inline constexpr const char* kTurnedOffText = "The link has expired or been turned off.";
inline constexpr const char* kNotYoursText = "It isn't shared with your email address any more.";
inline constexpr const char* kGaveUpText = "Stopped after 30 days of trying. Open the link again to start over.";
inline constexpr const char* kTooManyFilesText = "The shared folder has too many files to download.";
inline constexpr const char* kBadItemNameText = "The shared item's name can't be used here.";
inline constexpr const char* kUnpagedText =
    "The shared folder holds more than 5,000 entries in one folder, and the sender's version of Kelvarun can't list "
    "them all; ask the sender to update it.";

struct Partial {
  std::string path;
  protocol::FileStamp stamp;
  bool operator==(const Partial&) const = default;
};

struct Resume {
  uint64_t started = 0;
  std::optional<uint64_t> expires;
  std::optional<Partial> partial;
  bool operator==(const Resume&) const = default;
};

struct DownloadStatus {
  enum class Kind { Checking, Waiting, Progress };
  Kind kind = Kind::Checking;
  std::string text;  // Waiting: the reason; Progress: the item's name
  uint64_t done = 0;
  uint64_t total = 0;
};

struct Downloaded {
  std::filesystem::path path;
  std::string name;
  bool is_dir = false;
  // Entries of the folder left out because their names can't be used here.
  std::vector<std::string> skipped;
};

struct Failure {
  enum class Kind { Final, Changed, Unconfirmed, Other };
  Kind kind = Kind::Other;
  std::string text;
  // By the sender's exact answer texts; anything else passes.
  static Failure from(const Error& error);
};

using Report = std::function<void(const DownloadStatus&)>;

struct DownloadContext {
  std::shared_ptr<ShareAccess> access;
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::filesystem::path work;
  Report report;
  Clock* clock = &system_clock();
  // Reads of small files on their way at once (1: one file after another).
  size_t reads_ahead = kReadsAhead;
};

// The staged item, or the final text (as the error's message).
asio::awaitable<Result<Downloaded>> download_share(DownloadContext ctx);

// One try. Sets `progress` whenever bytes of a file arrive.
asio::awaitable<std::variant<Downloaded, Failure>> attempt(DownloadContext& ctx, Resume& resume, bool& progress);

Result<Resume> load_resume(const std::filesystem::path& work, uint64_t now);
Status save_resume(const std::filesystem::path& work, const Resume& resume);
std::string resume_to_text(const Resume& resume);
Result<Resume> resume_from_text(std::string_view text);

bool safe_name(std::string_view name);

// Moves the staged item into `destination` under a free name, marking every file and
// folder with the link it came from; removes the work folder. Gives the saved path.
Result<std::filesystem::path> save_into(const Downloaded& item, const std::filesystem::path& work,
                                        const std::filesystem::path& destination, const std::string& origin);
Status mark_origin(const std::filesystem::path& path, const std::string& origin);
Status copy_tree(const std::filesystem::path& source, const std::filesystem::path& target);
// "{base} {n}{suffix}" for n >= 2, the name itself for n == 1.
std::string candidate_name(const std::string& name, bool is_dir, uint64_t n);

// The user's download folder: XDG_DOWNLOAD_DIR of user-dirs.dirs, else ~/Downloads.
std::filesystem::path downloads_folder();

// "N items weren't downloaded because their names aren't valid text." (empty for none).
std::string skipped_text(size_t n);

// The staged item's record in the work folder, written once the item is whole and kept
// while its saving fails, so that a later task saves it without fetching it again.
inline constexpr const char* kStagedFile = "staged.json";
std::string staged_to_text(const Downloaded& item);
// None when there is no record or it doesn't match the staged item.
std::optional<Downloaded> load_staged(const std::filesystem::path& work);

inline constexpr const char* kAlreadyDownloadingText =
    "This item is already being downloaded by another Kelvarun process.";

// An exclusive lock on a work folder (made when missing), held until dropped.
class WorkLock {
 public:
  static Result<WorkLock> take(const std::filesystem::path& work);
  WorkLock(WorkLock&& other) noexcept;
  WorkLock& operator=(WorkLock&&) = delete;
  ~WorkLock();

 private:
  WorkLock() = default;
  int fd_ = -1;
};

// The whole task: binds the endpoint, downloads, saves into `destination`, and ends by
// calling `ended` exactly once with the saved path or a text for the user.
struct DownloadTask {
  std::shared_ptr<ShareAccess> access;
  std::shared_ptr<EndpointCell> cell;
  std::filesystem::path work;
  std::filesystem::path destination;
  Report report;
  std::function<void(Result<Downloaded>)> ended;
  Clock* clock = &system_clock();
};
asio::awaitable<void> run_download(DownloadTask task);

}  // namespace kv::remote::share
