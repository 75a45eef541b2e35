#pragma once
// What a process holds open, read from /proc: for tests that its children start with only
// the descriptors meant for them, never one of the program's own (a socket, a catalogue).

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace kv::testing {

// Each open descriptor of `pid` and what it names ("socket:[123]", a path…).
inline std::map<int, std::string> open_descriptors(pid_t pid) {
  std::map<int, std::string> out;
  std::error_code ec;
  const auto dir = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec) out[std::stoi(e.path().filename().string())] = target.string();
  }
  return out;
}

// The processes whose parent is `pid`.
inline std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(e.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("PPid:", 0) == 0) {
        if (std::stol(line.substr(5)) == pid) out.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
    }
  }
  return out;
}

// The program a process runs (its executable's path), or "" once it is gone.
inline std::string program_of(pid_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink(std::filesystem::path("/proc") / std::to_string(pid) / "exe", ec).string();
}

// The descriptors above standard error that `child` shares with `parent`: each one
// "fd N: what it names". Descriptors the child opened itself name other objects.
inline std::vector<std::string> shared_descriptors(pid_t parent, pid_t child) {
  std::map<std::string, int> parents;
  for (const auto& [fd, what] : open_descriptors(parent)) parents[what] = fd;
  std::vector<std::string> out;
  for (const auto& [fd, what] : open_descriptors(child)) {
    // Sockets and pipes are told apart by their inodes, files by their paths; devices both
    // may open on their own (/dev/null) and anonymous inodes ("anon_inode:[eventfd]") share
    // names, so they don't count.
    const bool distinct = what.rfind("socket:[", 0) == 0 || what.rfind("pipe:[", 0) == 0 ||
                          (what.rfind("/", 0) == 0 && what.rfind("/dev/", 0) != 0);
    if (fd > STDERR_FILENO && distinct && parents.count(what)) out.push_back("fd " + std::to_string(fd) + ": " + what);
  }
  return out;
}

}  // namespace kv::testing
