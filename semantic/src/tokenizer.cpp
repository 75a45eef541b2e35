/*
 * Turns text into token ids in the way a tokenizer.json describes. from_json builds an Impl from
 * the model, normalizer, pre-tokenizer, post-processor and added tokens, and refuses component
 * types it doesn't know instead of skipping them. encode first cuts out the added tokens, then
 * sends each stretch between them through the normalizer, the pre-tokenizer and the BPE or Unigram
 * model, in that order, with the prefix and suffix ids around the result if asked for. The Impl
 * isn't changed after loading, which lets copies of a Tokenizer share it.
 */
#include "semantic/src/tokenizer.h"

// Must be defined before oniguruma.h is included: it keeps that header from defining its own
// UChar, which would clash with ICU's type of the same name.
#define ONIG_ESCAPE_UCHAR_COLLISION 1
#include <oniguruma.h>
#include <sodium.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <variant>

#include "core/src/fs.h"
#include "core/src/json.h"
#include "core/src/unicode.h"

namespace kv::semantic {

namespace {

// The separate error kind lets a caller tell a well-formed file that uses a feature not
// implemented here from a damaged one, which gets InvalidData.
Error unsupported(const std::string& what) { return Error(what + " isn't supported", ErrorKind::Unsupported); }

// ---------------------------------------------------------------------------------------
// Regular expressions (Oniguruma, Ruby syntax, UTF-8).

class Regex {
 public:
  // Hands out a shared pointer because Pattern is copied by value and its copies then use one
  // compiled expression.
  static Result<std::shared_ptr<Regex>> compile(const std::string& pattern) {
    // The library must be initialised before its first use, and call_once makes threads that
    // arrive at the same time wait for it.
    static std::once_flag once;
    std::call_once(once, [] {
      OnigEncoding enc = ONIG_ENCODING_UTF8;
      onig_initialize(&enc, 1);
    });
    // The constructor is private, so make_shared can't reach it. Creating the object before
    // onig_new lets the destructor free the expression on every later path.
    auto r = std::shared_ptr<Regex>(new Regex());
    OnigErrorInfo info;
    const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
    int rc = onig_new(&r->re_, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8, ONIG_SYNTAX_RUBY, &info);
    if (rc != ONIG_NORMAL) {
      OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
      onig_error_code_to_str(buf, rc, &info);
      // Cleared so that the destructor, which runs on return, doesn't free an expression that was
      // never built.
      r->re_ = nullptr;
      return Error("bad regular expression " + pattern + ": " + reinterpret_cast<char*>(buf), ErrorKind::InvalidData);
    }
    return r;
  }
  ~Regex() {
    if (re_ != nullptr) onig_free(re_);
  }
  // Every non-empty match of the text as (begin, end) byte offsets.
  std::vector<std::pair<size_t, size_t>> find_all(std::string_view text) const {
    std::vector<std::pair<size_t, size_t>> out;
    // One Regex can be reached through several tokenizer copies and threads, so searches on it are
    // run one at a time.
    std::lock_guard lock(mu_);
    OnigRegion* region = onig_region_new();
    const auto* start = reinterpret_cast<const OnigUChar*>(text.data());
    const auto* end = start + text.size();
    size_t pos = 0;
    while (pos <= text.size()) {
      // The search starts at pos but is given the start of the whole text, so look-behind and
      // anchors still see what comes before pos.
      int r = onig_search(re_, start, end, start + pos, end, region, ONIG_OPTION_NONE);
      // Negative covers both no match and a search error; in either case the matches found so far
      // are returned.
      if (r < 0) break;
      auto b = static_cast<size_t>(region->beg[0]), e = static_cast<size_t>(region->end[0]);
      // Only a match with some length is recorded, and the next search begins at its end, so the
      // ranges come out ascending and never overlap. split_by depends on both.
      if (e > b) {
        out.emplace_back(b, e);
        pos = e;
      } else {  // an empty match: step over one character
        // Without this step an empty match would be found at the same place forever. The loop
        // below skips UTF-8 continuation bytes, so the next search starts on a character boundary.
        pos = b + 1;
        while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
      }
      // The 0 releases the region's contents but keeps the structure for the next round; the 1
      // after the loop frees the structure as well.
      onig_region_free(region, 0);
    }
    onig_region_free(region, 1);
    return out;
  }

 private:
  Regex() = default;
  OnigRegex re_ = nullptr;
  // Mutable so that the const find_all can lock it.
  mutable std::mutex mu_;
};

// A pattern of Replace or Split: a literal text or a regular expression.
struct Pattern {
  // Used only while regex is null; find_all looks at regex first.
  std::string literal;
  std::shared_ptr<Regex> regex;

  // Expects an object such as {"String": " "} or {"Regex": "\\s+"}. If both keys hold a text,
  // String wins.
  static Result<Pattern> read(const json::Node* node) {
    if (node == nullptr || !node->is_object()) return Error("a pattern must be an object", ErrorKind::InvalidData);
    Pattern p;
    if (const json::Node* s = node->find("String"); s != nullptr && s->is_string()) {
      p.literal = s->text;
      return p;
    }
    if (const json::Node* r = node->find("Regex"); r != nullptr && r->is_string()) {
      KV_TRY(p.regex, Regex::compile(r->text));
      return p;
    }
    return Error("a pattern must hold String or Regex", ErrorKind::InvalidData);
  }

