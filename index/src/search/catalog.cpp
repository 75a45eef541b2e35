/*
 * Turns what the index gives into the records that a remote::Catalog caller receives. Each
 * IndexCatalog method asks the shared Index anew, passes a failure straight up, and maps the
 * answer with the helpers in the catalog namespace. A file becomes an item in one place,
 * item_from_hit, whether it came from a search, a folder listing or a lookup by path, so its
 * fields agree in all three. Display text such as the one-line summary and the labelled details is
 * made here too, from optional metadata that is left out where absent.
 */
#include "index/src/search/catalog.h"

#include <cmath>
#include <cstdio>

#include "core/src/format.h"
#include "core/src/unicode.h"
#include "index/src/enrich/enrich.h"

namespace kv::index {

namespace protocol = remote::protocol;

namespace catalog {

namespace {

constexpr const char* kDot = " \u00B7 ";

// Seconds rounded half away from zero, never below 0.
uint64_t whole_seconds(double s) {
  double r = std::round(s);
  // NaN fails the first test and infinity the second, so both give 0. The cap of 1e18 keeps the
  // cast within uint64_t, since casting a double that doesn't fit is undefined.
  return r > 0 && std::isfinite(r) ? static_cast<uint64_t>(std::min(r, 1e18)) : 0;
}

// Rounds before splitting into units, so that 59.7 gives "1:00" and not "0:60". Hours appear from
// 3600 on: 75 gives "1:15", 3599.6 gives "1:00:00".
std::string clock_text(double seconds) {
  uint64_t s = whole_seconds(seconds);
  char buf[64];
  if (s < 3600) std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                              static_cast<unsigned long long>(s % 60));
  else std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                     static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
  return buf;
}

std::string times_sign(uint32_t w, uint32_t h) { return std::to_string(w) + "\u00D7" + std::to_string(h); }

// Year, month, day, hour and minute of Unix seconds in UTC.
std::string utc_text(int64_t t) {
  // Division in C++ cuts toward zero, so times before 1970 are rounded down by hand. For t = -1
  // this gives day -1 and leaves secs = 86399, which is 23:59 on 1969-12-31; secs stays within 0
  // to 86399.
  int64_t days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
  int64_t secs = t - days * 86400;
  // Civil date from days since 1970-01-01.
  int64_t z = days + 719468;
  // Works in 400-year eras of 146097 days, with years starting on 1 March so that a leap day falls
  // last. For day 0, z = 719468 gives era 4, doe 135080 and yoe 369, so y = 1969.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. For day 0, doy = 306 gives mp = 10, d = 1 and m = 1.
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so they move on by one: 1969
  // becomes 1970 for day 0.
  if (m <= 2) ++y;
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld UTC", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(secs / 3600),
                static_cast<long long>(secs / 60 % 60));
  return buf;
}

}  // namespace

// At most three decimals, with trailing zeros and then a bare point removed: 29.97 stays "29.97",
// 25 gives "25". Stripping stops at the point, so 100 keeps its own zeros.
std::string trim_float(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", x);
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Joins the known facts in a fixed order, for example "1920×1080 · 1:15 · h264". The file's size
// stands in when none is known, so the line isn't left blank.
std::string summary_line(const SearchHit& h) {
  std::vector<std::string> parts;
  if (h.width && h.height) parts.push_back(times_sign(*h.width, *h.height));
  if (h.duration_secs && (h.kind == media::MediaKind::Video || h.kind == media::MediaKind::Audio))
    parts.push_back(clock_text(*h.duration_secs));
  // The container format is shown only when there is no codec.
  if (h.codec) parts.push_back(*h.codec);
  else if (h.format) parts.push_back(*h.format);
  if (h.camera) parts.push_back(*h.camera);
  if (parts.empty()) return format::bytes(h.size);
  std::string out = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) out += kDot + parts[i];
  return out;
}

