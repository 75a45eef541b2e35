// The index's FTS5 tokenizers. Names reach full-text search through two of them, the
// "trigram" of `fts_name` and the "unicode61" of `fts`, and both take the text in NFC
// first, so a name written with decomposed accents (as some systems write them) gives
// the tokens of its composed form. "trigram" is our own on every SQLite: it gives exactly
// the tokens of SQLite's own trigram tokenizer (3.45 and later, remove_diacritics and
// case_sensitive included), with SQLite's folding tables; "unicode61" wraps SQLite's own.

#include <sqlite3.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/src/unicode.h"
#include "index/src/db.h"

namespace kv::index::db {

namespace {

#include "index/src/trigram_fold.inc"

// ---- NFC with a way back to the input's byte offsets ------------------------------------

// `in` in NFC, normalised piece by piece between the normaliser's boundaries, so that
// each output byte knows the input piece it came from.
struct Nfc {
  struct Piece {
    int in_begin, in_end, out_begin;
  };
  std::string text;
  std::vector<Piece> pieces;
  std::vector<uint32_t> piece_of;  // per output byte

  // The input offset where the output's byte `o` starts a token.
  int start(int o) const { return pieces[piece_of[static_cast<size_t>(o)]].in_begin; }
  // The input offset where a token ending before output byte `o` ends.
  int end(int o, int in_size) const {
    if (static_cast<size_t>(o) >= text.size()) return in_size;
    const Piece& p = pieces[piece_of[static_cast<size_t>(o)]];
    return p.out_begin == o ? p.in_begin : p.in_end;
  }
};

const UNormalizer2* nfc() {
  UErrorCode err = U_ZERO_ERROR;
  static const UNormalizer2* n = unorm2_getNFCInstance(&err);
  return U_SUCCESS(err) ? n : nullptr;
}

std::u16string utf16(std::string_view s) {
  std::u16string out(s.size() + 1, u'\0');
  int32_t len = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &len, s.data(),
                static_cast<int32_t>(s.size()), &err);
  out.resize(U_SUCCESS(err) ? static_cast<size_t>(len) : 0);
  return out;
}

bool ascii_only(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; });
}

// None when `in` is ASCII, already NFC, or not valid UTF-8 (then it is read as it is).
std::optional<Nfc> to_nfc(std::string_view in) {
  if (ascii_only(in) || !unicode::is_valid_utf8(in)) return std::nullopt;
  const UNormalizer2* n = nfc();
  if (!n) return std::nullopt;
  std::u16string all = utf16(in);
  UErrorCode err = U_ZERO_ERROR;
  if (unorm2_isNormalized(n, reinterpret_cast<const UChar*>(all.data()), static_cast<int32_t>(all.size()), &err) ||
      U_FAILURE(err))
    return std::nullopt;
  Nfc out;
  auto flush = [&](size_t begin, size_t end) {
    if (begin == end) return;
    std::u16string piece = utf16(in.substr(begin, end - begin));
    std::u16string norm(piece.size() * 3 + 8, u'\0');
    UErrorCode e = U_ZERO_ERROR;
    int32_t len = unorm2_normalize(n, reinterpret_cast<const UChar*>(piece.data()), static_cast<int32_t>(piece.size()),
                                   reinterpret_cast<UChar*>(norm.data()), static_cast<int32_t>(norm.size()), &e);
    std::string bytes;
    if (U_SUCCESS(e)) {
      norm.resize(static_cast<size_t>(len));
      for (size_t i = 0; i < norm.size();) {
        UChar32 c;
        U16_NEXT(norm.data(), i, norm.size(), c);
        unicode::append_utf8(bytes, static_cast<char32_t>(c));
      }
    } else {
      bytes.assign(in.substr(begin, end - begin));
    }
    out.pieces.push_back({static_cast<int>(begin), static_cast<int>(end), static_cast<int>(out.text.size())});
    out.text += bytes;
    out.piece_of.resize(out.text.size(), static_cast<uint32_t>(out.pieces.size() - 1));
  };
  size_t begin = 0;
  for (size_t i = 0; i < in.size();) {
    size_t at = i;
    char32_t c = unicode::next_code_point(in, i);
    if (at > begin && unorm2_hasBoundaryBefore(n, static_cast<UChar32>(c))) {
      flush(begin, at);
      begin = at;
    }
  }
  flush(begin, in.size());
  return out;
}

// Runs `tokenize(text, emit)` on `in` in NFC, handing each token to `out` with its byte
// range in `in`.
template <class Tokenize, class Out>
int on_nfc(std::string_view in, Tokenize&& tokenize, Out&& out) {
  auto norm = to_nfc(in);
  if (!norm) return tokenize(in, out);
  const int n = static_cast<int>(in.size());
  return tokenize(std::string_view(norm->text), [&](const char* tok, int size, int start, int end) {
    return out(tok, size, norm->start(start), norm->end(end, n));
  });
}

