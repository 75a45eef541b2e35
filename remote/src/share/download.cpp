/*
 * Downloads a shared item into a private work folder and then moves it to its destination under a
 * free name. run_download locks the folder and either finds an item fetched whole earlier or lets
 * download_share repeat attempt until it succeeds or fails for good. An attempt connects, walks
 * the folder tree and fetches file after file through one "partial" file into "item". resume.json
 * carries the start time, the share's end and the partial file's identity from one try to the
 * next. The kind of a Failure decides whether the loop ends, repeats at once or waits.
 */
#include "remote/src/share/download.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "core/src/format.h"
#include "core/src/fs.h"
#include "core/src/json.h"
#include "core/src/unicode.h"
#include "remote/src/share/clock_wait.h"
#include "remote/src/share/server.h"
#include "remote/src/share/store.h"

namespace kv::remote::share {

namespace {

using json::Json;
using Outcome = std::variant<Downloaded, Failure>;

// Final ends download_share with this text, while Other makes it show the text as the reason for
// waiting and then try again.
Failure final_failure(std::string text) { return Failure{Failure::Kind::Final, std::move(text)}; }
Failure other(std::string text) { return Failure{Failure::Kind::Other, std::move(text)}; }
// Disk errors count as Other, so a full disk, for example, leaves the download waiting and
// retrying instead of ending it.
Failure local(const Error& e) { return other("Couldn't save the download: " + e.to_string()); }
Failure local_errno(int err) { return local(Error::from_errno(err)); }

// Appends the parts one by one: "a/b" becomes root/a/b, and the empty path (a single shared file)
// gives root itself. A part such as ".." would be appended as it is, so callers pass only paths
// built from names that passed safe_name.
std::filesystem::path local_path(const std::filesystem::path& root, std::string_view path) {
  std::filesystem::path out = root;
  size_t start = 0;
  while (start <= path.size() && !path.empty()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out /= std::string(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::optional<Failure> create_dir(const std::filesystem::path& path) {
  if (Status s = fs::create_dirs(path); !s) return local(s.error());
  return std::nullopt;
}

// Runs `op` (a connection or a first answer) under a limit on the clock; at the limit
// `on_limit` runs (it closes what `op` waits on) and none is given.
template <class T>
asio::awaitable<std::optional<Result<T>>> within(Clock& clock, std::chrono::seconds limit, asio::awaitable<Result<T>> op,
                                                 const std::function<void()>* on_limit = nullptr) {
  // Shared with the detached coroutine, which can outlive this call when the limit passes first;
  // its late result then still has somewhere to go. Nothing locks the slot, so both coroutines
  // must run on an executor that doesn't run them in parallel.
  auto slot = std::make_shared<std::optional<Result<T>>>();
  // The operation and the slot are parameters and not captures, because parameters are kept in the
  // coroutine's own frame while captures would vanish with the lambda object.
  auto run = [](asio::awaitable<Result<T>> op, std::shared_ptr<std::optional<Result<T>>> slot) -> asio::awaitable<void> {
    auto r = co_await std::move(op);
    slot->emplace(std::move(r));
  };
  asio::co_spawn(co_await asio::this_coro::executor, run(std::move(op), slot), asio::detached);
  const std::function<bool()> arrived = [&slot] { return slot->has_value(); };
  const auto deadline = clock.now() + limit;
  co_await wait_on_clock(clock, deadline, &arrived);
  // The slot is looked at once more after the wait, so a result that is there counts even when the
  // deadline has passed too.
  if (!slot->has_value()) {
    if (on_limit) (*on_limit)();
    co_return std::nullopt;
  }
  co_return std::move(*slot);
}

// All entries of one folder, page by page, each cut from the listing the first named.
// When the sender no longer has that listing, the folder is listed again from its first
// page, a few times at most.
asio::awaitable<std::variant<std::vector<protocol::Entry>, Failure>> list_all(ShareClient& client,
                                                                               const std::string& path) {
  for (int tries = 1;; ++tries) {
    std::vector<protocol::Entry> all;
    std::optional<std::string> listing;
    bool gone = false;
    for (;;) {
      // The first page is asked for without a listing. Later ones name the listing the first page
      // gave, so entries don't shift between pages while the folder changes on the sender's side.
      std::optional<std::string> from = all.empty() ? std::nullopt : listing;
      auto page = co_await client.list(path, all.size(), std::move(from));
      if (!page) {
        // Starting over makes sense only once a page has come, and only while tries remain; on the
        // last try the sender's error is returned like any other.
        gone = !all.empty() && protocol::is_listing_gone(page.error()) && tries < client::kListTries;
        if (gone) break;
        co_return Failure::from(page.error());
      }
      if (all.empty()) listing = std::move(page->listing);
      auto& entries = page->entries;
      const size_t n = entries.size();
      // A later page that begins with the very first entry means the sender ignored the offset.
      // Without this check the same full page would be appended again and again.
      if (!all.empty() && n > 0 && entries[0].name == all[0].name) co_return final_failure(kUnpagedText);
      for (auto& e : entries) all.push_back(std::move(e));
      // A page that isn't full is the last one. A folder of exactly two full pages therefore takes
      // a third request, which brings no entries and ends the loop.
      if (n < kMaxListing) co_return all;
      // Limits what a single folder can pile up in memory, since walk counts files and folders
      // only after the whole listing is here.
      if (all.size() > 4 * kMaxFiles) co_return final_failure(kTooManyFilesText);
    }
  }
}

struct Walked {
  std::vector<std::pair<std::string, protocol::FileStamp>> files;
  std::vector<std::string> folders;
  std::vector<std::string> skipped;
};

// Walks the tree with an explicit stack instead of recursion. The shared folder itself is the
// empty path at depth 0, and paths are relative to it, so a file "b" in folder "a" is listed as
// "a/b".
asio::awaitable<std::variant<Walked, Failure>> walk(ShareClient& client) {
  Walked out;
  std::vector<std::pair<std::string, size_t>> pending{{"", 0}};
  while (!pending.empty()) {
    auto [path, depth] = pending.back();
    pending.pop_back();
    auto listed = co_await list_all(client, path);
    if (auto* f = std::get_if<Failure>(&listed)) co_return *f;
    for (auto& e : std::get<std::vector<protocol::Entry>>(listed)) {
      const std::string child = path.empty() ? e.name : path + "/" + e.name;
      // A name the sender couldn't send as it is (not UTF-8) can't be asked for again.
      if (e.name.find("\xEF\xBF\xBD") != std::string::npos) {
        // Kept by path so that the user can be told how many items are missing; a name refused by
        // safe_name below is dropped without being counted.
        out.skipped.push_back(child);
        continue;
      }
      if (!safe_name(e.name)) continue;
      if (e.is_dir) {
        // Subfolders of the shared folder have depth 1, and the deepest ones kept have depth
        // kMaxDepth - 1. This also ends the walk on a tree that never stops nesting.
        if (depth + 1 < kMaxDepth) {
          if (out.folders.size() >= kMaxFiles) co_return final_failure(kTooManyFilesText);
          out.folders.push_back(child);
          pending.emplace_back(child, depth + 1);
        }
      } else {
        if (out.files.size() >= kMaxFiles) co_return final_failure(kTooManyFilesText);
        out.files.emplace_back(child, protocol::FileStamp{e.size, e.modified});
      }
    }
  }
  // A fixed order makes a later try go through the same files in the same sequence, whatever order
  // the sender lists them in, and so come back to the file left in "partial".
  std::sort(out.files.begin(), out.files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::sort(out.folders.begin(), out.folders.end());
  co_return out;
}

// Holds references only, so the item, the file list and the turn they point into must live until
// fetch has finished. `done` is the size of the files before this one, and `total` that of the
// whole item.
struct FetchArgs {
  const std::string& name;
  const std::string& path;
  const protocol::FileStamp& stamp;
  const std::filesystem::path& local;
  uint64_t done;
  uint64_t total;
};

// `sent`: the file's first read, already asked for from offset 0.
asio::awaitable<std::optional<Failure>> fetch(DownloadContext& ctx, ShareClient& client, Resume& resume,
                                              const FetchArgs& a, bool& progress,
                                              std::optional<QuicStream> sent = std::nullopt) {
  // The single partial file serves one file at a time; the record in resume.json says whose bytes
  // it holds. Only when path and stamp both match, and it isn't longer than the file, are its
  // bytes kept.
  const auto partial = ctx.work / "partial";
  uint64_t offset = 0;
  struct stat st {};
  const bool exists = ::stat(partial.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  // A file that comes in one read isn't worth recording: it starts again from 0.
  const bool recorded = a.stamp.size > kReadBytes;
  if (exists && resume.partial && resume.partial->path == a.path && resume.partial->stamp == a.stamp &&
      a.stamp.size >= static_cast<uint64_t>(st.st_size)) {
    // With 20 MB of a recorded 50 MB file on disk, the next read asks for bytes from 20 MB on.
    offset = static_cast<uint64_t>(st.st_size);
  } else if (recorded || resume.partial) {
    // For a small file an older record is cleared before its bytes go into "partial", so they
    // can't later be taken for the start of the recorded file.
    resume.partial = recorded ? std::optional<Partial>(Partial{a.path, a.stamp}) : std::nullopt;
    if (Status s = save_resume(ctx.work, resume); !s) co_return Failure::from(s.error());
  }
  // Opened without O_TRUNC, because the bytes already there may be the ones to resume from.
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) co_return local_errno(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Cuts off whatever lies beyond the resume point, which is everything when starting from 0, and
  // puts the write position there. The sink writes at the current position and knows no offsets.
  if (::ftruncate(fd, static_cast<off_t>(offset)) != 0 || ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    co_return local_errno(errno);
  }
  ctx.report(DownloadStatus{DownloadStatus::Kind::Progress, a.name, a.done + offset, a.total});
  // Each answer's bytes go to the file as they arrive, so the disk works while the rest
  // of the piece is still on its way; what came of a piece that broke off stays, and a
  // later try resumes after it. A disk error ends the copy and is told apart from the
  // connection's.
  int write_error = 0;
  const ByteSink sink = [fd, &write_error, &progress](std::span<const uint8_t> bytes) -> Status {
    // A write may take only part of the bytes, so the loop goes on from where it stopped.
    for (size_t written = 0; written < bytes.size();) {
      const ssize_t w = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (w < 0) {
        if (errno == EINTR) continue;
        write_error = errno;
        return Error::from_errno(errno);
      }
      written += static_cast<size_t>(w);
    }
    progress = true;
    return ok();
  };
  // An empty file skips the loop altogether: the empty partial file is simply renamed into place
  // below.
  while (offset < a.stamp.size) {
    Result<uint64_t> n = uint64_t{0};
    // The read sent ahead began at offset 0, so it fits only there. If its answer was shorter than
    // the file, the following rounds ask for the rest.
    if (sent && offset == 0) {
      n = co_await ShareClient::chunk_to(std::move(*sent), sink);
    } else {
      n = co_await client.read_chunk_to(a.path, offset, kReadBytes, a.stamp, sink);
    }
    // An optional still counts as filled after its content was moved out, so it has to be emptied
    // explicitly.
    sent.reset();
    // Checked before the result, because a failed write also makes the copy fail and would
    // otherwise be reported as the sender's or the connection's error.
    if (write_error != 0) co_return local_errno(write_error);
    if (!n) co_return Failure::from(n.error());
    // The file ended before the size its stamp gives, so the sender's copy is no longer the one
    // that was listed.
    if (*n == 0) co_return Failure{Failure::Kind::Changed, ""};
    offset += *n;
    ctx.report(DownloadStatus{DownloadStatus::Kind::Progress, a.name, a.done + offset, a.total});
  }
  // Large files reach the disk before they count as complete; small ones are flushed
  // together when the try ends.
  if (recorded && ::fsync(fd) != 0) co_return local_errno(errno);
  if (auto f = create_dir(a.local.parent_path())) co_return f;
  // The rename puts the file under its final name only when it is whole. attempt depends on that
  // when it takes a file of the right size for complete.
  if (::rename(partial.c_str(), a.local.c_str()) != 0) co_return local_errno(errno);
  if (resume.partial) {
    resume.partial.reset();
    if (Status s = save_resume(ctx.work, resume); !s) co_return Failure::from(s.error());
  }
  co_return std::nullopt;
}

// Drops only the unfinished file. Files already moved into "item" stay, and the next attempt
// compares them with a new listing.
Status discard_partial(const std::filesystem::path& work, Resume& resume) {
  if (::unlink((work / "partial").c_str()) != 0 && errno != ENOENT) return Error::from_errno(errno);
  resume.partial.reset();
  return save_resume(work, resume);
}

}  // namespace

// The sender's errors are recognised by their exact text, so these constants must match what it
// sends, and nothing may be added to the message on the way here. Any other text, a broken
// connection included, becomes Other and is retried.
Failure Failure::from(const Error& error) {
  const std::string text = error.to_string();
  if (text == kLinkOffText) return final_failure(kTurnedOffText);
  if (text == kOtherEmailText) return final_failure(kNotYoursText);
  if (text == kChangedText) return Failure{Kind::Changed, ""};
  if (text == kUnconfirmedText) return Failure{Kind::Unconfirmed, ""};
  return other(text);
}

bool safe_name(std::string_view name) {
  // The limit is in bytes, not characters. Refusing a leading dot rules out "." and ".." as well
  // as hidden files.
  if (name.empty() || name.size() > 255 || name[0] == '.') return false;
  // The length is given because the last of the four characters is a NUL, at which a plain C
  // string would end.
  if (name.find_first_of(std::string_view("/:\\\0", 4)) != std::string_view::npos) return false;
  for (size_t i = 0; i < name.size();) {
    char32_t c = unicode::next_code_point(name, i);
    // Refuses control characters and the marks that change text direction. With U+202E inside,
    // "photo[U+202E]gpj.exe" would be displayed as "photoexe.jpg".
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
        (c >= 0x2066 && c <= 0x2069)) {
      return false;
    }
  }
  return true;
}

std::string resume_to_text(const Resume& r) {
  Json o = Json::object();
  o["started"] = r.started;
  o["expires"] = r.expires ? Json(*r.expires) : Json(nullptr);
  if (r.partial) {
    Json p = Json::object();
    p["path"] = r.partial->path;
    Json s = Json::object();
    s["size"] = r.partial->stamp.size;
    s["modified"] = r.partial->stamp.modified ? Json(*r.partial->stamp.modified) : Json(nullptr);
    p["stamp"] = std::move(s);
    o["partial"] = std::move(p);
  } else {
    o["partial"] = nullptr;
  }
  return json::compact(o);
}

// `started` is required, and so are the path and the stamp's size within a partial record.
// `expires`, `partial` and `modified` may be null or absent:
// {"started":100,"expires":null,"partial":null} gives a start of 100 and nothing else.
Result<Resume> resume_from_text(std::string_view text) {
  KV_TRY(json::Node root, json::parse(text));
  if (!root.is_object()) return json::invalid_type(root, "struct Resume");
  Resume r;
  const json::Node* started = root.find("started");
  if (!started) return json::missing_field("started", root.end);
  KV_TRY(r.started, json::get_u64(*started));
  if (const json::Node* e = root.find("expires"); e && !e->is_null()) {
    KV_TRY(uint64_t v, json::get_u64(*e));
    r.expires = v;
  }
  if (const json::Node* p = root.find("partial"); p && !p->is_null()) {
    if (!p->is_object()) return json::invalid_type(*p, "struct Partial");
    const json::Node* path = p->find("path");
    const json::Node* stamp = p->find("stamp");
    if (!path) return json::missing_field("path", p->end);
    if (!stamp) return json::missing_field("stamp", p->end);
    if (!stamp->is_object()) return json::invalid_type(*stamp, "struct FileStamp");
    Partial partial;
    KV_TRY(partial.path, json::get_string(*path));
    const json::Node* size = stamp->find("size");
    if (!size) return json::missing_field("size", stamp->end);
    KV_TRY(partial.stamp.size, json::get_u64(*size));
    if (const json::Node* m = stamp->find("modified"); m && !m->is_null()) {
      KV_TRY(uint64_t v, json::get_u64(*m));
      partial.stamp.modified = v;
    }
    r.partial = std::move(partial);
  }
  return r;
}

Result<Resume> load_resume(const std::filesystem::path& work, uint64_t now) {
  auto text = fs::read_file(work / "resume.json");
  if (!text) {
    if (text.error().kind() != ErrorKind::NotFound) return text.error();
    KV_CHECK(fs::create_dirs(work));
    // Saved at once, so that the time after which the download gives up is counted from its first
    // start and not from the latest one.
    Resume fresh{now, std::nullopt, std::nullopt};
    KV_CHECK(save_resume(work, fresh));
    return fresh;
  }
  auto read = resume_from_text(*text);
  // Unreadable text isn't a reason to fail: the download starts over with the current time and no
  // partial record.
  if (!read) return Resume{now, std::nullopt, std::nullopt};
  return *read;
}

Status save_resume(const std::filesystem::path& work, const Resume& resume) {
  fs::WriteOptions options;
  options.mode = 0600;
  return fs::write_atomic(work / "resume.json", resume_to_text(resume), options);
}

// Makes one complete try on a new connection. It can be repeated after a failure at any point,
// because finished files are recognised on disk and the partial one through `resume`. `progress`
// becomes true once file bytes have been written.
asio::awaitable<Outcome> attempt(DownloadContext& ctx, Resume& resume, bool& progress) {
  // 1.-3. Access, connection and the item's description, each within its limit.
  if (Status s = co_await ctx.access->prepare(ctx.endpoint); !s) co_return other(s.error().message());
  asio::awaitable<Result<ShareClient>> connecting = ctx.access->connect(ctx.endpoint);
  auto connected = co_await within<ShareClient>(*ctx.clock, kTryLimit, std::move(connecting));
  // A connection that failed and one that took too long look the same to the user, who is told
  // that the sender is being waited for.
  if (!connected || !*connected) co_return other(kWaitingForSender);
  ShareClient client = std::move(**connected);
  // The closure keeps its own handle to the connection, so it can end the pending exchange at the
  // limit.
  p2p::Connection conn = client.connection();
  const std::function<void()> give_up = [conn]() mutable { conn.close(0, "too slow"); };
  asio::awaitable<Result<protocol::SharedItem>> describing = client.info();
  auto described = co_await within<protocol::SharedItem>(*ctx.clock, kTryLimit, std::move(describing), &give_up);
  if (!described) co_return other(kWaitingForSender);
  if (!*described) co_return Failure::from(described->error());
  const protocol::SharedItem item = **described;
  // 4. The share's end as the sender reports it.
  if (resume.expires != item.expires) {
    // Saved so that download_share can stop at the share's end even if the sender is never reached
    // again.
    resume.expires = item.expires;
    if (Status s = save_resume(ctx.work, resume); !s) co_return Failure::from(s.error());
  }
  // This name is later appended to the destination folder, so it must pass the same check as the
  // names inside a folder.
  if (!safe_name(item.name)) co_return final_failure(kBadItemNameText);
  const auto root = ctx.work / "item";
  Walked walked;
  if (item.is_dir) {
    auto w = co_await walk(client);
    if (auto* f = std::get_if<Failure>(&w)) co_return *f;
    walked = std::move(std::get<Walked>(w));
  } else {
    // A single file has the empty path, and "item" is then the file itself rather than a folder.
    walked.files.emplace_back("", protocol::FileStamp{item.size, item.modified});
  }
  uint64_t total = 0;
  for (const auto& f : walked.files) total += f.second.size;
  uint64_t done = 0;
  ctx.report(DownloadStatus{DownloadStatus::Kind::Progress, item.name, 0, total});
  if (item.is_dir) {
    if (auto f = create_dir(root)) co_return *f;
    // Folders are made from the list and not as files need them, so empty ones appear in the
    // result too.
    for (const auto& folder : walked.folders)
      if (auto f = create_dir(local_path(root, folder))) co_return *f;
  }
  // Files are written one after another in list order, through the one partial file,
  // but the reads of the small ones ahead go out before their turn: a folder of small
  // files would otherwise wait a round trip for each. A large file waits for those
  // before it and is fetched alone.
  struct Turn {
    // One file's place in the queue: its position in walked.files, where it goes, whether it is
    // already there, and the stream of its first read when that was sent ahead.
    size_t index;
    std::filesystem::path local;
    bool complete;
    std::optional<QuicStream> sent;
  };
  std::deque<Turn> turns;
  size_t next = 0;
  while (next < walked.files.size() || !turns.empty()) {
    // A reads_ahead of 0 works as 1, since the queue must hold at least one turn for the code
    // after this loop.
    while (turns.size() < std::max<size_t>(ctx.reads_ahead, 1) && next < walked.files.size()) {
      const auto& [path, stamp] = walked.files[next];
      Turn t{next, item.is_dir ? local_path(root, path) : root, false, std::nullopt};
      struct stat st {};
      // lstat doesn't follow links, so a symbolic link under this name doesn't count as the
      // finished file.
      t.complete = ::lstat(t.local.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                   static_cast<uint64_t>(st.st_size) == stamp.size;
      const bool ahead = stamp.size <= kAheadSize;
      // A large file stays at `next` until the queue is empty. With two small files before it,
      // both are requested and written first, and only then does it enter the queue, alone.
      if (!t.complete && !ahead && !turns.empty()) break;
      // An empty file needs no request; fetch creates it without reading anything.
      if (!t.complete && ahead && stamp.size > 0) {
        auto sent = co_await client.send_read(path, 0, kReadBytes, stamp);
        if (!sent) co_return Failure::from(sent.error());
        t.sent.emplace(std::move(*sent));
      }
      turns.push_back(std::move(t));
      ++next;
      if (!turns.back().complete && !ahead) break;
    }
    Turn t = std::move(turns.front());
    turns.pop_front();
    const auto& [path, stamp] = walked.files[t.index];
    if (!t.complete) {
      const FetchArgs args{item.name, path, stamp, t.local, done, total};
      auto f = co_await fetch(ctx, client, resume, args, progress, std::move(t.sent));
      if (f) co_return *f;
    }
    // Files found complete are added as well, so the progress shown continues from what earlier
    // tries brought.
    done += stamp.size;
    ctx.report(DownloadStatus{DownloadStatus::Kind::Progress, item.name, done, total});
  }
  // Only small files are left to flush (whether fetched now or by an earlier try). A
  // whole file system's flush also waits for every other program's writes, so it is
  // skipped when there are none, as for a single large file.
  const bool small_files = std::any_of(walked.files.begin(), walked.files.end(), [](const auto& f) {
    // The counterpart of `recorded` in fetch: files above kReadBytes were flushed there one by
    // one, and the rest are left for this flush. The two limits must change together, or some
    // files would be flushed by neither.
    return f.second.size > 0 && f.second.size <= kReadBytes;
  });
  if (int fd = small_files ? ::open(ctx.work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1; fd >= 0) {
    const int synced = ::syncfs(fd);
    // Kept before the close, which may set errno itself.
    const int err = errno;
    ::close(fd);
    if (synced != 0) co_return local_errno(err);
  }
  co_return Downloaded{root, item.name, item.is_dir, std::move(walked.skipped)};
}

// The loop ends with the finished item, a final failure, the share's end, the give-up time, or an
// error with the saved state in the work folder. Everything else leads to another attempt.
asio::awaitable<Result<Downloaded>> download_share(DownloadContext ctx) {
  Clock& clock = *ctx.clock;
  auto loaded = load_resume(ctx.work, clock.unix_seconds());
  if (!loaded) co_return Error(loaded.error().to_string());
  Resume resume = std::move(*loaded);
  auto delay = std::chrono::duration_cast<Clock::Duration>(kFirstDelay);
  int changed = 0;
  for (;;) {
    const uint64_t now = clock.unix_seconds();
    if (resume.expires && now >= *resume.expires) co_return Error(kExpiredText);
    // Compares by subtraction first, because adding kGiveUpAfter to a very large start time could
    // go past kNever; the result is capped there instead.
    const uint64_t give_up = resume.started > kNever - kGiveUpAfter ? kNever : resume.started + kGiveUpAfter;
    if (now >= give_up) co_return Error(kGaveUpText);
    ctx.report(DownloadStatus{DownloadStatus::Kind::Checking, "", 0, 0});
    bool progress = false;
    auto outcome = co_await attempt(ctx, resume, progress);
    if (auto* d = std::get_if<Downloaded>(&outcome)) co_return std::move(*d);
    Failure f = std::get<Failure>(std::move(outcome));
    // Only bytes that arrived reset the wait: a try that got no further than the
    // listing keeps backing off.
    if (progress) delay = std::chrono::duration_cast<Clock::Duration>(kFirstDelay);
    std::string reason;
    switch (f.kind) {
      case Failure::Kind::Final:
        co_return Error(f.text);
      case Failure::Kind::Changed:
        if (Status s = discard_partial(ctx.work, resume); !s) co_return Error(s.error().to_string());
        // The first kChangedRepeats changes in a row are retried at once with a new listing. One
        // more, and the loop falls through to the ordinary wait.
        if (++changed <= kChangedRepeats) continue;
        reason = kStillChanging;
        break;
      case Failure::Kind::Unconfirmed:
        // The next attempt's prepare then has to obtain a new statement instead of reusing the
        // refused one.
        ctx.access->forget_statement();
        reason = kConfirming;
        break;
      case Failure::Kind::Other:
        reason = f.text;
        break;
    }
    // After a wait, or any other kind of failure, a changing file gets its immediate retries
    // again.
    changed = 0;
    // The wait is counted from its report.
    const auto deadline = clock.now() + delay;
    ctx.report(DownloadStatus{DownloadStatus::Kind::Waiting, reason, 0, 0});
    co_await wait_on_clock(clock, deadline);
    // Doubled after the wait, so the waits run 1, 2, 4, 8 times kFirstDelay and so on up to
    // kLongestDelay.
    delay = std::min<Clock::Duration>(delay * 2, std::chrono::duration_cast<Clock::Duration>(kLongestDelay));
  }
}

// Number 2 turns "report.pdf" into "report 2.pdf" and "a.tar.gz" into "a.tar 2.gz". A folder
// "v1.2" becomes "v1.2 2", since a dot in a folder's name starts no suffix, and neither does a
// leading dot.
std::string candidate_name(const std::string& name, bool is_dir, uint64_t n) {
  if (n <= 1) return name;
  std::string base = name, suffix;
  const size_t dot = name.rfind('.');
  if (!is_dir && dot != std::string::npos && dot != 0) {
    base = name.substr(0, dot);
    suffix = name.substr(dot);
  }
  return base + " " + std::to_string(n) + suffix;
}

// Marks the path itself and, for a folder, everything below it. Links are neither followed nor
// descended into.
Status mark_origin(const std::filesystem::path& path, const std::string& origin) {
  if (::lsetxattr(path.c_str(), kOriginAttribute, origin.data(), origin.size(), 0) != 0) {
    // File systems without user attributes keep the file unmarked.
    if (errno != ENOTSUP) return Error::from_errno(errno, "couldn't mark " + path.string() + " as downloaded");
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error::from_errno(errno);
  if (!S_ISDIR(st.st_mode)) return ok();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    KV_CHECK(mark_origin(it->path(), origin));
  }
  // The loop also stops when reading the folder fails, so the error has to be looked at
  // afterwards; otherwise a half-marked folder would pass for a finished one.
  if (ec) return Error::from_errno(ec.value());
  return ok();
}

namespace {

// Copies what is left of `in` onto `out`, both at their current positions: the kernel's
// own copy first, and plain reads and writes from wherever it is refused (another file
// system, one without it, a kernel without it).
Status copy_bytes(int in, int out) {
  for (;;) {
    // Null offsets make the kernel use and advance both files' own positions, so the fallback
    // below goes on exactly where this stopped. One call copies at most 1 GiB, and 0 means the end
    // of the input.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) return ok();
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS) break;
    return Error::from_errno(errno);
  }
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n == 0) return ok();
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    for (ssize_t put = 0; put < n;) {
      ssize_t w = ::write(out, buf.data() + put, static_cast<size_t>(n - put));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Error::from_errno(errno);
      }
      put += w;
    }
  }
}

}  // namespace

// Copies contents and file modes but no extended attributes, so the caller must mark the copy
// again. On failure it leaves what it has made so far, and the caller removes it.
Status copy_tree(const std::filesystem::path& source, const std::filesystem::path& target) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return Error::from_errno(errno);
  if (!S_ISDIR(st.st_mode)) {
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return Error::from_errno(errno);
    // O_EXCL: a file that appeared under this name meanwhile is never overwritten.
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
      int err = errno;
      ::close(in);
      return Error::from_errno(err);
    }
    Status result = copy_bytes(in, out);
    ::close(in);
    // A close can report a write that failed late, so it counts as a failure of the copy, but it
    // doesn't replace an earlier error.
    if (::close(out) != 0 && result) result = Error::from_errno(errno);
    return result;
  }
  if (::mkdir(target.c_str(), 0777) != 0) return Error::from_errno(errno);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    KV_CHECK(copy_tree(it->path(), target / it->path().filename()));
  }
  if (ec) return Error::from_errno(ec.value());
  return ok();
}

