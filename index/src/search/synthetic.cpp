/*
 * Fills an index with made-up drives, folders, files, tags and unit-length vectors, repeatable
 * from a seed. A file's path comes from a random generator of its own, seeded by the seed and the
 * file's number, so it can be worked out again without the index. Its size, date, camera and
 * vector come from a second generator shared by the whole run, so they depend on the files before
 * it. Drives are committed first because the file rows need their ids; files follow in batches,
 * and the statistics and the generation are brought up to date last.
 */
#include "index/src/search/synthetic.h"

#include <cmath>
#include <random>
#include <set>

#include "index/src/embed.h"
#include "media/src/kind.h"

namespace kv::index::synthetic {

namespace {

constexpr const char* kTopics[] = {"beach", "sunset", "family", "wedding", "birthday", "hiking", "city",
                                   "concert", "garden", "snow", "holiday", "portrait", "street", "forest",
                                   "harbour", "market", "museum", "mountain", "river", "party"};
constexpr const char* kPlaces[] = {"Lisbon", "Paris", "Berlin", "Tokyo", "Oslo", "Rome", "Madrid", "Vienna",
                                   "Prague", "Dublin", "Seattle", "Boston"};
constexpr const char* kTops[] = {"Photos", "Videos", "Music", "Documents", "Projects", "Archive", "Camera Uploads"};
constexpr const char* kCameras[] = {"Canon EOS R5", "Sony ILCE-7M3", "Nikon Z 6", "FUJIFILM X-T4", "Apple iPhone 14"};
constexpr const char* kCodecs[] = {"h264", "hevc", "prores", "av1"};

struct Kind {
  const char* ext;
  int weight;
};
// The weights add up to 100, so each reads as a percentage, though pick_ext sums them itself and
// works with any positive total.
constexpr Kind kExts[] = {{"jpg", 40}, {"heic", 10}, {"png", 6},  {"arw", 6},  {"cr3", 3}, {"mp4", 8}, {"mov", 7},
                          {"mp3", 6},  {"wav", 2},   {"pdf", 6},  {"docx", 3}, {"txt", 2}, {"zip", 1}};

template <size_t N>
const char* pick(const char* const (&list)[N], std::mt19937_64& rng) {
  return list[rng() % N];
}

// Draws a number below the total weight and walks the table, taking off each weight passed. A draw
// of 52 leaves 12 after jpg and 2 after heic, which is below png's 6, so png is returned.
const char* pick_ext(std::mt19937_64& rng) {
  static const int total = [] {
    int t = 0;
    for (const auto& k : kExts) t += k.weight;
    return t;
  }();
  int r = static_cast<int>(rng() % static_cast<uint64_t>(total));
  for (const auto& k : kExts) {
    if (r < k.weight) return k.ext;
    r -= k.weight;
  }
  // The draw is below the sum of the weights, so the loop has returned before this point.
  return "jpg";
}

struct FileSpec {
  std::string parent;
  std::string name;
  std::string ext;
  int year = 2020;
  std::string topic;
  std::string place;
};

// The result depends on `n` and `seed` alone. The order of the draws is part of that: adding,
// removing or moving one changes the paths that a seed stands for. The seed arithmetic wraps
// modulo 2^64.
FileSpec spec_of(uint64_t n, uint64_t seed) {
  std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + n);
  FileSpec s;
  s.ext = pick_ext(rng);
  s.year = 2005 + static_cast<int>(rng() % 20);
  s.topic = pick(kTopics, rng);
  s.place = pick(kPlaces, rng);
  std::string top = pick(kTops, rng);
  s.parent = top + "/" + std::to_string(s.year) + "/" + s.place + " " + s.topic;
  if (rng() % 3 == 0) s.parent += "/day " + std::to_string(1 + rng() % 9);
  switch (rng() % 4) {
    // The remainder keeps the number at four digits, so it repeats: files 0 and 9000 both get
    // IMG_1000 here, and only the suffix added below tells them apart.
    case 0: s.name = "IMG_" + std::to_string(1000 + n % 9000); break;
    case 1: s.name = "DSC0" + std::to_string(1000 + (n * 7) % 9000); break;
    case 2: s.name = s.topic + "_" + s.place + "_" + std::to_string(n % 1000); break;
    default: s.name = s.place + " " + s.topic + " " + std::to_string(s.year) + " " + std::to_string(n % 500); break;
  }
  // The number keeps names unique inside their folder.
  s.name += "-" + std::to_string(n) + "." + s.ext;
  return s;
}

}  // namespace

