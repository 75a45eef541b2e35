// The data API's routing: addresses, query strings, replies, the web app's files and
// the thumbnail route.

#include "library/src/api.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/src/unicode.h"
#include "index/src/search/records.h"

namespace kv::library::api {

namespace {

constexpr std::string_view kJson = "application/json";
constexpr uint32_t kThumbDefault = 512, kThumbMin = 32, kThumbMax = 2048;

// Gives -1 for a character that isn't a hex digit, which percent_decode uses to leave a malformed
// escape as it stands.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Digits with an optional leading '+' (and '-' when `allow_minus`); nothing else.
template <class T>
std::optional<T> parse_integer(std::string_view text, bool allow_minus) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || (allow_minus && text[0] == '-'))) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // A sign alone has no digits and is refused.
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // The digits are read without their sign into the widest type, so one overflow check by
  // from_chars serves every T; the narrower limits follow below.
  uint64_t magnitude = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if constexpr (std::is_signed_v<T>) {
    constexpr uint64_t max = static_cast<uint64_t>(std::numeric_limits<T>::max());
    if (negative) {
      // The lowest value has no positive counterpart: for int64_t, -9223372036854775808 has the
      // magnitude max + 1, which can't be cast and then negated, so it is returned directly.
      if (magnitude > max + 1) return std::nullopt;
      return magnitude == max + 1 ? std::numeric_limits<T>::min() : -static_cast<T>(magnitude);
    }
    if (magnitude > max) return std::nullopt;
    return static_cast<T>(magnitude);
  } else {
    if (magnitude > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(magnitude);
  }
}

}  // namespace

Reply Reply::json(const Json& value) {
  return Reply{json::compact(index::sorted(value)), std::string(kJson), 200, false};
}

Reply Reply::error(uint16_t status, std::string text) {
  Reply r = json(Json{{"error", std::move(text)}});
  r.status = status;
  return r;
}

// Works on bytes and repairs the text only at the end, because one character may be spread over
// several escapes: %C3%A9 is a single letter. Checking each byte alone would destroy it.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must be there: "%41" gives "A", while "%4" and "%zz" are kept literally.
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else if (c == '+') {
      // A plus sign means a space here, so a literal plus has to arrive as %2B.
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return unicode::from_utf8_lossy(out);
}

// Splits before decoding, so an escaped & or = stays inside its key or value. Empty pieces are
// skipped, a key without = gets an empty value and the last of several equal keys wins:
// "a=1&&b&a=2" gives a = 2 and b empty.
Query parse_query_string(std::string_view query) {
  Query out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string key = percent_decode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : percent_decode(piece.substr(eq + 1));
    out[std::move(key)] = std::move(value);
  }
  return out;
}

// A missing key and an unreadable number both give nothing, so callers can't tell them apart and
// use their default for either.
std::optional<uint64_t> number_u64(const Query& q, const std::string& key) {
  auto it = q.find(key);
  if (it == q.end()) return std::nullopt;
  return parse_integer<uint64_t>(it->second, false);
}

std::optional<int64_t> number_i64(const Query& q, const std::string& key) {
  auto it = q.find(key);
  if (it == q.end()) return std::nullopt;
  return parse_integer<int64_t>(it->second, true);
}

// A host that isn't the app's own becomes the first part of the route: host "api" with path
// "/search?q=x" gives the route "/api/search" and the query "q=x", just as host "app" with path
// "/api/search?q=x" does.
Target split_address(std::string_view address) {
  std::string_view rest = address;
  if (size_t p = address.find("://"); p != std::string_view::npos) rest = address.substr(p + 3);
  std::string host, path;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    host = rest.substr(0, slash);
    path = rest.substr(slash);
  } else if (starts_with(address, "/")) {
    host = "app";
    path = rest;
  } else {
    host = rest;
    path = "/";
  }
  Target t;
  if (size_t qm = path.find('?'); qm != std::string::npos) {
    t.query = path.substr(qm + 1);
    path.resize(qm);
  }
  // The host may carry a query too (an address such as "tarvolk://app?x").
  if (size_t qm = host.find('?'); qm != std::string::npos && t.query.empty()) {
    t.query = host.substr(qm + 1);
    host.resize(qm);
  }
  // Without its eight-character prefix, a host ending in "localhost" can become plain "localhost",
  // which the next line counts as the app itself.
  if (host.size() > 7 && starts_with(host, "tarvolk.")) host.erase(0, 8);
  t.route = (host == "localhost" || host == "app" || host.empty()) ? path : "/" + host + path;
  return t;
}

// Only the clock's address is kept, so the clock must outlive the Api.
Api::Api(std::shared_ptr<index::Index> index, StatusSource status, std::shared_ptr<Desktop> desktop, Clock& clock)
    : index_(std::move(index)), status_(std::move(status)), desktop_(std::move(desktop)), clock_(&clock) {}

