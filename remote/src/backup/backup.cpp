/*
 * Takes in files that paired devices upload, keyed by the SHA-256 of their content, and files them
 * on a drive by year and month. begin() finds the device's folder through place(), answers at once
 * if the ledger already has the content, and otherwise reports how many bytes have arrived so the
 * upload can resume. When all bytes are there, finish() checks the hash, gives the file a free
 * name and appends a receipt to the ledger. Parsed ledgers are cached under ledger_mu_ and running
 * uploads listed under writing_mu_; finish() takes ledger_mu_ while holding writing_mu_, so the
 * reverse order would risk a deadlock.
 */
#include "remote/src/backup/backup.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>

#include "core/src/format.h"
#include "core/src/json.h"
#include "core/src/keep_aside.h"
#include "core/src/unicode.h"
#include "remote/src/paths.h"
#include "remote/src/server/state.h"

namespace kv::remote::backup {

namespace {

namespace stdfs = std::filesystem;

// Closes the descriptor on every return path. A failed open's -1 may be held and is left alone;
// copying is off because two owners would close the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// Civil date from days since 1970-01-01 (proleptic Gregorian).
std::pair<int64_t, unsigned> year_month(int64_t secs) {
  int64_t days = secs / 86400;
  // Division rounds toward zero, so second -1 would land on day 0; stepping back puts it on
  // 1969-12-31.
  if (secs % 86400 < 0) --days;
  // Counts from 0000-03-01 instead, so that a leap day falls at the end of a year and the month
  // arithmetic needs no special case.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. For second 0, doe is 135080, yoe 369 and doy 306, so mp is 10,
  // which becomes January.
  const int64_t mp = (5 * doy + 2) / 153;
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year before, hence the 1: 369 + 1600 + 1 gives
  // 1970.
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return {y, m};
}

std::string pad(int64_t v, int width) {
  // The sign stands outside the width: pad(7, 2) is "07" and pad(-5, 4) is "-0005". Longer numbers
  // aren't cut.
  std::string s = std::to_string(v < 0 ? -v : v);
  while (static_cast<int>(s.size()) < width) s.insert(s.begin(), '0');
  return v < 0 ? "-" + s : s;
}

uint64_t now_secs() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  return d.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

bool exists_nofollow(const stdfs::path& p) {
  struct stat st {};
  // lstat doesn't follow links, so a symlink whose target is gone still counts as a taken name.
  return ::lstat(p.c_str(), &st) == 0;
}

Status full_flush(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return Error::from_errno(errno);
  }
  return ok();
}

}  // namespace

std::string pending_to_json(const Pending& p) {
  json::Json j = json::Json::object();
  j["name"] = p.name;
  j["size"] = p.size;
  // A missing date is written as null, which pending_from_json reads the same way as an absent
  // field.
  j["created"] = p.created ? json::Json(*p.created) : json::Json(nullptr);
  return json::compact(j);
}

Result<Pending> pending_from_json(std::string_view text) {
  KV_TRY(json::Node node, json::parse(text));
  KV_TRY(json::Fields f, json::Fields::of(node, "struct Pending"));
  Pending p;
  KV_TRY(const json::Node* name, f.required("name"));
  KV_TRY(p.name, json::get_string(*name));
  KV_TRY(const json::Node* size, f.required("size"));
  KV_TRY(p.size, json::get_u64(*size));
  KV_TRY(const json::Node* created, f.optional("created"));
  if (created && !created->is_null()) {
    KV_TRY(int64_t c, json::get_i64(*created));
    p.created = c;
  }
  return p;
}

uint64_t room(uint64_t total, uint64_t available) {
  const uint64_t reserve = std::max<uint64_t>(total / 20, kMinReserve);
  // At or below the reserve the answer is 0; the unsigned subtraction would otherwise wrap to a
  // huge number.
  return available > reserve ? available - reserve : 0;
}