// ---- trigram --------------------------------------------------------------------------

struct Trigram {
  bool fold = true;  // case-insensitive
  bool remove_diacritics = false;
};

// One character as SQLite reads UTF-8: a lead byte takes the continuation bytes that
// follow; overlong forms, surrogates and U+FFFE/U+FFFF read as U+FFFD.
char32_t read_utf8(std::string_view in, size_t& i) {
  uint32_t c = static_cast<unsigned char>(in[i++]);
  if (c >= 0xc0) {
    static constexpr unsigned char kTrans1[] = {
        0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
        0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
        0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
        0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
    };
    c = kTrans1[c - 0xc0];
    while (i < in.size() && (static_cast<unsigned char>(in[i]) & 0xc0) == 0x80)
      c = (c << 6) + (0x3f & static_cast<unsigned char>(in[i++]));
    if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
  }
  return c;
}

// SQLite's writing of a character read that way (up to 0x10FFFF; longer values are cut
// as SQLite cuts them).
void write_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 + ((c >> 6) & 0x1F)));
    out.push_back(static_cast<char>(0x80 + (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 + ((c >> 12) & 0x0F)));
    out.push_back(static_cast<char>(0x80 + ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 + (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 + ((c >> 18) & 0x07)));
    out.push_back(static_cast<char>(0x80 + ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 + ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 + (c & 0x3F)));
  }
}

// The folded character, 0 when the tokenizer drops it.
char32_t fold(const Trigram& t, char32_t c) {
  if (!t.fold) return c;
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  const FoldPair* begin = t.remove_diacritics ? std::begin(kFoldPlain) : std::begin(kFoldCase);
  const FoldPair* end = t.remove_diacritics ? std::end(kFoldPlain) : std::end(kFoldCase);
  const FoldPair* it = std::lower_bound(begin, end, c, [](const FoldPair& p, char32_t v) { return p.from < v; });
  return it != end && it->from == c ? it->to : c;
}

