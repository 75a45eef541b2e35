// The download list's records: an entry's id and its menu line.
#include "core/src/format.h"
#include "core/src/unicode.h"
#include "tray/src/main/app.h"

namespace kv::shell::links {

namespace {

// The longest reason a line shows, in characters: a menu line doesn't wrap.
constexpr size_t kReasonMost = 80;

std::string without_final_stops(std::string text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

const std::string& Download::id() const {
  return std::visit([](const auto& ticket) -> const std::string& { return ticket.id; }, link);
}

// The item's name and the reasons a download waits or failed may be the sender's words.
std::string Download::line() const {
  // A saved item goes by the name it was saved under ("greeting 2.wav" beside an earlier
  // "greeting.wav").
  const auto* done = std::get_if<Downloaded>(&state);
  const std::optional<std::string> shown =
      done && done->path.has_filename() ? std::optional<std::string>(done->path.filename().string()) : name;
  std::string head = (shown ? unicode::peer_words(*shown, 50) : std::string("Shared item")) + " \u2014 ";
  struct Tail {
    std::string operator()(const Connecting&) const { return "Connecting\u2026"; }
    std::string operator()(const Progress& p) const { return format::bytes(p.done) + " of " + format::bytes(p.total); }
    std::string operator()(const Waiting& w) const {
      std::string reason = without_final_stops(unicode::without_controls(w.reason));
      if (reason.size() > 6 && reason.rfind("Waiting", 0) == 0) return unicode::cut_whole(reason, kReasonMost);
      return "Waiting: " + unicode::peer_words(reason, kReasonMost);
    }
    std::string operator()(const Downloaded& d) const {
      if (d.skipped == 0) return "Downloaded";
      return "Downloaded, " + format::count(d.skipped) + (d.skipped == 1 ? " item" : " items") + " left out";
    }
    std::string operator()(const Failed& f) const {
      return unicode::peer_words(without_final_stops(unicode::without_controls(f.message)), kReasonMost);
    }
  };
  return head + std::visit(Tail{}, state);
}

}  // namespace kv::shell::links