  std::vector<std::pair<size_t, size_t>> find_all(std::string_view text) const {
    if (regex) return regex->find_all(text);
    std::vector<std::pair<size_t, size_t>> out;
    // An empty text is found at every position without moving forward, so the loop below would
    // never end.
    if (literal.empty()) return out;
    // The search resumes after the whole match, so matches don't overlap: "aa" in "aaa" is found
    // once, at 0 to 2.
    for (size_t pos = text.find(literal); pos != std::string_view::npos; pos = text.find(literal, pos + literal.size()))
      out.emplace_back(pos, pos + literal.size());
    return out;
  }
};

// ---------------------------------------------------------------------------------------
// The precompiled character map: a double-array trie over UTF-8 bytes whose values point
// into a pool of NUL-terminated replacement texts.

class CharsMap {
 public:
  // Unpacks base64 into a 4-byte little-endian trie size, the trie's 32-bit units and the text
  // pool. With a size of 8 there are 2 units and the pool starts at byte 12.
  static Result<CharsMap> read(const std::string& base64) {
    // Decoded base64 is shorter than its encoded form, so a buffer of the input's length is
    // enough; it is cut to the real length afterwards.
    std::string blob(base64.size(), '\0');
    size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(blob.data()), blob.size(), base64.data(), base64.size(),
                          " \n", &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
      return Error("precompiled_charsmap isn't base64", ErrorKind::InvalidData);
    blob.resize(len);
    if (blob.size() < 4) return Error("precompiled_charsmap is too short", ErrorKind::InvalidData);
    uint32_t trie_size = 0;
    for (int i = 3; i >= 0; --i) trie_size = (trie_size << 8) | static_cast<unsigned char>(blob[static_cast<size_t>(i)]);
    // The size comes from the file, so it's checked before anything is copied: it must be whole
    // units and fit in what follows the first 4 bytes. The subtraction can't wrap, because at
    // least 4 bytes are known to be there.
    if (trie_size % 4 != 0 || trie_size > blob.size() - 4)
      return Error("precompiled_charsmap's trie runs past its end", ErrorKind::InvalidData);
    CharsMap m;
    m.units_.resize(trie_size / 4);
    std::memcpy(m.units_.data(), blob.data() + 4, trie_size);
    m.pool_ = blob.substr(4 + trie_size);
    return m;
  }

  // The longest prefix of `text` found in the map: its length and its replacement.
  std::optional<std::pair<size_t, std::string_view>> longest(std::string_view text) const {
    std::optional<std::pair<size_t, std::string_view>> best;
    if (units_.empty()) return best;
    // Unit 0 is the root; its offset gives the base position from which the first byte is looked
    // up.
    size_t pos = offset(units_[0]);
    for (size_t i = 0; i < text.size(); ++i) {
      auto c = static_cast<unsigned char>(text[i]);
      // A child sits at the parent's base XOR the byte. Any byte can lead anywhere in a damaged
      // map, so each new position is checked against the array before it's used.
      pos ^= c;
      if (pos >= units_.size()) break;
      uint32_t unit = units_[pos];
      // The unit must carry the byte that led to it; otherwise the slot belongs to another branch
      // and the prefix ends here.
      if (label(unit) != c) break;
      pos ^= offset(unit);
      if (pos >= units_.size()) break;
      // A leaf flag means that the bytes so far form a complete entry, whose value sits at the new
      // base. The walk goes on after it, so a longer entry replaces a shorter one in best.
      if (has_leaf(unit)) {
        uint32_t value = units_[pos] & 0x7fffffffu;
        // The value is an offset into the pool, and one past its end is ignored. The replacement
        // runs to the next NUL, or to the end of the pool if there is none.
        if (value < pool_.size()) {
          std::string_view rest = std::string_view(pool_).substr(value);
          best.emplace(i + 1, rest.substr(0, rest.find('\0')));
        }
      }
    }
    return best;
  }

  // Replaces from left to right, taking the longest entry at each place; replaced text isn't
  // looked at again. An entry with an empty replacement deletes its characters.
  std::string apply(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
      if (auto hit = longest(text.substr(i)); hit && hit->first > 0) {
        out += hit->second;
        i += hit->first;
        continue;
      }
      size_t start = i;
      // Nothing matched here, so one whole character is copied. Moving by single bytes could start
      // a lookup in the middle of a character.
      kv::unicode::next_code_point(text, i);
      out.append(text.substr(start, i - start));
    }
    return out;
  }

 private:
  static bool has_leaf(uint32_t u) { return ((u >> 8) & 1) != 0; }
  // Keeps the top bit along with the byte. A value unit has that bit set, so it can never be
  // mistaken for a child with a matching byte.
  static uint32_t label(uint32_t u) { return u & ((1u << 31) | 0xFFu); }
  // Bit 9 tells whether the offset is scaled: 512 >> 6 is 8, so the shift is 8 or 0. For example
  // 0x400 gives 1, while 0x600 gives 1 << 8 = 256.
  static size_t offset(uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); }
  std::vector<uint32_t> units_;
  std::string pool_;
};

// ---------------------------------------------------------------------------------------
// Normalisers.

struct Normalizer;
using NormalizerPtr = std::shared_ptr<const Normalizer>;

// One type covers all normalizers: kind selects the behaviour and which of the other fields count.
// Sequence holds its children through shared pointers, so the tree can nest.
struct Normalizer {
  enum class Kind { Nfc, Nfd, Nfkc, Nfkd, Lowercase, Replace, Strip, Precompiled, Prepend, Sequence } kind;
  Pattern pattern;
  // The replacement text for Replace, or the text put in front for Prepend.
  std::string content;
  bool left = false, right = false;
  std::optional<CharsMap> charsmap;
  std::vector<NormalizerPtr> items;

  std::string apply(std::string text) const {
    switch (kind) {
      case Kind::Nfc:
      case Kind::Nfd:
      case Kind::Nfkc:
      case Kind::Nfkd:
        return unicode_normalize(text);
      case Kind::Lowercase:
        return kv::unicode::to_lower(text);
      case Kind::Replace: {
        std::string out;
        size_t last = 0;
        // Copies the gap before each match, then the replacement. This relies on find_all
        // returning ranges in ascending order. The content is inserted literally, so group
        // references in it aren't expanded.
        for (auto [b, e] : pattern.find_all(text)) {
          out.append(text, last, b - last);
          out += content;
          last = e;
        }
        out.append(text, last);
        return out;
      }
      case Kind::Strip: {
        // v only views text, so the result is copied into a new string before text goes away.
        std::string_view v = text;
        if (left) v = kv::unicode::trim_start(v);
        if (right) v = kv::unicode::trim_end(v);
        return std::string(v);
      }
      case Kind::Precompiled:
        // A Precompiled step whose map is absent or empty leaves the text as it is.
        return charsmap ? charsmap->apply(text) : text;
      case Kind::Prepend:
        // Empty text stays empty, so that no token arises from nothing.
        return text.empty() ? text : content + text;
      case Kind::Sequence:
        // Each step works on the output of the one before, so the order in the file matters.
        for (const auto& n : items) text = n->apply(std::move(text));
        return text;
    }
    return text;
  }

