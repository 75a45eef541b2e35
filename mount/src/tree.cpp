/*
 * Serves a remote computer's drives and folders from an in-memory tree of nodes with stable ids,
 * and fetches a folder over the link when its listing is no longer fresh. Callers that want the
 * same folder share one Reading: its task adds ids page by page, stores the final listing in the
 * tree and then finishes the Reading, which wakes those who wait. The tree, the pending readings
 * and each Reading have a lock of their own; no two are held together, and none is held across a
 * co_await.
 */
#include "mount/src/tree.h"

#include <algorithm>
#include <atomic>
#include <unordered_set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

namespace kv::mount {

Tree::Tree() {
  Node root;
  root.is_dir = true;
  nodes.emplace(kRootId, root);
  ids.emplace(std::pair<std::optional<std::string>, std::string>(std::nullopt, ""), kRootId);
}

// A node is known by its drive and path, so listing a folder again keeps the ids. The change count
// goes up only when size, time or kind differ. The Tree takes no lock; Folders calls it with
// tree_mu_ held.
FileId Tree::upsert(Node node) {
  auto key = std::make_pair(node.drive, node.path);
  if (auto it = ids.find(key); it != ids.end()) {
    Node& known = nodes.at(it->second);
    if (known.size != node.size || known.modified != node.modified || known.is_dir != node.is_dir) ++known.changes;
    known.size = node.size;
    known.modified = node.modified;
    known.is_dir = node.is_dir;
    return it->second;
  }
  const FileId id = ++last_id;
  ids.emplace(std::move(key), id);
  nodes.emplace(id, std::move(node));
  return id;
}

// Walks down through the stored listings with a work list in place of recursion, so a removed
// folder takes its listed contents with it. Ids that are already gone are passed over.
void Tree::remove(std::vector<FileId> work) {
  while (!work.empty()) {
    const FileId id = work.back();
    work.pop_back();
    if (auto it = nodes.find(id); it != nodes.end()) {
      ids.erase(std::make_pair(it->second.drive, it->second.path));
      nodes.erase(it);
    }
    if (auto l = listings.find(id); l != listings.end()) {
      work.insert(work.end(), l->second.children.begin(), l->second.children.end());
      listings.erase(l);
    }
    visited.erase(id);
  }
}

// The path stays empty: a drive's node is its top folder, and the drive name keeps its key apart
// from the root's, which has no drive.
std::vector<Node> drive_nodes(const std::vector<remote::protocol::RemoteDrive>& drives, uint64_t since) {
  std::vector<Node> out;
  for (const auto& d : drives) {
    Node n;
    n.name = d.name;
    n.drive = d.name;
    n.parent = kRootId;
    n.modified = since;
    n.is_dir = true;
    out.push_back(std::move(n));
  }
  return out;
}

Node entry_node(const remote::protocol::Entry& entry, FileId folder, const Node& folder_node) {
  Node n;
  // At the top of a drive the path is the bare name, "a"; inside folder "a" an entry "b" gets
  // "a/b", with no leading slash.
  n.path = folder_node.path.empty() ? entry.name : folder_node.path + "/" + entry.name;
  n.name = entry.name;
  n.drive = folder_node.drive;
  n.parent = folder;
  n.size = entry.size;
  n.modified = entry.modified.value_or(0);
  n.is_dir = entry.is_dir;
  return n;
}

bool showable(const std::string& name) {
  // The limit of 255 counts bytes, not characters.
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  return name.find('\0') == std::string::npos && name.find('/') == std::string::npos;
}

std::vector<Node> usable(std::vector<Node> nodes) {
  std::vector<Node> out;
  std::unordered_set<std::string> seen;
  for (auto& n : nodes) {
    // The first of several equal names wins, and the order is kept.
    if (!showable(n.name) || !seen.insert(n.name).second) continue;
    out.push_back(std::move(n));
  }
  return out;
}

// --- readings ---

Reading::Reading(std::vector<FileId> complete) : ids_(complete), outcome_(std::move(complete)) {}

uint32_t Reading::next_tag() {
  static std::atomic<uint32_t> count{0};
  // The result runs from 1 to 8388607 and is never 0: a count of 8388606 gives 8388607, and the
  // next one gives 1 again.
  return count.fetch_add(1, std::memory_order_relaxed) % ((1u << 23) - 1) + 1;
}

asio::awaitable<std::optional<Stat>> Reading::until(size_t count) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<Wake> w;
    {
      std::lock_guard lock(mu_);
      // A failure is told first, even when enough ids have already come; none means that there are
      // enough ids or that the reading ended well with fewer.
      if (outcome_ && !outcome_->ok()) co_return outcome_->status();
      if (outcome_ || ids_.size() >= count) co_return std::nullopt;
      w = waiters_.add(ex);
    }
    co_await park(std::move(w));
  }
}

