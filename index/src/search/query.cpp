/*
 * Turns a typed search string into words, filters and an optional sort order. parse_query cuts the
 * text into tokens, then offers each token of the form key:value to parse_sort or parse_filter,
 * and what they decline is kept as a plain search word. Numeric filters go through parse_cmp,
 * which reads the operator or range and leaves the value to a parser for that unit. Failure
 * travels up as an empty optional or a None value, so a mistyped filter becomes search text and
 * not an error. The functions keep no state between calls.
 */
#include "index/src/search/query.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>

#include "core/src/unicode.h"

namespace kv::index {

namespace {

// Changes A to Z alone, so the bytes of multi-byte UTF-8 characters pass through untouched and the
// length stays the same, whatever the locale.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// True once a code point in one of the Unicode letter or number categories turns up, so words in
// other scripts count too. parse_query uses it to drop tokens made of punctuation.
bool has_alnum(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    char32_t c = unicode::next_code_point(text, i);
    if (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) return true;
  }
  return false;
}

// Empty pieces are kept: "a,,b" gives three pieces and an empty text gives one. The pieces are
// views into text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Kind and extension lists: pieces trimmed, leading dots removed, lower-cased, empty
// pieces skipped.
std::vector<std::string> comma_list(std::string_view value) {
  std::vector<std::string> out;
  for (auto piece : split(value, ',')) {
    // Trimming has to come before the dots are removed, or a space would hide them: " .JPG, ,png"
    // ends as "jpg" and "png".
    piece = unicode::trim(piece);
    while (!piece.empty() && piece.front() == '.') piece.remove_prefix(1);
    if (piece.empty()) continue;
    out.push_back(unicode::to_lower(piece));
  }
  return out;
}

// Adds the kinds a kind word stands for; false for a word not in the list.
bool add_kind_word(std::string_view word, Filter& f) {
  // The number groups words that mean the same. Group 0 covers both ordinary and raw images, while
  // group 1 is raw images alone and also sets the raw flag. Kinds are appended without a check for
  // duplicates, so "photo,raw" lists RawImage twice.
  static const std::pair<const char*, int> kWords[] = {
      {"pic", 0},   {"photo", 0},  {"photos", 0}, {"image", 0},    {"images", 0},   {"picture", 0},
      {"pictures", 0}, {"raw", 1}, {"video", 2},  {"videos", 2},   {"movie", 2},    {"movies", 2},
      {"clip", 2},  {"clips", 2},  {"footage", 2}, {"audio", 3},   {"sound", 3},    {"music", 3},
      {"doc", 4},   {"docs", 4},   {"document", 4}, {"documents", 4}, {"other", 5},
  };
  for (const auto& [name, group] : kWords) {
    if (word != name) continue;
    switch (group) {
      case 0:
        f.kinds.push_back(MediaKind::Image);
        f.kinds.push_back(MediaKind::RawImage);
        break;
      case 1:
        f.kinds.push_back(MediaKind::RawImage);
        f.raw = true;
        break;
      case 2: f.kinds.push_back(MediaKind::Video); break;
      case 3: f.kinds.push_back(MediaKind::Audio); break;
      case 4: f.kinds.push_back(MediaKind::Document); break;
      default: f.kinds.push_back(MediaKind::Other); break;
    }
    return true;
  }
  return false;
}

// A decimal number made only of digits and "." (as in sizes and durations).
std::optional<double> digits_number(std::string_view run) {
  // The character check refuses the signs and exponents that parse_number would accept. Something
  // like "1.2.3" passes it and is refused by parse_number, which must use up the whole text.
  if (run.empty()) return std::nullopt;
  for (char c : run) {
    if (!(c >= '0' && c <= '9') && c != '.') return std::nullopt;
  }
  ValueParse v = query::parse_number(run);
  if (v.kind != ValueParse::Plain) return std::nullopt;
  return v.value;
}

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1..12, day 1..).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, which puts the leap day at the end, so January and February
  // belong to the year before. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe
  // 135080; 4 * 146097 + 135080 is 719468, and subtracting that constant gives day 0.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (m + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + (d - 1);
}

