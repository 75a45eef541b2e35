#pragma once
// The read-only file system that a mount's local NFS server serves: the folder tree for
// names and attributes, the chunk cache for contents, 24-byte handles tied to this one
// server, and the gate that admits exactly one MOUNT, the program's own.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "mount/src/cache.h"
#include "mount/src/tree.h"
#include "nfs/src/filesystem.h"

namespace kv::mount {

class Gate {
 public:
  Gate();
  const std::string& name() const { return name_; }
  const std::array<uint8_t, 16>& tail() const { return tail_; }
  // True exactly when one MOUNT came and the gate did not close.
  bool confirm();
  // A MOUNT: false when it must be refused (after confirmation, or a second one).
  bool admit();
  bool closed() const { return closed_.load(); }

 private:
  std::string name_;
  std::array<uint8_t, 16> tail_{};
  std::atomic<bool> mounted_{false};
  std::atomic<bool> confirmed_{false};
  std::atomic<bool> closed_{false};
};

// Read-ahead state of one file.
struct Cursor {
  struct Wanted {
    std::mutex mu;
    std::set<uint64_t> chunks;
  };
  std::vector<std::shared_ptr<Stoppable>> tasks;  // read-ahead and fetch-soon, stopped on cancel
  Clock::TimePoint last_use;
  std::shared_ptr<Wanted> wanted = std::make_shared<Wanted>();
  std::shared_ptr<Semaphore> permits = std::make_shared<Semaphore>(2);
  uint64_t changes = 0;
  uint64_t position = 0;
  uint64_t window = 4;
  uint64_t ahead = 0;
  uint64_t permit_count = 2;
  bool jumped = false;

  Cursor(uint64_t changes, uint64_t last, Clock::TimePoint now);
  void cancel();
};

// Where the folder walk of next-file prefetch stands.
struct Opened {
  enum class State { Walking, LargeReadToEnd };
  FileId folder = 0;
  size_t index = 0;
  FileId file = 0;
  State state = State::Walking;
};

class RemoteFs final : public nfs::FileSystem, public std::enable_shared_from_this<RemoteFs> {
 public:
  static constexpr uint64_t kHeadPathMax = 16'777'216;
  static constexpr size_t kMaxCursors = 16;
  static constexpr size_t kNextFiles = 16;
  static constexpr size_t kPrefetchPermits = 16;
  static constexpr uint64_t kMaxWindow = 16;
  static constexpr uint64_t kMaxPermits = 4;
  // The bridge gives up a page of a folder after waiting a minute for it and asks again
  // from the first entry at once. That reader, cut short, goes through the reading it
  // began, however old it has grown; any other reader from the first entry gets the
  // folder as fresh as ever. A page counts as given up once it has been awaited
  // kCutShortAfter (the bridge's minute, less a margin for its request's way here), until
  // kResumeWithin after its answer or until a reader goes on from where it ended: the
  // next reader from the first entry is the one that was cut short, once.
  static constexpr std::chrono::seconds kCutShortAfter{50};
  static constexpr std::chrono::seconds kResumeWithin{15};

  static std::shared_ptr<RemoteFs> create(std::shared_ptr<Link> link, asio::any_io_executor ex,
                                          Clock& clock = system_clock());

  Folders& folders() { return *folders_; }
  std::shared_ptr<Folders> folders_ptr() { return folders_; }
  Fetcher& fetcher() { return fetcher_; }
  const std::shared_ptr<Gate>& gate() const { return gate_; }
  // The cursor of a file as it stands (tests and diagnostics).
  std::optional<Cursor> cursor(FileId id);
  // Pages of folder `dir` being put together for readers now (tests and diagnostics).
  size_t pages_asked(FileId dir);

