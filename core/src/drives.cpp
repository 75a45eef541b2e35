/*
 * Turns the volumes of a VolumeSource into the sorted drive list. list_drives filters each volume
 * by mount point and capacity, asks the source for its device description, lets probe judge that,
 * and builds a Drive; it then removes duplicate mount points and orders the rest for display.
 * Paths are split by components for comparisons, so repeated or trailing slashes make no
 * difference. The file system is not consulted here, so links are not resolved.
 */
#include "core/src/drives.h"

#include <algorithm>
#include <cctype>

#include "core/src/unicode.h"

namespace kv::drives {

namespace {

// The boot volume without a label. The root file system's label names it when it has
// one (the volume listing reads it); otherwise it is simply the computer's own storage.
// No peer depends on the name: the boot volume is never offered as a remote drive.
constexpr const char* kBootDefaultName = "Computer";

// The components of a path: the root "/" (when absolute), then every name; empty
// names and "." after the first component are dropped.
std::vector<std::string> components(const std::filesystem::path& p) {
  // "/mnt//x/./y/" gives "/", "mnt", "x", "y". A ".." is kept as a name, not resolved.
  const std::string& s = p.native();
  std::vector<std::string> out;
  size_t i = 0;
  if (!s.empty() && s[0] == '/') {
    out.emplace_back("/");
    while (i < s.size() && s[i] == '/') ++i;
  }
  while (i < s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string part = s.substr(i, j - i);
    // A leading "." stays only in a relative path: "./a" gives ".", "a", but "/./a" gives "/",
    // "a".
    if (!(part == "." && !out.empty())) out.push_back(std::move(part));
    i = j;
    while (i < s.size() && s[i] == '/') ++i;
  }
  return out;
}

}  // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

int compare_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto ca = components(a), cb = components(b);
  // "/" sorts before any name, like a root component does.
  size_t n = std::min(ca.size(), cb.size());
  for (size_t i = 0; i < n; ++i) {
    // The root needs its own rule because "-" sorts before "/" by bytes, which would put a
    // relative "-x" ahead of absolute paths.
    bool ra = ca[i] == "/" && i == 0, rb = cb[i] == "/" && i == 0;
    if (ra != rb) return ra ? -1 : 1;
    int c = ca[i].compare(cb[i]);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  // All shared components are equal, so the shorter path is a prefix: "/mnt" comes before
  // "/mnt/a".
  if (ca.size() != cb.size()) return ca.size() < cb.size() ? -1 : 1;
  return 0;
}

bool Drive::operator==(const Drive& o) const {
  return name == o.name && same_path(mount_point, o.mount_point) && file_system == o.file_system &&
         volume_id == o.volume_id && protocol == o.protocol && total_bytes == o.total_bytes &&
         available_bytes == o.available_bytes && external == o.external && read_only == o.read_only;
}

json::Json to_json(const Drive& d) {
  json::Json j = json::Json::object();
  j["name"] = d.name;
  // A mount point may hold bytes that are not UTF-8, so the JSON text can differ from the real
  // path.
  j["mount_point"] = unicode::from_utf8_lossy(d.mount_point.native());
  j["file_system"] = d.file_system;
  j["volume_id"] = d.volume_id ? json::Json(*d.volume_id) : json::Json(nullptr);
  j["protocol"] = d.protocol ? json::Json(*d.protocol) : json::Json(nullptr);
  j["total_bytes"] = d.total_bytes;
  j["available_bytes"] = d.available_bytes;
  j["external"] = d.external;
  j["read_only"] = d.read_only;
  return j;
}

std::vector<std::filesystem::path> external_parents(std::string_view user) {
  std::vector<std::filesystem::path> out;
  // A user name with a slash or a dot-name would point elsewhere; such names don't exist.
  bool plain = !user.empty() && user != "." && user != ".." && user.find('/') == std::string_view::npos;
  if (plain) {
    out.emplace_back(std::filesystem::path("/media") / std::string(user));
    out.emplace_back(std::filesystem::path("/run/media") / std::string(user));
  }
  out.emplace_back("/mnt");
  return out;
}

bool is_user_visible(const std::filesystem::path& mount_point, std::string_view user) {
  auto parts = components(mount_point);
  if (parts.size() == 1 && parts[0] == "/") return true;
  if (parts.size() < 2 || parts[0] != "/") return false;
  const std::string& last = parts.back();
  // components keeps "..", so without this test "/mnt/.." would pass as a folder in /mnt.
  if (last == "Recovery" || last == "..") return false;
  // The whole parent must match, so for user "ann" the path /media/ann/usb is visible, but
  // /media/ann and /media/ann/usb/x are not.
  std::vector<std::string> parent(parts.begin(), parts.end() - 1);
  for (const auto& p : external_parents(user)) {
    if (components(p) == parent) return true;
  }
  return false;
}

std::optional<std::string> uuid_text(std::string_view text) {
  // 32 hex digits and 4 dashes make 36 characters, with the dashes at indexes 8, 13, 18 and 23.
  if (text.size() != 36) return std::nullopt;
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // isxdigit and toupper are undefined for negative values, which a plain char can have for
    // bytes above 127.
    unsigned char c = static_cast<unsigned char>(out[i]);
    if (dash) {
      if (c != '-') return std::nullopt;
    } else {
      if (!std::isxdigit(c)) return std::nullopt;
      out[i] = static_cast<char>(std::toupper(c));
    }
  }
  return out;
}

