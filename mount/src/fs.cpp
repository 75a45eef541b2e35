#include "mount/src/fs.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace kv::mount {

using nfs::Answer;
using nfs::Attr;

namespace {

void random_bytes(uint8_t* out, size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(out, n, 0);
    if (got <= 0) continue;  // EINTR; the kernel's pool never runs dry once seeded
    out += got;
    n -= static_cast<size_t>(got);
  }
}

// Bytes [from, to) of a piece, sent from the piece itself, which the reply keeps.
nfs::HeldBytes held_bytes(const Bytes& piece, uint64_t from, uint64_t to) {
  return nfs::HeldBytes{piece, std::span<const uint8_t>(piece->data() + from, static_cast<size_t>(to - from))};
}

}  // namespace

// --- gate ---

Gate::Gate() {
  std::array<uint8_t, 16> name{};
  random_bytes(name.data(), name.size());
  random_bytes(tail_.data(), tail_.size());
  static const char* hex = "0123456789abcdef";
  for (uint8_t b : name) {
    name_ += hex[b >> 4];
    name_ += hex[b & 15];
  }
}

bool Gate::confirm() {
  confirmed_.store(true);
  return mounted_.load() && !closed_.load();
}

bool Gate::admit() {
  if (confirmed_.load()) return false;
  if (mounted_.exchange(true)) {
    closed_.store(true);
    return false;
  }
  return true;
}

// --- cursors ---

Cursor::Cursor(uint64_t changes_, uint64_t last, Clock::TimePoint now)
    : last_use(now), changes(changes_), position(last), ahead(last) {}

void Cursor::cancel() {
  {
    std::lock_guard lock(wanted->mu);
    wanted->chunks.clear();
  }
  // A fill under way is cut short: its cell stays empty for whoever reads it next.
  for (auto& t : tasks) t->stop();
  tasks.clear();
  permits->close();
}

// --- the file system ---

std::shared_ptr<RemoteFs> RemoteFs::create(std::shared_ptr<Link> link, asio::any_io_executor ex, Clock& clock) {
  return std::shared_ptr<RemoteFs>(new RemoteFs(std::move(link), std::move(ex), clock));
}

RemoteFs::RemoteFs(std::shared_ptr<Link> link, asio::any_io_executor ex, Clock& clock)
    : ex_(std::move(ex)),
      clock_(clock),
      folders_(std::make_shared<Folders>(link, clock)),
      fetcher_(link),
      gate_(std::make_shared<Gate>()),
      uid_(::getuid()),
      gid_(::getgid()) {}

