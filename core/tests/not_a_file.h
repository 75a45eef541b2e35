#pragma once
// Test helper: what may stand where a file is expected without being a plain file, as a
// table: how to put each in place, what a read of it says, and whether it is still there
// as it was put (nothing wrote over it, moved it or followed it elsewhere).

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kv::testing {

struct NotAFile {
  std::string kind;
  std::function<bool(const std::filesystem::path&)> put;
  // What a read of the one put at the path says.
  std::function<std::string(const std::filesystem::path&)> said;
  std::function<bool(const std::filesystem::path&)> still_there;
};

// Where the dangling link at `path` leads: a folder beside it that isn't there (a drive
// that is away).
inline std::filesystem::path away(const std::filesystem::path& path) {
  return path.parent_path() / "away" / path.filename();
}

inline std::vector<NotAFile> not_plain_files() {
  auto mode_is = [](mode_t type) {
    return [type](const std::filesystem::path& p) {
      struct stat st {};
      return ::lstat(p.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
    };
  };
  auto fixed = [](std::string text) { return [text](const std::filesystem::path&) { return text; }; };
  return {
      {"named pipe", [](const std::filesystem::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; },
       fixed("it is a named pipe, not a file"), mode_is(S_IFIFO)},
      {"socket",
       [](const std::filesystem::path& p) {
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         if (p.native().size() >= sizeof addr.sun_path) return false;
         std::memcpy(addr.sun_path, p.c_str(), p.native().size());
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
         if (fd >= 0) ::close(fd);
         return bound;
       },
       fixed("it is a socket, not a file"), mode_is(S_IFSOCK)},
      {"link to a missing file",
       [](const std::filesystem::path& p) { return ::symlink(away(p).c_str(), p.c_str()) == 0; },
       [](const std::filesystem::path& p) { return "it is a link to " + away(p).string() + ", which is missing"; },
       [mode_is](const std::filesystem::path& p) {
         std::error_code ec;
         return mode_is(S_IFLNK)(p) && std::filesystem::read_symlink(p, ec) == away(p) &&
                !std::filesystem::exists(away(p).parent_path());
       }},
  };
}

}  // namespace kv::testing
