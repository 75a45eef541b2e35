/*
 * Turns the text of the mount table into MountEntry records. parse_mountinfo splits it into lines
 * and fields as views into the caller's text, checks the shape and the device numbers, and only
 * then undoes the escapes, so an escaped space can't break a field apart. The helpers keep no
 * state, and a malformed line is dropped without affecting the others.
 */
#include "platform/src/drives/mountinfo.h"

#include <charconv>

namespace kv::platform {

namespace {

// Empty pieces are kept, so n separators give n + 1 pieces and an empty input gives one. The views
// are valid only as long as the text behind `s`.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find(sep, i);
    if (j == std::string_view::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Compares whole options, so "ro" doesn't match inside "errors=remount-ro".
bool has_option(std::string_view options, std::string_view name) {
  for (auto o : split(options, ',')) {
    if (o == name) return true;
  }
  return false;
}

bool parse_u32(std::string_view s, uint32_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The number must fill the whole field: "8x", an empty field and values beyond 32 bits are
  // refused.
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

}  // namespace

bool MountEntry::read_only() const { return has_option(options, "ro") || has_option(super_options, "ro"); }

std::string unescape_mount_field(std::string_view f) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(f.size());
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '\\' && i + 3 < f.size() && oct(f[i + 1]) && oct(f[i + 2]) && oct(f[i + 3])) {
      int v = (f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 + (f[i + 3] - '0');
      // Three octal digits reach 511, more than a byte holds, so \400 (256) stays as text.
      if (v <= 0xff) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(f[i]);
  }
  return out;
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  for (auto line : split(text, '\n')) {
    if (line.empty()) continue;
    auto fields = split(line, ' ');
    // id parent major:minor root mount-point options [optional...] - type source super-options
    size_t dash = 0;
    // The first six fields are fixed, so the search starts after them and 0 can mean "not found".
    // In "36 35 8:1 / /mnt rw shared:1 - ext4 /dev/sda1 rw" the dash is field 7, the type 8 and
    // the source 9.
    for (size_t i = 6; i < fields.size(); ++i) {
      if (fields[i] == "-") {
        dash = i;
        break;
      }
    }
    if (dash == 0 || fields.size() < dash + 3) continue;  // type and source are required
    MountEntry e;
    auto dev = fields[2];
    size_t colon = dev.find(':');
    if (colon == std::string_view::npos || !parse_u32(dev.substr(0, colon), e.dev_major) ||
        !parse_u32(dev.substr(colon + 1), e.dev_minor)) {
      continue;
    }
    e.root = unescape_mount_field(fields[3]);
    e.mount_point = unescape_mount_field(fields[4]);
    e.options = std::string(fields[5]);
    e.fs_type = unescape_mount_field(fields[dash + 1]);
    e.source = unescape_mount_field(fields[dash + 2]);
    if (dash + 3 < fields.size()) e.super_options = std::string(fields[dash + 3]);
    out.push_back(std::move(e));
  }
  return out;
}

bool is_network_fs(std::string_view t) {
  static constexpr std::string_view kNetwork[] = {
      "nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "9p", "afs", "ceph", "glusterfs", "gfs2",
      "ocfs2", "lustre", "davfs", "fuse.sshfs", "fuse.davfs", "fuse.rclone", "fuse.s3fs", "fuse.gvfsd-fuse",
      "fuse.glusterfs", "fuse.curlftpfs", "fuse.ceph"};
  // Matching is exact, so a local "fuseblk" mount isn't caught by the "fuse." names.
  for (auto n : kNetwork) {
    if (t == n) return true;
  }
  return false;
}

}  // namespace kv::platform
