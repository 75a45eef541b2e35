#include "core/src/keep_aside.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <iostream>
#include <mutex>

namespace kv::fs {

namespace {

std::mutex g_listener_mu;
SetAsideListener* g_listener = nullptr;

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
                                                const std::string& lost, std::string_view then, const SayLine& say) {
  const std::string name = path.filename().string();
  auto aside = keep_aside(path);
  if (!aside) return aside.error().context(name + " is damaged, and couldn't be kept aside");
  std::string line = name + " is damaged: " + why.to_string() + "; kept it as " + aside->filename().string() + " and ";
  line += then;
  if (say) {
    say(line);
  } else {
    std::cerr << "Kelvarun: " << line << std::endl;
  }
  if (!lost.empty()) tell_listener(SetAside{lost, *aside});
  return aside;
}

}  // namespace kv::fs