  nfs::Capabilities capabilities() override { return nfs::Capabilities::ReadOnly; }
  FileId root_dir() override { return kRootId; }
  asio::awaitable<nfs::Answer<FileId>> lookup(FileId dir, std::string name) override;
  asio::awaitable<nfs::Answer<nfs::Attr>> getattr(FileId id) override;
  asio::awaitable<nfs::Answer<nfs::Attr>> setattr(FileId, nfs::SetAttr) override { co_return Stat::RoFs; }
  asio::awaitable<nfs::Answer<nfs::ReadResult>> read(FileId id, uint64_t offset, uint32_t count) override;
  asio::awaitable<nfs::Answer<nfs::Attr>> write(FileId, uint64_t, std::vector<uint8_t>) override {
    co_return Stat::RoFs;
  }
  asio::awaitable<nfs::Answer<std::pair<FileId, nfs::Attr>>> create(FileId, std::string, nfs::SetAttr) override {
    co_return Stat::RoFs;
  }
  asio::awaitable<nfs::Answer<FileId>> create_exclusive(FileId, std::string) override { co_return Stat::RoFs; }
  asio::awaitable<nfs::Answer<std::pair<FileId, nfs::Attr>>> mkdir(FileId, std::string) override {
    co_return Stat::RoFs;
  }
  asio::awaitable<Stat> remove(FileId, std::string) override { co_return Stat::RoFs; }
  asio::awaitable<Stat> rename(FileId, std::string, FileId, std::string) override { co_return Stat::RoFs; }
  asio::awaitable<nfs::Answer<nfs::DirPage>> readdir(FileId dir, FileId start_after, size_t max_entries) override;
  asio::awaitable<nfs::Answer<std::pair<FileId, nfs::Attr>>> symlink(FileId, std::string, std::string,
                                                                     nfs::SetAttr) override {
    co_return Stat::RoFs;
  }
  asio::awaitable<nfs::Answer<std::string>> readlink(FileId) override { co_return Stat::NotSupp; }
  asio::awaitable<nfs::Answer<nfs::FsInfo>> fsinfo(FileId id) override;
  nfs::Handle id_to_fh(FileId id) override;
  nfs::Answer<FileId> fh_to_id(std::span<const uint8_t> handle) override;
  asio::awaitable<nfs::Answer<FileId>> path_to_id(std::string path) override;

  nfs::Attr attributes(FileId id, const Node& node) const;

 private:
  RemoteFs(std::shared_ptr<Link> link, asio::any_io_executor ex, Clock& clock);

  void cursor_step(FileId id, const Node& node, uint64_t first, uint64_t last, bool all_cached);
  void read_ahead(Cursor& cursor, FileId id, const Node& node, uint64_t first, uint64_t last, uint64_t final_chunk,
                  bool all_cached);
  void fetch_soon(Cursor& cursor, FileId id, const Node& node, const std::vector<uint64_t>& chunks);
  void read_next_files(FileId id, const Node& node);

  asio::any_io_executor ex_;
  Clock& clock_;
  std::shared_ptr<Folders> folders_;
  Fetcher fetcher_;
  std::shared_ptr<Semaphore> prefetch_permits_ = std::make_shared<Semaphore>(kPrefetchPermits);
  struct Queued {
    std::mutex mu;
    std::set<ChunkKey> keys;
  };
  std::shared_ptr<Queued> queued_ = std::make_shared<Queued>();
  std::shared_ptr<Gate> gate_;
  // Where readers' last pages ended, by (folder, the cookie of the page's last entry,
  // which names its reading): the reading they page through, the place of that entry in
  // it, and how many readers will go on from there. A reader's next page comes from the
  // same reading, however long it takes to go on; each page end serves the readers that
  // reached it once.
  struct PageEnd {
    std::shared_ptr<Reading> reading;
    size_t at = 0;
    size_t readers = 1;
    uint64_t made = 0;  // the count of page ends made before it
  };
  static constexpr size_t kPageEnds = 256;
  // A page being put together for a reader, or one answered after its reader gave it up
  // (kCutShortAfter), by the count of pages asked before it.
  struct Asked {
    FileId dir = 0;
    std::shared_ptr<Reading> reading;
    Clock::TimePoint at{};
    std::optional<Clock::TimePoint> answered_late;
  };
  class PageAsked;
  // The reading of the reader of `dir` cut short lately, if any: taken by the one that
  // asks first. Lock held.
  std::shared_ptr<Reading> take_cut_short(FileId dir);
  std::mutex pages_mu_;
  std::map<std::pair<FileId, uint64_t>, PageEnd> page_ends_;
  uint64_t page_count_ = 0;
  std::map<uint64_t, Asked> asked_;
  uint64_t asked_count_ = 0;
  std::mutex cursors_mu_;
  std::map<FileId, Cursor> cursors_;
  std::mutex opened_mu_;
  std::optional<Opened> opened_;
  uint32_t uid_;
  uint32_t gid_;
};

}  // namespace kv::mount
