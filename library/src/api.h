#pragma once
// The Library window's data API: every request the web app makes on the "tarvolk"
// scheme (its page, script and style sheet, thumbnails and the data routes under
// /api/) is answered here from the media index. Safe to call from any number of
// threads at once; the window host runs it on its two request pools.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/clock.h"
#include "core/src/error.h"
#include "core/src/json.h"
#include "index/src/index.h"
#include "index/src/indexer.h"
#include "library/src/desktop.h"

namespace kv::library::api {

using json::Json;

struct Reply {
  std::string body;
  std::string content_type;
  uint16_t status = 200;
  bool cacheable = false;

  // Compact JSON with the keys of every object in ascending byte order, status 200.
  static Reply json(const Json& value);
  // {"error": text} with the status.
  static Reply error(uint16_t status, std::string text);
};

using Query = std::map<std::string, std::string>;

Query parse_query_string(std::string_view query);
std::string percent_decode(std::string_view text);
// The complete decimal text of an integer ('+' allowed; '-' for the signed form only).
std::optional<uint64_t> number_u64(const Query& q, const std::string& key);
std::optional<int64_t> number_i64(const Query& q, const std::string& key);

// Where an address leads: host and path become the route.
struct Target {
  std::string route;
  std::string query;
};
Target split_address(std::string_view address);

// Reads the indexer's status (nothing while no indexer runs).
using StatusSource = std::function<std::optional<index::IndexerStatus>()>;

// What a file action came to.
struct Outcome {
  enum class Kind { Done, Offline, Failed } kind = Kind::Done;
  std::string drive;  // Offline: the drive to plug in
  std::optional<Error> error;
};

// A file as the context menus describe it.
struct Described {
  std::string name;
  std::string drive;
  bool reachable = false;
  bool gone = false;  // its drive is plugged in, but the file was moved or deleted
  // Its drive is plugged in and something is at its path, but it can't be reached (no
  // access, or a link that leads off the drive).
  bool unreachable = false;
};

class Api {
 public:
  Api(std::shared_ptr<index::Index> index, StatusSource status, std::shared_ptr<Desktop> desktop,
      Clock& clock = system_clock());

  Reply handle(std::string_view method, std::string_view address, std::string_view body);
  // Called for every request before it is queued: records the newest search number,
  // and a page load starts the count afresh so that a new page's searches are current.
  void received(std::string_view address);

  // The data routes (query map in, JSON or an error out).
  Json search(const Query& q);
  Json status();
  Json facets();
  Result<Json> drives_json();
  Result<Json> file(const Query& q);
  Result<Json> list(const Query& q);
  Result<Json> apps(const Query& q);
  Reply action(std::string_view body, const Query& q);

  Outcome run_action(const std::string& action, int64_t id, const std::optional<std::string>& app);
  // Where the file is now. A file gone from its plugged-in drive has its folder looked at
  // again by the indexer, so that the index catches up.
  index::Whereabouts locate(const index::FileRecord& record);
  std::optional<std::filesystem::path> local_path(const index::FileRecord& record);
  std::optional<std::filesystem::path> local_path_for(int64_t id);
  std::optional<std::string> thumb_jpeg(int64_t id);
  std::optional<Described> describe(int64_t id);

  // The drives the index holds (cached for up to 4 s).
  Result<std::vector<index::IndexedDrive>> indexed_drives();
  // Forgets what was read about the drives: the next answers see which are plugged in afresh.
  void drives_changed();
  // How the Library names a drive: its volume UUID, else its name, else (when another
  // indexed drive shares the name) the index's own key of the drive.
  std::string drive_key(const index::SearchHit& hit);
  Json hit_json(const index::SearchHit& hit);
  // Why search by meaning is off although a model is installed, on an answer that says it is off.
  void add_model_failure(Json& answer);

  const std::shared_ptr<index::Index>& index() const { return index_; }
  Desktop& desktop() { return *desktop_; }
  uint64_t latest_seq() const { return latest_seq_.load(std::memory_order_relaxed); }

 private:
  struct DriveList {
    Clock::TimePoint taken;
    std::vector<index::IndexedDrive> drives;
    std::map<int64_t, std::string> keys;  // drive row id -> the Library's drive key
    std::string key_of(const index::IndexedDrive& d) const {
      auto it = keys.find(d.id);
      return it != keys.end() ? it->second : d.name;
    }
  };
  Result<DriveList> drive_list();
  Reply thumb(const std::string& route, const Query& q);
  Reply data(std::string_view method, const std::string& route, const Query& q, std::string_view body);
  Result<index::FileRecord> record_of(int64_t id);

  std::shared_ptr<index::Index> index_;
  StatusSource status_;
  std::shared_ptr<Desktop> desktop_;
  Clock* clock_;
  std::atomic<uint64_t> latest_seq_{0};
  std::mutex facets_mu_;
  std::optional<std::pair<Clock::TimePoint, Json>> facets_;
  std::mutex drives_mu_;
  std::optional<DriveList> drives_;
};

// The web app's files, built into the program.
std::string_view page_html();
std::string_view app_js();
std::string_view app_css();

}  // namespace kv::library::api
