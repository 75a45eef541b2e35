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
  if (c < 0x80) return c;
  UErrorCode err = U_ZERO_ERROR;
  const UNormalizer2* nfd = unorm2_getNFDInstance(&err);
  if (U_FAILURE(err)) return c;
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

char32_t fold_char(const Trigram& t, char32_t c) {
  if (!t.fold) return c;
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  char32_t lower = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
  if (t.remove_diacritics) lower = static_cast<char32_t>(u_tolower(static_cast<UChar32>(strip_diacritics(lower))));
  return lower;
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
  // Each character's folded UTF-8 form and the byte offset where it starts.
  struct Ch {
    int start;
    std::string folded;
  };
  std::vector<Ch> chars;
  size_t i = 0;
  while (i < in.size()) {
    int start = static_cast<int>(i);
    char32_t c = unicode::next_code_point(in, i);
    Ch ch{start, {}};
    unicode::append_utf8(ch.folded, fold_char(*t, c));
    chars.push_back(std::move(ch));
  }
  std::string tok;
  for (size_t k = 0; k + 3 <= chars.size(); ++k) {
    tok.clear();
    tok += chars[k].folded;
    tok += chars[k + 1].folded;
    tok += chars[k + 2].folded;
    int end = k + 3 < chars.size() ? chars[k + 3].start : static_cast<int>(in.size());
    int rc = token(ctx, 0, tok.data(), static_cast<int>(tok.size()), chars[k].start, end);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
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

}  // namespace kv::index::db
