#pragma once
// The search text: free words and quoted phrases, typed key:value filters and a sort
// order, each word or filter possibly negated with a leading minus. Parsing never
// fails: what cannot be read as a filter is a word, and what holds no letter or digit
// at all is dropped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/src/kind.h"

namespace kv::index {

using media::MediaKind;

enum class Sort : uint8_t { Relevance = 0, Newest = 1, Oldest = 2, Biggest = 3, Smallest = 4, Name = 5 };

// A comparison with one value, or a range [low, high).
struct Cmp {
  enum Op : uint8_t { Eq = 0, Gt = 1, Ge = 2, Lt = 3, Le = 4, Range = 5 };
  Op op = Eq;
  double value = 0;  // the value, or the low end of a range
  double high = 0;   // the high end of a range
  bool operator==(const Cmp&) const = default;
};

struct Filter {
  // The variant, in this order (the order is its code).
  enum Variant : uint8_t {
    Kind = 0,
    Extension,
    Drive,
    Folder,
    Name,
    Camera,
    Lens,
    Codec,
    Format,
    Tag,
    Said,
    OnScreenText,
    Iso,
    FrameRate,
    Width,
    Height,
    Resolution,
    Duration,
    Size,
    Date,
    Online,
  };
  Variant variant = Kind;
  std::vector<MediaKind> kinds;   // Kind
  bool raw = false;               // Kind: the word raw was given
  std::vector<std::string> list;  // Extension, Drive
  std::string text;               // Folder .. OnScreenText
  Cmp cmp;                        // Iso .. Date
  bool yes = false;               // Online

  bool is_text() const { return variant >= Folder && variant <= OnScreenText; }
  bool is_cmp() const { return variant >= Iso && variant <= Date; }
  bool operator==(const Filter&) const = default;
};

struct Word {
  std::string text;  // as typed, quotes removed
  bool negated = false;
  bool operator==(const Word&) const = default;
};

struct ParsedQuery {
  std::vector<Word> words;
  std::vector<std::pair<Filter, bool>> filters;  // (filter, negated), in query order
  std::optional<Sort> sort;

  // The texts of the words that are not negated, in query order.
  std::vector<std::string> positive_text() const;
};

// What a value parser read: a plain value, a named value (one that stands for a lower
// bound, such as 4k), or nothing.
struct ValueParse {
  enum Kind : uint8_t { None, Plain, Named };
  Kind kind = None;
  double value = 0;
  static ValueParse none() { return {}; }
  static ValueParse plain(double v) { return {Plain, v}; }
  static ValueParse named(double v) { return {Named, v}; }
};

using ValueParser = ValueParse (*)(std::string_view);

namespace query {

ParsedQuery parse_query(std::string_view text);
// `key` is already lower-cased; none when the pair is not a filter.
std::optional<Filter> parse_filter(std::string_view key, std::string_view value);
std::optional<Cmp> parse_cmp(std::string_view value, ValueParser parser);

ValueParse parse_number(std::string_view text);
ValueParse parse_pixels(std::string_view text);
ValueParse parse_size(std::string_view text);
ValueParse parse_duration(std::string_view text);
// The period a date names, as (start, end) Unix seconds in UTC.
std::optional<std::pair<int64_t, int64_t>> parse_date(std::string_view text);
std::optional<Sort> parse_sort(std::string_view word);

}  // namespace query

// "image", "raw_image", "video", "audio", "document"; anything else is other.
MediaKind kind_from_str(std::string_view text);

}  // namespace kv::index