// Calls emit(token, size, start, end) for every window of three characters of `in` (the
// characters that fold to 0 left out), stopping at the first result other than
// SQLITE_OK. A window ends where the character after it starts, or at the end of the text.
template <class Emit>
int windows(const Trigram& t, std::string_view in, Emit&& emit) {
  const size_t n = in.size();
  bool plain = std::all_of(in.begin(), in.end(), [](char c) { return c != 0 && (static_cast<unsigned char>(c) & 0x80) == 0; });
  if (plain) {
    // One byte per character, none dropped: window k is bytes [k, k + 3) of the folded text.
    if (n < 3) return SQLITE_OK;
    char small[512];
    std::string big;
    char* buf = small;
    if (n > sizeof small) {
      big.resize(n);
      buf = big.data();
    }
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>(fold(t, static_cast<unsigned char>(in[i])));
    for (size_t k = 0; k + 3 <= n; ++k) {
      int rc = emit(buf + k, 3, static_cast<int>(k), k + 3 < n ? static_cast<int>(k + 3) : static_cast<int>(n));
      if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
  }
  std::string folded;
  folded.reserve(n + 8);
  std::vector<int> at_in, at_out;  // per kept character: where it starts in the input and in `folded`
  size_t i = 0;
  while (i < n) {
    int start = static_cast<int>(i);
    char32_t c = fold(t, read_utf8(in, i));
    if (c == 0) continue;
    at_in.push_back(start);
    at_out.push_back(static_cast<int>(folded.size()));
    write_utf8(folded, c);
  }
  const size_t chars = at_in.size();
  at_in.push_back(static_cast<int>(n));
  at_out.push_back(static_cast<int>(folded.size()));
  for (size_t k = 0; k + 3 <= chars; ++k) {
    int rc = emit(folded.data() + at_out[k], at_out[k + 3] - at_out[k], at_in[k], at_in[k + 3]);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

int tri_create(void*, const char** args, int nargs, Fts5Tokenizer** out) {
  Trigram t;
  for (int i = 0; i < nargs; i += 2) {
    if (i + 1 >= nargs) return SQLITE_ERROR;
    const char* name = args[i];
    const char* value = args[i + 1];
    if (sqlite3_stricmp(name, "case_sensitive") == 0) {
      if (std::strcmp(value, "0") != 0 && std::strcmp(value, "1") != 0) return SQLITE_ERROR;
      t.fold = value[0] == '0';
    } else if (sqlite3_stricmp(name, "remove_diacritics") == 0) {
      if (std::strcmp(value, "0") != 0 && std::strcmp(value, "1") != 0 && std::strcmp(value, "2") != 0)
        return SQLITE_ERROR;
      t.remove_diacritics = value[0] != '0';
    } else {
      return SQLITE_ERROR;
    }
  }
  if (t.remove_diacritics && !t.fold) return SQLITE_ERROR;
  *out = reinterpret_cast<Fts5Tokenizer*>(new Trigram(t));
  return SQLITE_OK;
}

void tri_delete(Fts5Tokenizer* p) { delete reinterpret_cast<Trigram*>(p); }

int tri_tokenize(Fts5Tokenizer* p, void* ctx, int, const char* text, int ntext,
                 int (*token)(void*, int, const char*, int, int, int)) {
  const auto* t = reinterpret_cast<const Trigram*>(p);
  std::string_view in(text ? text : "", ntext > 0 ? static_cast<size_t>(ntext) : 0);
  return on_nfc(
      in, [&](std::string_view s, auto&& emit) { return windows(*t, s, emit); },
      [&](const char* tok, int size, int start, int end) { return token(ctx, 0, tok, size, start, end); });
}

// ---- unicode61, taking NFC ------------------------------------------------------------

// SQLite's own unicode61, found before ours takes its name.
struct Builtin {
  fts5_tokenizer api{};
  void* user = nullptr;
};

struct Wrapped {
  Builtin* builtin;
  Fts5Tokenizer* inner;
};

int uni_create(void* user, const char** args, int nargs, Fts5Tokenizer** out) {
  auto* b = static_cast<Builtin*>(user);
  Fts5Tokenizer* inner = nullptr;
  int rc = b->api.xCreate(b->user, args, nargs, &inner);
  if (rc != SQLITE_OK) return rc;
  *out = reinterpret_cast<Fts5Tokenizer*>(new Wrapped{b, inner});
  return SQLITE_OK;
}

void uni_delete(Fts5Tokenizer* p) {
  auto* w = reinterpret_cast<Wrapped*>(p);
  w->builtin->api.xDelete(w->inner);
  delete w;
}

int uni_tokenize(Fts5Tokenizer* p, void* ctx, int flags, const char* text, int ntext,
                 int (*token)(void*, int, const char*, int, int, int)) {
  auto* w = reinterpret_cast<Wrapped*>(p);
  std::string_view in(text ? text : "", ntext > 0 ? static_cast<size_t>(ntext) : 0);
  auto norm = to_nfc(in);
  if (!norm) return w->builtin->api.xTokenize(w->inner, ctx, flags, text, ntext, token);
  struct Relay {
    void* ctx;
    int (*token)(void*, int, const char*, int, int, int);
    const Nfc* norm;
    int in_size;
  } relay{ctx, token, &*norm, static_cast<int>(in.size())};
  return w->builtin->api.xTokenize(
      w->inner, &relay, flags, norm->text.data(), static_cast<int>(norm->text.size()),
      [](void* r, int tflags, const char* tok, int size, int start, int end) {
        auto* rl = static_cast<Relay*>(r);
        return rl->token(rl->ctx, tflags, tok, size, rl->norm->start(start), rl->norm->end(end, rl->in_size));
      });
}

}  // namespace

fts5_api* fts5_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(st);
  }
  sqlite3_finalize(st);
  return api;
}

Status register_tokenizers(sqlite3* conn) {
  fts5_api* api = fts5_of(conn);
  if (!api) return Error("this SQLite has no FTS5");
  static fts5_tokenizer tri{tri_create, tri_delete, tri_tokenize};
  int rc = api->xCreateTokenizer(api, "trigram", nullptr, &tri, nullptr);
  if (rc != SQLITE_OK) return Error(std::string("registering the trigram tokenizer: ") + sqlite3_errstr(rc));
  // SQLite's own unicode61 of this connection, found before ours takes its name; it goes
  // with the connection.
  auto* builtin = new Builtin();
  if (api->xFindTokenizer(api, "unicode61", &builtin->user, &builtin->api) != SQLITE_OK) {
    delete builtin;
    return Error("this SQLite has no unicode61 tokenizer");
  }
  static fts5_tokenizer uni{uni_create, uni_delete, uni_tokenize};
  rc = api->xCreateTokenizer(api, "unicode61", builtin, &uni, [](void* b) { delete static_cast<Builtin*>(b); });
  if (rc != SQLITE_OK) return Error(std::string("registering the unicode61 tokenizer: ") + sqlite3_errstr(rc));
  return ok();
}

std::vector<TrigramWindow> trigram_windows(std::string_view text, bool case_sensitive, bool remove_diacritics) {
  Trigram t;
  t.fold = !case_sensitive;
  t.remove_diacritics = remove_diacritics;
  std::vector<TrigramWindow> out;
  on_nfc(
      text, [&](std::string_view s, auto&& emit) { return windows(t, s, emit); },
      [&](const char* tok, int size, int start, int end) {
        out.push_back(TrigramWindow{std::string(tok, static_cast<size_t>(size)), start, end});
        return SQLITE_OK;
      });
  return out;
}

}  // namespace kv::index::db
