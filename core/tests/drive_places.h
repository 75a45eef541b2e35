#pragma once
// Keeps the machine's own drives away from the programs a test runs. In a mount
// namespace of the test's own, whatever is mounted at or under the places where
// drives are looked for (/mnt, /media, /run/media) is let go, and an empty tmpfs is laid
// over each place; the test's children inherit the namespace. Mounts that hold the
// test's own files (its program, working folder or temporary folder) are kept, and a
// place holding them is not covered.

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kv::testing {

namespace drive_places_detail {

// A mount point as /proc/self/mountinfo writes it, its octal escapes undone.
inline std::string unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field.find_first_not_of("01234567", i + 1) >= i + 4) {
      out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// Whether `path` is `place` or lies under it, compared by components.
inline bool within(const std::filesystem::path& path, const std::filesystem::path& place) {
  auto p = path.begin();
  for (auto q = place.begin(); q != place.end(); ++q, ++p) {
    if (q->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

}  // namespace drive_places_detail

// False where no mount namespace can be made (not root): the places stay as they are.
inline bool own_drive_places() {
  namespace d = drive_places_detail;
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  std::vector<std::filesystem::path> ours = {std::filesystem::read_symlink("/proc/self/exe"),
                                             std::filesystem::current_path(),
                                             std::filesystem::temp_directory_path()};
  const auto holds_ours = [&](const std::filesystem::path& mount) {
    return std::any_of(ours.begin(), ours.end(), [&](const auto& o) { return d::within(o, mount); });
  };
  std::vector<std::string> mounts;
  std::ifstream info("/proc/self/mountinfo");
  for (std::string line; std::getline(info, line);) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    mounts.push_back(d::unescape(point));
  }
  // Deepest first, so that a mount is let go before the one it lies on.
  std::sort(mounts.begin(), mounts.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  bool all = true;
  for (const std::filesystem::path place : {"/mnt", "/media", "/run/media"}) {
    std::error_code ec;
    if (!std::filesystem::is_directory(place, ec)) continue;
    for (const auto& m : mounts)
      // A mount another hides (one under a place mounted over since) is out of reach and
      // out of sight alike.
      if (d::within(m, place) && !holds_ours(m))
        all &= ::umount2(m.c_str(), MNT_DETACH) == 0 || errno == EINVAL || errno == ENOENT;
    if (holds_ours(place)) continue;
    all &= ::mount("tmpfs", place.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0;
  }
  return all;
}

// The same for a whole test program, before its first test.
class OwnDrivePlaces : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::geteuid() == 0 && !own_drive_places()) ADD_FAILURE() << "the drive places could not be emptied";
  }
};

}  // namespace kv::testing