// Accepts one leading "+", which from_chars would refuse, but no minus sign. Leading zeros are
// fine ("07" is 7); trailing characters and numbers too large for 64 bits give nullopt.
std::optional<int64_t> date_part(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

Filter text_filter(Filter::Variant v, std::string text) {
  Filter f;
  f.variant = v;
  f.text = std::move(text);
  return f;
}

// A value that parse_cmp can't read yields no filter, which makes parse_query keep the token as a
// word.
std::optional<Filter> cmp_filter(Filter::Variant v, std::string_view value, ValueParser parser) {
  auto cmp = query::parse_cmp(value, parser);
  if (!cmp) return std::nullopt;
  Filter f;
  f.variant = v;
  f.cmp = *cmp;
  return f;
}

// The value of one side of an explicit comparison or range: there a pixel name that
// reads as a number (1080) is that number, while other names (4k) keep their pixels.
ValueParse operand(std::string_view text, ValueParser parser) {
  ValueParse v = parser(text);
  if (v.kind == ValueParse::Named) {
    ValueParse n = query::parse_number(text);
    if (n.kind == ValueParse::Plain) return n;
    // The operator was written out, so the name's implied "at least" no longer applies and just
    // its pixel count is used.
    v.kind = ValueParse::Plain;
  }
  return v;
}

}  // namespace

// Keeps the words in the order they were typed and leaves out those marked with a minus.
std::vector<std::string> ParsedQuery::positive_text() const {
  std::vector<std::string> out;
  for (const auto& w : words) {
    if (!w.negated) out.push_back(w.text);
  }
  return out;
}

// The match is exact and case-sensitive, and text that isn't recognised becomes Other instead of
// an error.
MediaKind kind_from_str(std::string_view text) {
  if (text == "image") return MediaKind::Image;
  if (text == "raw_image") return MediaKind::RawImage;
  if (text == "video") return MediaKind::Video;
  if (text == "audio") return MediaKind::Audio;
  if (text == "document") return MediaKind::Document;
  return MediaKind::Other;
}

namespace query {

// Reads a whole finite number, with sign and exponent allowed. The leading "+" is removed by hand
// because from_chars doesn't take one, and a second sign after it is refused so that "+-5" doesn't
// pass as -5.
ValueParse parse_number(std::string_view text) {
  text = unicode::trim(text);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return ValueParse::none();
  }
  if (text.empty()) return ValueParse::none();
  // Only digits, sign, point and exponent: from_chars alone would also read inf and nan.
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return ValueParse::none();
  }
  double v = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  // Leftover characters make the text invalid, as in "12x", and so does a value out of range for a
  // double, such as 1e999.
  if (err != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return ValueParse::none();
  return ValueParse::plain(v);
}

// Names are looked up before numbers, so a bare 1080 is the name for 1920 while 1081 is just a
// number. The Named result matters to parse_cmp, which reads it as a minimum.
ValueParse parse_pixels(std::string_view text) {
  std::string t = ascii_lower(unicode::trim(text));
  static const std::pair<const char*, double> kNames[] = {
      {"hd", 1280},   {"720", 1280},  {"720p", 1280}, {"fhd", 1920},  {"1080", 1920},   {"1080p", 1920},
      {"fullhd", 1920}, {"uhd", 3840}, {"2160p", 3840}, {"4k", 3840}, {"2k", 2048},     {"dci2k", 2048},
      {"5k", 5120},   {"6k", 6144},   {"8k", 7680},
  };
  for (const auto& [name, px] : kNames) {
    if (t == name) return ValueParse::named(px);
  }
  return parse_number(t);
}

// Units are decimal, and case doesn't matter: "1.5GB" is 1.5e9. A number without a unit is in
// bytes, and a space between number and unit is refused.
ValueParse parse_size(std::string_view text) {
  std::string t = ascii_lower(unicode::trim(text));
  size_t n = 0;
  while (n < t.size() && ((t[n] >= '0' && t[n] <= '9') || t[n] == '.')) ++n;
  auto number = digits_number(std::string_view(t).substr(0, n));
  if (!number) return ValueParse::none();
  // The b is stripped before the i, so "gb" and "gib" both shrink to "g" and get the same decimal
  // scale.
  std::string_view unit = std::string_view(t).substr(n);
  while (!unit.empty() && unit.back() == 'b') unit.remove_suffix(1);
  while (!unit.empty() && unit.back() == 'i') unit.remove_suffix(1);
  double scale = 0;
  if (unit.empty()) scale = 1;
  else if (unit == "k") scale = 1e3;
  else if (unit == "m") scale = 1e6;
  else if (unit == "g") scale = 1e9;
  else if (unit == "t") scale = 1e12;
  else return ValueParse::none();
  return ValueParse::plain(*number * scale);
}