Probe probe(const std::optional<DiskDescription>& d) {
  Probe p;
  if (!d) return p;
  // An identifier of another form, such as the 9-character "1A2B-3C4D", leaves the volume without
  // an id.
  if (d->volume_uuid) p.volume_id = uuid_text(*d->volume_uuid);
  // Blank text counts as absent, so an empty protocol is not shown as a value.
  auto trimmed = [](const std::optional<std::string>& t) -> std::optional<std::string> {
    if (!t) return std::nullopt;
    std::string s(unicode::trim(unicode::from_utf8_lossy(*t)));
    if (s.empty()) return std::nullopt;
    return s;
  };
  p.protocol = trimmed(d->protocol);
  auto model = trimmed(d->model);
  // The protocol must equal one of these names, while the model below only has to contain "Disk
  // Image".
  if (p.protocol && (*p.protocol == "Disk Image" || *p.protocol == "Virtual Interface")) p.skip = true;
  if (model && model->find("Disk Image") != std::string::npos) p.skip = true;
  // A device not known to be internal keeps its bus name: an external SATA disk stays "SATA".
  if (d->internal.value_or(false) && p.protocol &&
      std::find(std::begin(kInternalBuses), std::end(kInternalBuses), *p.protocol) != std::end(kInternalBuses)) {
    p.protocol = "Internal";
  }
  return p;
}

std::vector<Drive> list_drives(VolumeSource& source) {
  std::string user = source.user();
  std::vector<Drive> drives;
  for (const auto& v : source.volumes()) {
    // Tested before describe, so the source is asked only about volumes that can be listed.
    if (!is_user_visible(v.mount_point, user) || v.total_bytes == 0) continue;
    Probe p = probe(source.describe(v));
    if (p.skip) continue;
    Drive d;
    d.external = !same_path(v.mount_point, "/");
    if (!d.external) {
      d.name = v.name.empty() ? kBootDefaultName : unicode::from_utf8_lossy(v.name);
    } else {
      // An external drive is named after its mount folder rather than its label: /media/ann/STICK
      // gives "STICK", whatever v.name holds.
      auto parts = components(v.mount_point);
      d.name = parts.empty() || parts.back() == "/" ? unicode::from_utf8_lossy(v.name)
                                                    : unicode::from_utf8_lossy(parts.back());
    }
    d.mount_point = v.mount_point;
    d.file_system = unicode::from_utf8_lossy(v.file_system);
    d.total_bytes = v.total_bytes;
    d.available_bytes = v.available_bytes;
    d.volume_id = std::move(p.volume_id);
    d.protocol = std::move(p.protocol);
    // A read-only root is still reported as writable, since the flag is kept for external drives
    // alone.
    d.read_only = d.external && v.read_only;
    drives.push_back(std::move(d));
  }
  // Sorting by path puts equal mount points side by side, which std::unique needs. The sort is
  // stable, so the volume the source listed first is the one kept.
  std::stable_sort(drives.begin(), drives.end(),
                   [](const Drive& a, const Drive& b) { return compare_paths(a.mount_point, b.mount_point) < 0; });
  drives.erase(std::unique(drives.begin(), drives.end(),
                           [](const Drive& a, const Drive& b) { return same_path(a.mount_point, b.mount_point); }),
               drives.end());
  std::vector<std::pair<std::string, Drive>> keyed;
  keyed.reserve(drives.size());
  // The key is ready before the drive is moved from: std::move is only a cast, and the move
  // happens inside emplace_back, after both arguments are evaluated.
  for (auto& d : drives) keyed.emplace_back(unicode::to_lower(d.name), std::move(d));
  // Drives with equal keys keep the path order from the first sort: "Data" on /media/ann/Data
  // comes before "data" on /mnt/data.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.external != b.second.external) return !a.second.external;
    return a.first < b.first;  // bytes of the UTF-8 text
  });
  std::vector<Drive> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.second));
  return out;
}

}  // namespace kv::drives
