/*
 * Picks a display name from machine-info text and a host name. pretty_hostname scans the text line
 * by line and passes the matching value through unquote; computer_name_from takes that result
 * first, then the host name, then a fixed fallback, so its result is never empty.
 */
#include "core/src/computer_name.h"

#include "core/src/unicode.h"

namespace kv::host {

namespace {

// One value of an environment-style file: "..." with backslash escapes, '...' literal,
// or bare text up to the end of the line (trailing white space dropped).
std::string unquote(std::string_view v) {
  std::string out;
  size_t i = 0;
  // Quoted and bare pieces may be mixed in one value and are joined: a"b c"d gives ab cd.
  while (i < v.size()) {
    char c = v[i];
    if (c == '"') {
      ++i;
      while (i < v.size() && v[i] != '"') {
        // The character after a backslash is copied as it is, so \" does not end the quoted part.
        // A backslash at the very end of the value is kept.
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        out.push_back(v[i++]);
      }
      // Steps over the closing quote. If it is missing, i passes the end and the outer loop stops.
      ++i;
    } else if (c == '\'') {
      ++i;
      while (i < v.size() && v[i] != '\'') out.push_back(v[i++]);
      ++i;
    } else if (c == '\\' && i + 1 < v.size()) {
      out.push_back(v[i + 1]);
      i += 2;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> pretty_hostname(std::string_view text) {
  std::optional<std::string> found;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = text.substr(i, j - i);
    i = j + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    if (key != "PRETTY_HOSTNAME") continue;
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // An empty assignment also replaces an earlier one; computer_name_from then goes on to the
    // host name.
    found = unquote(value);  // the last assignment wins
  }
  return found;
}

std::string computer_name_from(const std::optional<std::string>& pretty, const std::optional<std::string>& host) {
  if (pretty) {
    std::string name(unicode::trim(unicode::from_utf8_lossy(*pretty)));
    if (!name.empty()) return name;
  }
  if (host && unicode::is_valid_utf8(*host)) {
    std::string name = *host;
    constexpr std::string_view kLocal = ".local";
    // "pc.local.local" becomes "pc", while ".local" alone becomes empty and leads to the fallback.
    // The size test comes first because the unsigned subtraction would wrap for a shorter name.
    while (name.size() >= kLocal.size() && name.compare(name.size() - kLocal.size(), kLocal.size(), kLocal) == 0) {
      name.resize(name.size() - kLocal.size());
    }
    if (!name.empty()) return name;
  }
  return std::string(kFallbackName);
}

}  // namespace kv::host
