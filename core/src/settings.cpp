/*
 * Finds the configuration folder from the environment or the user database, and keeps the
 * preferences and the single-instance lock in it. Saves by any route end in `change_in`, which
 * reads the file, applies the change and writes the result, so a read error stops the save before
 * anything is written. The lock is an flock on an open descriptor that `InstanceLock` owns, and
 * closing the descriptor lets it go. `holder_in` never touches that descriptor: it finds the lock
 * file's device and inode in the system's lock table and works back to a process.
 */
#include "core/src/settings.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "core/src/fs.h"
#include "core/src/json.h"
#include "core/src/keep_aside.h"
#include "core/src/unicode.h"

namespace kv::settings {

namespace {

constexpr const char* kConfigEnv = "TARVOLK_CONFIG_DIR";
constexpr const char* kAppFolder = "Kelvarun";
constexpr const char* kOldFolder = "tarvolk";
constexpr const char* kOldLockFile = "tarvolk.lock";

// A variable set to nothing counts as unset. The pointer leads into the environment itself, so the
// callers copy it into a path at once.
const char* env_non_empty(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

std::optional<std::filesystem::path> user_db_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit; 16384 bytes is then the first guess.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  for (int tries = 0; tries < 8; ++tries) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    // The record didn't fit. From 16384 bytes, seven doublings make the eighth and last try one of
    // 2 MiB; interrupted calls use up tries too.
    if (rc == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == EINTR) continue;
    if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
    // `pw_dir` points into `buf`, which ends with this function, so the path must take its own
    // copy.
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = env_non_empty("HOME")) return std::filesystem::path(home);
  return user_db_home();
}

std::optional<std::filesystem::path> app_support_dir() {
  // Relative values of XDG_CONFIG_HOME are invalid and ignored.
  if (const char* xdg = env_non_empty("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return std::filesystem::path(xdg);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".config";
}

std::optional<std::filesystem::path> config_dir() {
  if (const char* dir = env_non_empty(kConfigEnv)) return std::filesystem::path(dir);
  auto support = app_support_dir();
  if (!support) return std::nullopt;
  return *support / kAppFolder;
}

Error no_config_folder() { return Error("no config folder for this user", ErrorKind::NotFound); }

// ---- settings.json ----

std::string Settings::to_text() const {
  json::Json j = json::Json::object();
  j["keep_awake_while_sharing"] = keep_awake_while_sharing;
  j["relay"] = relay;
  return json::pretty(j);
}

Result<Settings> Settings::parse(std::string_view text) {
  // Checked ahead of the parser, so that bad bytes are reported as such and not as a JSON fault.
  if (!unicode::is_valid_utf8(text)) return Error("not UTF-8 text", ErrorKind::InvalidData);
  KV_TRY(json::Node parsed, json::parse(text, {.refuse_duplicate_keys = true}));
  if (!parsed.is_object()) return json::invalid_type(parsed, "a map of settings");
  // Starts from the defaults, so a key that is absent keeps its own: {"relay":"x"} leaves
  // keep_awake_while_sharing true. Keys other than these two are passed over.
  Settings out;
  for (const auto& m : parsed.members) {
    if (m.key == "keep_awake_while_sharing") {
      KV_TRY(out.keep_awake_while_sharing, json::get_bool(m.value));
    } else if (m.key == "relay") {
      KV_TRY(out.relay, json::get_string(m.value));
    }
  }
  return out;
}

// All or nothing: a good `relay` followed by a value of the wrong type still gives the defaults
// for both.
Settings Settings::from_text(std::string_view text) { return parse(text).value_or(Settings{}); }

namespace {

// What settings.json in `folder` holds: the defaults when it is missing, or damaged (kept
// aside and said); an error when it can't be read (said, and left as it is).
Result<Settings> read_settings(const std::filesystem::path& folder) {
  KV_TRY(auto read, fs::read_state_file<Settings>(
                        folder / kSettingsFile, [](std::string_view text) { return Settings::parse(text); },
                        kSettingsLostText));
  return read.value_or(Settings{});
}

}  // namespace

// Here even a read error becomes the defaults. Code that goes on to write must call
// `read_settings` itself, or it would save defaults over a file it couldn't read.
Settings Settings::load_from(const std::filesystem::path& folder) { return read_settings(folder).value_or(Settings{}); }

Settings Settings::load() {
  auto dir = config_dir();
  if (!dir) return Settings{};
  return load_from(*dir);
}

Result<Settings> Settings::change_in(const std::filesystem::path& folder, const std::function<void(Settings&)>& change) {
  // Read again first: what a save writes over is what it has just read.
  KV_TRY(Settings settings, read_settings(folder));
  change(settings);
  // Comes after the read and the change, so a failed read leaves no new folder behind.
  KV_CHECK(fs::create_dirs(folder, 0777));
  KV_CHECK(fs::write_atomic(folder / kSettingsFile, settings.to_text()));
  return settings;
}

Result<Settings> Settings::change(const std::function<void(Settings&)>& change) {
  auto dir = config_dir();
  if (!dir) return no_config_folder();
  return change_in(*dir, change);
}

Status Settings::save_to(const std::filesystem::path& folder, const Settings& settings) {
  // Replaces whatever was read. The read still matters, since its failure is what stops the save.
  KV_CHECK(change_in(folder, [&](Settings& s) { s = settings; }));
  return ok();
}

Status Settings::save(const Settings& settings) {
  KV_CHECK(change([&](Settings& s) { s = settings; }));
  return ok();
}

// ---- the move from the former name ----

Status migrate_from_old_name() {
  if (std::getenv(kConfigEnv) != nullptr) return ok();
  auto support = app_support_dir();
  auto target = config_dir();
  if (!support || !target) return ok();
  auto old_dir = *support / kOldFolder;
  struct stat st {};
  // stat follows links, so a link to a folder counts as the old folder. If the look fails for
  // whatever reason, there is taken to be nothing to move.
  if (::stat(old_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ok();
  // lstat doesn't follow links, so even a link that leads nowhere counts as an existing target and
  // is left alone.
  if (::lstat(target->c_str(), &st) == 0) return ok();
  // The caller names what failed; the text is the rename's own.
  if (::rename(old_dir.c_str(), target->c_str()) != 0) return Error::from_errno(errno);
  ::unlink((*target / kOldLockFile).c_str());
  return ok();
}

// ---- single-instance lock ----

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  // Without this test, moving a lock onto itself would close its own descriptor and lose the lock.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    // The source must forget the descriptor, or its destructor would close it and drop the lock
    // now held here.
    other.fd_ = -1;
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  // Closing releases the lock. The file stays in the folder, since its presence alone doesn't mean
  // that it is locked.
  if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<InstanceLock>> InstanceLock::acquire_in(const std::filesystem::path& folder) {
  KV_CHECK(fs::create_dirs(folder, 0777));
  auto path = folder / kLockFile;
  // O_CLOEXEC keeps the descriptor out of programs this process starts; one that inherited it
  // would hold the lock on after this process had ended.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::from_errno(errno);
  // LOCK_NB makes a taken lock fail at once with EWOULDBLOCK instead of waiting for it.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may change errno.
    int e = errno;
    if (e == EINTR) continue;
    ::close(fd);
    // A success that holds nothing: the lock is another's. Callers must tell this apart from an
    // error, where it isn't known who has it.
    if (e == EWOULDBLOCK) return std::optional<InstanceLock>();
    return Error::from_errno(e);
  }
  return std::optional<InstanceLock>(InstanceLock(fd));
}

namespace {

// Whether process `pid` has the file `file` open: a pid in the lock table is the one that
// took the lock, which may have ended since, its number now another process's.
bool has_open(int pid, const struct stat& file) {
  // With an error code the iterator doesn't throw: a process that has ended, or whose descriptors
  // we may not list, gives false.
  std::error_code ec;
  std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", ec);
  for (; !ec && fds != std::filesystem::directory_iterator(); fds.increment(ec)) {
    struct stat st {};
    // stat follows the /proc link to the open file itself. Device and inode together identify it,
    // whatever path it was opened by.
    if (::stat(fds->path().c_str(), &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino) return true;
  }
  return false;
}

// What process `pid` was started as: its program's file name and the command words after
// it ("kvtool share serve"), up to the first option, path or link (a link may hold a secret).
std::string command_of(int pid) {
  auto text = fs::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  if (!text || text->empty()) return {};
  std::vector<std::string> args;
  // Each argument ends in a NUL byte. "kvtool", "share" and "serve" take 19 bytes with theirs, so
  // after the third `at` is 19 and the loop ends without adding an empty word.
  for (size_t at = 0; at < text->size();) {
    size_t end = text->find('\0', at);
    if (end == std::string::npos) end = text->size();
    args.push_back(text->substr(at, end - at));
    at = end + 1;
  }
  std::string command = std::filesystem::path(args[0]).filename().string();
  // At most two words follow the program's name. The first that isn't plain ends the search, so
  // nothing after an option or a path is shown either.
  for (size_t i = 1; i < args.size() && i <= 2; ++i) {
    const std::string& word = args[i];
    // Plain means 1 to 20 characters, lower-case letters and hyphens, with a letter first: "serve"
    // passes, while "--port", "/srv" and "a:b" don't.
    bool plain = !word.empty() && word.size() <= 20 && std::islower(static_cast<unsigned char>(word[0]));
    for (char c : word) plain = plain && (std::islower(static_cast<unsigned char>(c)) || c == '-');
    if (!plain) break;
    command += " " + word;
  }
  return command;
}

}  // namespace

std::string LockHolder::describe() const {
  if (!pid) return "another process";
  std::string process = "process " + std::to_string(*pid);
  return command.empty() ? process : "\u201c" + command + "\u201d (" + process + ")";
}

Result<std::optional<LockHolder>> InstanceLock::holder_in(const std::filesystem::path& folder) {
  const auto path = folder / kLockFile;
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) {
    // Without a lock file there is nothing to hold, so this is "nobody" and not an error.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<LockHolder>();
    return Error::from_errno(errno, "couldn't look at " + path.string());
  }
  auto table = fs::read_file("/proc/locks");
  if (!table) return table.error().context("couldn't read the system's lock table");
  // "7: FLOCK  ADVISORY  WRITE 14153 fe:00:10953092 0 EOF", the device's numbers in
  // hexadecimal; a process waiting for a lock has "->" before its kind.
  std::istringstream lines(*table);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string number, kind, mode, access, where;
    long pid = 0;
    // For a waiting process the second word is "->", so its line is passed over and a waiter is
    // never named as the holder.
    if (!(words >> number >> kind) || kind != "FLOCK") continue;
    if (!(words >> mode >> access >> pid >> where)) continue;
    unsigned major_no = 0, minor_no = 0;
    unsigned long long inode = 0;
    // "fe:00:10953092" gives major 254, minor 0 and inode 10953092.
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major_no, &minor_no, &inode) != 3) continue;
    // Inode numbers repeat from one file system to another, so the device has to match as well.
    if (inode != file.st_ino || major_no != ::major(file.st_dev) || minor_no != ::minor(file.st_dev)) continue;
    // From here on the lock is known to be held. If the process can't be confirmed, the holder is
    // still returned, only without a pid.
    LockHolder holder;
    if (pid > 0 && has_open(static_cast<int>(pid), file)) {
      holder.pid = static_cast<int>(pid);
      holder.command = command_of(*holder.pid);
    }
    return std::optional<LockHolder>(std::move(holder));
  }
  return std::optional<LockHolder>();
}

// Also says "another process" when nobody holds the lock, as when it was released just before this
// look, so the words alone don't prove that it is taken.
std::string InstanceLock::holder_words(const std::filesystem::path& folder) {
  auto holder = holder_in(folder);
  return holder && *holder ? (*holder)->describe() : "another process";
}

Result<std::optional<InstanceLock>> InstanceLock::acquire() {
  auto dir = config_dir();
  if (!dir) return no_config_folder();
  return acquire_in(*dir);
}

}  // namespace kv::settings