  // Goes through ICU's UTF-16 strings and back. If ICU reports a failure, the text is returned
  // without normalisation, as there is no error path out of apply.
  std::string unicode_normalize(const std::string& text) const {
    UErrorCode status = U_ZERO_ERROR;
    // ICU owns these shared instances, so the pointer must not be deleted.
    const icu::Normalizer2* n = nullptr;
    switch (kind) {
      case Kind::Nfc: n = icu::Normalizer2::getNFCInstance(status); break;
      case Kind::Nfd: n = icu::Normalizer2::getNFDInstance(status); break;
      case Kind::Nfkc: n = icu::Normalizer2::getNFKCInstance(status); break;
      default: n = icu::Normalizer2::getNFKDInstance(status); break;
    }
    if (U_FAILURE(status) || n == nullptr) return text;
    icu::UnicodeString in = icu::UnicodeString::fromUTF8(text);
    icu::UnicodeString out = n->normalize(in, status);
    if (U_FAILURE(status)) return text;
    std::string result;
    out.toUTF8String(result);
    return result;
  }

  // Builds the tree from JSON, calling itself for the children of a Sequence. An unknown type is
  // an error, since leaving out a step would quietly change the ids.
  static Result<NormalizerPtr> read(const json::Node& node) {
    if (!node.is_object()) return Error("a normalizer must be an object", ErrorKind::InvalidData);
    const json::Node* type = node.find("type");
    std::string t = type != nullptr && type->is_string() ? type->text : "";
    auto n = std::make_shared<Normalizer>();
    if (t == "NFC") n->kind = Kind::Nfc;
    else if (t == "NFD") n->kind = Kind::Nfd;
    else if (t == "NFKC") n->kind = Kind::Nfkc;
    else if (t == "NFKD") n->kind = Kind::Nfkd;
    else if (t == "Lowercase") n->kind = Kind::Lowercase;
    else if (t == "Replace") {
      n->kind = Kind::Replace;
      KV_TRY(n->pattern, Pattern::read(node.find("pattern")));
      const json::Node* c = node.find("content");
      if (c == nullptr || !c->is_string()) return Error("Replace needs a content text", ErrorKind::InvalidData);
      n->content = c->text;
    } else if (t == "Strip") {
      n->kind = Kind::Strip;
      const json::Node* l = node.find("strip_left");
      const json::Node* r = node.find("strip_right");
      n->left = l != nullptr && l->boolean;
      n->right = r != nullptr && r->boolean;
    } else if (t == "Precompiled") {
      n->kind = Kind::Precompiled;
      const json::Node* map = node.find("precompiled_charsmap");
      // An absent or empty map is accepted and leaves charsmap unset, which apply treats as no
      // change.
      if (map != nullptr && map->is_string() && !map->text.empty()) {
        KV_TRY(CharsMap m, CharsMap::read(map->text));
        n->charsmap = std::move(m);
      }
    } else if (t == "Prepend") {
      n->kind = Kind::Prepend;
      const json::Node* p = node.find("prepend");
      if (p == nullptr || !p->is_string()) return Error("Prepend needs a prepend text", ErrorKind::InvalidData);
      n->content = p->text;
    } else if (t == "Sequence") {
      n->kind = Kind::Sequence;
      const json::Node* list = node.find("normalizers");
      if (list == nullptr || !list->is_array()) return Error("Sequence needs normalizers", ErrorKind::InvalidData);
      for (const json::Node& item : list->items) {
        KV_TRY(auto child, read(item));
        n->items.push_back(std::move(child));
      }
    } else {
      return unsupported("the normalizer " + (t.empty() ? std::string("without a type") : t));
    }
    return NormalizerPtr(n);
  }
};

// ---------------------------------------------------------------------------------------
// Pre-tokenisers: split a text into pieces, each mapped to tokens by the model.

// GPT-2's reversible map of bytes to printable characters.
const std::array<std::string, 256>& byte_chars() {
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    // Counts the bytes that have no visible character. They get code points from 256 up in byte
    // order: byte 0 becomes 256, and the space, byte 32, becomes 256 + 32 = 288, because all bytes
    // before it are in this group too. The results stay distinct, which makes the map reversible.
    int n = 0;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      char32_t c = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + n++);
      kv::unicode::append_utf8(t[static_cast<size_t>(b)], c);
    }
    return t;
  }();
  return table;
}

// The alternatives are tried in order. A single space goes with the word after it, and the
// look-ahead leaves the last space of a run for that purpose: "a  b" splits into "a", " " and "
// b".
constexpr std::string_view kByteLevelSplit =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

struct PreTokenizer;
using PreTokenizerPtr = std::shared_ptr<const PreTokenizer>;

