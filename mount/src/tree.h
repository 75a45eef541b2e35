#pragma once
// The folder tree of a mounted computer: every drive, folder and file the NFS client has
// come across, each with a node id that stays the same while the mount lives. Filled
// only from listings fetched on demand; a listing is reused for 5 s, concurrent requests
// for one folder share one fetch, and every stored listing is merged into the tree.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/src/clock.h"
#include "mount/src/link.h"
#include "mount/src/sync.h"
#include "nfs/src/types.h"

namespace kv::mount {

using nfs::FileId;
using nfs::Stat;
inline constexpr FileId kRootId = 1;

struct Node {
  std::string path;                  // inside the drive, "/"-joined; empty for drives and the root
  std::string name;                  // the drive's name for a drive; empty for the root
  std::optional<std::string> drive;  // none only for the root
  FileId parent = kRootId;
  uint64_t size = 0;
  uint64_t modified = 0;  // Unix seconds; 0 when unknown
  uint64_t changes = 0;   // raised when a listing shows another size, time or kind
  uint64_t changed_at = 0;  // ns since the epoch at which the child list last changed
  bool is_dir = false;
  bool operator==(const Node&) const = default;
};

class Reading;

struct Listing {
  Clock::TimePoint stored_at;
  std::vector<FileId> children;
  // The reading of it that readers page through, made when the first one asks.
  std::shared_ptr<Reading> reading = {};
  // When a reader was last handed a page of the folder, or else when it was stored. The
  // folder's attributes send for it again only once this is 5 s old: a reader paging
  // through a large folder asks for its attributes with every page, and a listing
  // started over under it would hold up each page while it runs.
  Clock::TimePoint paged_at = stored_at;
};

struct Tree {
  std::unordered_map<FileId, Node> nodes;
  std::map<std::pair<std::optional<std::string>, std::string>, FileId> ids;
  std::unordered_map<FileId, Listing> listings;
  std::set<FileId> visited;
  FileId last_id = kRootId;

  Tree();
  FileId upsert(Node node);
  // Removes the ids and everything below them.
  void remove(std::vector<FileId> ids);
};

// The computer's drives as folders of the root, dated `since` (Unix seconds): the computer
// tells no time of its drives, and a folder dated 1970 would look broken.
std::vector<Node> drive_nodes(const std::vector<remote::protocol::RemoteDrive>& drives, uint64_t since);
Node entry_node(const remote::protocol::Entry& entry, FileId folder, const Node& folder_node);
// Whether a name may be shown at all: 1 to 255 bytes, not "." or "..", no NUL, no "/".
bool showable(const std::string& name);
// The nodes whose names may be shown, in order; of equal names only the first.
std::vector<Node> usable(std::vector<Node> nodes);

using ChildIds = nfs::Answer<std::vector<FileId>>;

// One reading of a folder as the NFS client pages through it: the ids of the folder's
// entries in the order they came, growing page by page while the listing is fetched, so
// that a reader waits only for the entries it asks for. Every id is in it once. When
// the computer starts its listing again part way, what was shown stays and the new
// reading's entries not shown yet follow; so a reader going on from any entry it was
// given gets no entry twice and misses none of the listing that is stored. A reading
// made from a stored listing is complete from the start.
class Reading {
 public:
  Reading() = default;
  explicit Reading(std::vector<FileId> complete);

  // Waits until the reading holds at least `count` ids or has ended; the failure of a
  // listing that ended without success.
  asio::awaitable<std::optional<Stat>> until(size_t count);
  // Waits for the end; the stored listing's child ids, or its failure.
  asio::awaitable<ChildIds> outcome();
  // Up to `count` ids from position `from` on, and whether the reading has ended
  // successfully with no ids after them.
  std::pair<std::vector<FileId>, bool> slice(size_t from, size_t count);
  // The position of `id`, tried first at `hint`.
  std::optional<size_t> find(FileId id, size_t hint);
  // True when `f` will be run when the reading ends; false when it has ended already.
  bool on_end(std::function<void()> f);
  // Names this reading among the folder's others (1 to 2^23 - 1, counted round).
  uint32_t tag() const { return tag_; }

  // The listing's side.
  void add(const std::vector<FileId>& ids);
  void finish(ChildIds outcome);

 private:
  static uint32_t next_tag();

  const uint32_t tag_ = next_tag();
  std::mutex mu_;
  std::vector<FileId> ids_;
  std::optional<ChildIds> outcome_;
  std::vector<std::function<void()>> on_end_;
  WaitList waiters_;
};

class Folders : public std::enable_shared_from_this<Folders> {
 public:
  static constexpr std::chrono::seconds kFreshFor{5};
  static constexpr size_t kListInside = 8;

  Folders(std::shared_ptr<Link> link, Clock& clock);

  // A copy of the node, or NFS3ERR_STALE.
  nfs::Answer<Node> node(FileId id);
  // The folder's child ids from a listing no older than 5 s.
  asio::awaitable<ChildIds> children(FileId id);
  // A reading of the folder: complete when its stored listing is younger than 5 s, else
  // the listing in flight, started when there is none.
  asio::awaitable<nfs::Answer<std::shared_ptr<Reading>>> reading(FileId id);
  // Merges a listing into the tree; the ids of its usable nodes in order.
  std::vector<FileId> store(FileId folder, std::vector<Node> nodes);
  // Merges the computer's list of drives into the root, each dated when this tree began.
  std::vector<FileId> store_drives(const std::vector<remote::protocol::RemoteDrive>& drives);
  // Background listings of up to 8 subfolders whose listing is missing or old.
  void list_inside(FileId id, const asio::any_io_executor& ex);
  // Whether a listing of the folder is in flight.
  bool pending(FileId id);

  // Runs `f` with the tree locked.
  template <class F>
  auto with_tree(F f) {
    std::lock_guard lock(tree_mu_);
    return f(tree_);
  }

  Clock& clock() { return clock_; }
  Link& link() { return *link_; }

 private:
  // Tree lock held. The folder's stored listing when it is younger than 5 s.
  Listing* fresh(FileId id);
  struct Progress;
  // Fetches one listing, shows its pages in `reading` as they come and stores it.
  asio::awaitable<ChildIds> fetch_children(FileId id, Node node, std::shared_ptr<Reading> reading);
  // Merges one page into the tree ahead of the store and shows its entries.
  void take_page(FileId id, const Node& folder, const std::vector<remote::protocol::Entry>& page, bool again,
                 Progress& progress, Reading& reading);
  // Drops the nodes that the pages of a listing added and that `kept` does not hold;
  // with `restore`, gives the known nodes they changed back what they had.
  void undo_pages(const Progress& progress, const std::vector<FileId>& kept, bool restore);

  std::mutex pending_mu_;
  std::unordered_map<FileId, std::shared_ptr<Reading>> pending_;
  std::mutex tree_mu_;
  Tree tree_;
  std::shared_ptr<Link> link_;
  Clock& clock_;
  // When this tree began (ns since the epoch on the wall clock): the time of the folders
  // whose time the computer doesn't tell.
  const uint64_t began_;
};

}  // namespace kv::mount
