/*
 * Renames damaged state files aside, and leaves unreadable ones in place while telling of them
 * once. Reads go through read_state_bytes, which uses the told_unread map to turn a run of
 * failures into one line and one call of the listener, and the next success into a read-again
 * call. Bytes are judged by the caller, who hands a damaged file to set_aside_damaged; that moves
 * it first and speaks afterwards. Separate mutexes guard the listener chain, the test reader and
 * the map, and listener functions are called with none of them held here.
 */
#include "core/src/keep_aside.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "core/src/say.h"

namespace kv::fs {

namespace {

std::mutex g_listener_mu;
// The listener installed last; before_ links it to the earlier ones. Null when there is none.
SetAsideListener* g_listener = nullptr;

std::mutex g_reader_mu;
std::function<Result<std::string>(const std::filesystem::path&)> g_reader;

// The files said to be unreadable, by one name for each however its callers spell the
// path, with the path they were told by: said once, not at every read, until one reads.
// Only what is said hangs on it; every reader and writer reads for itself.
std::mutex g_told_mu;
// Callers hold g_told_mu for as long as they use the returned reference.
std::map<std::filesystem::path, std::filesystem::path>& told_unread() {
  static std::map<std::filesystem::path, std::filesystem::path> told;
  return told;
}

// Works on the path's text and the working directory, so the file needn't be accessible, and
// symbolic links aren't resolved. In /srv, "a/../b.json" and "/srv/b.json" both give
// "/srv/b.json".
std::filesystem::path one_name(const std::filesystem::path& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal();
}

// Whether `path` is now told unread for the first time.
bool first_told(const std::filesystem::path& path) {
  std::lock_guard lock(g_told_mu);
  // emplace leaves an existing entry alone, so the first spelling is kept and later failures give
  // false until the entry is erased.
  return told_unread().emplace(one_name(path), path).second;
}

// The path `path` was told unread by, when it was; it is no longer.
std::optional<std::filesystem::path> read_after_told(const std::filesystem::path& path) {
  std::lock_guard lock(g_told_mu);
  if (told_unread().empty()) return std::nullopt;
  auto it = told_unread().find(one_name(path));
  if (it == told_unread().end()) return std::nullopt;
  auto told = std::move(it->second);
  told_unread().erase(it);
  return told;
}

void say_line(const std::string& line, const SayLine& say) {
  if (say) {
    say(line);
  } else {
    say_on_stderr(line);
  }
}

}  // namespace

void tell_listener(const SetAside& aside) {
  // Called outside the lock: what it does may read another state file.
  std::function<void(const SetAside&)> heard;
  {
    std::lock_guard lock(g_listener_mu);
    // A copy, so that the function object outlives the lock even if the listener is destroyed
    // meanwhile.
    if (g_listener) heard = g_listener->heard_;
  }
  if (heard) heard(aside);
}

void tell_read_again(const std::filesystem::path& path) {
  std::function<void(const std::filesystem::path&)> read_again;
  {
    std::lock_guard lock(g_listener_mu);
    if (g_listener) read_again = g_listener->read_again_;
  }
  if (read_again) read_again(path);
}

SetAsideListener::SetAsideListener(std::function<void(const SetAside&)> heard,
                                   std::function<void(const std::filesystem::path&)> read_again)
    : heard_(std::move(heard)), read_again_(std::move(read_again)) {
  std::lock_guard lock(g_listener_mu);
  before_ = g_listener;
  g_listener = this;
}

SetAsideListener::~SetAsideListener() {
  std::lock_guard lock(g_listener_mu);
  if (g_listener == this) {
    g_listener = before_;
    return;
  }
  // Not the latest: take it out of the chain.
  for (SetAsideListener* l = g_listener; l; l = l->before_) {
    // With C installed over B over A, when B goes C's before_ is pointed at A, so no link to B
    // remains.
    if (l->before_ == this) {
      l->before_ = before_;
      return;
    }
  }
}

Result<std::filesystem::path> keep_aside(const std::filesystem::path& path) {
  for (int n = 1;; ++n) {
    auto aside = path;
    aside += n == 1 ? ".damaged" : ".damaged-" + std::to_string(n);
    // RENAME_NOREPLACE makes the check and the move one step, so a copy kept by another thread or
    // process is never overwritten. If state.damaged exists, EEXIST leads to n = 2 and
    // state.damaged-2; any other error ends the search.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) return Error::from_errno(errno, "keeping " + path.string() + " aside");
  }
}

Result<std::filesystem::path> set_aside_damaged(const std::filesystem::path& path, const Error& why,
                                                const std::string& lost, std::string_view then, const SayLine& say,
                                                std::string_view shown) {
  const std::string name = shown.empty() ? path.filename().string() : std::string(shown);
  auto aside = keep_aside(path);
  if (!aside) return aside.error().context(name + " is damaged, and couldn't be kept aside");
  std::string line = name + " is damaged: " + why.to_string() + "; kept it as " +
                     (shown.empty() ? aside->filename() : *aside).string() + " and ";
  line += then;
  say_line(line, say);
  // With nothing lost the line is still said, but the listener isn't called.
  if (!lost.empty()) tell_listener(SetAside{lost, *aside});
  return aside;
}

std::string unread_text(const std::filesystem::path& path) {
  return "Kelvarun can't read " + path.filename().string() + "; it is left as it is until it can be read";
}

Result<std::optional<std::string>> read_state_bytes(const std::filesystem::path& path, const SayLine& say) {
  Result<std::string> bytes = [&] {
    {
      // The test reader runs under this lock, so it must not read state files through
      // read_state_bytes itself. The lock is released before read_file, so ordinary reads don't
      // wait for each other.
      std::lock_guard lock(g_reader_mu);
      if (g_reader) return g_reader(path);
    }
    return read_file(path);
  }();
  // A missing file counts as settled too: it clears the unread mark just as a successful read
  // does.
  if (bytes || bytes.error().kind() == ErrorKind::NotFound) {
    if (auto told = read_after_told(path)) tell_read_again(*told);
    if (!bytes) return std::optional<std::string>();
    return std::optional<std::string>(std::move(*bytes));
  }
  const std::string name = path.filename().string();
  if (first_told(path)) {
    say_line("couldn't read " + name + ": " + bytes.error().to_string() +
                 "; left it as it is, and nothing is written over it until it can be read",
             say);
    tell_listener(SetAside{unread_text(path), path, true});
  }
  return bytes.error().context("couldn't read " + name);
}

bool said_unreadable(const std::filesystem::path& path) {
  std::lock_guard lock(g_told_mu);
  return told_unread().count(one_name(path)) > 0;
}

Status remove_state_file(const std::filesystem::path& path) {
  KV_TRY(auto bytes, read_state_bytes(path));
  if (!bytes) return ok();
  // ENOENT means the file went between the read and the unlink, which is the result wanted.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Error::from_errno(errno, "couldn't remove " + path.filename().string());
  }
  return ok();
}

StateReaderForTests::StateReaderForTests(std::function<Result<std::string>(const std::filesystem::path&)> read) {
  std::lock_guard lock(g_reader_mu);
  g_reader = std::move(read);
}

StateReaderForTests::~StateReaderForTests() {
  std::lock_guard lock(g_reader_mu);
  // Reads return to the file system, not to a reader installed earlier.
  g_reader = nullptr;
}

}  // namespace kv::fs