// Like Normalizer, one type for all kinds. apply takes one text and returns pieces; the model
// later encodes each piece by itself, so no token can span two pieces.
struct PreTokenizer {
  enum class Kind { Split, ByteLevel, Metaspace, WhitespaceSplit, Sequence } kind;
  // Says what happens to delimiters. With "-" as the delimiter, "a-b" becomes "a", "b" when
  // Removed, "a", "-", "b" when Isolated, "a-", "b" when MergedWithPrevious and "a", "-b" when
  // MergedWithNext. Contiguous turns "a--b" into "a", "--", "b".
  enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous } behavior = Behavior::Removed;
  Pattern pattern;
  bool invert = false;
  bool add_prefix_space = false;
  bool use_regex = true;
  std::string replacement;  // Metaspace
  enum class Prepend { Always, First, Never } prepend = Prepend::Always;
  bool split = true;
  std::vector<PreTokenizerPtr> items;

  // Splits one piece by matches: (begin, end, is_match) runs covering the text.
  static std::vector<std::string> split_by(std::string_view text, const std::vector<std::pair<size_t, size_t>>& matches,
                                           bool invert, Behavior behavior) {
    struct Run { size_t b, e; bool delim; };
    // The matches and the gaps between them become one list in text order. This needs ascending
    // matches that don't overlap. With invert the roles swap: the gaps are the delimiters and the
    // matches are the pieces to keep.
    std::vector<Run> runs;
    size_t last = 0;
    for (auto [b, e] : matches) {
      if (b > last) runs.push_back({last, b, invert});
      runs.push_back({b, e, !invert});
      last = e;
    }
    if (last < text.size()) runs.push_back({last, text.size(), invert});
    std::vector<std::string> out;
    std::string pending;  // for MergedWithNext
    bool prev_delim = false;
    for (const Run& r : runs) {
      std::string piece(text.substr(r.b, r.e - r.b));
      if (!r.delim) {
        // Text held back from a preceding delimiter is put in front of this piece.
        if (behavior == Behavior::MergedWithNext && !pending.empty()) {
          piece = pending + piece;
          pending.clear();
        }
        out.push_back(std::move(piece));
        prev_delim = false;
        continue;
      }
      switch (behavior) {
        case Behavior::Removed: break;
        case Behavior::Isolated: out.push_back(std::move(piece)); break;
        case Behavior::MergedWithPrevious:
          // Joins the piece before only if that one wasn't a delimiter; a delimiter at the start
          // of the text has nothing to join and stands alone.
          if (!out.empty() && !prev_delim) out.back() += piece;
          else out.push_back(std::move(piece));
          break;
        case Behavior::MergedWithNext: pending += piece; break;
        case Behavior::Contiguous:
          // Adjacent delimiter runs grow into one piece, the opposite condition to
          // MergedWithPrevious.
          if (!out.empty() && prev_delim) out.back() += piece;
          else out.push_back(std::move(piece));
          break;
      }
      prev_delim = true;
    }
    // A delimiter at the end of the text has no next piece to join, so it's emitted by itself
    // instead of being lost.
    if (!pending.empty()) out.push_back(std::move(pending));
    return out;
  }

  // `first` tells whether this piece starts the text (for Metaspace's "first" scheme).
  std::vector<std::string> apply(const std::string& text, bool first) const {
    switch (kind) {
      case Kind::Split:
        return split_by(text, pattern.find_all(text), invert, behavior);
      case Kind::ByteLevel: {
        std::string t = text;
        // The space makes a word at the start of the text look like one in the middle, so both get
        // the same tokens. Text that already begins with a space isn't given another.
        if (add_prefix_space && !t.empty() && t[0] != ' ') t = " " + t;
        std::vector<std::string> pieces;
        if (use_regex) {
          // Compiled on first use and then shared by all ByteLevel instances; the pattern is a
          // constant, so it isn't read from the file.
          static const auto re = Regex::compile(std::string(kByteLevelSplit));
          pieces = split_by(t, (*re)->find_all(t), false, Behavior::Isolated);
        } else {
          pieces.push_back(t);
        }
        for (std::string& p : pieces) {
          std::string mapped;
          // The mapping comes after the split, because the pattern has to see real spaces and
          // letters. Afterwards each byte of the piece is one character, so a multi-byte letter
          // turns into several characters for the model.
          for (unsigned char c : p) mapped += byte_chars()[c];
          p = std::move(mapped);
        }
        return pieces;
      }
      case Kind::Metaspace: {
        std::string t;
        // Going byte by byte is fine here: in UTF-8 the byte of a space never appears inside a
        // longer character.
        for (char c : text) {
          if (c == ' ') t += replacement;
          else t += c;
        }
        bool prepend_here = prepend == Prepend::Always || (prepend == Prepend::First && first);
        // rfind with position 0 tests only the start of the text. With the default symbol and
        // Always, "a b" becomes "▁a▁b", which then splits into "▁a" and "▁b".
        if (prepend_here && !t.empty() && t.rfind(replacement, 0) != 0) t = replacement + t;
        if (!split) return {t};
        return split_by(t, Pattern{replacement, nullptr}.find_all(t), false, Behavior::MergedWithNext);
      }
      case Kind::WhitespaceSplit: {
        std::vector<std::string> out;
        std::string cur;
        size_t i = 0;
        while (i < text.size()) {
          size_t s = i;
          char32_t c = kv::unicode::next_code_point(text, i);
          if (kv::unicode::is_white_space(c)) {
            if (!cur.empty()) out.push_back(std::move(cur));
            // A moved-from string has an unspecified value, so it's cleared before the next word
            // is collected.
            cur.clear();
          } else {
            cur.append(text, s, i - s);
          }
        }
        if (!cur.empty()) out.push_back(std::move(cur));
        return out;
      }
      case Kind::Sequence: {
        std::vector<std::string> pieces{text};
        for (const auto& p : items) {
          std::vector<std::string> next;
          for (size_t i = 0; i < pieces.size(); ++i)
            for (std::string& s : p->apply(pieces[i], first && i == 0)) next.push_back(std::move(s));
          pieces = std::move(next);
        }
        return pieces;
      }
    }
    return {text};
  }

  static Result<PreTokenizerPtr> read(const json::Node& node) {
    if (!node.is_object()) return Error("a pre_tokenizer must be an object", ErrorKind::InvalidData);
    const json::Node* type = node.find("type");
    std::string t = type != nullptr && type->is_string() ? type->text : "";
    // A flag that is absent or not a boolean takes the default for its kind.
    auto flag = [&](std::string_view key, bool fallback) {
      const json::Node* v = node.find(key);
      return v != nullptr && v->type == json::Node::Type::Bool ? v->boolean : fallback;
    };
    auto p = std::make_shared<PreTokenizer>();
    if (t == "Split") {
      p->kind = Kind::Split;
      KV_TRY(p->pattern, Pattern::read(node.find("pattern")));
      p->invert = flag("invert", false);
      const json::Node* b = node.find("behavior");
      std::string bt = b != nullptr && b->is_string() ? b->text : "";
      if (bt == "Removed") p->behavior = Behavior::Removed;
      else if (bt == "Isolated") p->behavior = Behavior::Isolated;
      else if (bt == "MergedWithPrevious") p->behavior = Behavior::MergedWithPrevious;
      else if (bt == "MergedWithNext") p->behavior = Behavior::MergedWithNext;
      else if (bt == "Contiguous") p->behavior = Behavior::Contiguous;
      else return unsupported("the split behavior \"" + bt + "\"");
    } else if (t == "ByteLevel") {
      p->kind = Kind::ByteLevel;
      p->add_prefix_space = flag("add_prefix_space", true);
      p->use_regex = flag("use_regex", true);
    } else if (t == "Metaspace") {
      p->kind = Kind::Metaspace;
      const json::Node* r = node.find("replacement");
      p->replacement = r != nullptr && r->is_string() && !r->text.empty() ? r->text : "\u2581";
      if (const json::Node* s = node.find("prepend_scheme"); s != nullptr && s->is_string()) {
        if (s->text == "always") p->prepend = Prepend::Always;
        else if (s->text == "first") p->prepend = Prepend::First;
        else if (s->text == "never") p->prepend = Prepend::Never;
        else return unsupported("the prepend_scheme \"" + s->text + "\"");
      } else {
        // Files without prepend_scheme express the same choice through add_prefix_space, where
        // true means Always.
        p->prepend = flag("add_prefix_space", true) ? Prepend::Always : Prepend::Never;
      }
      p->split = flag("split", true);
    } else if (t == "WhitespaceSplit") {
      p->kind = Kind::WhitespaceSplit;
    } else if (t == "Sequence") {
      p->kind = Kind::Sequence;
      const json::Node* list = node.find("pretokenizers");
      if (list == nullptr || !list->is_array()) return Error("Sequence needs pretokenizers", ErrorKind::InvalidData);
      for (const json::Node& item : list->items) {
        KV_TRY(auto child, read(item));
        p->items.push_back(std::move(child));
      }
    } else {
      return unsupported("the pre_tokenizer " + (t.empty() ? std::string("without a type") : t));
    }
    return PreTokenizerPtr(p);
  }
};