// Returns seconds from either a clock form or a run of numbers with h, m and s units.
ValueParse parse_duration(std::string_view text) {
  std::string t = ascii_lower(unicode::trim(text));
  if (t.empty()) return ValueParse::none();
  if (t.find(':') != std::string::npos) {
    double total = 0;
    for (auto piece : split(t, ':')) {
      ValueParse p = parse_number(piece);
      if (p.kind != ValueParse::Plain) return ValueParse::none();
      // Each colon moves the sum so far up by a factor of 60: "1:02:03" goes 1, 62, 3723. An empty
      // piece, as in "1:", has already been refused.
      total = total * 60 + p.value;
    }
    return ValueParse::plain(total);
  }
  double total = 0;
  size_t i = 0;
  while (i < t.size()) {
    size_t start = i;
    while (i < t.size() && ((t[i] >= '0' && t[i] <= '9') || t[i] == '.')) ++i;
    auto run = digits_number(std::string_view(t).substr(start, i - start));
    if (!run) return ValueParse::none();
    // A last number without a unit counts as seconds, so "1h30" is 3630 while "1h30m" is 5400.
    if (i == t.size()) {
      total += *run;
      break;
    }
    char unit = t[i++];
    if (unit == 'h') total += *run * 3600;
    else if (unit == 'm') total += *run * 60;
    else if (unit == 's') total += *run;
    else return ValueParse::none();
  }
  return ValueParse::plain(total);
}

// Returns the period a year, month or day covers, in seconds since 1970-01-01, with the end being
// the start of the next period. "1970-02" gives 2678400 and 5097600, which are days 31 and 59.
std::optional<std::pair<int64_t, int64_t>> parse_date(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The loop runs one step past the last character so that the final piece is stored by the same
  // branch as the others.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '-' || text[i] == '/' || text[i] == '.') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.empty() || parts.size() > 3) return std::nullopt;
  auto year = date_part(parts[0]);
  if (!year || *year < 1900 || *year > 2200) return std::nullopt;
  constexpr int64_t kDay = 86400;
  if (parts.size() == 1) return std::make_pair(days_from_civil(*year, 1, 1) * kDay, days_from_civil(*year + 1, 1, 1) * kDay);
  auto month = date_part(parts[1]);
  if (!month || *month < 1 || *month > 12) return std::nullopt;
  if (parts.size() == 2) {
    // December has to roll over to January of the next year, since days_from_civil expects months
    // from 1 to 12.
    int64_t next_year = *month == 12 ? *year + 1 : *year;
    int64_t next_month = *month == 12 ? 1 : *month + 1;
    return std::make_pair(days_from_civil(*year, *month, 1) * kDay, days_from_civil(next_year, next_month, 1) * kDay);
  }
  auto day = date_part(parts[2]);
  if (!day || *day < 1 || *day > 31) return std::nullopt;
  int64_t s = days_from_civil(*year, *month, *day) * kDay;
  return std::make_pair(s, s + kDay);
}

