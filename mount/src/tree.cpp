#include "mount/src/tree.h"

#include <algorithm>
#include <unordered_set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace kv::mount {

Tree::Tree() {
  Node root;
  root.is_dir = true;
  nodes.emplace(kRootId, root);
  ids.emplace(std::pair<std::optional<std::string>, std::string>(std::nullopt, ""), kRootId);
}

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

std::vector<Node> drive_nodes(const std::vector<remote::protocol::RemoteDrive>& drives) {
  std::vector<Node> out;
  for (const auto& d : drives) {
    Node n;
    n.name = d.name;
    n.drive = d.name;
    n.parent = kRootId;
    n.is_dir = true;
    out.push_back(std::move(n));
  }
  return out;
}

Node entry_node(const remote::protocol::Entry& entry, FileId folder, const Node& folder_node) {
  Node n;
  n.path = folder_node.path.empty() ? entry.name : folder_node.path + "/" + entry.name;
  n.name = entry.name;
  n.drive = folder_node.drive;
  n.parent = folder;
  n.size = entry.size;
  n.modified = entry.modified.value_or(0);
  n.is_dir = entry.is_dir;
  return n;
}

std::vector<Node> usable(std::vector<Node> nodes) {
  std::vector<Node> out;
  std::unordered_set<std::string> seen;
  for (auto& n : nodes) {
    const auto& name = n.name;
    if (name.empty() || name.size() > 255 || name == "." || name == "..") continue;
    if (name.find('\0') != std::string::npos || name.find('/') != std::string::npos) continue;
    if (!seen.insert(name).second) continue;
    out.push_back(std::move(n));
  }
  return out;
}

Folders::Folders(std::shared_ptr<Link> link, Clock& clock) : link_(std::move(link)), clock_(clock) {}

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

asio::awaitable<ChildIds> Folders::children(FileId id) {
  auto n = node(id);
  if (!n.ok()) co_return n.status();
  if (!n.value().is_dir) co_return Stat::NotDir;
  {
    std::lock_guard lock(tree_mu_);
    if (auto it = tree_.listings.find(id);
        it != tree_.listings.end() && clock_.now() - it->second.stored_at < kFreshFor) {
      co_return it->second.children;
    }
  }
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(pending_mu_);
    auto& s = pending_[id];
    if (!s) s = std::make_shared<Slot>();
    slot = s;
  }
  ChildIds out;
  if (auto v = co_await slot->value_or_gate()) {
    out = std::move(*v);
  } else {
    typename Slot::Gate gate(slot);
    out = co_await fetch_children(id, n.value());
    gate.fill(out);
  }
  {
    std::lock_guard lock(pending_mu_);
    if (auto it = pending_.find(id); it != pending_.end() && it->second == slot) pending_.erase(it);
  }
  co_return out;
}

asio::awaitable<ChildIds> Folders::fetch_children(FileId id, Node node) {
  std::vector<Node> nodes;
  if (!node.drive) {
    auto drives = co_await link_->list_drives();
    if (!drives) co_return Stat::Io;
    nodes = drive_nodes(*drives);
  } else {
    auto entries = co_await link_->list_dir(*node.drive, node.path);
    if (!entries) co_return Stat::Io;
    for (const auto& e : *entries) nodes.push_back(entry_node(e, id, node));
  }
  co_return store(id, std::move(nodes));
}

std::vector<FileId> Folders::store(FileId folder, std::vector<Node> nodes) {
  std::lock_guard lock(tree_mu_);
  if (!tree_.nodes.count(folder)) return {};
  std::vector<FileId> children;
  for (auto& n : usable(std::move(nodes))) children.push_back(tree_.upsert(std::move(n)));
  std::optional<Listing> previous;
  if (auto it = tree_.listings.find(folder); it != tree_.listings.end()) previous = std::move(it->second);
  tree_.listings[folder] = Listing{clock_.now(), children};
  if (previous && previous->children != children) {
    std::unordered_set<FileId> now(children.begin(), children.end());
    std::vector<FileId> vanished;
    for (FileId id : previous->children)
      if (!now.count(id)) vanished.push_back(id);
    tree_.remove(std::move(vanished));
    Node& f = tree_.nodes.at(folder);
    const auto since = clock_.wall_now().time_since_epoch();
    const uint64_t wall =
        since.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
    f.changed_at = std::max(f.changed_at + 1, wall);
  }
  return children;
}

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