// Labels are the map's keys, so the result is ordered by label and not by the order of the calls
// below. Missing and empty values get no entry.
std::map<std::string, std::string> details(const media::MediaInfo& info) {
  std::map<std::string, std::string> out;
  auto put = [&](const std::string& label, const std::optional<std::string>& value) {
    if (value && !value->empty()) out[label] = *value;
  };
  put("Format", info.format);
  if (info.width && info.height) put("Dimensions", times_sign(*info.width, *info.height));
  if (info.duration_secs) put("Duration", clock_text(*info.duration_secs));
  if (info.frame_rate) put("Frame rate", trim_float(*info.frame_rate) + " fps");
  put("Codec", info.video_codec);
  std::vector<std::string> audio;
  if (info.audio_codec) audio.push_back(*info.audio_codec);
  if (info.audio_channels) audio.push_back(std::to_string(*info.audio_channels) + " ch");
  // Dividing by 1000.0 keeps the fraction: 44100 gives "44.1 kHz", 48000 gives "48 kHz".
  if (info.sample_rate) audio.push_back(trim_float(*info.sample_rate / 1000.0) + " kHz");
  if (!audio.empty()) {
    std::string a = audio[0];
    for (size_t i = 1; i < audio.size(); ++i) a += kDot + audio[i];
    put("Audio", a);
  }
  if (info.captured_at) put("Captured", utc_text(*info.captured_at));
  put("Camera", enrich::camera_name(info));
  put("Lens", info.lens);
  if (info.iso) put("ISO", std::to_string(*info.iso));
  if (info.gps) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.5f, %.5f", info.gps->first, info.gps->second);
    put("Location", std::string(buf));
  }
  // Extra pairs come last, so one whose label equals a label set above replaces that value. A key
  // such as "color-space" is shown as "Color space".
  for (const auto& [key, value] : info.extra) {
    std::string label = key;
    for (char& c : label) {
      if (c == '-' || c == '_') c = ' ';
    }
    if (!label.empty()) {
      size_t i = 0;
      // Moves i past the first whole code point, so a first letter of several UTF-8 bytes is
      // uppercased as one and not cut in half.
      unicode::next_code_point(label, i);
      label = unicode::to_upper(label.substr(0, i)) + label.substr(i);
    }
    put(label, value);
  }
  return out;
}

protocol::CatalogItem item_from_hit(const SearchHit& h) {
  protocol::CatalogItem it;
  it.drive = h.drive;
  it.path = h.path;
  it.name = h.name;
  it.is_dir = false;
  it.kind = std::string(media::kind_text(h.kind));
  it.size = h.size;
  // The field is unsigned: a time before 1970 would wrap to a huge number, so it is left unset.
  if (h.mtime >= 0) it.modified = static_cast<uint64_t>(h.mtime);
  it.captured = h.captured_at;
  it.online = h.online;
  it.width = h.width;
  it.height = h.height;
  // The helper serves here as a plain rounder to whole milliseconds: 12.3456 s gives 12346. Unlike
  // the summary, this is set for any kind of file with a duration.
  if (h.duration_secs) it.duration_ms = whole_seconds(*h.duration_secs * 1000);
  it.has_thumbnail = h.has_thumbnail;
  it.summary = summary_line(h);
  it.volume_id = h.volume_id;
  it.moment_ms = h.moment_ms;
  it.snippet = h.snippet;
  return it;
}

// An entry with a hit is a file and takes its drive and online state from that hit. One without is
// a folder, and only then do the two drive arguments count.
protocol::CatalogItem item_from_entry(const std::string& drive, const IndexedEntry& e, bool drive_online) {
  if (e.hit) return item_from_hit(*e.hit);
  protocol::CatalogItem it;
  it.drive = drive;
  it.path = e.path;
  it.name = e.name;
  it.is_dir = true;
  it.kind = "other";
  if (e.mtime && *e.mtime >= 0) it.modified = static_cast<uint64_t>(*e.mtime);
  it.online = drive_online;
  return it;
}

}  // namespace catalog