Result<std::filesystem::path> save_into(const Downloaded& item, const std::filesystem::path& work,
                                        const std::filesystem::path& destination, const std::string& origin) {
  KV_CHECK(fs::create_dirs(destination));
  // Marked before the move, so the item never appears in the destination without its origin.
  KV_CHECK(mark_origin(item.path, origin));
  uint64_t n = 1;
  for (;; ++n) {
    const auto candidate = destination / candidate_name(item.name, item.is_dir, n);
    // Never onto a name that exists, even one that appeared a moment ago.
    if (::renameat2(AT_FDCWD, item.path.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
      std::error_code ec;
      // The item has already left the work folder, so a failure to clean up isn't reported as a
      // failure to save.
      std::filesystem::remove_all(work, ec);
      return candidate;
    }
    const int err = errno;
    if (err == EEXIST) continue;
    // Only a different file system leads on to copying, because a rename can't cross from one to
    // another. Other errors end the saving and leave the item in the work folder.
    if (err != EXDEV) return Error::from_errno(err, "couldn't save to " + candidate.string());
    break;
  }
  // Another file system: the copy is made in a hidden folder beside the free names and
  // moved to one only once it is whole, so no name ever shows a part of the item.
  std::string pattern = (destination / ".kelvarun-saving-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return Error::from_errno(errno, "couldn't save to " + (destination / candidate_name(item.name, item.is_dir, n)).string());
  const std::filesystem::path staging = pattern;
  auto drop_staging = [&] {
    std::error_code ec;
    std::filesystem::remove_all(staging, ec);
  };
  const auto copy = staging / item.name;
  Status copied = copy_tree(item.path, copy);
  if (copied) copied = mark_origin(copy, origin);
  if (!copied) {
    drop_staging();
    return copied.error().context("couldn't save to " + (destination / candidate_name(item.name, item.is_dir, n)).string());
  }
  std::filesystem::path candidate;
  // Continues from the number reached above and goes on past names that exist, including one taken
  // while the copy was being made.
  for (;; ++n) {
    candidate = destination / candidate_name(item.name, item.is_dir, n);
    if (::renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) break;
    const int err = errno;
    if (err == EEXIST) continue;
    drop_staging();
    return Error::from_errno(err, "couldn't save to " + candidate.string());
  }
  drop_staging();
  std::error_code ec;
  std::filesystem::remove_all(item.path, ec);
  if (ec) return Error::from_errno(ec.value());
  std::filesystem::remove_all(work, ec);
  return candidate;
}

std::filesystem::path downloads_folder() {
  // GLib reads user-dirs.dirs (under XDG_CONFIG_HOME) and expands $HOME; reloading first
  // picks up a file or setting changed since the last look. It hands the quoted value back
  // with its shell escapes (\" \\ \$ \`) still in, so it is unquoted as the shell would.
  g_reload_user_special_dirs_cache();
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) {
    // The value is put back between double quotes, so that unquoting treats its escapes as the
    // shell does there: /home/a/My\$Files becomes /home/a/My$Files. If that fails, the value is
    // used as GLib gave it.
    const std::string quoted = std::string("\"") + dir + "\"";
    if (gchar* plain = g_shell_unquote(quoted.c_str(), nullptr)) {
      std::filesystem::path path(plain);
      g_free(plain);
      return path;
    }
    return dir;
  }
  const char* home_env = std::getenv("HOME");
  // An unset or empty HOME falls back to the root, giving /Downloads.
  const std::filesystem::path home = home_env && *home_env ? home_env : "/";
  return home / "Downloads";
}

std::string skipped_text(size_t n) {
  if (n == 0) return "";
  return n == 1 ? std::string("1 item wasn't downloaded because its name isn't valid text.")
                : format::count(n) + " items weren't downloaded because their names aren't valid text.";
}

// The path is left out, because load_staged derives it from the work folder it is given.
std::string staged_to_text(const Downloaded& item) {
  Json o = Json::object();
  o["name"] = item.name;
  o["is_dir"] = item.is_dir;
  o["skipped"] = item.skipped;
  return json::compact(o);
}

// None means there is nothing to save yet and the item must be fetched. Missing or malformed text
// gives none as well, instead of an error.
std::optional<Downloaded> load_staged(const std::filesystem::path& work) {
  auto text = fs::read_file(work / kStagedFile);
  if (!text) return std::nullopt;
  auto root = json::parse(*text);
  if (!root || !root->is_object()) return std::nullopt;
  const json::Node* name = root->find("name");
  const json::Node* is_dir = root->find("is_dir");
  if (!name || !is_dir) return std::nullopt;
  Downloaded d;
  d.path = work / "item";
  auto n = json::get_string(*name);
  auto dir = json::get_bool(*is_dir);
  // The name is checked again, since it comes from a file on disk and becomes part of the
  // destination path.
  if (!n || !dir || !safe_name(*n)) return std::nullopt;
  d.name = *n;
  d.is_dir = *dir;
  if (const json::Node* skipped = root->find("skipped"); skipped && skipped->is_array()) {
    for (const auto& e : skipped->items)
      if (auto t = json::get_string(e)) d.skipped.push_back(*t);
  }
  struct stat st {};
  // The record counts only while "item" is really there and is of the recorded kind; a record left
  // behind after the item was moved away is ignored.
  if (::lstat(d.path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) != d.is_dir) return std::nullopt;
  return d;
}

Result<WorkLock> WorkLock::take(const std::filesystem::path& work) {
  KV_CHECK(fs::create_dirs(work));
  WorkLock lock;
  // The folder itself is locked, so no separate lock file is needed. O_CLOEXEC keeps a program
  // started meanwhile from inheriting the descriptor and holding the lock on.
  lock.fd_ = ::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock.fd_ < 0) return Error::from_errno(errno, "couldn't open " + work.string());
  while (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Also the result when this same process already holds the folder through another descriptor,
    // since flock belongs to the open file and not to the process.
    if (errno == EWOULDBLOCK) return Error(kAlreadyDownloadingText);
    return Error::from_errno(errno, "couldn't lock " + work.string());
  }
  return lock;
}

