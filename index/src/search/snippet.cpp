#include "index/src/search/snippet.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/src/unicode.h"

namespace kv::index::search {

namespace {

constexpr char kMarkOpen = '\x01';
constexpr char kMarkClose = '\x02';
constexpr char kCutEnd = '\x03';

// The marks spelled as the hit shows them.
std::string spelled(std::string_view cut) {
  std::string out;
  for (char c : cut) {
    if (c == kMarkOpen || c == kMarkClose) out += "**";
    else if (c == kCutEnd) out += "\u2026";
    else out += c;
  }
  return out;
}

// Characters that open a quotation or a bracket, each with the one that closes it. The
// straight double quote does both, in turn; an apostrophe (’ or ') closes nothing that
// no ‘ opened.
struct Pair {
  char32_t open, close;
};
constexpr Pair kPairs[] = {
    {U'(', U')'},           {U'[', U']'},           {U'{', U'}'},           {U'"', U'"'},
    {U'\u201c', U'\u201d'}, {U'\u2018', U'\u2019'}, {U'\u00ab', U'\u00bb'}, {U'\u2039', U'\u203a'},
    {U'\u300c', U'\u300d'}, {U'\u300e', U'\u300f'}, {U'\u3008', U'\u3009'}, {U'\u300a', U'\u300b'},
    {U'\u3010', U'\u3011'}, {U'\uff08', U'\uff09'}, {U'\uff3b', U'\uff3d'},
};

// Every quotation and bracket of `text` whose two ends are both there: the byte offsets of
// its opening and closing characters.
std::vector<std::pair<size_t, size_t>> paired(std::string_view text) {
  struct Open {
    char32_t close;
    size_t at;
  };
  std::vector<Open> open;
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t i = 0; i < text.size();) {
    const size_t at = i;
    const char32_t c = unicode::next_code_point(text, i);
    // A closing character pairs with the nearest opening one it closes; those opened
    // after it stay without a partner.
    auto it = std::find_if(open.rbegin(), open.rend(), [&](const Open& o) { return o.close == c; });
    if (it != open.rend()) {
      out.emplace_back(it->at, at);
      open.erase(std::prev(it.base()), open.end());
      continue;
    }
    for (const auto& p : kPairs) {
      if (p.open == c) open.push_back({p.close, at});
    }
  }
  return out;
}

}  // namespace

std::string shown_snippet(std::string_view text, std::string_view cut) {
  if (text.find_first_of("\x01\x02\x03") != std::string_view::npos) return spelled(cut);
  const bool cut_before = !cut.empty() && cut.front() == kCutEnd;
  std::string_view body = cut.substr(cut_before ? 1 : 0);
  const bool cut_after = !body.empty() && body.back() == kCutEnd;
  if (cut_after) body.remove_suffix(1);
  // The window's own text, and where its marks stand in it.
  std::string window;
  std::vector<std::pair<size_t, char>> marks;
  for (char c : body) {
    if (c == kMarkOpen || c == kMarkClose) marks.emplace_back(window.size(), c);
    else if (c == kCutEnd) return spelled(cut);
    else window += c;
  }
  // Uncut at the start, the window starts with the text; cut, where its words first stand.
  const size_t found = cut_before ? text.find(window) : 0;
  if (found == std::string_view::npos || text.substr(found, window.size()) != window) return spelled(cut);
  if (!cut_after && found + window.size() != text.size()) return spelled(cut);
  auto [from, to] = unicode::whole_words(text, found, found + window.size());
  if (!cut_before) from = 0;
  if (!cut_after) to = text.size();
  // A partner left beyond a cut end takes its other half out of the snippet too.
  std::set<size_t> dropped;
  for (const auto& [o, c] : paired(text)) {
    if (o < from && c >= from && c < to) dropped.insert(c);
    if (o >= from && o < to && c >= to) dropped.insert(o);
  }
  std::string out = from > 0 ? "\u2026" : "";
  auto mark = marks.begin();
  for (size_t i = from; i < to;) {
    for (; mark != marks.end() && found + mark->first == i; ++mark) out += "**";
    const size_t at = i;
    (void)unicode::next_code_point(text, i);
    if (!dropped.count(at)) out.append(text.substr(at, i - at));
  }
  for (; mark != marks.end(); ++mark) out += "**";
  if (to < text.size()) out += "\u2026";
  return out;
}

}  // namespace kv::index::search
