/*
 * Builds the text of a WHERE condition and the values for its placeholders side by side. A caller
 * fills a Conditions through add_filters and add_words or add_negated_words, puts clause() into a
 * statement, then hands values to bind_all. Placeholders are matched by position alone, so a
 * clause and its values are pushed together and in the same order. Ids of online drives are the
 * exception: they are written into the text as numbers.
 */
#include "index/src/search/conditions.h"

#include "core/src/unicode.h"

namespace kv::index {

namespace {

// The clause must say ESCAPE '\', or the escapes in the pattern would be read as ordinary
// characters.
std::string contains(std::string_view text) { return "%" + db::like_escape(text) + "%"; }

// The recognised-text clause; `source` is "speech", "ocr" or empty for both.
std::string said_clause(std::string_view source) {
  // The source goes into the text unbound, so it must be a constant from this code and never user
  // input.
  std::string cond = source.empty() ? "" : "t.source = '" + std::string(source) + "' AND ";
  return "f.id IN (SELECT t.file_id FROM texts t WHERE " + cond +
         "t.id IN (SELECT rowid FROM fts_text WHERE fts_text MATCH ?))";
}

// Counts characters rather than bytes: "é" takes two bytes in UTF-8 but counts as 1.
size_t code_points(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) unicode::next_code_point(text, i);
  return n;
}

// A word matches through the main full-text table, a substring of the name, or recognised text.
// The values follow the placeholders: "cat" binds three, while "4k", too short for the name
// search, binds two.
void add_word(Conditions& c, const Word& w) {
  std::string prefix = search::fts_phrase(w.text, true);
  std::string clause = "(f.id IN (SELECT rowid FROM fts WHERE fts MATCH ?)";
  std::vector<SqlValue> vals{prefix};
  if (code_points(w.text) > 2) {
    clause += " OR f.id IN (SELECT rowid FROM fts_name WHERE fts_name MATCH ?)";
    vals.emplace_back(search::fts_phrase(w.text, false));
  }
  clause += " OR " + said_clause("") + ")";
  vals.emplace_back(prefix);
  c.push(w.negated, std::move(clause), std::move(vals));
}

}  // namespace

void Conditions::push(bool negated, std::string clause, std::vector<SqlValue> vals) {
  // A comparison with a NULL column gives NULL, and NOT NULL is still NULL, which would drop the
  // row. With coalesce, a file with no camera passes a negated camera filter.
  clauses.push_back(negated ? "NOT coalesce((" + clause + "), 0)" : std::move(clause));
  for (auto& v : vals) values.push_back(std::move(v));
}

std::string Conditions::clause() const {
  if (clauses.empty()) return "1";
  std::string out;
  for (size_t i = 0; i < clauses.size(); ++i) {
    if (i) out += " AND ";
    // Joined without brackets, and AND binds tighter than OR, so a clause with an OR at its top
    // level must bring its own.
    out += clauses[i];
  }
  return out;
}

namespace search {

std::string fts_phrase(std::string_view text, bool prefix) {
  std::string out = "\"";
  for (char c : text) {
    // Inside quotes, words such as AND or OR lose their meaning as operators. With prefix set,
    // ca"t becomes "ca""t"*.
    if (c == '"') out += "\"\"";
    else if (c == '\0') out += ' ';
    else out += c;
  }
  // The star must stand outside the quotes to mean a prefix; inside it would be part of the text.
  out += prefix ? "\"*" : "\"";
  return out;
}

std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

std::string id_list(const std::vector<int64_t>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i]);
  }
  return out;
}

// The returned position lets calls be chained when one statement takes several sets of values, as
// keyword_ids does for its two arms.
int bind_all(db::Stmt& st, const std::vector<SqlValue>& values, int first) {
  for (const auto& v : values) {
    if (const auto* s = std::get_if<std::string>(&v)) st.bind(first++, *s);
    else st.bind(first++, std::get<double>(v));
  }
  return first;
}

// The column goes into the text as it is, so it must be a fixed expression. Tolerance matters only
// to Eq: 24 with 0.5 accepts 23.5 up to but not including 24.5, so 23.976 matches.
void push_cmp(Conditions& c, bool negated, std::string_view column, const Cmp& cmp, double tolerance) {
  std::string col(column);
  auto between = [&](double low, double high) {
    c.push(negated, "(" + col + " >= ? AND " + col + " < ?)", {low, high});
  };
  switch (cmp.op) {
    case Cmp::Eq:
      if (tolerance > 0) between(cmp.value - tolerance, cmp.value + tolerance);
      else c.push(negated, col + " = ?", {cmp.value});
      break;
    case Cmp::Gt: c.push(negated, col + " > ?", {cmp.value}); break;
    case Cmp::Ge: c.push(negated, col + " >= ?", {cmp.value}); break;
    case Cmp::Lt: c.push(negated, col + " < ?", {cmp.value}); break;
    case Cmp::Le: c.push(negated, col + " <= ?", {cmp.value}); break;
    // The low end is included and the high end isn't, so adjoining ranges share no value.
    case Cmp::Range: between(cmp.value, cmp.high); break;
  }
}

