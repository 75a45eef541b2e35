#pragma once
// The folder tree of a mounted computer: every drive, folder and file the NFS client has
// come across, each with a node id that stays the same while the mount lives. Filled
// only from listings fetched on demand; a listing is reused for 5 s, concurrent requests
// for one folder share one fetch, and every stored listing is merged into the tree.

#include <chrono>
#include <cstdint>
#include <deque>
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

struct Listing {
  Clock::TimePoint stored_at;
  std::vector<FileId> children;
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

std::vector<Node> drive_nodes(const std::vector<remote::protocol::RemoteDrive>& drives);
Node entry_node(const remote::protocol::Entry& entry, FileId folder, const Node& folder_node);
// The nodes whose names may be shown, in order; of equal names only the first.
std::vector<Node> usable(std::vector<Node> nodes);

using ChildIds = nfs::Answer<std::vector<FileId>>;

class Folders : public std::enable_shared_from_this<Folders> {
 public:
  static constexpr std::chrono::seconds kFreshFor{5};
  static constexpr size_t kListInside = 8;

  Folders(std::shared_ptr<Link> link, Clock& clock);

  // A copy of the node, or NFS3ERR_STALE.
  nfs::Answer<Node> node(FileId id);
  // The folder's child ids from a listing no older than 5 s.
  asio::awaitable<ChildIds> children(FileId id);
  // Merges a listing into the tree; the ids of its usable nodes in order.
  std::vector<FileId> store(FileId folder, std::vector<Node> nodes);
  // Background listings of up to 8 subfolders whose listing is missing or old.
  void list_inside(FileId id, const asio::any_io_executor& ex);
  // Whether a listing of the folder is in flight.
  bool pending(FileId id);

  // Runs `f` (Tree&, the child ids) with the tree locked when the folder has a listing
  // younger than `max_age`, without copying it; false when it has none.
  template <class F>
  bool with_listing(FileId id, Clock::Duration max_age, F f) {
    std::lock_guard lock(tree_mu_);
    auto it = tree_.listings.find(id);
    if (it == tree_.listings.end() || clock_.now() - it->second.stored_at >= max_age) return false;
    f(tree_, it->second.children);
    return true;
  }

  // Runs `f` with the tree locked.
  template <class F>
  auto with_tree(F f) {
    std::lock_guard lock(tree_mu_);
    return f(tree_);
  }

  Clock& clock() { return clock_; }
  Link& link() { return *link_; }

 private:
  asio::awaitable<ChildIds> fetch_children(FileId id, Node node);
  using Slot = OnceCell<ChildIds>;

  std::mutex pending_mu_;
  std::unordered_map<FileId, std::shared_ptr<Slot>> pending_;
  std::mutex tree_mu_;
  Tree tree_;
  std::shared_ptr<Link> link_;
  Clock& clock_;
};

}  // namespace kv::mount