// Splits UTF-8 text into its characters.
std::vector<std::string> characters(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t s = i;
    kv::unicode::next_code_point(text, i);
    out.emplace_back(text.substr(s, i - s));
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Models.

struct PairHash {
  size_t operator()(const std::pair<uint32_t, uint32_t>& p) const {
    // Packs both ids into one 64-bit number, which is unique for each ordered pair: (1, 2) and (2,
    // 1) differ.
    return std::hash<uint64_t>()((uint64_t{p.first} << 32) | p.second);
  }
};

// Encodes a word by starting from single characters and joining neighbours, with the merge listed
// earliest in the file going first.
struct Bpe {
  std::unordered_map<std::string, uint32_t> vocab;
  std::unordered_map<std::pair<uint32_t, uint32_t>, std::pair<uint32_t, uint32_t>, PairHash> merges;  // → (rank, id)
  std::string suffix;
  std::optional<uint32_t> unk;

  // Appends the ids of one piece to out. out is touched only after the whole piece has succeeded,
  // so an error adds nothing for it.
  Status encode(const std::string& word, std::vector<uint32_t>& out) const {
    std::vector<std::string> chars = characters(word);
    if (chars.empty()) return ok();
    // The suffix marks the end of a word and is part of the vocabulary key. With the suffix
    // "</w>", the last letter of "low" is looked up as "w</w>".
    chars.back() += suffix;
    std::vector<uint32_t> syms;
    for (const std::string& c : chars) {
      auto it = vocab.find(c);
      if (it != vocab.end()) {
        syms.push_back(it->second);
      } else if (unk) {
        syms.push_back(*unk);
      } else {
        return Error("the character " + c + " isn't in the vocabulary and there is no unknown token",
                     ErrorKind::InvalidData);
      }
    }
    while (syms.size() > 1) {
      // The largest value stands for no merge found; if it's still there after the scan, no
      // neighbouring pair can be joined and the word is done.
      uint32_t best_rank = std::numeric_limits<uint32_t>::max();
      size_t best = 0;
      uint32_t best_id = 0;
      for (size_t i = 0; i + 1 < syms.size(); ++i) {
        auto it = merges.find({syms[i], syms[i + 1]});
        // Strictly less, so among equal pairs the leftmost is joined first. With (l, o) at rank 0
        // and (lo, w) at rank 1, "low" goes from l, o, w to lo, w to low.
        if (it != merges.end() && it->second.first < best_rank) {
          best_rank = it->second.first;
          best = i;
          best_id = it->second.second;
        }
      }
      if (best_rank == std::numeric_limits<uint32_t>::max()) break;
      // The left symbol becomes the joined one and the right is removed, so the list shrinks by
      // one each round and the loop must end. The pairs are scanned again because the new symbol
      // may form new ones.
      syms[best] = best_id;
      syms.erase(syms.begin() + static_cast<ptrdiff_t>(best) + 1);
    }
    out.insert(out.end(), syms.begin(), syms.end());
    return ok();
  }
};

// Finds the split of a word with the highest sum of piece scores by dynamic programming over
// character positions.
struct Unigram {
  std::unordered_map<std::string, std::pair<uint32_t, double>> pieces;  // → (id, score)
  // The length in characters of the longest piece; it bounds the inner loop of encode.
  size_t max_chars = 1;
  uint32_t unk = 0;
  double unk_score = 0;

  void encode(const std::string& word, std::vector<uint32_t>& out) const {
    std::vector<std::string> chars = characters(word);
    const size_t n = chars.size();
    if (n == 0) return;
    // best[i]: best score of the first i characters, with the last piece's start and id.
    struct Cell { double score = -INFINITY; size_t from = 0; uint32_t id = 0; bool unknown = false; };
    std::vector<Cell> best(n + 1);
    // The empty start costs nothing; every other cell begins at minus infinity, which means not
    // reached yet.
    best[0].score = 0;
    for (size_t i = 0; i < n; ++i) {
      if (best[i].score == -INFINITY) continue;
      std::string piece;
      bool single = false;
      for (size_t len = 1; len <= max_chars && i + len <= n; ++len) {
        // The candidate grows by one character per round, so all pieces starting at i are tried
        // without rebuilding the string.
        piece += chars[i + len - 1];
        auto it = pieces.find(piece);
        if (it == pieces.end()) continue;
        if (len == 1) single = true;
        double s = best[i].score + it->second.second;
        // Strictly greater, so on a tie the split found first stays. Starts are visited from left
        // to right, so that is the one whose last piece is longer.
        if (s > best[i + len].score) best[i + len] = {s, i, it->second.first, false};
      }
      // If the vocabulary lacks this character as a piece of its own, an unknown step over it is
      // offered. That way the end can be reached for any text, and a longer known piece covering
      // the character can still win.
      if (!single) {
        double s = best[i].score + unk_score;
        if (s > best[i + 1].score) best[i + 1] = {s, i, unk, true};
      }
    }
    std::vector<std::pair<uint32_t, bool>> ids;
    // The cells only know where their last piece began, so the path is followed from the end to
    // the start and then reversed.
    for (size_t at = n; at > 0; at = best[at].from) ids.emplace_back(best[at].id, best[at].unknown);
    std::reverse(ids.begin(), ids.end());
    // Runs of unknown characters become one unknown token.
    for (size_t i = 0; i < ids.size(); ++i) {
      // Compares the unknown flag and not the id, so a real piece that happens to have the unknown
      // id isn't swallowed.
      if (ids[i].second && i > 0 && ids[i - 1].second) continue;
      out.push_back(ids[i].first);
    }
  }
};

struct Added {
  std::string content;
  uint32_t id;
};

}  // namespace