std::string no_room(const std::string& drive, uint64_t total, uint64_t available) {
  // Makes the same comparison as room(), so the message names the reserve that was really applied.
  std::string reason = total / 20 > kMinReserve
                           ? "Kelvarun keeps 5% of a drive free (" + format::bytes(total / 20) + " on " + drive + ")"
                           : "Kelvarun always leaves " + format::bytes(kMinReserve) + " of a drive free";
  return "Not enough space on " + drive + ": " + reason + ", and it has " + format::bytes(available) +
         " free. Free up space on it or choose another drive.";
}

std::pair<std::string, std::string> split_name(std::string_view name) {
  size_t dot = name.rfind('.');
  // The extension may be at most 10 bytes with its dot, and a leading dot doesn't start one:
  // "archive.tar.gz" splits into "archive.tar" and ".gz", while ".profile" stays whole.
  if (dot != std::string_view::npos && dot != 0 && name.size() - dot <= 10) {
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
  }
  return {std::string(name), ""};
}

std::string clean_name(std::string_view raw) {
  // Both kinds of slash count, so only the last part of a sender's path is kept: "C:\Pics\a.jpg"
  // gives "a.jpg".
  size_t cut = raw.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? raw : raw.substr(cut + 1);
  std::string out;
  for (size_t i = 0; i < last.size();) {
    char32_t c = unicode::next_code_point(last, i);
    // Replaced one for one, so "a:b?.txt" becomes "a-b-.txt".
    if (c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|' || is_control(c)) c = '-';
    unicode::append_utf8(out, c);
  }
  std::string s(unicode::trim(out));
  // Without its leading dots a name can't be hidden or mean a parent folder; a name of dots alone
  // ends up as "file".
  size_t lead = s.find_first_not_of('.');
  s = lead == std::string::npos ? "" : s.substr(lead);
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
  if (s.empty() || s == "." || s == "..") return "file";
  if (s.size() > 200) {
    auto [stem, ext] = split_name(s);
    // The limit is in bytes and only the stem pays for it: 201 ASCII bytes plus ".jpg" shrink to
    // 196 plus ".jpg".
    while (!stem.empty() && stem.size() + ext.size() > 200) {
      // Remove one whole character from the end.
      size_t end = stem.size() - 1;
      while (end > 0 && (static_cast<unsigned char>(stem[end]) & 0xC0) == 0x80) --end;
      stem.resize(end);
    }
    s = stem + ext;
  }
  return s;
}

std::string folder_name(std::string_view device_name) {
  std::string n = clean_name(device_name);
  // "file" is what clean_name returns when nothing usable is left, so a device really called
  // "file" becomes "Device" as well.
  return n == "file" ? "Device" : n;
}

std::string unique_folder(const std::string& name, const std::set<std::string>& taken) {
  if (!taken.count(name)) return name;
  // Numbering starts at 2, the bare name being the first: "Phone", then "Phone (2)". A finite set
  // can't hold every candidate, so the loop ends.
  for (uint64_t n = 2;; ++n) {
    std::string candidate = name + " (" + std::to_string(n) + ")";
    if (!taken.count(candidate)) return candidate;
  }
}

Result<stdfs::path> make_dirs(const stdfs::path& base, std::initializer_list<std::string> names) {
  stdfs::path p = base;
  for (const auto& name : names) {
    p /= name;
    struct stat st {};
    // Goes one level at a time and without following links, so a symlink in place of a folder is
    // refused even if it points to one.
    if (::lstat(p.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return Error(p.string() + " isn't a plain folder");
    }
    if (errno != ENOENT) return Error::from_errno(errno);
    // Two requests can both find the folder missing; the one whose mkdir comes second gets EEXIST
    // and carries on.
    if (::mkdir(p.c_str(), 0777) != 0 && errno != EEXIST) return Error::from_errno(errno);
  }
  return p;
}

Result<stdfs::path> check_inside(const stdfs::path& path, const stdfs::path& base) {
  std::error_code ec;
  // Resolves every link, so the path must exist already. The base is compared as given and must be
  // canonical itself: place() passes the resolved mount point, finish() a folder that came from
  // here.
  auto c = stdfs::canonical(path, ec);
  if (ec) return Error::from_errno(ec.value());
  if (!paths::is_within(c, base)) return Error("the backup folder leads outside the drive");
  return c;
}

Result<int> open_partial(const stdfs::path& path) {
  // O_APPEND puts each write at the current end, which is what lets an upload resume. The caller
  // owns the returned descriptor and must close it.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return Error::from_errno(errno);
  return fd;
}

Backups::Ledger read_ledger(const stdfs::path& path) {
  Backups::Ledger out;
  // One that can't be read is said and read as empty; receipts are only ever added to it.
  auto text = fs::read_state_bytes(path);
  if (!text || !*text) return out;
  std::istringstream in(std::move(**text));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Bytes that aren't UTF-8 end the reading and keep the receipts so far, whereas a line that is
    // merely bad JSON or lacks a field is skipped.
    if (!unicode::is_valid_utf8(line)) break;
    auto node = json::parse(line);
    if (!node) continue;
    auto f = json::Fields::of(*node, "struct Done");
    if (!f) continue;
    auto sha = f->required("sha256");
    auto size = f->required("size");
    auto p = f->required("path");
    if (!sha || !size || !p) continue;
    auto sha_s = json::get_string(**sha);
    auto size_v = json::get_u64(**size);
    auto path_s = json::get_string(**p);
    if (!sha_s || !size_v || !path_s) continue;
    // A later receipt for the same hash replaces the earlier one, so a file stored again after its
    // first copy vanished is found at its new path.
    out[*sha_s] = Backups::Stored{*path_s, *size_v};
  }
  return out;
}

Result<std::string> hash_file(const stdfs::path& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return Error::from_errno(errno);
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  // Reads 1 MiB at a time, so memory use doesn't grow with the file.
  std::vector<unsigned char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(f.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&st, buf.data(), static_cast<size_t>(n));
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);
  // Two digits a byte plus the closing NUL. The digits are lowercase, the only form is_sha256
  // accepts, so finish() can compare the texts directly.
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex);
}