// The source is left with -1, so only one of the two closes the descriptor, which is what releases
// the lock.
WorkLock::WorkLock(WorkLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

WorkLock::~WorkLock() {
  if (fd_ >= 0) ::close(fd_);
}

// Each way out calls task.ended once, with either the saved item or an error.
asio::awaitable<void> run_download(DownloadTask task) {
  // The work folder is this download's alone, also against other processes using the
  // same settings folder; the lock goes with the task.
  auto lock = WorkLock::take(task.work);
  if (!lock) {
    task.ended(Error(lock.error().to_string()));
    co_return;
  }
  Downloaded got;
  if (auto staged = load_staged(task.work)) {
    // Fetched whole before, but its saving failed: only the saving is tried again.
    got = std::move(*staged);
  } else {
    auto endpoint = ShareClient::bind(*task.cell, co_await asio::this_coro::executor);
    if (!endpoint) {
      task.ended(Error(endpoint.error().to_string()));
      co_return;
    }
    DownloadContext ctx{task.access, *endpoint, task.work, task.report, task.clock};
    auto fetched = co_await download_share(ctx);
    if (!fetched) {
      std::error_code ec;
      // download_share has already made its retries and given up, so nothing here is worth
      // resuming and a new download starts from the beginning.
      std::filesystem::remove_all(task.work, ec);
      task.ended(std::move(fetched).error());
      co_return;
    }
    got = std::move(*fetched);
    // Written before the saving: should that fail, the item is saved again from here.
    fs::WriteOptions options;
    options.mode = 0600;
    (void)fs::write_atomic(task.work / kStagedFile, staged_to_text(got), options);
  }
  auto saved = save_into(got, task.work, task.destination, task.access->origin());
  if (!saved) {
    // The work folder isn't removed here, so the next run can find the fetched item through
    // load_staged and only has to save it.
    task.ended(Error(saved.error().to_string()));
    co_return;
  }
  // Until now the path pointed into the work folder; the receiver is given the final place, which
  // may carry a number.
  got.path = *saved;
  task.ended(std::move(got));
}

}  // namespace kv::remote::share
