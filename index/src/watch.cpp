/*
 * Gathers file system events into a set of changed paths and hands it out once things have calmed
 * down. The stream made by inotify_streams calls Inner::deliver, where record turns each absolute
 * path into one relative to the root and add merges it into the pending map. Watcher::take_ready
 * later empties that map when due_locked says the time has come. Both sides share Inner under its
 * mutex: record and the Watcher methods take the lock, while add and due_locked expect it to be
 * held.
 */
#include "index/src/watch.h"

#include "core/src/unicode.h"
#include "platform/src/watch/inotify_stream.h"

namespace kv::index::watch {

namespace pw = platform::watch;

namespace {

constexpr std::string_view kIgnoredFolders[] = {"venv",         "RECYCLER",      "$RECYCLE.BIN",
                                                "__pycache__",  "node_modules",  "site-packages",
                                                "dist-packages", "System Volume Information"};

// Matches one path component, not a path, and is case-sensitive. The stream's name filter and
// record both use it, so they agree on what is ignored.
bool ignored_component(std::string_view c) {
  if (!c.empty() && c.front() == '.') return true;
  for (auto n : kIgnoredFolders) {
    if (n == c) return true;
  }
  return false;
}

// "/" becomes the empty string, so a watch on the file system root has an empty root_, and "/etc"
// still counts as below it.
std::string trim_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The slash check keeps "a/bc" from being covered by "a/b". An empty `top` is the root and covers
// everything.
bool covered_by(const std::string& path, const std::string& top) {
  return top.empty() || path == top ||
         (path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/');
}

class InotifyAdapter final : public Stream {
 public:
  explicit InotifyAdapter(std::unique_ptr<pw::InotifyStream> s) : stream_(std::move(s)) {}

 private:
  std::unique_ptr<pw::InotifyStream> stream_;
};

}  // namespace

Inner::Inner(std::string root, std::function<void()> on_change, Clock& clock)
    : root_(std::move(root)), on_change_(std::move(on_change)), clock_(&clock) {}

void Inner::add(const std::string& rel, bool deep, uint64_t id) {
  // A path already pending keeps its entry; it can go from shallow to deep but never back.
  auto [it, fresh] = pending_.emplace(rel, false);
  (void)fresh;
  if (deep) it->second = true;
  auto now = clock_->now();
  // Set once per batch, as max_delay counts from it, while last_change_at_ moves with every event.
  // take_ready resets both but leaves last_event_at_.
  if (!first_pending_at_) first_pending_at_ = now;
  last_change_at_ = now;
  last_event_at_ = now;
  if (id > pending_id_) pending_id_ = id;
  last_change_wall_ = clock_->wall_now();
}

bool Inner::record(std::string_view raw, uint32_t flags, uint64_t id) {
  std::lock_guard lock(mu_);
  // Done before any filtering, so ignored events also move the id that idle_id reports.
  if (id > newest_id_) newest_id_ = id;
  if (flags & pw::kHistoryDone) return false;
  if (flags & (pw::kMount | pw::kUnmount)) return false;
  constexpr uint32_t kWhole = pw::kEventIdsWrapped | pw::kRootChanged;
  constexpr uint32_t kDropped = pw::kUserDropped | pw::kKernelDropped;
  constexpr uint32_t kDeep = pw::kMustScanSubDirs | kDropped;
  std::string path = trim_slashes(std::string(raw));
  bool utf8 = unicode::is_valid_utf8(path);
  bool is_root = utf8 && path == root_;
  bool below = utf8 && path.size() > root_.size() + 1 && path.compare(0, root_.size(), root_) == 0 &&
               path[root_.size()] == '/';
  if (!is_root && !below) {
    // Lost events or a changed root concern the whole tree even when the path is elsewhere or
    // unreadable, so the root is marked deep.
    if (flags & (kWhole | kDropped)) {
      add("", true, id);
      return true;
    }
    return false;
  }
  if (is_root) {
    add("", (flags & (kWhole | kDeep)) != 0, id);
    return true;
  }
  if (flags & kWhole) {
    add("", true, id);
    return true;
  }
  // Each component is tested, so "src/.git/config" is dropped because of its middle part.
  std::string rel = path.substr(root_.size() + 1);
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    if (ignored_component(std::string_view(rel).substr(start, slash == std::string::npos ? std::string::npos
                                                                                          : slash - start)))
      return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  add(rel, (flags & kDeep) != 0, id);
  return true;
}

void Inner::deliver(const std::vector<pw::Event>& events) {
  bool any = false;
  // record stands left of the ||, so it runs for every event even after one has counted.
  for (const auto& e : events) any = record(e.path, e.flags, e.id) || any;
  // record has released the mutex by now, so the callback may call Watcher methods that lock it.
  if (any && on_change_) on_change_();
}

std::optional<Clock::TimePoint> Inner::due_locked(Clock::Duration settle, Clock::Duration max_delay) const {
  if (pending_.empty() || !last_change_at_ || !first_pending_at_) return std::nullopt;
  // With settle 2 s and max_delay 10 s, changes at 0 s and 9 s are due at 10 s, not 11 s: steady
  // activity can't postpone a batch forever.
  return std::min(*last_change_at_ + settle, *first_pending_at_ + max_delay);
}

StreamStarter inotify_streams() {
  return [](std::shared_ptr<Inner> inner, std::optional<uint64_t>) -> Result<std::unique_ptr<Stream>> {
    // The callback holds Inner weakly, so the stream doesn't keep it alive and late events are
    // dropped. The start id goes unused, as inotify has no history to replay.
    std::weak_ptr<Inner> weak = inner;
    auto s = pw::InotifyStream::start(
        inner->root(),
        [weak](const std::vector<pw::Event>& events) {
          if (auto in = weak.lock()) in->deliver(events);
        },
        [](const std::string& name) { return ignored_component(name); });
    if (!s.ok()) return s.error();
    return std::unique_ptr<Stream>(new InotifyAdapter(std::move(s).value()));
  };
}

Result<std::unique_ptr<Watcher>> Watcher::start(const std::filesystem::path& path, std::optional<uint64_t> since,
                                                 std::function<void()> on_change, Clock& clock,
                                                 const StreamStarter& starter) {
  std::error_code ec;
  // Resolves symbolic links and fails if the path doesn't exist; record compares event paths with
  // this text byte by byte.
  auto canon = std::filesystem::canonical(path, ec);
  if (ec) return Error("can't watch " + path.string() + ": " + ec.message());
  std::string text = canon.native();
  if (!unicode::is_valid_utf8(text)) return Error("can't watch " + path.string() + ": not UTF-8");
  text = trim_slashes(text);
  auto inner = std::make_shared<Inner>(text, std::move(on_change), clock);
  KV_TRY(auto stream, starter(inner, since));
  return std::unique_ptr<Watcher>(new Watcher(std::move(inner), std::move(stream)));
}

// Ends the stream while inner_ is still held, whatever order the members are declared in.
Watcher::~Watcher() { stream_.reset(); }

std::optional<Changes> Watcher::take_ready(Clock::Duration settle, Clock::Duration max_delay) {
  std::lock_guard lock(inner_->mu_);
  auto due = inner_->due_locked(settle, max_delay);
  if (!due || *due > inner_->clock_->now()) return std::nullopt;
  std::map<std::string, bool> taken;
  taken.swap(inner_->pending_);
  inner_->first_pending_at_.reset();
  inner_->last_change_at_.reset();
  Changes out;
  out.id = inner_->pending_id_;
  // The map is sorted, so a folder comes before its descendants: with "a" and "a/b" both deep,
  // only "a" is listed.
  for (const auto& [p, deep] : taken) {
    if (!deep) continue;
    bool covered = false;
    for (const auto& d : out.deep) covered = covered || covered_by(p, d);
    if (!covered) out.deep.push_back(p);
  }
  // Runs second because it needs the full deep list. A shallow "a" doesn't cover "a/b", so both
  // stay.
  for (const auto& [p, deep] : taken) {
    if (deep) continue;
    bool covered = false;
    for (const auto& d : out.deep) covered = covered || covered_by(p, d);
    if (!covered) out.shallow.push_back(p);
  }
  return out;
}

std::optional<Clock::TimePoint> Watcher::due(Clock::Duration settle, Clock::Duration max_delay) const {
  std::lock_guard lock(inner_->mu_);
  return inner_->due_locked(settle, max_delay);
}

std::optional<uint64_t> Watcher::idle_id() const {
  std::lock_guard lock(inner_->mu_);
  // While changes are pending no id is given, since the newest one would lie past changes not yet
  // taken.
  if (inner_->pending_.empty() && inner_->newest_id_ != 0) return inner_->newest_id_;
  return std::nullopt;
}

std::optional<Clock::TimePoint> Watcher::last_change_at() const {
  std::lock_guard lock(inner_->mu_);
  return inner_->last_event_at_;
}

std::optional<std::chrono::system_clock::time_point> Watcher::last_change_wall() const {
  std::lock_guard lock(inner_->mu_);
  return inner_->last_change_wall_;
}

bool history_is_trustworthy(std::string_view fs) {
  std::string lower(fs);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "hfs" || lower == "apfs";
}

}  // namespace kv::index::watch