// The text goes into partial and pending paths; 64 lowercase hex digits leave no room for a slash
// or a dot.
bool is_sha256(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<Backups::Stored> Backups::lookup(const Place& place, const std::string& sha256) {
  std::lock_guard lock(ledger_mu_);
  auto it = ledgers_.find(place.folder);
  // The ledger is read from disk once per folder, under the lock. Later lookups use the cached
  // copy and don't see outside edits to the file.
  if (it == ledgers_.end()) it = ledgers_.emplace(place.folder, read_ledger(place.ledger())).first;
  auto s = it->second.find(sha256);
  if (s == it->second.end()) return std::nullopt;
  return s->second;
}

void Backups::record(const Place& place, const std::string& sha256, std::string path, uint64_t size) {
  std::lock_guard lock(ledger_mu_);
  auto it = ledgers_.find(place.folder);
  // If the ledger wasn't cached, this read already finds the receipt finish() has just written;
  // setting it again changes nothing.
  if (it == ledgers_.end()) it = ledgers_.emplace(place.folder, read_ledger(place.ledger())).first;
  it->second[sha256] = Stored{std::move(path), size};
}

Result<std::unique_ptr<WritingGuard>> WritingGuard::claim(const std::shared_ptr<Backups>& backups,
                                                          const stdfs::path& partial) {
  // Search and insertion share one lock, so of two claims on the same partial file only one can
  // succeed.
  std::lock_guard lock(backups->writing_mu_);
  for (const auto& p : backups->writing_)
    if (p == partial) return Error("this file is already being sent");
  backups->writing_.push_back(partial);
  return std::unique_ptr<WritingGuard>(new WritingGuard(backups, partial));
}

WritingGuard::~WritingGuard() {
  // Takes writing_mu_ itself, so a guard must not be dropped by a thread that already holds that
  // mutex.
  std::lock_guard lock(backups_->writing_mu_);
  std::erase(backups_->writing_, path_);
}

Result<protocol::Response::BackupTargets> targets(State& state, const std::string& peer) {
  RootsProvider roots;
  protocol::Response::BackupTargets out;
  {
    std::lock_guard lock(state.mu);
    KV_TRY(PairedDevice * d, state.device(peer));
    out.allowed = d->can_back_up;
    KV_TRY(std::string folder, state.backup_folder(peer));
    out.folder = std::string(kBackupArea) + "/" + folder;
    // The provider is copied so that it can be called after state.mu is released.
    roots = state.roots;
  }
  // The drives are listed outside the lock.
  if (roots) {
    for (const auto& r : roots()) {
      out.drives.push_back(protocol::RemoteDrive{r.name, r.total_bytes, r.available_bytes});
      // Entry i of room belongs to entry i of drives, so both must be pushed together.
      out.room.push_back(room(r.total_bytes, r.available_bytes));
    }
  }
  return out;
}

Result<Place> place(State& state, const std::string& peer, const std::string& drive) {
  // Copied out of the locked block, so the disk work below doesn't hold up other users of the
  // state.
  std::string folder;
  {
    std::lock_guard lock(state.mu);
    KV_TRY(PairedDevice * d, state.device(peer));
    if (!d->can_back_up) return Error(kNotAllowedText);
    KV_TRY(folder, state.backup_folder(peer));
  }
  KV_TRY(std::optional<DriveRoot> root, find_root(state, drive));
  std::error_code ec;
  auto croot = stdfs::canonical(root->mount_point, ec);
  if (ec) return Error::from_errno(ec.value()).context("drive isn't available");
  auto made = make_dirs(croot, {kBackupArea, folder});
  if (!made) return made.error().context("can't write to " + drive);
  // make_dirs looked at each level by itself; this checks where the whole path ends up once
  // resolved.
  KV_TRY(stdfs::path inside, check_inside(*made, croot));
  return Place{std::string(kBackupArea) + "/" + folder, inside, root->available_bytes, root->total_bytes};
}

std::optional<std::string> already_backed_up(Backups& backups, const Place& place, const std::string& sha256,
                                             uint64_t size) {
  auto stored = backups.lookup(place, sha256);
  // A receipt alone isn't enough: the announced size must match it, and a file of that size must
  // still be at its path. The content isn't hashed again.
  if (!stored || stored->size != size) return std::nullopt;
  auto rel = paths::normalize(stored->path);
  if (!rel || rel->empty()) return std::nullopt;
  struct stat st {};
  if (::stat((place.folder / *rel).c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != size) {
    return std::nullopt;
  }
  return place.label + "/" + *rel;
}

Result<std::string> finish(Backups& backups, const Place& place, const std::string& sha256, const Pending& pending) {
  const stdfs::path partial = place.partial(sha256);
  KV_TRY(std::string digest, hash_file(partial));
  if (digest != sha256) {
    // Emptied rather than kept, since appending to wrong bytes could never give the right hash;
    // the next begin() then reports 0 bytes and the file is sent whole.
    Fd f(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (f.fd < 0) return Error::from_errno(errno);
    return Error("the file didn't arrive intact; send it again");
  }
  // Held until return, so a second finish() of the same content waits, then finds the receipt in
  // the check below and files no duplicate. New claims wait too.
  std::lock_guard finishing(backups.writing_mu_);
  if (auto earlier = already_backed_up(backups, place, sha256, pending.size)) return *earlier;

  // Without a creation date the file goes under the current month. The month is reckoned in UTC,
  // so a date of 0 gives 1970/01.
  const int64_t secs = pending.created ? *pending.created : static_cast<int64_t>(now_secs());
  auto [year, month] = year_month(secs);
  const std::string year_text = pad(year, 4), month_text = pad(month, 2);
  KV_TRY(stdfs::path made, make_dirs(place.folder, {year_text, month_text}));
  KV_TRY(stdfs::path dest, check_inside(made, place.folder));

  const std::string name = clean_name(pending.name);
  auto [stem, ext] = split_name(name);
  std::string final_name = name;
  for (uint64_t n = 1;;) {
    const stdfs::path target = dest / final_name;
    // link fails if the name exists, so an earlier file is never overwritten, and there is no gap
    // between checking the name and taking it.
    if (::link(partial.c_str(), target.c_str()) == 0) {
      if (::unlink(partial.c_str()) != 0) return Error::from_errno(errno);
      break;
    }
    // Saved first, because the lstat in exists_nofollow may change errno.
    const int err = errno;
    bool taken = err == EEXIST || exists_nofollow(target);
    if (!taken) {
      // A file system without hard links: rename, never over an existing name.
      if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) break;
      // EEXIST here means the name was taken after the check above, so the loop goes on to the
      // next number.
      if (errno != EEXIST) {
        // The verified file stays where it is, with its pending record, for another try.
        return Error::from_errno(errno).context("couldn't move the received file into " + place.label);
      }
    }
    // Raised before use, so "IMG.jpg" is followed by "IMG (2).jpg".
    ++n;
    final_name = stem + " (" + std::to_string(n) + ")" + ext;
  }
  ::unlink(place.pending(sha256).c_str());
  // Sets the modification time to the same date the folder was chosen by and leaves the access
  // time alone. Failure is ignored, as the file is already in place.
  if (secs >= 0) {
    Fd f(::open((dest / final_name).c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (f.fd >= 0) {
      struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(secs), 0}};
      (void)::futimens(f.fd, times);
    }
  }
  // Relative to the device's folder, the form already_backed_up joins back onto it.
  const std::string path =
      year_text + "/" + month_text + "/" + unicode::from_utf8_lossy(final_name);
  json::Json done = json::Json::object();
  done["sha256"] = sha256;
  done["size"] = pending.size;
  done["path"] = path;
  done["at"] = now_secs();
  const std::string line = json::compact(done) + "\n";
  {
    Fd ledger(::open(place.ledger().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (ledger.fd < 0) return Error::from_errno(errno);
    if (::write(ledger.fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return Error::from_errno(errno);
    }
    // The receipt is flushed before it is cached and before the device hears that its file is
    // stored.
    KV_CHECK(full_flush(ledger.fd));
  }
  backups.record(place, sha256, path, pending.size);
  return place.label + "/" + path;
}

Result<protocol::Response> begin(State& state, const std::string& peer, const protocol::Request::BackupBegin& req) {
  using BackupStatus = protocol::Response::BackupStatus;
  if (!is_sha256(req.sha256)) return Error("not a SHA-256");
  KV_TRY(Place where, place(state, peer, req.drive));
  std::shared_ptr<Backups> store;
  {
    std::lock_guard lock(state.mu);
    store = state.backups;
  }
  if (auto done = already_backed_up(*store, where, req.sha256, req.size)) {
    return protocol::Response(BackupStatus{req.size, *done});
  }
  const stdfs::path partial = where.partial(req.sha256);
  uint64_t have = 0;
  struct stat st {};
  // Anything but a regular file, a symlink included, counts as nothing received.
  if (::lstat(partial.c_str(), &st) == 0 && S_ISREG(st.st_mode)) have = static_cast<uint64_t>(st.st_size);
  if (have > req.size) {
    // The device announces a smaller file than what arrived so far: start it over,
    // unless an upload of it is running right now.
    KV_TRY(auto guard, WritingGuard::claim(store, partial));
    Fd f(::open(partial.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    if (f.fd < 0) return Error::from_errno(errno);
    have = 0;
  }
  // Room for what is still to come, on every begin.
  if (req.size - have > room(where.total_bytes, where.available_bytes)) {
    return Error(no_room(req.drive, where.total_bytes, where.available_bytes));
  }
  // Written anew on each begin, so the name and date of the latest announcement apply. The name is
  // cleaned before it reaches the drive.
  Pending pending{clean_name(req.name), req.size, req.created};
  // The open below creates a file but not its folders, so they have to be there first.
  KV_CHECK(make_dirs(where.folder, {".tarvolk", "partial"}));
  {
    Fd f(::open(where.pending(req.sha256).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (f.fd < 0) return Error::from_errno(errno);
    const std::string text = pending_to_json(pending);
    if (::write(f.fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return Error::from_errno(errno);
  }
  // The device continues from byte have; no path in the answer means the file isn't stored yet.
  if (have < req.size) return protocol::Response(BackupStatus{have, std::nullopt});
  // With as many bytes present as announced there is nothing left to send, so the file is finished
  // within this request.
  KV_TRY(std::string done, finish(*store, where, req.sha256, pending));
  return protocol::Response(BackupStatus{req.size, done});
}

}  // namespace kv::remote::backup