namespace {

// No preview is a successful answer without an image, which callers can tell apart from a failure.
std::optional<remote::CatalogImage> image_of(std::optional<Preview> p) {
  if (!p) return std::nullopt;
  return remote::CatalogImage{std::move(p->jpeg), p->width, p->height};
}

// Folds only A to Z and compares other bytes exactly, so "É" and "é" differ. SQLite's NOCASE, used
// by the drive filter, folds the same letters.
bool ascii_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<protocol::CatalogItem>> IndexCatalog::search(const std::string& query, uint32_t limit,
                                                                uint32_t offset) {
  SearchOptions o;
  o.query = query;
  o.limit = limit;
  o.offset = offset;
  o.mode = SearchMode::Auto;
  o.sort = Sort::Relevance;
  KV_TRY(SearchResults found, index_->search(o));
  // A peer can't be shown that part of its search is missing: it gets the failure.
  if (found.semantic_error) return Error(*found.semantic_error).context("search by meaning failed");
  std::vector<protocol::CatalogItem> out;
  for (const auto& h : found.hits) out.push_back(catalog::item_from_hit(h));
  return out;
}

Result<std::optional<remote::CatalogImage>> IndexCatalog::thumbnail(const std::string& drive, const std::string& path,
                                                                    uint32_t max_px) {
  KV_TRY(auto p, index_->preview_jpeg(drive, path, max_px));
  return image_of(std::move(p));
}

Result<remote::CatalogFileInfo> IndexCatalog::file_info(const std::string& drive, const std::string& path) {
  KV_TRY(auto rec, index_->file(drive, path));
  // The lookup itself succeeded, so the caller gets NotFound rather than a failure of the index.
  if (!rec) return Error(path + " isn't in the index", ErrorKind::NotFound);
  remote::CatalogFileInfo info;
  if (rec->info) info.details = catalog::details(*rec->info);
  // Must follow the assignment above, which replaces the whole map and would drop this entry.
  if (!rec->moments.empty()) info.details["Moments"] = std::to_string(rec->moments.size());
  for (const auto& [tag, score] : rec->tags) info.tags.push_back(tag);
  info.item = catalog::item_from_hit(rec->hit);
  return info;
}

Result<std::vector<protocol::CatalogDrive>> IndexCatalog::drives() {
  KV_TRY(auto all, index_->drives());
  std::vector<protocol::CatalogDrive> out;
  for (const auto& d : all) {
    protocol::CatalogDrive c;
    c.name = d.name;
    c.volume_id = d.volume_id;
    c.online = d.online;
    c.files = d.files;
    c.total_bytes = d.total_bytes;
    // A negative time becomes 0 rather than unset, so the drive still counts as scanned.
    if (d.scan_finished) c.last_scanned = *d.scan_finished < 0 ? 0 : static_cast<uint64_t>(*d.scan_finished);
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<protocol::CatalogItem>> IndexCatalog::list(const std::string& drive, const std::string& path,
                                                              const remote::CatalogRoom& room) {
  KV_TRY(auto all, index_->drives());
  bool online = false;
  for (const auto& d : all) {
    // Callers may name a drive by its name or its volume id, in either case of ASCII letters. One
    // online match is enough.
    if (d.online && (ascii_equal(d.name, drive) || (d.volume_id && ascii_equal(*d.volume_id, drive)))) online = true;
  }
  KV_TRY(auto entries, index_->list_dir(drive, path));
  std::vector<protocol::CatalogItem> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    auto item = catalog::item_from_entry(drive, e, online);
    // The room is asked before each item is kept. A refusal fails the whole call, so a caller
    // doesn't mistake a shortened list for the full folder.
    if (!room(item)) return Error("no room");
    out.push_back(std::move(item));
  }
  return out;
}

Result<std::optional<remote::CatalogImage>> IndexCatalog::frame_thumbnail(const std::string& drive,
                                                                          const std::string& path, uint64_t t_ms,
                                                                          uint32_t max_px) {
  KV_TRY(auto p, index_->frame_jpeg(drive, path, t_ms, max_px));
  return image_of(std::move(p));
}

Result<remote::CatalogTranscript> IndexCatalog::transcript(const std::string& drive, const std::string& path) {
  KV_TRY(auto t, index_->transcript(drive, path));
  remote::CatalogTranscript out;
  out.language = t.first;
  // Segments keep the order in which the index gave them.
  for (const auto& s : t.second) out.segments.push_back(protocol::TranscriptSegment{s.start_ms, s.end_ms, s.text});
  return out;
}

}  // namespace kv::index