void Api::received(std::string_view address) {
  Target t = split_address(address);
  if (t.route == "/" || t.route == "/index.html") {
    // A fresh page numbers its searches from 1 again.
    latest_seq_.store(0, std::memory_order_relaxed);
    return;
  }
  // The 12 added below is the length of "/api/search?", so parsing starts right after the question
  // mark.
  size_t at = address.find("/api/search?");
  if (at == std::string_view::npos) return;
  auto seq = number_u64(parse_query_string(address.substr(at + 12)), "seq");
  if (!seq) return;
  // Only ever raises the number. A failed exchange reloads `cur`, so the loop also ends when
  // another thread has stored a higher one: with 7 stored, a late 5 changes nothing.
  uint64_t cur = latest_seq_.load(std::memory_order_relaxed);
  while (cur < *seq && !latest_seq_.compare_exchange_weak(cur, *seq, std::memory_order_relaxed)) {
  }
}

Reply Api::handle(std::string_view method, std::string_view address, std::string_view body) {
  Target t = split_address(address);
  const std::string& route = t.route;
  // The page, its script and its style sheet need no index, so they load even when the index is
  // null and the routes below answer 503.
  if (route == "/" || route == "/index.html")
    return Reply{std::string(page_html()), "text/html; charset=utf-8", 200, false};
  if (route == "/app.js") return Reply{std::string(app_js()), "text/javascript; charset=utf-8", 200, false};
  if (route == "/app.css") return Reply{std::string(app_css()), "text/css; charset=utf-8", 200, false};
  Query q = parse_query_string(t.query);
  if (starts_with(route, "/thumb/")) return thumb(route, q);
  if (starts_with(route, "/api/")) return data(method, route, q, body);
  return Reply::error(404, "not found");
}

Reply Api::thumb(const std::string& route, const Query& q) {
  if (!index_) return Reply::error(503, "no index");
  // Skips the seven characters of "/thumb/", which handle() has already matched.
  std::string_view id_text = std::string_view(route).substr(7);
  while (id_text.size() >= 4 && id_text.substr(id_text.size() - 4) == ".jpg") id_text.remove_suffix(4);
  auto id = parse_integer<int64_t>(id_text, true);
  if (!id) return Reply::error(400, "bad file id");
  uint32_t size = kThumbDefault;
  if (auto it = q.find("px"); it != q.end()) {
    // An unreadable size keeps the default of 512; a readable one is brought into range, so 10
    // becomes 32 and 9999 becomes 2048.
    if (auto px = parse_integer<uint32_t>(it->second, false)) size = std::clamp(*px, kThumbMin, kThumbMax);
  }
  auto rec = record_of(*id);
  if (!rec.ok()) return Reply::error(404, rec.error().to_string());
  std::string key = drive_key(rec->hit);
  auto picture = [](index::Preview p) { return Reply{std::move(p.jpeg), "image/jpeg", 200, true}; };
  // A frame that fails or doesn't exist isn't an error: the request falls through to the preview
  // of the whole file.
  if (auto t = number_u64(q, "t")) {
    auto frame = index_->frame_jpeg(key, rec->hit.path, *t, size);
    if (frame.ok() && *frame) return picture(std::move(**frame));
  }
  auto preview = index_->preview_jpeg(key, rec->hit.path, size);
  if (!preview.ok()) return Reply::error(404, preview.error().to_string());
  if (!*preview) return Reply::error(404, "no preview");
  return picture(std::move(**preview));
}

Reply Api::data(std::string_view method, const std::string& route, const Query& q, std::string_view body) {
  if (!index_) return Reply::error(503, "The search index couldn't open.");
  // Errors of these routes become status 400, so an unknown file id gives 400 here but 404 from
  // the thumbnail route. Search, status and facets don't pass through this and report their
  // troubles inside a normal answer.
  auto answer = [](const Result<Json>& r) {
    return r.ok() ? Reply::json(*r) : Reply::error(400, r.error().to_string());
  };
  if (route == "/api/search") return Reply::json(search(q));
  if (route == "/api/status") return Reply::json(status());
  if (route == "/api/facets") return Reply::json(facets());
  if (route == "/api/drives") return answer(drives_json());
  if (route == "/api/list") return answer(list(q));
  if (route == "/api/file") return answer(file(q));
  if (route == "/api/apps") return answer(apps(q));
  // An action sent with another method than POST falls through to the 404 below.
  if (route == "/api/action" && method == "POST") return action(body, q);
  return Reply::error(404, "no such endpoint " + route);
}

// Uses the index without a null check, so callers must have ruled out a missing one. A failed read
// passes its own error on; a read that finds no such file becomes NotFound.
Result<index::FileRecord> Api::record_of(int64_t id) {
  KV_TRY(auto rec, index_->file_by_id(id));
  if (!rec) return Error("file " + std::to_string(id) + " isn't in the index", ErrorKind::NotFound);
  return std::move(*rec);
}

}  // namespace kv::library::api
