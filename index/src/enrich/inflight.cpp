/*
 * Keeps an append-only journal of which file each stage is working on, and turns what a dead
 * process left there into failed attempts. Stages append a start and an end line around each file,
 * and an orderly stop appends a line that cancels the starts before it. On settling, the text is
 * replayed into the ids still open per stage, their rows are updated in one transaction, and the
 * journal is emptied last.
 */
#include "index/src/enrich/inflight.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "core/src/fs.h"

namespace kv::index::enrich {

namespace {

constexpr const char* kJournal = "enrich-inflight";
// The line of an orderly stop.
constexpr char kOrderlyStop[] = "=stopped\n";
// Stages whose failures the journal may record, with their columns.
constexpr std::string_view kStages[] = {"probe", "preview", "embed", "frames", "vision", "speech"};

}  // namespace

Inflight::Inflight(const std::filesystem::path& index_root, std::string stage) : stage_(std::move(stage)) {
  fd_ = ::open((index_root / kJournal).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

Inflight::~Inflight() {
  if (fd_ >= 0) ::close(fd_);
}

// Builds the whole line first, such as "+speech 42", and hands it over in a single write, so lines
// from several workers sharing the descriptor don't mix. A failed write is ignored: the journal
// must not stop the work.
void Inflight::note(char sign, int64_t file_id) const {
  if (fd_ < 0) return;
  std::string line = std::string(1, sign) + stage_ + " " + std::to_string(file_id) + "\n";
  (void)!::write(fd_, line.data(), line.size());
}

void note_orderly_stop(const std::filesystem::path& index_root) {
  // Opened without O_CREAT, so a stop with no journal leaves none behind.
  int fd = ::open((index_root / kJournal).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;  // no journal: nothing is in flight
  (void)!::write(fd, kOrderlyStop, sizeof kOrderlyStop - 1);
  ::close(fd);
}

std::map<std::string, std::vector<int64_t>> left_in_flight(std::string_view journal) {
  // A multiset, because one file may be started twice: "+probe 7", "+probe 7", "-probe 7" still
  // leaves 7 open.
  std::map<std::string, std::multiset<int64_t>> open;
  size_t at = 0;
  while (at < journal.size()) {
    size_t nl = journal.find('\n', at);
    if (nl == std::string_view::npos) break;  // a torn last line says nothing
    std::string_view line = journal.substr(at, nl - at);
    at = nl + 1;
    // The size less 2 drops the newline and the terminating zero, as `line` has neither.
    if (line == std::string_view(kOrderlyStop, sizeof kOrderlyStop - 2)) {
      open.clear();
      continue;
    }
    size_t sp = line.find(' ');
    // A space before position 2 would mean an empty stage name after the sign.
    if (sp == std::string_view::npos || sp < 2 || (line[0] != '+' && line[0] != '-')) continue;
    std::string stage(line.substr(1, sp - 1));
    int64_t id = 0;
    auto digits = line.substr(sp + 1);
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (err != std::errc() || end != digits.data() + digits.size()) continue;
    auto& ids = open[stage];
    if (line[0] == '+') {
      ids.insert(id);
    } else if (auto it = ids.find(id); it != ids.end()) {
      ids.erase(it);
    }
  }
  std::map<std::string, std::vector<int64_t>> out;
  for (auto& [stage, ids] : open) {
    std::vector<int64_t> v(ids.begin(), ids.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    if (!v.empty()) out[stage] = std::move(v);
  }
  return out;
}

Status settle_in_flight(db::Connection& conn, const std::filesystem::path& index_root) {
  auto path = index_root / kJournal;
  auto text = fs::read_file(path);
  if (!text.ok()) return ok();  // no journal: nothing was left in flight
  auto left = left_in_flight(*text);
  if (!left.empty()) {
    KV_TRY(auto tx, db::Transaction::begin(conn));
    for (const auto& [stage, ids] : left) {
      // The stage name becomes part of the column names in the SQL text, where it can't be bound,
      // so just the listed names get through.
      if (std::find(std::begin(kStages), std::end(kStages), stage) == std::end(kStages)) continue;
      std::string sql = "UPDATE files SET " + stage + "_state = 2, " + stage + "_attempts = " + stage +
                        "_attempts + 1, error = ?2 WHERE id = ?1 AND " + stage + "_state IN (0, 2)";
      KV_TRY(db::Stmt st, db::Stmt::prepare(conn, sql));
      for (int64_t id : ids) {
        st.bind(1, id).bind(2, kStoppedIn);
        KV_CHECK(st.run());
        st.reset();
      }
    }
    KV_CHECK(tx.commit());
  }
  // Emptied after the commit: if the update fails, the lines stay for another try.
  if (::truncate(path.c_str(), 0) != 0) return Error::from_errno(errno, "couldn't empty the enrichment journal");
  return ok();
}

}  // namespace kv::index::enrich