struct Tokenizer::Impl {
  NormalizerPtr normalizer;
  PreTokenizerPtr pre;
  // Bpe comes first, so an Impl built by default holds an empty Bpe.
  std::variant<Bpe, Unigram> model;
  std::vector<Added> added;  // longest content first
  std::unordered_map<std::string, uint32_t> added_ids;
  // Ids that encode puts before and after the text when special tokens are asked for.
  std::vector<uint32_t> prefix, suffix;
  uint32_t size = 0;

  // Runs one stretch of text without added tokens through all stages. A stage missing from the
  // file is skipped: without a pre-tokenizer the whole normalised text goes to the model as one
  // piece.
  Status encode_segment(const std::string& text, bool first, std::vector<uint32_t>& out) const {
    std::string norm = normalizer ? normalizer->apply(text) : text;
    std::vector<std::string> pieces = pre ? pre->apply(norm, first) : std::vector<std::string>{norm};
    for (const std::string& p : pieces) {
      if (const Bpe* bpe = std::get_if<Bpe>(&model)) {
        KV_CHECK(bpe->encode(p, out));
      } else {
        std::get<Unigram>(model).encode(p, out);
      }
    }
    return ok();
  }
};

namespace {

// Accepts exactly a two-element list such as ["</s>", 2]. The range check comes before the cast,
// which would otherwise cut a larger id down to another valid one.
Result<std::pair<std::string, uint32_t>> read_special(const json::Node* node, std::string_view what) {
  if (node == nullptr || !node->is_array() || node->items.size() != 2 || !node->items[0].is_string() ||
      node->items[1].type != json::Node::Type::Unsigned || node->items[1].u64 > UINT32_MAX)
    return Error(std::string(what) + " must be a token and its id", ErrorKind::InvalidData);
  return std::pair{node->items[0].text, static_cast<uint32_t>(node->items[1].u64)};
}

// Reduces the post-processor to fixed ids before and after the text. They aren't compared with the
// vocabulary here, because added tokens, read later, can still enlarge it; from_json does that at
// the end.
Status read_post(const json::Node* node, Tokenizer::Impl& t) {
  if (node == nullptr || node->is_null()) return ok();
  if (!node->is_object()) return Error("post_processor must be an object", ErrorKind::InvalidData);
  const json::Node* type = node->find("type");
  std::string ty = type != nullptr && type->is_string() ? type->text : "";
  if (ty == "RobertaProcessing" || ty == "BertProcessing") {
    KV_TRY(auto cls, read_special(node->find("cls"), "cls"));
    KV_TRY(auto sep, read_special(node->find("sep"), "sep"));
    t.prefix = {cls.second};
    t.suffix = {sep.second};
    return ok();
  }
  if (ty == "TemplateProcessing") {
    const json::Node* single = node->find("single");
    const json::Node* specials = node->find("special_tokens");
    if (single == nullptr || !single->is_array()) return Error("TemplateProcessing needs a single template", ErrorKind::InvalidData);
    // Separates the two sides of the template: special tokens listed before the text's Sequence go
    // to the prefix, those after it to the suffix. A template of [CLS], A, [SEP] therefore gives
    // one id on each side.
    bool seen_a = false;
    for (const json::Node& item : single->items) {
      if (item.find("Sequence") != nullptr) {
        seen_a = true;
        continue;
      }
      const json::Node* sp = item.find("SpecialToken");
      const json::Node* id = sp != nullptr ? sp->find("id") : nullptr;
      if (id == nullptr || !id->is_string()) return Error("a template piece must be a Sequence or a SpecialToken", ErrorKind::InvalidData);
      const json::Node* entry = specials != nullptr ? specials->find(id->text) : nullptr;
      const json::Node* ids = entry != nullptr ? entry->find("ids") : nullptr;
      if (ids == nullptr || !ids->is_array()) return Error("the special token " + id->text + " has no ids", ErrorKind::InvalidData);
      // A special token may stand for several ids, which are all added in their listed order.
      for (const json::Node& n : ids->items) {
        if (n.type != json::Node::Type::Unsigned || n.u64 > UINT32_MAX)
          return Error("the special token " + id->text + " has a bad id", ErrorKind::InvalidData);
        (seen_a ? t.suffix : t.prefix).push_back(static_cast<uint32_t>(n.u64));
      }
    }
    return ok();
  }
  return unsupported("the post_processor " + (ty.empty() ? std::string("without a type") : ty));
}

// Builds the model and reports the id range through size, which from_json may raise further for
// added tokens.
Result<std::variant<Bpe, Unigram>> read_model(const json::Node* node, uint32_t& size) {
  if (node == nullptr || !node->is_object()) return Error("no model", ErrorKind::InvalidData);
  const json::Node* type = node->find("type");
  std::string ty = type != nullptr && type->is_string() ? type->text : "";
  const json::Node* vocab = node->find("vocab");
  // Files without a model type are taken as BPE if they have merges.
  if (ty == "BPE" || (ty.empty() && node->find("merges") != nullptr)) {
    Bpe bpe;
    if (vocab == nullptr || !vocab->is_object()) return Error("the BPE vocab must be an object", ErrorKind::InvalidData);
    for (const json::Member& m : vocab->members) {
      if (m.value.type != json::Node::Type::Unsigned || m.value.u64 > UINT32_MAX)
        return Error("the vocab id of " + m.key + " isn't a token id", ErrorKind::InvalidData);
      bpe.vocab[m.key] = static_cast<uint32_t>(m.value.u64);
      size = std::max(size, static_cast<uint32_t>(m.value.u64) + 1);
    }
    // encode always applies the best merge, so a dropout, which skips merges at random, can't be
    // honoured and is refused.
    if (const json::Node* d = node->find("dropout"); d != nullptr && !d->is_null() && d->type == json::Node::Type::Float && d->f64 > 0)
      return unsupported("BPE dropout");
    if (const json::Node* p = node->find("continuing_subword_prefix"); p != nullptr && p->is_string() && !p->text.empty())
      return unsupported("a continuing_subword_prefix");
    if (const json::Node* s = node->find("end_of_word_suffix"); s != nullptr && s->is_string()) bpe.suffix = s->text;
    if (const json::Node* u = node->find("unk_token"); u != nullptr && u->is_string()) {
      auto it = bpe.vocab.find(u->text);
      // An unknown token missing from the vocab leaves unk unset; encode then reports an error for
      // a character it can't find.
      if (it != bpe.vocab.end()) bpe.unk = it->second;
    }
    const json::Node* merges = node->find("merges");
    if (merges == nullptr || !merges->is_array()) return Error("the BPE merges must be a list", ErrorKind::InvalidData);
    uint32_t rank = 0;
    // A merge comes either as one text, "l o", cut at the first space, or as a list of two texts,
    // which also allows tokens that contain spaces.
    for (const json::Node& m : merges->items) {
      std::string a, b;
      if (m.is_string()) {
        size_t sp = m.text.find(' ');
        if (sp == std::string::npos) return Error("the merge \"" + m.text + "\" isn't two tokens", ErrorKind::InvalidData);
        a = m.text.substr(0, sp);
        b = m.text.substr(sp + 1);
      } else if (m.is_array() && m.items.size() == 2 && m.items[0].is_string() && m.items[1].is_string()) {
        a = m.items[0].text;
        b = m.items[1].text;
      } else {
        return Error("a merge must be two tokens", ErrorKind::InvalidData);
      }
      // Both halves and their joined text must have ids, because encode works on ids alone and
      // needs the id of the result.
      auto ia = bpe.vocab.find(a), ib = bpe.vocab.find(b), ic = bpe.vocab.find(a + b);
      if (ia == bpe.vocab.end() || ib == bpe.vocab.end() || ic == bpe.vocab.end())
        return Error("the merge \"" + a + " " + b + "\" names a token outside the vocab", ErrorKind::InvalidData);
      // The position in the list is the priority. If a pair is listed twice, the first entry is
      // kept, and with it the lower rank.
      bpe.merges.try_emplace({ia->second, ib->second}, rank++, ic->second);
    }
    return std::variant<Bpe, Unigram>(std::move(bpe));
  }
  if (ty == "Unigram") {
    Unigram u;
    if (vocab == nullptr || !vocab->is_array()) return Error("the Unigram vocab must be a list", ErrorKind::InvalidData);
    double min_score = INFINITY;
    // A Unigram vocab is a list, so a piece's id is its position in it.
    uint32_t id = 0;
    for (const json::Node& entry : vocab->items) {
      if (!entry.is_array() || entry.items.size() != 2 || !entry.items[0].is_string())
        return Error("a Unigram vocab entry must be a piece and its score", ErrorKind::InvalidData);
      auto score = json::get_f64(entry.items[1]);
      if (!score.ok()) return score.error().context("the score of " + entry.items[0].text);
      // A repeated piece keeps its first id and score, but still uses up a position, so the ids
      // after it don't shift.
      u.pieces.try_emplace(entry.items[0].text, id, *score);
      u.max_chars = std::max(u.max_chars, characters(entry.items[0].text).size());
      min_score = std::min(min_score, *score);
      ++id;
    }
    size = id;
    if (id == 0) return Error("the Unigram vocab is empty", ErrorKind::InvalidData);
    const json::Node* unk = node->find("unk_id");
    // encode needs an unknown id whenever a character has no piece, so a Unigram model without one
    // inside its vocab is refused at load time.
    if (unk == nullptr || unk->type != json::Node::Type::Unsigned || unk->u64 >= id)
      return Error("the Unigram model needs an unk_id inside its vocab", ErrorKind::InvalidData);
    if (const json::Node* bf = node->find("byte_fallback"); bf != nullptr && bf->boolean) return unsupported("byte_fallback");
    u.unk = static_cast<uint32_t>(unk->u64);
    // Set 10 below the worst piece, so that an unknown step loses to ordinary pieces: with a
    // lowest score of -12.5 it costs -22.5.
    u.unk_score = min_score - 10.0;
    return std::variant<Bpe, Unigram>(std::move(u));
  }
  return unsupported("the model " + (ty.empty() ? std::string("without a type") : ty));
}

}  // namespace