Attr RemoteFs::attributes(FileId id, const Node& node) const {
  Attr a;
  a.type = node.is_dir ? nfs::FileType::Dir : nfs::FileType::Reg;
  a.mode = node.is_dir ? 0555 : 0444;
  a.nlink = 1;
  a.uid = uid_;
  a.gid = gid_;
  a.size = node.size;
  a.used = node.size;
  a.fileid = id;
  constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
  const uint64_t s = node.changed_at / 1'000'000'000;
  nfs::Time t;
  if (s >= node.modified) {
    t.seconds = static_cast<uint32_t>(std::min(s, kMax32));
    t.nanos = static_cast<uint32_t>(node.changed_at % 1'000'000'000);
  } else {
    t.seconds = static_cast<uint32_t>(std::min(node.modified, kMax32));
  }
  a.atime = a.mtime = a.ctime = t;
  return a;
}

asio::awaitable<Answer<FileId>> RemoteFs::lookup(FileId dir, std::string raw) {
  const std::string name = raw;  // compared byte for byte with the listing's names
  if (name == ".") co_return dir;
  if (name == "..") {
    auto n = folders_->node(dir);
    if (!n.ok()) co_return n.status();
    co_return n.value().parent;
  }
  if (!name.empty() && name[0] == '.') co_return Stat::NoEnt;
  auto children = co_await folders_->children(dir);
  if (!children.ok()) co_return children.status();
  co_return folders_->with_tree([&](Tree& t) -> Answer<FileId> {
    t.visited.insert(dir);
    for (FileId c : children.value()) {
      auto it = t.nodes.find(c);
      if (it != t.nodes.end() && it->second.name == name) return c;
    }
    return Stat::NoEnt;
  });
}

asio::awaitable<Answer<Attr>> RemoteFs::getattr(FileId id) {
  auto n = folders_->node(id);
  if (!n.ok()) co_return n.status();
  const FileId folder = n.value().is_dir ? id : n.value().parent;
  const bool due = folders_->with_tree([&](Tree& t) {
    if (!t.visited.count(folder)) return false;
    auto l = t.listings.find(folder);
    return l != t.listings.end() && clock_.now() - l->second.paged_at >= Folders::kFreshFor;
  });
  if (due) {
    // The refresh runs as a task of its own; it stores its listing whenever it ends.
    auto refresh = [](std::shared_ptr<Folders> f, FileId folder) -> asio::awaitable<Result<bool>> {
      (void)co_await f->children(folder);
      co_return true;
    };
    (void)co_await within<bool>(clock_, std::chrono::seconds(1), refresh(folders_, folder), "slow");
  }
  n = folders_->node(id);
  if (!n.ok()) co_return n.status();
  co_return attributes(id, n.value());
}

// A page asked of a reading, from the call to its answer: one answered later than the
// bridge waits is kept as given up (for kResumeWithin), unless the reader that starts
// over took it while it was still being put together.
class RemoteFs::PageAsked {
 public:
  PageAsked(RemoteFs& fs, FileId dir, std::shared_ptr<Reading> reading) : fs_(fs) {
    std::lock_guard lock(fs_.pages_mu_);
    id_ = ++fs_.asked_count_;
    fs_.asked_[id_] = Asked{dir, std::move(reading), fs_.clock_.now(), std::nullopt};
    // Past the most kept, the oldest given-up pages go (pages still being put together
    // are as many as the calls in progress).
    for (auto it = fs_.asked_.begin(); fs_.asked_.size() > kPageEnds && it != fs_.asked_.end();) {
      it = it->second.answered_late ? fs_.asked_.erase(it) : std::next(it);
    }
  }
  PageAsked(const PageAsked&) = delete;
  PageAsked& operator=(const PageAsked&) = delete;
  ~PageAsked() {
    std::lock_guard lock(fs_.pages_mu_);
    auto it = fs_.asked_.find(id_);
    if (it == fs_.asked_.end()) return;  // taken by the reader that started over
    const auto now = fs_.clock_.now();
    if (now - it->second.at >= kCutShortAfter) {
      it->second.answered_late = now;
    } else {
      fs_.asked_.erase(it);
    }
  }

 private:
  RemoteFs& fs_;
  uint64_t id_ = 0;
};

size_t RemoteFs::pages_asked(FileId dir) {
  std::lock_guard lock(pages_mu_);
  return static_cast<size_t>(std::count_if(asked_.begin(), asked_.end(), [&](const auto& a) {
    return a.second.dir == dir && !a.second.answered_late;
  }));
}

std::shared_ptr<Reading> RemoteFs::take_cut_short(FileId dir) {
  const auto now = clock_.now();
  std::erase_if(asked_, [&](const auto& a) {
    return a.second.answered_late && now - *a.second.answered_late >= kResumeWithin;
  });
  // The page asked last of those given up.
  for (auto it = asked_.rbegin(); it != asked_.rend(); ++it) {
    const Asked& a = it->second;
    if (a.dir != dir || (!a.answered_late && now - a.at < kCutShortAfter)) continue;
    auto reading = a.reading;
    asked_.erase(std::next(it).base());
    return reading;
  }
  return nullptr;
}

namespace {

// A cookie names an entry and the reading it was given from: readers of one folder may
// page through readings that order its entries apart (one that came while the computer
// started its listing again part way, one made from the stored listing), and a reader
// that went on in another reading than its own would be given names twice or miss
// some. Ids are counted one a node from 1 and stay far below 2^40.
constexpr int kIdBits = 40;
constexpr uint64_t kIdMask = (uint64_t{1} << kIdBits) - 1;

uint64_t cookie_of(const Reading& reading, FileId id) { return uint64_t{reading.tag()} << kIdBits | id; }
FileId id_in(uint64_t cookie) { return cookie & kIdMask; }

}  // namespace

asio::awaitable<Answer<nfs::DirPage>> RemoteFs::readdir(FileId dir, FileId start_after, size_t max_entries) {
  // A large folder is read in many pages, and the first ones are answered while the
  // computer still sends the rest of its listing: each page waits only for the entries
  // it holds. A reader going on from where its last page ended keeps the reading it
  // began with, however long it takes: fetching it again part way would stall the
  // reader, and a listing that takes longer to read than it stays fresh would never be
  // read to its end.
  std::shared_ptr<Reading> reading;
  size_t start = 0;
  if (start_after == 0) {
    {
      // The reader that was cut short lately starts over: its reading again, once.
      std::lock_guard lock(pages_mu_);
      reading = take_cut_short(dir);
    }
    if (!reading) {
      auto r = co_await folders_->reading(dir);
      if (!r.ok()) co_return r.status();
      reading = std::move(r.value());
    }
    folders_->with_tree([&](Tree& t) { t.visited.insert(dir); });
    // Its subfolders are listed once the listing is in.
    auto folders = folders_;
    auto ex = ex_;
    if (!reading->on_end([folders, dir, ex] { folders->list_inside(dir, ex); })) folders_->list_inside(dir, ex);
  } else {
    auto n = folders_->node(dir);
    if (!n.ok()) co_return n.status();
    if (!n.value().is_dir) co_return Stat::NotDir;
    {
      std::lock_guard lock(pages_mu_);
      if (auto it = page_ends_.find({dir, start_after}); it != page_ends_.end()) {
        if (auto at = it->second.reading->find(id_in(start_after), it->second.at)) {
          reading = it->second.reading;
          start = *at + 1;
        }
        if (--it->second.readers == 0) page_ends_.erase(it);
      } else if (const uint64_t tag = start_after >> kIdBits; tag != 0) {
        // A reader whose reply had no room for its whole page goes on from inside it,
        // in the reading the page came from, while a page end of that reading is kept.
        for (auto pe = page_ends_.lower_bound({dir, 0}); pe != page_ends_.end() && pe->first.first == dir; ++pe) {
          if (pe->second.reading->tag() != tag) continue;
          if (auto at = pe->second.reading->find(id_in(start_after), 0)) {
            reading = pe->second.reading;
            start = *at + 1;
          }
          break;
        }
      }
      if (reading) {
        // Its reader went on after all: none of the reading's late pages was given up.
        std::erase_if(asked_, [&](const auto& a) {
          return a.second.dir == dir && a.second.reading == reading && a.second.answered_late;
        });
      }
    }
    if (!reading) {
      // Not in a reading a reader's page ended in: the entry's place in the listing in
      // flight, or else in a listing that is complete.
      auto r = co_await folders_->reading(dir);
      if (!r.ok()) co_return r.status();
      reading = std::move(r.value());
      auto at = reading->find(id_in(start_after), 0);
      if (!at) {
        auto done = co_await reading->outcome();
        if (!done.ok()) co_return done.status();
        at = reading->find(id_in(start_after), 0);
      }
      if (!at) co_return Stat::BadCookie;
      start = *at + 1;
    }
  }
  // Counted as asked until it is answered, or cancelled with the call.
  PageAsked asked(*this, dir, reading);
  // Ids whose nodes have gone since (dropped by a later listing, or shown only before
  // the computer started its listing again) give no entry and take no room: a page that
  // is not the last always holds an entry to go on from.
  nfs::DirPage page;
  size_t last_at = 0;
  while (!page.end && page.entries.size() < max_entries) {
    const size_t want = max_entries - page.entries.size();
    if (auto failed = co_await reading->until(start + want)) co_return *failed;
    auto [ids, end] = reading->slice(start, want);
    page.end = end;
    folders_->with_tree([&](Tree& t) {
      if (auto l = t.listings.find(dir); l != t.listings.end()) l->second.paged_at = clock_.now();
      for (size_t i = 0; i < ids.size(); ++i) {
        auto it = t.nodes.find(ids[i]);
        if (it == t.nodes.end()) continue;
        page.entries.push_back({ids[i], it->second.name, attributes(ids[i], it->second), cookie_of(*reading, ids[i])});
        last_at = start + i;
      }
    });
    start += ids.size();
  }
  if (!page.end && !page.entries.empty()) {
    std::lock_guard lock(pages_mu_);
    const std::pair<FileId, uint64_t> key{dir, page.entries.back().cookie};
    auto it = page_ends_.find(key);
    if (it != page_ends_.end() && it->second.reading == reading) {
      ++it->second.readers;  // readers that go side by side
    } else {
      // Readers that stopped part way leave their page ends behind; past the most
      // kept, the one made longest ago goes.
      if (it == page_ends_.end() && page_ends_.size() >= kPageEnds) {
        page_ends_.erase(std::min_element(page_ends_.begin(), page_ends_.end(), [](const auto& a, const auto& b) {
          return a.second.made < b.second.made;
        }));
      }
      page_ends_[key] = PageEnd{reading, last_at, 1, ++page_count_};
    }
  }
  co_return page;
}

asio::awaitable<Answer<nfs::FsInfo>> RemoteFs::fsinfo(FileId id) {
  auto n = folders_->node(id);
  if (!n.ok()) co_return n.status();
  co_return nfs::FsInfo{};
}

nfs::Handle RemoteFs::id_to_fh(FileId id) {
  nfs::Handle h(24);
  for (int i = 0; i < 8; ++i) h[i] = static_cast<uint8_t>(id >> (8 * i));
  std::memcpy(h.data() + 8, gate_->tail().data(), 16);
  return h;
}

Answer<FileId> RemoteFs::fh_to_id(std::span<const uint8_t> handle) {
  if (gate_->closed()) return Stat::Stale;
  if (handle.size() != 24 || std::memcmp(handle.data() + 8, gate_->tail().data(), 16) != 0) return Stat::BadHandle;
  FileId id = 0;
  for (int i = 0; i < 8; ++i) id |= static_cast<FileId>(handle[i]) << (8 * i);
  return id;
}

asio::awaitable<Answer<FileId>> RemoteFs::path_to_id(std::string path) {
  if (!gate_->admit()) co_return Stat::Acces;
  if (path.find_first_not_of('/') == std::string::npos) co_return kRootId;
  co_return Stat::NoEnt;
}

std::optional<Cursor> RemoteFs::cursor(FileId id) {
  std::lock_guard lock(cursors_mu_);
  auto it = cursors_.find(id);
  if (it == cursors_.end()) return std::nullopt;
  return it->second;
}

// --- reads ---

asio::awaitable<Answer<nfs::ReadResult>> RemoteFs::read(FileId id, uint64_t offset, uint32_t count_asked) {
  // The client never asks for more than the advertised maximum; a larger count is cut
  // to it before anything is allocated.
  const uint64_t count = std::min<uint64_t>(count_asked, nfs::FsInfo{}.rtmax);
  auto got = folders_->node(id);
  if (!got.ok()) co_return got.status();
  const Node node = got.value();
  if (node.is_dir) co_return Stat::IsDir;
  const uint64_t want = offset > std::numeric_limits<uint64_t>::max() - count ? std::numeric_limits<uint64_t>::max()
                                                                            : offset + count;
  const uint64_t end = std::min(want, node.size);
  nfs::ReadResult result;
  result.attr = attributes(id, node);  // the reply's attributes, without a getattr of its own
  if (offset >= end) {
    result.eof = true;
    co_return result;
  }
  if (want >= node.size && node.size > kHead) {
    std::lock_guard lock(opened_mu_);
    if (opened_ && opened_->file == id) opened_->state = Opened::State::LargeReadToEnd;
  }

  if (end <= kHead && node.size <= kHeadPathMax && !fetcher_.coming(id, node.changes, 0)) {
    auto f = fetcher_.get(id, node, kHeadIndex);
    if (offset == 0) read_next_files(id, node);
    auto piece = co_await std::move(f);
    if (!piece) co_return Stat::Io;
    const uint64_t len = (*piece)->size();
    const uint64_t from = std::min(offset, len), to = std::min(end, len);
    if (from < to) result.held = held_bytes(*piece, from, to);
    result.eof = len < std::min(end, kHead) || end == node.size;
    co_return result;
  }

  const uint64_t first = offset / kChunk, last = (end - 1) / kChunk;
  bool all_cached = true;
  for (uint64_t c = first; c <= last && all_cached; ++c) {
    if (!fetcher_.cached_data(ChunkKey{id, node.changes, c})) all_cached = false;
  }
  // Chunks after the first are fetched by tasks of their own, side by side.
  std::vector<std::shared_ptr<Promise<Result<Bytes>>>> rest;
  for (uint64_t c = first + 1; c <= last; ++c) {
    auto p = std::make_shared<Promise<Result<Bytes>>>();
    auto task = [](asio::awaitable<Result<Bytes>> f, std::shared_ptr<Promise<Result<Bytes>>> p) -> asio::awaitable<void> {
      try {
        p->set(co_await std::move(f));
      } catch (const std::exception& e) {
        p->set(Error(std::string("a chunk task failed: ") + e.what()));
      }
    };
    asio::co_spawn(ex_, task(fetcher_.get(id, node, c), p), asio::detached);
    rest.push_back(std::move(p));
  }
  auto f = fetcher_.get(id, node, first);
  cursor_step(id, node, first, last, all_cached);
  if (offset == 0) read_next_files(id, node);

  // A read within one chunk is answered from the chunk's own buffer; one across two is
  // put together.
  if (first != last) result.data.reserve(static_cast<size_t>(end - offset));
  for (uint64_t c = first; c <= last; ++c) {
    // (g++ 12 destroys the result of a co_await inside ?: twice: kept to plain statements.)
    Result<Bytes> piece = Error("unread");
    if (c == first) {
      piece = co_await std::move(f);
    } else {
      piece = co_await rest[c - first - 1]->get();
    }
    if (!piece) co_return Stat::Io;
    const uint64_t cs = c * kChunk, len = (*piece)->size();
    const uint64_t from = std::min(offset >= cs ? offset - cs : 0, len);
    const uint64_t to = std::max(from, std::min(cs + len, end) - cs);
    if (first == last) {
      if (from < to) result.held = held_bytes(*piece, from, to);
    } else {
      result.data.insert(result.data.end(), (*piece)->begin() + static_cast<ptrdiff_t>(from),
                         (*piece)->begin() + static_cast<ptrdiff_t>(to));
    }
    if (cs + len < std::min(cs + kChunk, end)) {
      result.eof = true;
      co_return result;
    }
  }
  result.eof = end == node.size;
  co_return result;
}

void RemoteFs::cursor_step(FileId id, const Node& node, uint64_t first, uint64_t last, bool all_cached) {
  const auto now = clock_.now();
  const uint64_t final_chunk = (node.size - 1) / kChunk;
  std::lock_guard lock(cursors_mu_);
  for (auto it = cursors_.begin(); it != cursors_.end();) {
    if (it->first != id && now - it->second.last_use > std::chrono::seconds(2)) {
      it->second.cancel();
      it = cursors_.erase(it);
    } else {
      ++it;
    }
  }
  if (!cursors_.count(id) && cursors_.size() >= kMaxCursors) {
    auto oldest = std::min_element(cursors_.begin(), cursors_.end(),
                                   [](const auto& a, const auto& b) { return a.second.last_use < b.second.last_use; });
    oldest->second.cancel();
    cursors_.erase(oldest);
  }
  auto it = cursors_.find(id);
  if (it == cursors_.end()) it = cursors_.emplace(id, Cursor(node.changes, last, now)).first;
  it->second.last_use = now;
  read_ahead(it->second, id, node, first, last, final_chunk, all_cached);
}

void RemoteFs::read_ahead(Cursor& cursor, FileId id, const Node& node, uint64_t first, uint64_t last,
                          uint64_t final_chunk, bool all_cached) {
  const uint64_t pos = cursor.position;
  bool reset = false, large = false, jumped = false;
  if (cursor.changes != node.changes) {
    reset = true;
  } else if (first + 4 < pos || first > pos + 1) {
    if (last == final_chunk) return;
    reset = true;
    large = cursor.window > 4;
    jumped = cursor.jumped;
  } else if (last > pos) {
    cursor.window = std::min(cursor.window * 2, kMaxWindow);
    if (cursor.permit_count < kMaxPermits && all_cached) {
      cursor.permits->add_permits(1);
      ++cursor.permit_count;
    }
  } else if (last < pos) {
    cursor.jumped = true;
    std::vector<uint64_t> soon;
    for (uint64_t c = last + 1; c < pos; ++c) soon.push_back(c);
    fetch_soon(cursor, id, node, soon);
  }
  if (reset) {
    const auto now = cursor.last_use;
    cursor.cancel();
    cursor = Cursor(node.changes, last, now);
    cursor.jumped = jumped;
    if (large && jumped) {
      std::vector<uint64_t> soon;
      for (uint64_t c = first >= 3 ? first - 3 : 0; c <= std::min(final_chunk, last + 1); ++c)
        if (c < first || c > last) soon.push_back(c);
      fetch_soon(cursor, id, node, soon);
    }
  }

  const uint64_t position = std::max(last, cursor.position);
  cursor.position = position;
  const uint64_t target = std::min(final_chunk, position + cursor.window);
  {
    std::lock_guard lock(cursor.wanted->mu);
    auto& w = cursor.wanted->chunks;
    w.erase(w.begin(), w.upper_bound(position));
  }
  std::erase_if(cursor.tasks, [](const auto& t) { return t->finished(); });
  for (uint64_t c = std::max(position, cursor.ahead) + 1; c <= target; ++c) {
    if (fetcher_.coming(id, node.changes, c)) continue;
    {
      std::lock_guard lock(cursor.wanted->mu);
      cursor.wanted->chunks.insert(c);
    }
    auto task = [](Fetcher fetcher, Node node, FileId id, std::shared_ptr<Semaphore> permits,
                   std::shared_ptr<Cursor::Wanted> wanted, std::shared_ptr<Stoppable> self) -> asio::awaitable<void> {
      auto permit = co_await permits->acquire();
      if (permit && !self->stopped()) {
        std::optional<uint64_t> index;
        {
          std::lock_guard lock(wanted->mu);
          if (!wanted->chunks.empty()) index = wanted->chunks.extract(wanted->chunks.begin()).value();
        }
        if (index) co_await fetcher.ahead(id, node, *index);
      }
    };
    cursor.tasks.push_back(Stoppable::spawn(
        ex_, [fetcher = fetcher_, node, id, permits = cursor.permits, wanted = cursor.wanted,
              task](std::shared_ptr<Stoppable> self) { return task(fetcher, node, id, permits, wanted, self); }));
  }
  cursor.ahead = std::max(target, cursor.ahead);
}

void RemoteFs::fetch_soon(Cursor& cursor, FileId id, const Node& node, const std::vector<uint64_t>& chunks) {
  for (uint64_t c : chunks) {
    if (fetcher_.coming(id, node.changes, c)) continue;
    auto task = [](Fetcher fetcher, Node node, FileId id, uint64_t c,
                   std::shared_ptr<Stoppable> self) -> asio::awaitable<void> {
      if (!self->stopped()) co_await fetcher.soon(id, node, c);
    };
    cursor.tasks.push_back(Stoppable::spawn(ex_, [fetcher = fetcher_, node, id, c, task](std::shared_ptr<Stoppable> self) {
      return task(fetcher, node, id, c, self);
    }));
  }
}

void RemoteFs::read_next_files(FileId id, const Node& node) {
  std::vector<std::pair<FileId, Node>> next;
  Opened::State previous = Opened::State::Walking;
  folders_->with_tree([&](Tree& t) {
    auto l = t.listings.find(node.parent);
    if (l == t.listings.end()) return;
    const auto& ids = l->second.children;
    auto at = std::find(ids.begin(), ids.end(), id);
    if (at == ids.end()) return;
    const size_t i = static_cast<size_t>(at - ids.begin());
    std::lock_guard lock(opened_mu_);
    if (!opened_ || opened_->folder != node.parent || !(opened_->index < i && i <= opened_->index + kNextFiles)) {
      opened_ = Opened{node.parent, i, id, Opened::State::Walking};
      return;
    }
    previous = opened_->state;
    opened_->index = i;
    opened_->file = id;
    opened_->state = Opened::State::Walking;
    for (size_t j = i + 1; j < ids.size() && next.size() < kNextFiles; ++j) {
      auto n = t.nodes.find(ids[j]);
      if (n == t.nodes.end() || n->second.is_dir || n->second.size == 0) continue;
      next.emplace_back(ids[j], n->second);
    }
  });
  for (auto& entry : next) {
    const FileId fid = entry.first;
    const Node& n = entry.second;
    if (fetcher_.coming(fid, n.changes, 0)) continue;
    const uint64_t piece =
        previous == Opened::State::Walking && n.size <= kHeadPathMax ? kHeadIndex : 0;
    if (fetcher_.coming(fid, n.changes, piece)) continue;
    const ChunkKey key{fid, n.changes, piece};
    {
      std::lock_guard lock(queued_->mu);
      if (!queued_->keys.insert(key).second) continue;
    }
    auto task = [](Fetcher fetcher, std::shared_ptr<Queued> queued, std::shared_ptr<Semaphore> permits, ChunkKey key,
                   Node node) -> asio::awaitable<void> {
      // The key leaves the queued set however the task ends.
      std::shared_ptr<void> guard(nullptr, [queued, key](void*) {
        std::lock_guard lock(queued->mu);
        queued->keys.erase(key);
      });
      auto permit = co_await permits->acquire();
      if (permit) co_await fetcher.ahead(key.id, node, key.index);
    };
    asio::co_spawn(ex_, task(fetcher_, queued_, prefetch_permits_, key, n), asio::detached);
  }
}

}  // namespace kv::mount
