/*
 * Turns a path sent by a peer into a canonical path inside a drive. resolve() first has
 * normalize() clean the text, then lets the file system follow symbolic links, and only then
 * checks the outcome with is_within() and by device number.
 */
#include "remote/src/paths.h"

#include <sys/stat.h>

#include <cerrno>

namespace kv::remote::paths {

namespace {

Error invalid_path() { return Error("invalid path", ErrorKind::InvalidInput); }

Result<std::filesystem::path> canonical_of(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::canonical(p, ec);
  if (ec) return Error::from_errno(ec.value());
  return c;
}

}  // namespace

Result<std::string> normalize(std::string_view path) {
  std::string out;
  size_t start = 0;
  // The bound includes path.size() so that the last component is handled too. "/a//./b/" gives
  // "a/b": a leading slash is dropped, so the result is relative.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.find('\0') != std::string_view::npos) return invalid_path();
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// Whole components are compared, so "/srv/ab" isn't within "/srv/a" although the text begins
// alike.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

Result<std::filesystem::path> resolve(const std::filesystem::path& root, std::string_view path) {
  KV_TRY(std::string rel, normalize(path));
  auto croot = canonical_of(root);
  if (!croot) return croot.error().context("drive isn't available");
  auto joined = rel.empty() ? *croot : *croot / rel;
  auto target = canonical_of(joined);
  if (!target) return target.error().context("no such file or folder");
  // Both sides are canonical, so a link inside the drive that points outside shows up here.
  if (!is_within(*target, *croot)) return invalid_path();
  struct stat rs {}, ts {};
  if (::stat(croot->c_str(), &rs) != 0) return Error::from_errno(errno).context("drive isn't available");
  if (::stat(target->c_str(), &ts) != 0) return Error::from_errno(errno).context("no such file or folder");
  // A mount inside the root passes the check by name; only its device number differs.
  if (rs.st_dev != ts.st_dev) return invalid_path();
  return *target;
}

}  // namespace kv::remote::paths