// A tokenizer made this way has an empty vocabulary, so encoding any text with it fails; from_json
// is what fills one.
Tokenizer::Tokenizer() : impl_(std::make_shared<Impl>()) {}
Tokenizer::~Tokenizer() = default;
// Copying duplicates only the pointer, so copies are cheap and use the same loaded data.
Tokenizer::Tokenizer(const Tokenizer&) = default;
Tokenizer& Tokenizer::operator=(const Tokenizer&) = default;
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;

Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  KV_TRY(std::string text, fs::read_file(path));
  return from_json(text);
}

Result<Tokenizer> Tokenizer::from_json(std::string_view text) {
  json::ParseOptions options;
  // A repeated key could otherwise give one token two ids, with the outcome depending on which the
  // parser kept.
  options.refuse_duplicate_keys = true;
  auto root = json::parse(text, options);
  if (!root.ok()) return root.error().context("tokenizer.json isn't valid JSON");
  if (!root->is_object()) return Error("tokenizer.json isn't a JSON object", ErrorKind::InvalidData);
  // Everything is built in a local Impl, so an error halfway leaves no partly loaded tokenizer
  // behind.
  auto impl = std::make_shared<Impl>();
  KV_TRY(impl->model, read_model(root->find("model"), impl->size));
  if (const json::Node* n = root->find("normalizer"); n != nullptr && !n->is_null()) {
    KV_TRY(impl->normalizer, Normalizer::read(*n));
  }
  if (const json::Node* p = root->find("pre_tokenizer"); p != nullptr && !p->is_null()) {
    KV_TRY(impl->pre, PreTokenizer::read(*p));
  }
  KV_CHECK(read_post(root->find("post_processor"), *impl));
  if (const json::Node* added = root->find("added_tokens"); added != nullptr && added->is_array()) {
    for (const json::Node& a : added->items) {
      const json::Node* id = a.find("id");
      const json::Node* content = a.find("content");
      // An empty content must be refused: encode would find it at every position and never move
      // on.
      if (id == nullptr || id->type != json::Node::Type::Unsigned || id->u64 > UINT32_MAX || content == nullptr ||
          !content->is_string() || content->text.empty())
        return Error("an added token needs an id and a content", ErrorKind::InvalidData);
      auto i = static_cast<uint32_t>(id->u64);
      impl->added.push_back({content->text, i});
      impl->added_ids[content->text] = i;
      // Added tokens may have ids beyond the model's own, so they can raise the size.
      impl->size = std::max(impl->size, i + 1);
    }
  }
  // With the longest content first, the search in encode meets the longer of two tokens first when
  // both begin at the same place.
  std::stable_sort(impl->added.begin(), impl->added.end(),
                   [](const Added& a, const Added& b) { return a.content.size() > b.content.size(); });
  // Checked only now because size is final after the added tokens. An id outside the range would
  // point past the end of a table with vocab_size rows.
  for (uint32_t id : impl->prefix)
    if (id >= impl->size) return Error("the special token id " + std::to_string(id) + " lies outside the vocab", ErrorKind::InvalidData);
  for (uint32_t id : impl->suffix)
    if (id >= impl->size) return Error("the special token id " + std::to_string(id) + " lies outside the vocab", ErrorKind::InvalidData);
  Tokenizer t;
  t.impl_ = std::move(impl);
  return t;
}