// Looks for a range first, then for an operator, then takes the value as it stands. Both ends of a
// range must be readable, so "100.." is refused, and they are kept in the order given.
std::optional<Cmp> parse_cmp(std::string_view value, ValueParser parser) {
  size_t dots = value.find("..");
  if (dots != std::string_view::npos) {
    ValueParse low = operand(value.substr(0, dots), parser);
    ValueParse high = operand(value.substr(dots + 2), parser);
    if (low.kind == ValueParse::None || high.kind == ValueParse::None) return std::nullopt;
    return Cmp{Cmp::Range, low.value, high.value};
  }
  auto with = [&](Cmp::Op op, size_t skip) -> std::optional<Cmp> {
    ValueParse v = operand(value.substr(skip), parser);
    if (v.kind == ValueParse::None) return std::nullopt;
    return Cmp{op, v.value, 0};
  };
  // The two-character operators must be tested before ">" and "<"; otherwise ">=5" would be read
  // as ">" with the unreadable value "=5".
  if (value.starts_with(">=")) return with(Cmp::Ge, 2);
  if (value.starts_with("<=")) return with(Cmp::Le, 2);
  if (value.starts_with("<")) return with(Cmp::Lt, 1);
  if (value.starts_with("=")) return with(Cmp::Eq, 1);
  if (value.starts_with(">")) return with(Cmp::Gt, 1);
  // Without an operator a plain number means equality and a named size means at least that: with
  // parse_pixels, "1000" is = 1000 but "4k" is >= 3840.
  ValueParse v = parser(value);
  if (v.kind == ValueParse::Plain) return Cmp{Cmp::Eq, v.value, 0};
  if (v.kind == ValueParse::Named) return Cmp{Cmp::Ge, v.value, 0};
  return std::nullopt;
}

// Case is ignored. An unknown word gives nullopt, and parse_query then treats the whole token as
// search text.
std::optional<Sort> parse_sort(std::string_view word) {
  std::string w = ascii_lower(word);
  if (w == "best" || w == "relevance") return Sort::Relevance;
  if (w == "new" || w == "date" || w == "newest" || w == "recent") return Sort::Newest;
  if (w == "old" || w == "oldest") return Sort::Oldest;
  if (w == "size" || w == "largest" || w == "biggest") return Sort::Biggest;
  if (w == "smallest") return Sort::Smallest;
  if (w == "name") return Sort::Name;
  return std::nullopt;
}

// Expects the key in lower case already, as parse_query passes it, because names are compared
// exactly. An unknown key or an unreadable value gives nullopt.
std::optional<Filter> parse_filter(std::string_view key, std::string_view value) {
  auto is = [&](std::initializer_list<const char*> names) {
    for (const char* n : names) {
      if (key == n) return true;
    }
    return false;
  };
  if (is({"is", "kind", "type"})) {
    Filter f;
    f.variant = Filter::Kind;
    for (const auto& piece : comma_list(value)) {
      // One unknown word refuses the whole list, so "is:video,foo" becomes a search word and not a
      // filter for videos.
      if (!add_kind_word(piece, f)) return std::nullopt;
    }
    return f;
  }
  if (is({"ext", "extension"})) {
    Filter f;
    f.variant = Filter::Extension;
    f.list = comma_list(value);
    return f;
  }
  if (is({"on", "drive"})) {
    Filter f;
    f.variant = Filter::Drive;
    // Unlike kinds and extensions, drive names are kept as typed: not trimmed, not lower-cased,
    // and with empty pieces included.
    for (auto piece : split(value, ',')) f.list.emplace_back(piece);
    return f;
  }
  if (is({"in", "path", "folder"})) return text_filter(Filter::Folder, std::string(value));
  if (is({"name", "file"})) return text_filter(Filter::Name, std::string(value));
  if (is({"cam", "camera"})) return text_filter(Filter::Camera, std::string(value));
  if (is({"lens"})) return text_filter(Filter::Lens, std::string(value));
  if (is({"codec"})) return text_filter(Filter::Codec, std::string(value));
  if (is({"format"})) return text_filter(Filter::Format, std::string(value));
  // Tags are lower-cased here, while the other text filters pass their value on in the case it was
  // typed.
  if (is({"tag"})) return text_filter(Filter::Tag, unicode::to_lower(value));
  if (is({"say", "said", "says", "spoken", "speech", "transcript"}))
    return text_filter(Filter::Said, std::string(value));
  if (is({"ocr", "text", "reads", "written"})) return text_filter(Filter::OnScreenText, std::string(value));
  if (is({"iso"})) return cmp_filter(Filter::Iso, value, parse_number);
  if (is({"fps"})) return cmp_filter(Filter::FrameRate, value, parse_number);
  if (is({"w", "width"})) return cmp_filter(Filter::Width, value, parse_pixels);
  // Height reads plain numbers, not the pixel names, which stand for widths: "h:1080" is exactly
  // 1080, but "w:1080" is at least 1920.
  if (is({"h", "height"})) return cmp_filter(Filter::Height, value, parse_number);
  if (is({"res", "resolution"})) return cmp_filter(Filter::Resolution, value, parse_pixels);
  if (is({"dur", "length", "duration"})) return cmp_filter(Filter::Duration, value, parse_duration);
  if (is({"size"})) return cmp_filter(Filter::Size, value, parse_size);
  bool from = is({"from", "after", "since"});
  bool before = is({"before", "until"});
  if (from || before || is({"date", "taken", "shot"})) {
    auto period = parse_date(value);
    if (!period) return std::nullopt;
    Filter f;
    f.variant = Filter::Date;
    // Both open-ended forms use the start of the period: "from:2023" begins at 2023-01-01 and
    // "before:2023" stops just short of that same moment. The other date keys use both ends.
    if (from) f.cmp = Cmp{Cmp::Ge, static_cast<double>(period->first), 0};
    else if (before) f.cmp = Cmp{Cmp::Lt, static_cast<double>(period->first), 0};
    else f.cmp = Cmp{Cmp::Range, static_cast<double>(period->first), static_cast<double>(period->second)};
    return f;
  }
  if (is({"online"})) {
    std::string v = ascii_lower(value);
    Filter f;
    f.variant = Filter::Online;
    if (v == "1" || v == "y" || v == "on" || v == "yes" || v == "true") f.yes = true;
    else if (v == "0" || v == "n" || v == "no" || v == "off" || v == "false") f.yes = false;
    else return std::nullopt;
    return f;
  }
  return std::nullopt;
}