// Separate filters must all hold, while the values listed within one filter are alternatives.
void add_filters(Conditions& c, const ParsedQuery& q, const OnlineDrives& online) {
  for (const auto& [f, neg] : q.filters) {
    switch (f.variant) {
      case Filter::Kind: {
        std::vector<std::string> parts;
        std::vector<SqlValue> vals;
        if (!f.kinds.empty()) {
          parts.push_back("f.kind IN (" + placeholders(f.kinds.size()) + ")");
          for (auto k : f.kinds) vals.emplace_back(std::string(media::kind_text(k)));
        }
        if (f.raw) {
          // The number of placeholders must equal the number of extensions in the loop below.
          parts.push_back("f.ext IN (?,?,?,?,?)");
          for (const char* e : {"braw", "r3d", "ari", "arx", "crm"}) vals.emplace_back(std::string(e));
        }
        // Leaves the switch without adding a condition, so a filter with nothing in it restricts
        // nothing.
        if (parts.empty()) break;
        std::string clause = "(" + parts[0];
        for (size_t i = 1; i < parts.size(); ++i) clause += " OR " + parts[i];
        c.push(neg, clause + ")", std::move(vals));
        break;
      }
      case Filter::Extension: {
        if (f.list.empty()) break;
        std::vector<SqlValue> vals(f.list.begin(), f.list.end());
        c.push(neg, "f.ext IN (" + placeholders(f.list.size()) + ")", std::move(vals));
        break;
      }
      case Filter::Drive: {
        std::string inner;
        std::vector<SqlValue> vals;
        for (size_t i = 0; i < f.list.size(); ++i) {
          if (i) inner += " OR ";
          // Three placeholders for each drive, so its text is bound three times: two drives need
          // six values. The key is compared with case.
          inner += "name = ? COLLATE NOCASE OR volume_id = ? COLLATE NOCASE OR key = ?";
          vals.emplace_back(f.list[i]);
          vals.emplace_back(f.list[i]);
          vals.emplace_back(f.list[i]);
        }
        // Here an empty list matches no drive, unlike the empty kind and extension filters, and
        // keeps the SQL valid.
        if (inner.empty()) inner = "0";
        c.push(neg, "f.drive_id IN (SELECT id FROM drives WHERE " + inner + ")", std::move(vals));
        break;
      }
      case Filter::Folder:
        if (!f.text.empty() && f.text.front() == '/') {
          // A leading slash anchors the text at the drive's root: "/trips/may" matches
          // "trips/may/a.jpg". Files in the root have an empty parent, and iif keeps their path
          // from starting with a slash.
          c.push(neg, "iif(f.parent = '', f.name, f.parent || '/' || f.name) LIKE ? ESCAPE '\\'",
                 {db::like_escape(std::string_view(f.text).substr(1)) + "%"});
        } else {
          c.push(neg, "f.parent LIKE ? ESCAPE '\\'", {contains(f.text)});
        }
        break;
      case Filter::Name: c.push(neg, "f.name LIKE ? ESCAPE '\\'", {contains(f.text)}); break;
      case Filter::Camera: c.push(neg, "f.camera LIKE ? ESCAPE '\\'", {contains(f.text)}); break;
      case Filter::Lens: c.push(neg, "f.lens LIKE ? ESCAPE '\\'", {contains(f.text)}); break;
      case Filter::Codec:
        c.push(neg, "(f.video_codec LIKE ? ESCAPE '\\' OR f.audio_codec LIKE ? ESCAPE '\\')",
               {contains(f.text), contains(f.text)});
        break;
      case Filter::Format: c.push(neg, "f.format LIKE ? ESCAPE '\\'", {contains(f.text)}); break;
      case Filter::Tag:
        c.push(neg, "EXISTS (SELECT 1 FROM tags t WHERE t.file_id = f.id AND t.tag = ? COLLATE NOCASE)", {f.text});
        break;
      case Filter::Said: c.push(neg, said_clause("speech"), {fts_phrase(f.text, true)}); break;
      case Filter::OnScreenText: c.push(neg, said_clause("ocr"), {fts_phrase(f.text, true)}); break;
      case Filter::Iso: push_cmp(c, neg, "f.iso", f.cmp, 0); break;
      case Filter::FrameRate: push_cmp(c, neg, "f.frame_rate", f.cmp, 0.5); break;
      case Filter::Width: push_cmp(c, neg, "f.width", f.cmp, 0); break;
      case Filter::Height: push_cmp(c, neg, "f.height", f.cmp, 0); break;
      // The longer side counts, so 1080×1920 and 1920×1080 both have 1920. SQLite's max gives NULL
      // if either side is unknown, and such a file doesn't match.
      case Filter::Resolution: push_cmp(c, neg, "max(f.width, f.height)", f.cmp, 0); break;
      case Filter::Duration: push_cmp(c, neg, "f.duration", f.cmp, 0.5); break;
      case Filter::Size: push_cmp(c, neg, "f.size", f.cmp, 0); break;
      // Files without a capture time are judged by their modification time.
      case Filter::Date: push_cmp(c, neg, "coalesce(f.captured_at, f.mtime)", f.cmp, 0); break;
      case Filter::Online: {
        std::vector<int64_t> ids;
        for (const auto& [id, drive] : online) ids.push_back(id);
        bool want_online = neg ? !f.yes : f.yes;
        // Negation and a "no" cancel out in want_online, so the clause is negated at most once.
        // With no drive online the list is empty, which SQLite accepts as matching nothing: online
        // finds no files, offline finds all.
        c.push(!want_online, "f.drive_id IN (" + id_list(ids) + ")");
        break;
      }
    }
  }
}

void add_words(Conditions& c, const ParsedQuery& q) {
  for (const auto& w : q.words) add_word(c, w);
}

// Used by keyword_ids where the full-text match already covers the positive words, so checking
// them again would only cost time.
void add_negated_words(Conditions& c, const ParsedQuery& q) {
  for (const auto& w : q.words) {
    if (w.negated) add_word(c, w);
  }
}

}  // namespace search

}  // namespace kv::index