std::string path_of(uint64_t n, uint64_t seed) {
  FileSpec s = spec_of(n, seed);
  return s.parent + "/" + s.name;
}

Result<Report> generate(Index& index, const Options& options) {
  Report report;
  return index.write([&](db::Connection& conn) -> Result<Report> {
    std::vector<int64_t> drive_ids;
    {
      KV_TRY(auto tx, db::Transaction::begin(conn));
      // At least one drive is made even when none is asked for, since files are dealt out by a
      // remainder of the number of drives.
      for (uint32_t d = 0; d < std::max<uint32_t>(options.drives, 1); ++d) {
        Drive drive;
        drive.name = "Drive " + std::to_string(d + 1);
        // Each seed has a range of 100 numbers: seed 1 starts at 100000000100 and seed 2 at
        // 100000000200.
        drive.volume_id = "5EED0000-0000-4000-8000-" + std::to_string(100000000000 + options.seed * 100 + d);
        drive.mount_point = "/media/synthetic/" + drive.name;
        drive.file_system = "exfat";
        drive.total_bytes = 4'000'000'000'000;
        drive.external = true;
        KV_TRY(int64_t id, drives::register_drive(conn, drive, 1'700'000'000));
        drive_ids.push_back(id);
      }
      KV_CHECK(tx.commit());
    }
    // probe_state is the literal 1, so from there on a parameter's number is one less than its
    // column's position: ?9 fills the tenth column, preview_state.
    KV_TRY(db::Stmt file_st, db::Stmt::prepare(conn,
        "INSERT INTO files (drive_id, parent, name, ext, kind, size, mtime, first_seen, probe_state, preview_state, "
        "embed_state, format, width, height, duration, frame_rate, video_codec, audio_codec, captured_at, camera, "
        "iso, meta_words, tag_words) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
        "?16, ?17, ?18, ?19, ?20, ?21, ?22)"));
    KV_TRY(db::Stmt dir_st, db::Stmt::prepare(conn,
        "INSERT OR IGNORE INTO dirs (drive_id, path, parent, name, mtime) VALUES (?1, ?2, ?3, ?4, ?5)"));
    KV_TRY(db::Stmt tag_st, db::Stmt::prepare(conn,
        "INSERT OR IGNORE INTO tags (file_id, tag, score, source) VALUES (?1, ?2, ?3, ?4)"));
    KV_TRY(db::Stmt vec_st, db::Stmt::prepare(conn,
        "INSERT INTO embeddings (file_id, model_id, vector) VALUES (?1, ?2, ?3)"));
    // Folders already written in this run, kept across batches, so that an ancestor shared by many
    // files is inserted once per drive.
    std::set<std::pair<int64_t, std::string>> dirs_made;
    // Vector values are drawn from this generator too, so another `dim` changes the sizes and
    // dates of later files, but not their paths.
    std::mt19937_64 rng(options.seed);
    std::normal_distribution<float> normal;
    std::vector<float> vec(options.dim);
    const uint64_t batch = 5000;
    for (uint64_t start = 0; start < options.files; start += batch) {
      KV_TRY(auto tx, db::Transaction::begin(conn));
      for (uint64_t n = start; n < std::min(options.files, start + batch); ++n) {
        FileSpec s = spec_of(n, options.seed);
        int64_t drive_id = drive_ids[n % drive_ids.size()];
        // Every folder on the way.
        std::string path;
        size_t from = 0;
        // Goes down the path one folder at a time: "Photos/2012/Oslo snow" gives "Photos" with an
        // empty parent, then "Photos/2012", then the whole path. The last part has no slash after
        // it, so `from` ends past the size and stops the loop.
        while (from <= s.parent.size()) {
          size_t slash = s.parent.find('/', from);
          if (slash == std::string::npos) slash = s.parent.size();
          std::string parent = path;
          std::string name = s.parent.substr(from, slash - from);
          path = parent.empty() ? name : parent + "/" + name;
          if (dirs_made.emplace(drive_id, path).second) {
            dir_st.bind(1, drive_id).bind(2, path).bind(3, parent).bind(4, name).bind(5, int64_t{1'600'000'000});
            KV_CHECK(dir_st.run());
            ++report.dirs;
          }
          from = slash + 1;
        }
        media::MediaKind kind = media::kind_of(s.name);
        bool visual = kind == media::MediaKind::Image || kind == media::MediaKind::RawImage ||
                      kind == media::MediaKind::Video;
        bool timed = kind == media::MediaKind::Video || kind == media::MediaKind::Audio;
        // The year's start is reckoned with the mean Gregorian year of 31,556,952 seconds, which
        // puts it less than a day off; the added part stays under 359 days.
        int64_t taken = (static_cast<int64_t>(s.year) - 1970) * 31'556'952 + static_cast<int64_t>(rng() % 31'000'000);
        uint64_t size = kind == media::MediaKind::Video ? 50'000'000 + rng() % 4'000'000'000
                        : visual                        ? 1'000'000 + rng() % 40'000'000
                                                        : 10'000 + rng() % 20'000'000;
        std::string camera = visual ? pick(kCameras, rng) : "";
        std::string codec = kind == media::MediaKind::Video ? pick(kCodecs, rng) : "";
        std::string tags = visual ? s.topic + " " + (rng() % 2 ? "outdoor" : "people") : "";
        file_st.bind(1, drive_id).bind(2, s.parent).bind(3, s.name).bind(4, s.ext);
        file_st.bind(5, std::string(media::kind_text(kind))).bind(6, size).bind(7, taken + 86400);
        file_st.bind(8, int64_t{1'700'000'000}).bind(9, visual ? 1 : 3).bind(10, visual && options.dim ? 1 : 3);
        // Index::stats() counts state 1 as done, 0 as pending and 2 as failed. State 3 is none of
        // these, so files without a preview or vector don't appear as waiting work.
        file_st.bind(11, s.ext);
        if (visual) {
          file_st.bind(12, int64_t{rng() % 2 ? 6000 : 1920}).bind(13, int64_t{rng() % 2 ? 4000 : 1080});
        } else {
          // Both branches bind these columns because SQLite keeps a statement's bindings across a
          // reset, and an earlier picture's size could otherwise carry over.
          file_st.bind(12, std::nullopt).bind(13, std::nullopt);
        }
        if (timed) {
          file_st.bind(14, static_cast<double>(5 + rng() % 3600));
        } else {
          file_st.bind(14, std::nullopt);
        }
        if (kind == media::MediaKind::Video) {
          file_st.bind(15, rng() % 2 ? 29.97 : 25.0).bind(16, codec).bind(17, std::string("aac"));
        } else {
          file_st.bind(15, std::nullopt).bind(16, std::nullopt);
          file_st.bind(17, kind == media::MediaKind::Audio ? std::optional<std::string>("mp3") : std::nullopt);
        }
        file_st.bind(18, visual ? std::optional<int64_t>(taken) : std::nullopt);
        file_st.bind(19, visual ? std::optional<std::string>(camera) : std::nullopt);
        // Shifting 100 by 0 to 5 places gives 100, 200, 400 and so on up to 3200.
        file_st.bind(20, visual ? std::optional<int64_t>(100 << (rng() % 6)) : std::nullopt);
        file_st.bind(21, camera + " " + codec).bind(22, tags);
        KV_CHECK(file_st.run());
        // Read before the tag and vector inserts, which could replace the connection's last row
        // id.
        int64_t file_id = conn.last_insert_rowid();
        ++report.files;
        if (visual) {
          tag_st.bind(1, file_id).bind(2, s.topic).bind(3, 0.5 + static_cast<double>(rng() % 50) / 100).bind(4, "model");
          KV_CHECK(tag_st.run());
        }
        if (visual && options.dim) {
          double sum = 0;
          // Independent normal values give a direction with no preferred axis; dividing by the
          // length then makes the dot product of two such vectors their cosine.
          for (auto& x : vec) {
            x = normal(rng);
            sum += static_cast<double>(x) * x;
          }
          float inv = static_cast<float>(1 / std::sqrt(sum));
          for (auto& x : vec) x *= inv;
          vec_st.bind(1, file_id).bind(2, options.model).bind_blob(3, embed::to_blob(vec));
          KV_CHECK(vec_st.run());
          ++report.vectors;
        }
      }
      KV_CHECK(tx.commit());
    }
    // VectorCache selects vectors by model id, so this must be the same name the rows above were
    // stored with. Without vectors the setting is left as it was.
    if (options.dim) KV_CHECK(db::set_meta(conn, "embed_model", options.model));
    KV_CHECK(db::refresh_statistics(conn));
    // Comes after the last commit, so whoever sees the new generation finds all the contents in
    // place.
    index.bump_generation();
    return report;
  });
}

}  // namespace kv::index::synthetic
