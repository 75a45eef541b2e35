#include "core/src/keep_aside.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <mutex>

#include "core/src/say.h"

namespace kv::fs {

namespace {

std::mutex g_listener_mu;
SetAsideListener* g_listener = nullptr;

std::mutex g_reader_mu;
std::function<Result<std::string>(const std::filesystem::path&)> g_reader;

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
    if (g_listener) heard = g_listener->heard_;
  }
  if (heard) heard(aside);
}

SetAsideListener::SetAsideListener(std::function<void(const SetAside&)> heard) : heard_(std::move(heard)) {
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
  if (!lost.empty()) tell_listener(SetAside{lost, *aside});
  return aside;
}

std::string unread_text(const std::filesystem::path& path) {
  return "Kelvarun can't read " + path.filename().string() + "; it is left as it is until it can be read";
}

Result<std::optional<std::string>> read_state_bytes(const std::filesystem::path& path, const SayLine& say) {
  Result<std::string> bytes = [&] {
    {
      std::lock_guard lock(g_reader_mu);
      if (g_reader) return g_reader(path);
    }
    return read_file(path);
  }();
  if (bytes) {
    release_read(path);
    return std::optional<std::string>(std::move(*bytes));
  }
  if (bytes.error().kind() == ErrorKind::NotFound) {
    release_read(path);
    return std::optional<std::string>();
  }
  const std::string name = path.filename().string();
  if (hold_unread(path)) {
    say_line("couldn't read " + name + ": " + bytes.error().to_string() +
                 "; left it as it is, and nothing is written over it until it can be read",
             say);
    tell_listener(SetAside{unread_text(path), path, true});
  }
  return bytes.error().context("couldn't read " + name);
}

StateReaderForTests::StateReaderForTests(std::function<Result<std::string>(const std::filesystem::path&)> read) {
  std::lock_guard lock(g_reader_mu);
  g_reader = std::move(read);
}

StateReaderForTests::~StateReaderForTests() {
  std::lock_guard lock(g_reader_mu);
  g_reader = nullptr;
}

}  // namespace kv::fs