// Works in two passes: the first cuts the text into tokens at white space outside quotes, the
// second sorts each token into a sort order, a filter or a word.
ParsedQuery parse_query(std::string_view raw) {
  // Text from a peer may not be UTF-8; what is not becomes U+FFFD.
  const std::string text = unicode::is_valid_utf8(raw) ? std::string(raw) : unicode::from_utf8_lossy(raw);
  std::vector<std::string> tokens;
  std::string current;
  bool quoted = false;
  size_t i = 0;
  while (i < text.size()) {
    size_t at = i;
    char32_t c = unicode::next_code_point(text, i);
    // Straight and curly quotes all flip the same switch and are dropped from the token, so
    // name:"my file" becomes the single token name:my file. A quote left open runs to the end of
    // the text.
    if (c == U'"' || c == U'\u201C' || c == U'\u201D') {
      quoted = !quoted;
    } else if (!quoted && unicode::is_white_space(c)) {
      if (!current.empty()) tokens.push_back(std::move(current));
      // A moved-from string has no guaranteed content, so it is cleared before the next token is
      // built.
      current.clear();
    } else {
      current.append(text, at, i - at);
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));

  ParsedQuery q;
  for (const auto& token : tokens) {
    std::string_view body = token;
    bool negated = false;
    // A lone "-" isn't taken as a negation; it stays a token and is dropped later for having no
    // letter or digit.
    if (token.size() > 1 && token.front() == '-') {
      negated = true;
      body.remove_prefix(1);
    }
    size_t colon = body.find(':');
    // Needs text on both sides of the first colon, and the key must be ASCII letters, so "10:30"
    // stays a word.
    if (colon != std::string_view::npos && colon > 0 && colon + 1 < body.size()) {
      std::string_view key = body.substr(0, colon);
      bool letters = true;
      for (char c : key) letters = letters && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
      if (letters) {
        std::string lower = ascii_lower(key);
        std::string_view value = body.substr(colon + 1);
        // A later readable sort replaces an earlier one, and a minus in front of it has no effect.
        if (lower == "sort") {
          if (auto s = query::parse_sort(value)) {
            q.sort = s;
            continue;
          }
        } else if (auto f = parse_filter(lower, value)) {
          q.filters.emplace_back(std::move(*f), negated);
          continue;
        }
      }
    }
    // Words and declined filters end up here, the latter with key and colon still in the text. A
    // leading minus has been removed from the text but is kept as the negated flag.
    if (has_alnum(body)) q.words.push_back(Word{std::string(body), negated});
  }
  return q;
}

}  // namespace query

}  // namespace kv::index
