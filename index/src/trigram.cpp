// The "trigram" FTS5 tokenizer with the remove_diacritics and case_sensitive options,
// for SQLite builds whose own trigram tokenizer predates them: every window of three
// characters of the text, case-folded and without diacritics unless told otherwise.

#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/src/unicode.h"
#include "index/src/db.h"

namespace kv::index::db {

namespace {

struct Trigram {
  bool fold = true;            // case-insensitive
  bool remove_diacritics = false;
};

// The letter without its diacritic marks: the first code point of its canonical
// decomposition when everything after it is a non-spacing mark.
char32_t strip_diacritics(char32_t c) {
  UErrorCode err = U_ZERO_ERROR;
  static const UNormalizer2* nfd = unorm2_getNFDInstance(&err);
  if (!nfd) return c;
  err = U_ZERO_ERROR;
  UChar buf[16];
  int32_t n = unorm2_getDecomposition(nfd, static_cast<UChar32>(c), buf, 16, &err);
  if (U_FAILURE(err) || n <= 0) return c;
  UChar32 first = 0;
  int32_t i = 0;
  U16_NEXT(buf, i, n, first);
  while (i < n) {
    UChar32 next = 0;
    U16_NEXT(buf, i, n, next);
    if (u_charType(next) != U_NON_SPACING_MARK) return c;
  }
  return static_cast<char32_t>(first);
}

// Folding through ICU, whatever the character.
char32_t fold_icu(const Trigram& t, char32_t c) {
  if (!t.fold) return c;
  char32_t lower = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
  if (t.remove_diacritics) lower = static_cast<char32_t>(u_tolower(static_cast<UChar32>(strip_diacritics(lower))));
  return lower;
}

char fold_ascii(const Trigram& t, char c) { return (t.fold && c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Calls emit(token, size, start, end) for every window of `in`, stopping at the first
// result other than SQLITE_OK. ASCII characters are folded without ICU (lower case is
// their only fold and they carry no diacritics); the rest go through ICU, unless
// `icu_only` sends everything there.
template <class Emit>
int windows(const Trigram& t, std::string_view in, bool icu_only, Emit&& emit) {
  const size_t n = in.size();
  if (n < 3) return SQLITE_OK;
  bool ascii = !icu_only;
  for (size_t i = 0; ascii && i < n; ++i) ascii = (static_cast<unsigned char>(in[i]) & 0x80) == 0;
  if (ascii) {
    // One byte per character: window k is bytes [k, k + 3) of the folded text.
    char small[512];
    std::string big;
    char* buf = small;
    if (n > sizeof small) {
      big.resize(n);
      buf = big.data();
    }
    for (size_t i = 0; i < n; ++i) buf[i] = fold_ascii(t, in[i]);
    for (size_t k = 0; k + 3 <= n; ++k) {
      int rc = emit(buf + k, 3, static_cast<int>(k), static_cast<int>(k + 3));
      if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
  }
  // The folded text in one buffer, with each character's start in the input and in it:
  // window k is the folded bytes from character k to character k + 3.
  std::string folded;
  folded.reserve(n + 8);
  std::vector<int> at_in;
  std::vector<int> at_out;
  at_in.reserve(n + 1);
  at_out.reserve(n + 1);
  size_t i = 0;
  while (i < n) {
    at_in.push_back(static_cast<int>(i));
    at_out.push_back(static_cast<int>(folded.size()));
    if (!icu_only && (static_cast<unsigned char>(in[i]) & 0x80) == 0) {
      folded.push_back(fold_ascii(t, in[i]));
      ++i;
      continue;
    }
    char32_t c = unicode::next_code_point(in, i);
    unicode::append_utf8(folded, fold_icu(t, c));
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
  auto* t = new Trigram();
  for (int i = 0; i < nargs; i += 2) {
    if (i + 1 >= nargs) {
      delete t;
      return SQLITE_ERROR;
    }
    const char* name = args[i];
    const char* value = args[i + 1];
    if (std::strcmp(value, "0") != 0 && std::strcmp(value, "1") != 0) {
      delete t;
      return SQLITE_ERROR;
    }
    bool on = value[0] == '1';
    if (sqlite3_stricmp(name, "case_sensitive") == 0) {
      t->fold = !on;
    } else if (sqlite3_stricmp(name, "remove_diacritics") == 0) {
      t->remove_diacritics = on;
    } else {
      delete t;
      return SQLITE_ERROR;
    }
  }
  if (t->remove_diacritics && !t->fold) {
    delete t;
    return SQLITE_ERROR;
  }
  *out = reinterpret_cast<Fts5Tokenizer*>(t);
  return SQLITE_OK;
}

void tri_delete(Fts5Tokenizer* p) { delete reinterpret_cast<Trigram*>(p); }

int tri_tokenize(Fts5Tokenizer* p, void* ctx, int, const char* text, int ntext,
                 int (*token)(void*, int, const char*, int, int, int)) {
  const auto* t = reinterpret_cast<const Trigram*>(p);
  std::string_view in(text, ntext > 0 ? static_cast<size_t>(ntext) : 0);
  return windows(*t, in, false, [&](const char* tok, int size, int start, int end) {
    return token(ctx, 0, tok, size, start, end);
  });
}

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

}  // namespace

Status register_trigram(sqlite3* conn) {
  fts5_api* api = fts5_of(conn);
  if (!api) return Error("this SQLite has no FTS5");
  static fts5_tokenizer tok{tri_create, tri_delete, tri_tokenize};
  int rc = api->xCreateTokenizer(api, "trigram", nullptr, &tok, nullptr);
  if (rc != SQLITE_OK) return Error(std::string("registering the trigram tokenizer: ") + sqlite3_errstr(rc));
  return ok();
}

std::vector<TrigramWindow> trigram_windows(std::string_view text, bool case_sensitive, bool remove_diacritics,
                                           bool icu_only) {
  Trigram t;
  t.fold = !case_sensitive;
  t.remove_diacritics = remove_diacritics;
  std::vector<TrigramWindow> out;
  windows(t, text, icu_only, [&](const char* tok, int size, int start, int end) {
    out.push_back(TrigramWindow{std::string(tok, static_cast<size_t>(size)), start, end});
    return SQLITE_OK;
  });
  return out;
}

}  // namespace kv::index::db