asio::awaitable<ChildIds> Reading::outcome() {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<Wake> w;
    {
      std::lock_guard lock(mu_);
      if (outcome_) co_return *outcome_;
      w = waiters_.add(ex);
    }
    co_await park(std::move(w));
  }
}

std::pair<std::vector<FileId>, bool> Reading::slice(size_t from, size_t count) {
  std::lock_guard lock(mu_);
  const size_t begin = std::min(from, ids_.size());
  // Taking the smaller count before adding keeps from + count from overflowing. With 10 ids, from
  // 8 and count 5 give ids 8 and 9; the flag is true only if the reading has also ended well.
  const size_t end = begin + std::min(count, ids_.size() - begin);
  std::vector<FileId> out(ids_.begin() + static_cast<ptrdiff_t>(begin), ids_.begin() + static_cast<ptrdiff_t>(end));
  return {std::move(out), outcome_ && outcome_->ok() && end == ids_.size()};
}

std::optional<size_t> Reading::find(FileId id, size_t hint) {
  std::lock_guard lock(mu_);
  // Ids are only ever appended, so a position found earlier still holds and the hint saves the
  // search.
  if (hint < ids_.size() && ids_[hint] == id) return hint;
  auto it = std::find(ids_.begin(), ids_.end(), id);
  if (it == ids_.end()) return std::nullopt;
  return static_cast<size_t>(it - ids_.begin());
}

bool Reading::on_end(std::function<void()> f) {
  std::lock_guard lock(mu_);
  // On false the reading has already ended and f is neither kept nor called, so the caller must
  // act itself.
  if (outcome_) return false;
  on_end_.push_back(std::move(f));
  return true;
}

void Reading::add(const std::vector<FileId>& ids) {
  if (ids.empty()) return;
  std::lock_guard lock(mu_);
  ids_.insert(ids_.end(), ids.begin(), ids.end());
  waiters_.wake_all();
}

// The missing ids and the outcome are set under one lock, so no slice can claim the end too early.
// Pages that showed 1 and 2 and an outcome of 2 and 3 leave 1, 2, 3. The callbacks run after the
// lock is released, so they may call this Reading again.
void Reading::finish(ChildIds outcome) {
  std::vector<std::function<void()>> then;
  {
    std::lock_guard lock(mu_);
    if (outcome.ok()) {
      // Whatever the pages did not show (a link that doesn't tell of its pages) follows.
      std::unordered_set<FileId> shown(ids_.begin(), ids_.end());
      for (FileId id : outcome.value())
        if (shown.insert(id).second) ids_.push_back(id);
    }
    outcome_ = std::move(outcome);
    then = std::move(on_end_);
    on_end_.clear();
    waiters_.wake_all();
  }
  for (auto& f : then) f();
}

