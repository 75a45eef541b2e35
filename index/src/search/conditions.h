#pragma once
// A parsed query as SQL conditions over the files table (aliased f). Clauses are fixed
// texts with "?" placeholders: what a user typed or a peer sent reaches the database
// only as bound values (LIKE patterns escaped, full-text terms quoted as phrases).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/error.h"
#include "index/src/db.h"
#include "index/src/drive.h"
#include "index/src/search/query.h"

namespace kv::index {

using SqlValue = std::variant<std::string, double>;

struct Conditions {
  std::vector<std::string> clauses;
  std::vector<SqlValue> values;

  // Adds the clause, or "NOT coalesce(({}), 0)" around it when negated.
  void push(bool negated, std::string clause, std::vector<SqlValue> vals = {});
  // The clauses joined with " AND ", or "1" when there are none.
  std::string clause() const;
};

namespace search {

using OnlineDrives = std::map<int64_t, Drive>;

void add_filters(Conditions& c, const ParsedQuery& q, const OnlineDrives& online);
void push_cmp(Conditions& c, bool negated, std::string_view column, const Cmp& cmp, double tolerance);
void add_words(Conditions& c, const ParsedQuery& q);
// Only the negated words (the candidates of search by meaning).
void add_negated_words(Conditions& c, const ParsedQuery& q);

// `text` as an FTS5 phrase: double quotes doubled, the whole quoted, "*" after it when
// `prefix`. A NUL byte, which would cut the phrase short, becomes a space.
std::string fts_phrase(std::string_view text, bool prefix);
// "?,?,?" for n values.
std::string placeholders(size_t n);
// Ids as decimal numbers joined with ",".
std::string id_list(const std::vector<int64_t>& ids);

// Binds `values` to `st` from position `first` on; gives the next free position.
int bind_all(db::Stmt& st, const std::vector<SqlValue>& values, int first = 1);

}  // namespace search

}  // namespace kv::index