// Alternates between plain stretches and added tokens: with "<s>" as an added token, "a<s>b" gives
// the ids of "a", the id of "<s>" and the ids of "b". Added tokens are searched in the raw text,
// before any normalisation could change them.
Result<std::vector<uint32_t>> Tokenizer::encode(std::string_view text, bool add_special) const {
  std::vector<uint32_t> ids;
  if (add_special) ids = impl_->prefix;
  // Added tokens written in the text stand for themselves; the rest goes through the model.
  std::string s(text);
  size_t pos = 0, segment = 0;
  bool first = true;
  while (pos <= s.size()) {
    const Added* found = nullptr;
    size_t at = s.size();
    // Finds the added token that starts earliest at or after pos, with the longer one winning a
    // tie. Every round searches the rest of the text for every added token, so the cost grows with
    // both.
    for (const Added& a : impl_->added) {
      size_t f = s.find(a.content, pos);
      if (f != std::string::npos && (f < at || (f == at && found != nullptr && a.content.size() > found->content.size()))) {
        at = f;
        found = &a;
      }
    }
    // Skips the empty stretch between two adjacent added tokens or at either end of the text.
    if (at > segment) {
      KV_CHECK(impl_->encode_segment(s.substr(segment, at - segment), first, ids));
    }
    // Cleared even if no stretch was encoded, so text after a leading added token doesn't count as
    // the start.
    first = false;
    if (found == nullptr) break;
    ids.push_back(found->id);
    pos = segment = at + found->content.size();
  }
  if (add_special) ids.insert(ids.end(), impl_->suffix.begin(), impl_->suffix.end());
  return ids;
}

// Added tokens are asked first, so their id wins where the model's vocabulary has the same text.
// The token must be given as the vocabulary spells it, since no normalisation is applied.
std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  std::string t(token);
  if (auto it = impl_->added_ids.find(t); it != impl_->added_ids.end()) return it->second;
  if (const Bpe* bpe = std::get_if<Bpe>(&impl_->model)) {
    if (auto it = bpe->vocab.find(t); it != bpe->vocab.end()) return it->second;
  } else {
    const Unigram& u = std::get<Unigram>(impl_->model);
    if (auto it = u.pieces.find(t); it != u.pieces.end()) return it->second.first;
  }
  return std::nullopt;
}

uint32_t Tokenizer::vocab_size() const { return impl_->size; }
// The reference points into the shared Impl, so it's valid only as long as some tokenizer still
// holds that Impl.
const std::vector<uint32_t>& Tokenizer::prefix_ids() const { return impl_->prefix; }
const std::vector<uint32_t>& Tokenizer::suffix_ids() const { return impl_->suffix; }

}  // namespace kv::semantic