namespace {

uint64_t wall_nanos(const Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  // A time before the epoch becomes 0, since a negative count would turn into a huge unsigned one.
  return since.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

}  // namespace

Folders::Folders(std::shared_ptr<Link> link, Clock& clock)
    : link_(std::move(link)), clock_(clock), began_(wall_nanos(clock)) {
  // The root (the computer's own folder) is as old as the mount, until its drives change.
  tree_.nodes.at(kRootId).changed_at = began_;
}

std::vector<FileId> Folders::store_drives(const std::vector<remote::protocol::RemoteDrive>& drives) {
  // began_ is in nanoseconds and node times are in seconds. Using the start time for each listing
  // keeps upsert from seeing a change in drives that stayed the same.
  return store(kRootId, drive_nodes(drives, began_ / 1'000'000'000));
}

nfs::Answer<Node> Folders::node(FileId id) {
  std::lock_guard lock(tree_mu_);
  auto it = tree_.nodes.find(id);
  if (it == tree_.nodes.end()) return Stat::Stale;
  return it->second;
}

bool Folders::pending(FileId id) {
  std::lock_guard lock(pending_mu_);
  return pending_.count(id) > 0;
}

// The caller holds tree_mu_, and the pointer is good only while it does. A listing exactly
// kFreshFor old no longer counts as fresh.
Listing* Folders::fresh(FileId id) {
  auto it = tree_.listings.find(id);
  if (it == tree_.listings.end() || clock_.now() - it->second.stored_at >= kFreshFor) return nullptr;
  return &it->second;
}

asio::awaitable<ChildIds> Folders::children(FileId id) {
  auto n = node(id);
  if (!n.ok()) co_return n.status();
  if (!n.value().is_dir) co_return Stat::NotDir;
  {
    std::lock_guard lock(tree_mu_);
    if (Listing* l = fresh(id)) co_return l->children;
  }
  auto r = co_await reading(id);
  if (!r.ok()) co_return r.status();
  co_return co_await r.value()->outcome();
}

asio::awaitable<nfs::Answer<std::shared_ptr<Reading>>> Folders::reading(FileId id) {
  auto n = node(id);
  if (!n.ok()) co_return n.status();
  if (!n.value().is_dir) co_return Stat::NotDir;
  {
    std::lock_guard lock(tree_mu_);
    if (Listing* l = fresh(id)) {
      // The finished Reading is kept with the listing for later callers; store puts a new Listing
      // in its place, which drops it.
      if (!l->reading) l->reading = std::make_shared<Reading>(l->children);
      co_return l->reading;
    }
  }
  std::shared_ptr<Reading> r;
  {
    std::lock_guard lock(pending_mu_);
    // An empty slot makes this caller the one that starts the listing; the others get the Reading
    // already there. The reference into the map is used only under the lock.
    auto& slot = pending_[id];
    if (slot) co_return slot;
    slot = r = std::make_shared<Reading>();
  }
  // The listing runs as a task of its own: a reader that has what it asked for goes,
  // and the listing goes on for the others and for the tree.
  auto task = [](std::shared_ptr<Folders> self, FileId id, Node node,
                 std::shared_ptr<Reading> r) -> asio::awaitable<void> {
    // Failures and exceptions end as Io, so finish is still reached and the waiters are not left
    // parked.
    ChildIds out = Stat::Io;
    try {
      out = co_await self->fetch_children(id, std::move(node), r);
    } catch (const std::exception&) {
      out = Stat::Io;
    }
    {
      std::lock_guard lock(self->pending_mu_);
      // The slot goes before finish, so a newcomer finds the stored listing or starts a new
      // reading and doesn't join an ended one.
      if (auto it = self->pending_.find(id); it != self->pending_.end() && it->second == r) self->pending_.erase(it);
    }
    r->finish(std::move(out));
  };
  auto ex = co_await asio::this_coro::executor;
  // The task gets its values as parameters and captures nothing, because it outlives both this
  // call and the lambda.
  asio::co_spawn(ex, task(shared_from_this(), id, n.value(), r), asio::detached);
  co_return r;
}

// What the pages of one listing did to the tree before it is stored.
struct Folders::Progress {
  std::unordered_set<std::string> names;  // of this reading of the folder, for `usable`
  std::unordered_set<FileId> shown;       // ids the reading shows
  std::vector<FileId> added;              // nodes the pages added
  struct Before {
    uint64_t size, modified, changes;
    bool is_dir;
  };
  std::unordered_map<FileId, Before> changed;  // known nodes the pages changed, as they were
  bool again = false;                          // the computer started its listing again
};

void Folders::take_page(FileId id, const Node& folder, const std::vector<remote::protocol::Entry>& page, bool again,
                        Progress& progress, Reading& reading) {
  if (again) {
    // A restarted listing sends its names again, so they must pass the duplicate check once more.
    // shown is not cleared, which keeps an id from being shown twice.
    progress.names.clear();
    progress.again = true;
  }
  std::vector<FileId> show;
  {
    std::lock_guard lock(tree_mu_);
    if (!tree_.nodes.count(id)) return;
    for (const auto& e : page) {
      if (!showable(e.name) || !progress.names.insert(e.name).second) continue;
      Node n = entry_node(e, id, folder);
      if (auto known = tree_.ids.find(std::make_pair(n.drive, n.path)); known != tree_.ids.end()) {
        const Node& k = tree_.nodes.at(known->second);
        // This must come before upsert, which overwrites the node. try_emplace keeps the first
        // record, so a node changed twice still goes back to its state before the listing.
        if (k.size != n.size || k.modified != n.modified || k.is_dir != n.is_dir)
          progress.changed.try_emplace(known->second, Progress::Before{k.size, k.modified, k.changes, k.is_dir});
        (void)tree_.upsert(std::move(n));
        if (progress.shown.insert(known->second).second) show.push_back(known->second);
      } else {
        const FileId added = tree_.upsert(std::move(n));
        progress.added.push_back(added);
        progress.shown.insert(added);
        show.push_back(added);
      }
    }
  }
  reading.add(show);
}

// With restore, known nodes get their old values back, change count included. Either way, nodes
// that the pages added and kept doesn't name are removed.
void Folders::undo_pages(const Progress& progress, const std::vector<FileId>& kept, bool restore) {
  std::lock_guard lock(tree_mu_);
  for (const auto& [id, before] : progress.changed) {
    auto it = tree_.nodes.find(id);
    if (!restore || it == tree_.nodes.end()) continue;
    it->second.size = before.size;
    it->second.modified = before.modified;
    it->second.changes = before.changes;
    it->second.is_dir = before.is_dir;
  }
  const std::unordered_set<FileId> keep(kept.begin(), kept.end());
  std::vector<FileId> gone;
  for (FileId a : progress.added)
    if (!keep.count(a)) gone.push_back(a);
  tree_.remove(std::move(gone));
}

asio::awaitable<ChildIds> Folders::fetch_children(FileId id, Node node, std::shared_ptr<Reading> reading) {
  std::vector<Node> nodes;
  // Only the root has no drive; its children are the drives, which come in one answer without
  // pages.
  if (!node.drive) {
    auto drives = co_await link_->list_drives();
    if (!drives) co_return Stat::Io;
    co_return store_drives(*drives);
  }
  Progress progress;
  // The callback borrows this coroutine's locals, so the link may call it only until list_dir
  // ends.
  auto entries = co_await link_->list_dir(
      *node.drive, node.path, [&](const std::vector<remote::protocol::Entry>& page, bool again) {
        take_page(id, node, page, again, progress, *reading);
      });
  if (!entries) {
    // The tree is left as it was before the listing.
    undo_pages(progress, {}, true);
    co_return Stat::Io;
  }
  // The full list goes through upsert again; entries the pages already brought are found unchanged
  // and don't raise their change count.
  for (const auto& e : *entries) nodes.push_back(entry_node(e, id, node));
  auto stored = store(id, std::move(nodes));
  // Nodes that only an earlier reading of the folder showed, or that came after the
  // folder went, are not kept.
  if (progress.again || stored.empty()) undo_pages(progress, stored, false);
  co_return stored;
}

std::vector<FileId> Folders::store(FileId folder, std::vector<Node> nodes) {
  std::lock_guard lock(tree_mu_);
  if (!tree_.nodes.count(folder)) return {};
  std::vector<FileId> children;
  for (auto& n : usable(std::move(nodes))) children.push_back(tree_.upsert(std::move(n)));
  std::optional<Listing> previous;
  if (auto it = tree_.listings.find(folder); it != tree_.listings.end()) previous = std::move(it->second);
  tree_.listings[folder] = Listing{clock_.now(), children};
  // A first listing has nothing to compare with and leaves changed_at alone. After that, a
  // different order counts as a change too: from 5, 6, 7 to 5, 7, 8 removes 6 and what was listed
  // under it.
  if (previous && previous->children != children) {
    std::unordered_set<FileId> now(children.begin(), children.end());
    std::vector<FileId> vanished;
    for (FileId id : previous->children)
      if (!now.count(id)) vanished.push_back(id);
    tree_.remove(std::move(vanished));
    Node& f = tree_.nodes.at(folder);
    // The time moves forward even if the clock stands still or goes back: with changed_at 100 and
    // a clock at 90 it becomes 101.
    f.changed_at = std::max(f.changed_at + 1, wall_nanos(clock_));
  }
  return children;
}

// Lists up to kListInside subfolders ahead of need, passing over those still fresh. The picks are
// made under the lock and started after it, since children takes tree_mu_ itself; its results are
// dropped because the stored listings are what counts.
void Folders::list_inside(FileId id, const asio::any_io_executor& ex) {
  std::vector<FileId> picks;
  {
    std::lock_guard lock(tree_mu_);
    auto it = tree_.listings.find(id);
    if (it == tree_.listings.end()) return;
    for (FileId child : it->second.children) {
      if (picks.size() >= kListInside) break;
      auto n = tree_.nodes.find(child);
      if (n == tree_.nodes.end() || !n->second.is_dir) continue;
      auto l = tree_.listings.find(child);
      if (l != tree_.listings.end() && clock_.now() - l->second.stored_at < kFreshFor) continue;
      picks.push_back(child);
    }
  }
  for (FileId pick : picks) {
    auto task = [](std::shared_ptr<Folders> self, FileId id) -> asio::awaitable<void> {
      (void)co_await self->children(id);
    };
    asio::co_spawn(ex, task(shared_from_this(), pick), asio::detached);
  }
}

}  // namespace kv::mount
