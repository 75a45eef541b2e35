/*
 * Reads the mount table into Mount records and uses it to decide whether a folder is still the
 * root of the expected volume. is_mount_root joins the pieces: the folder's own device from stat,
 * the last table entry at that path and, when a UUID is given, the id derived from what libblkid
 * reports for that entry's source. No state is kept between calls, so an answer reflects the table
 * as read at that moment.
 */
#include "platform/src/disk/mounts.h"

#include <blkid/blkid.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <sstream>

#include "platform/src/drives/volume_id.h"

namespace kv::platform::disk {

namespace fs = std::filesystem;

namespace {

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      bool octal = true;
      int v = 0;
      // All three characters after the backslash must exist and be octal digits: \040 gives 0*64 +
      // 4*8 + 0 = 32, a space. Otherwise the backslash is copied as it stands.
      for (size_t k = 1; k <= 3 && octal; ++k) {
        if (i + k >= s.size() || s[i + k] < '0' || s[i + k] > '7') octal = false;
        else v = v * 8 + (s[i + k] - '0');
      }
      if (octal) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

std::vector<Mount> read_mounts(const fs::path& mountinfo) {
  std::vector<Mount> out;
  std::ifstream in(mountinfo);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string id, parent, devs, root, point, opts, word;
    if (!(ls >> id >> parent >> devs >> root >> point >> opts)) continue;
    // The number of optional fields varies, so words are dropped up to the lone dash; a line
    // without one runs out here and the next read rejects it.
    while (ls >> word && word != "-") {
    }
    Mount m;
    if (!(ls >> m.fs_type >> m.source)) continue;
    auto colon = devs.find(':');
    if (colon == std::string::npos) continue;
    unsigned maj = 0, min = 0;
    try {
      maj = static_cast<unsigned>(std::stoul(devs.substr(0, colon)));
      min = static_cast<unsigned>(std::stoul(devs.substr(colon + 1)));
    } catch (...) {
      continue;
    }
    m.dev = makedev(maj, min);
    m.mount_point = unescape(point);
    m.source = unescape(m.source);
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<uint64_t> device_of(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_dev);
}

std::optional<std::string> volume_uuid_of(const std::string& device) {
  if (device.rfind("/dev/", 0) != 0) return std::nullopt;
  blkid_cache cache = nullptr;
  // Naming /dev/null as the cache file keeps libblkid off its cache saved on disk.
  if (blkid_get_cache(&cache, "/dev/null") != 0) return std::nullopt;
  char* value = blkid_get_tag_value(cache, "UUID", device.c_str());
  std::optional<std::string> out;
  if (value) {
    out = value;
    free(value);
  }
  blkid_put_cache(cache);
  return out;
}

bool is_mount_root(const fs::path& mount_point, uint64_t dev, const std::optional<std::string>& uuid) {
  std::error_code ec;
  fs::path canon = fs::canonical(mount_point, ec);
  if (ec) return false;
  auto here = device_of(canon);
  if (!here || *here != dev) return false;
  const Mount* top = nullptr;
  auto mounts = read_mounts();
  for (const auto& m : mounts) {
    // There is no break on purpose: the last entry at a path is the mount covering the others.
    if (m.mount_point == canon) top = &m;
  }
  if (!top) return false;
  // btrfs subvolumes report their own anonymous device in stat, not the table's.
  if (top->dev != dev && top->fs_type != "btrfs") return false;
  if (uuid && !uuid->empty()) {
    auto found = volume_uuid_of(top->source);
    if (found) found = volume_id_for(top->fs_type, *found);
    // Only an id that was read and differs fails; otherwise the device check above has decided.
    if (found && strcasecmp(found->c_str(), uuid->c_str()) != 0) return false;
  }
  return true;
}

}  // namespace kv::platform::disk
