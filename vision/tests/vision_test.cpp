/*
 * Checks the picture analysis end to end on drawn and stored pictures, then its parts on tables of
 * cases. The fixture draws text at known positions, so the recognised words and boxes can be
 * compared with numbers worked out by hand. Hand-built headers exercise the refusals that come
 * before decoding. The inline sections are tested by calling the OpenMP runtime's entry points
 * directly, in place of a compiled region. The last test runs the command-line tool as a separate
 * process and compares its exact output.
 */
#include "vision/src/vision.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "core/src/fs.h"
#include "core/src/languages.h"
#include "core/src/process.h"
#include "vision/src/inline_sections.h"
#include "vision/src/languages.h"

extern "C" {
// These are the libgomp calls that GCC emits for `parallel sections`. Declaring them here lets a
// test choose the section count at run time and supply the region's body as a plain function.
void GOMP_parallel_sections(void (*fn)(void*), void* data, unsigned num_threads, unsigned count, unsigned flags);
// Hands out section numbers from 1 upwards; 0 means none are left.
unsigned GOMP_sections_next();
void GOMP_sections_end_nowait();
int omp_get_level();
}

namespace kv::vision {
namespace KV_UNITY_ID {

std::vector<uint8_t> bytes_of(const std::string& path) {
  auto s = fs::read_file(path);
  EXPECT_TRUE(s.ok()) << path;
  // A failed read is recorded but doesn't stop the test; the caller goes on with an empty vector,
  // which analyze rejects.
  return s.ok() ? std::vector<uint8_t>(s->begin(), s->end()) : std::vector<uint8_t>{};
}

// Pictures drawn for the test with ImageMagick in a folder of its own.
class Pictures : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kv-vision-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `tmpl` holds the real folder name only after this
    // call. On failure the assertion leaves SetUp with dir_ still empty.
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A white picture of `width` x `height` with each line of text drawn at its (x, y).
  std::vector<uint8_t> draw(int width, int height, int points,
                            const std::vector<std::tuple<int, int, std::string>>& lines,
                            const std::string& ext = "png") {
    // The counter gives each picture of a test its own file, and the extension tells ImageMagick
    // which format to write.
    std::string out = dir_ + "/p" + std::to_string(n_++) + "." + ext;
    std::vector<std::string> args{"-size", std::to_string(width) + "x" + std::to_string(height), "xc:white",
                                  "-font", "DejaVu-Sans", "-pointsize", std::to_string(points), "-fill", "black"};
    for (const auto& [x, y, text] : lines) {
      // The offset is where the text's baseline starts, not its top-left corner; the box checks
      // rely on this. ImageMagick applies settings in order, so font, size and colour have to come
      // before the annotations.
      args.insert(args.end(), {"-annotate", "+" + std::to_string(x) + "+" + std::to_string(y), text});
    }
    args.push_back(out);
    auto r = process::run({.program = "/usr/bin/convert", .args = args, .time_limit = std::chrono::seconds(60)});
    EXPECT_TRUE(r.ok() && r->success()) << (r.ok() ? r->err : r.error().to_string());
    return bytes_of(out);
  }

  std::string dir_;
  int n_ = 0;
};

TEST_F(Pictures, ReadsLinesInOrderWithTheirBoxes) {
  // Baselines at y = 120 and 260 of 400; 40-point glyphs are about 30 px tall.
  auto png = draw(1000, 400, 40, {{50, 120, "Harbour Street 42"}, {50, 260, "Closed on Sundays"}});
  // The two levels take different routes: Fast reads the picture as drawn, while Accurate first
  // enlarges it by 1600 / 1000 = 1.6. Boxes are fractions of the picture, so one set of expected
  // values serves both.
  for (bool accurate : {false, true}) {
    SCOPED_TRACE(accurate);
    auto lines = recognize_text(png, accurate);
    ASSERT_TRUE(lines.ok()) << lines.error().to_string();
    // This has to be fatal, since the loop below indexes both lines.
    ASSERT_EQ(lines->size(), 2u);
    EXPECT_EQ((*lines)[0].text, "Harbour Street 42");
    EXPECT_EQ((*lines)[1].text, "Closed on Sundays");
    for (size_t i = 0; i < 2; ++i) {
      const TextLine& l = (*lines)[i];
      // Text starts at x = 50 of 1000, which is 0.05.
      EXPECT_NEAR(l.x, 0.05, 0.02);
      // The baselines lie at 120 / 400 = 0.3 and 260 / 400 = 0.65. Neither string has a letter
      // that reaches below the baseline, so the box ends there.
      EXPECT_NEAR(l.y + l.height, (i == 0 ? 120 : 260) / 400.0, 0.04);  // bottom at the baseline
      // About 30 px of 400 is 0.075, well inside these two bounds.
      EXPECT_GT(l.height, 0.05);
      EXPECT_LT(l.height, 0.13);
      EXPECT_GT(l.width, 0.3);
      EXPECT_LT(l.x + l.width, 0.8);
      EXPECT_GT(l.confidence, 0.7);
      EXPECT_LE(l.confidence, 1.0);
    }
  }
}

TEST_F(Pictures, AccurateReadsSmallPrint) {
  // A thumbnail-sized JPEG with 11-point text, as the pipeline passes it.
  auto jpg = draw(320, 120, 11, {{10, 40, "Meeting at noon"}, {10, 80, "Room 12 upstairs"}}, "jpg");
  // The longer side is 320, and 1600 / 320 = 5 is capped at 4, so the recogniser sees 1280 x 480.
  // Asking for faces too checks that both steps work from the same decoded picture.
  auto a = analyze(jpg, {.faces = true, .text = TextLevel::Accurate});
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  ASSERT_EQ(a->text.size(), 2u);
  EXPECT_EQ(a->text[0].text, "Meeting at noon");
  EXPECT_EQ(a->text[1].text, "Room 12 upstairs");
  EXPECT_LT(a->text[0].y, a->text[1].y);
  EXPECT_EQ(a->faces, 0u);
  EXPECT_TRUE(a->labels.empty());
}

TEST_F(Pictures, PictureWithoutTextHasNoLines) {
  // With no lines to draw, the picture is plain white. Finding nothing has to count as success
  // with empty results, not as an error.
  auto png = draw(400, 300, 20, {});
  auto a = analyze(png, {.faces = true, .text = TextLevel::Accurate});
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  EXPECT_TRUE(a->text.empty());
  EXPECT_EQ(a->faces, 0u);
}

TEST(Vision, CountsFaces) {
  auto jpg = bytes_of(std::string(KV_TEST_DATA) + "/two_faces.jpg");
  // Labels are asked for and still come back empty, without turning the call into a failure. Text
  // isn't asked for, so it stays empty whatever the photo shows.
  auto a = analyze(jpg, {.labels = true, .faces = true});
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  EXPECT_EQ(a->faces, 2u);
  EXPECT_TRUE(a->text.empty());
  EXPECT_TRUE(a->labels.empty());
}

TEST(Vision, InputErrors) {
  const std::vector<uint8_t> none, junk{'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c'};
  // Empty bytes fail even when nothing is asked.
  for (const AnalyzeOptions& o : {AnalyzeOptions{}, AnalyzeOptions{.faces = true}}) {
    auto a = analyze(none, o);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().to_string(), "no image data");
  }
  // Nothing to run: nothing is decoded.
  auto a = analyze(junk, {});
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->text.empty() && a->labels.empty() && a->faces == 0);
  // Asking for labels alone still decodes the picture, although nothing classifies it afterwards,
  // so unreadable bytes fail here too.
  for (const AnalyzeOptions& o : {AnalyzeOptions{.labels = true}, AnalyzeOptions{.faces = true}}) {
    auto bad = analyze(junk, o);
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().to_string().starts_with("Vision: ")) << bad.error().to_string();
  }
  EXPECT_FALSE(recognize_text(junk, true).ok());
  // Headers that declare more pixels than are ever decoded are refused before decoding.
  const std::vector<uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                 0, 1, 0, 0, 0, 1, 0, 0, 8, 0, 0, 0, 0};                   // 65536 x 65536
  // The walk starts at offset 2, skips the first segment (2 marker bytes plus a length of 4) and
  // lands on the start of frame at offset 8. Height and width are then read at offsets 13 and 15,
  // each 0xEA60 = 60000.
  const std::vector<uint8_t> jpeg{0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 0, 0, 0xFF, 0xC0, 0, 11, 8,
                                  0xEA, 0x60, 0xEA, 0x60, 1, 1, 0x11, 0, 0, 0};           // 60000 x 60000
  // The limits differ by format. A PNG is refused above 50 million pixels, and this one declares
  // about 4.3 billion. A JPEG may have up to 64 times that limit, 3.2 billion, because it can be
  // decoded at an eighth of its size; 3.6 billion is still too many.
  for (const auto& huge : {png, jpeg}) {
    auto r = analyze(huge, {.faces = true});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Vision: the picture is too large");
  }
  // Other formats are sized by headers nothing checks: a BMP of 20000 x 20000 is not decoded.
  std::vector<uint8_t> bmp{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 0x20, 0x4e, 0, 0,
                           0x20, 0x4e, 0, 0, 1, 0, 24, 0};
  // Pads the 54-byte header with 64 bytes of pixel data. The refusal rests on the leading bytes,
  // which match neither accepted signature, so the declared size is never looked at.
  bmp.resize(54 + 64, 0);
  auto r = analyze(bmp, {.faces = true});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Vision: the picture is neither a JPEG nor a PNG");
  // A small PNG whose text chunk claims a gigabyte is refused before the decoder takes that
  // length at its word.
  const std::vector<uint8_t> claims{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                    0, 0, 0, 8, 0, 0, 0, 8, 8, 0, 0, 0, 0, 0, 0, 0, 0,
                                    0x3a, 0x2f, 0, 0, 't', 'E', 'X', 't', 'k', 0, 'v'};
  // The header declares 8 x 8, which passes the pixel limit, so it is the walk over the chunks
  // that refuses this picture.
  auto t = analyze(claims, {.faces = true});
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().to_string(), "Vision: couldn't read the picture");
}

// What a compiled `parallel sections` region does: take sections until none is left, each
// noted with its nesting depth in the OpenMP runtime (0 when run inline). Section 1 of a
// region with `inner` sections runs such a region first.
struct SectionsLog {
  // Section number and nesting depth, in the order the sections finished.
  std::vector<std::pair<unsigned, int>> seen;
  unsigned inner = 0;
};

// Serves as the body of both the outer and the nested region. It takes the log through the untyped
// pointer, as the runtime passes nothing else.
void run_sections(void* data) {
  auto* log = static_cast<SectionsLog*>(data);
  for (unsigned s = GOMP_sections_next(); s != 0; s = GOMP_sections_next()) {
    if (s == 1 && log->inner > 0) {
      // The nested log keeps `inner` at 0, which ends the recursion after one level. The outer
      // region must then carry on with section 2, so its count has to survive the nested region.
      SectionsLog nested;
      GOMP_parallel_sections(run_sections, &nested, 1, log->inner, 0);
      // Nested sections are stored as 11, 12 and so on, to tell them from the outer ones. They
      // come before section 1 because that is noted only after its nested region has returned.
      for (auto [n, level] : nested.seen) log->seen.emplace_back(10 + n, level);
    }
    log->seen.emplace_back(s, omp_get_level());
  }
  // Closes the sections without a barrier of its own; the end of the parallel region does the
  // joining.
  GOMP_sections_end_nowait();
}

TEST(Vision, SectionsRunInlineOnlyWhereAsked) {
  using Seen = std::vector<std::pair<unsigned, int>>;
  struct Case {
    bool inline_asked;
    unsigned count, inner;
    Seen want;
  };
  // Each region asks for one thread, which fixes the order and lets the log do without a lock. The
  // runtime counts a region as a level even with a single thread: its sections report 1 and nested
  // ones 2, while inline sections report 0. A region with no sections must return with an empty
  // log.
  for (const Case& c : std::vector<Case>{
           {true, 3, 0, {{1, 0}, {2, 0}, {3, 0}}},
           {true, 2, 2, {{11, 0}, {12, 0}, {1, 0}, {2, 0}}},
           {true, 0, 0, {}},
           {false, 3, 0, {{1, 1}, {2, 1}, {3, 1}}},
           {false, 2, 2, {{11, 2}, {12, 2}, {1, 1}, {2, 1}}},
       }) {
    SCOPED_TRACE(::testing::Message() << c.inline_asked << " " << c.count << " " << c.inner);
    // The guard ends with each iteration, so a case that doesn't ask for inline running starts
    // without one.
    std::optional<InlineSections> guard;
    if (c.inline_asked) guard.emplace();
    SectionsLog log{.inner = c.inner};
    GOMP_parallel_sections(run_sections, &log, 1, c.count, 0);
    EXPECT_EQ(log.seen, c.want);
  }
  // The runtime's own sections still work after inline ones on the same thread.
  SectionsLog log;
  // No guard is alive here, so depth 1 shows that the runtime has taken over again.
  GOMP_parallel_sections(run_sections, &log, 1, 2, 0);
  EXPECT_EQ(log.seen, (Seen{{1, 1}, {2, 1}}));
}

TEST(Vision, OptionsWord) {
  struct Case {
    AnalyzeOptions options;
    uint32_t word;
  };
  // Absent text is 2 in byte 2, giving 0x020000, not zero. Fast is 0 there, so faces with fast
  // text set only byte 1: 0x000100.
  for (const Case& c : std::vector<Case>{
           {{}, 0x020000},
           {{.labels = true, .faces = true, .text = TextLevel::Accurate}, 0x010101},
           {{.faces = true, .text = TextLevel::Fast}, 0x000100},
       }) {
    EXPECT_EQ(c.options.to_word(), c.word);
    AnalyzeOptions back = AnalyzeOptions::from_word(c.word);
    EXPECT_EQ(back.labels, c.options.labels);
    EXPECT_EQ(back.faces, c.options.faces);
    EXPECT_EQ(back.text, c.options.text);
  }
  // An unknown text byte, here 7, reads as no text recognition.
  EXPECT_EQ(AnalyzeOptions::from_word(0x070000).text, std::nullopt);
}

TEST(Vision, LabelNames) {
  struct Case {
    std::string id;
    std::optional<std::string> name;
  };
  // "Adult_Cat " matches the table only after trimming and lower-casing. "hot-air_balloon" isn't a
  // key and reaches the same name as "balloon_hotair" by splitting at its separators. "__" has
  // separators but no words, so it gives no name.
  for (const Case& c : std::vector<Case>{
           {"Adult_Cat ", "cat"},
           {"hot-air_balloon", "hot air balloon"},
           {"balloon_hotair", "hot air balloon"},
           {"wood_processed", "wood"},
           {"dog_other", "dog"},
           {"_other", std::nullopt},
           {"structure", std::nullopt},
           {"material_other", std::nullopt},
           {"__", std::nullopt},
           {"  golden  retriever ", "golden retriever"},
       }) {
    EXPECT_EQ(label_name(c.id), c.name) << c.id;
  }
}

TEST(Vision, PickLanguages) {
  using L = std::vector<std::string>;
  struct Case {
    L preferred, supported, want;
  };
  // "en-GB" settles for "en-US", which then counts as the English entry, so none is added. In the
  // last case both preferences lead to "de-DE", which is kept once.
  for (const Case& c : std::vector<Case>{
           {{"de-DE", "en-GB"}, {"en-US", "de-DE", "fr-FR"}, {"de-DE", "en-US"}},
           {{"ja-JP"}, {"en-US", "ja-JP"}, {"ja-JP", "en-US"}},
           {{"de-DE"}, {}, {"en-US"}},
           {{"DE-de", "de-AT"}, {"de-DE"}, {"de-DE", "en-US"}},
       }) {
    EXPECT_EQ(pick_languages(c.preferred, c.supported), c.want);
  }
}

TEST(Vision, TesseractLanguageNames) {
  EXPECT_EQ(supported_languages({"osd", "deu", "eng"}), (std::vector<std::string>{"en-US", "de-DE"}));
  EXPECT_EQ(tesseract_languages({"de-DE", "en-US"}), "deu+eng");
  // An unknown code is skipped and doesn't make the whole list fall back to the default.
  EXPECT_EQ(tesseract_languages({"en-GB", "en-US", "xx-YY"}), "eng");
  EXPECT_EQ(tesseract_languages({"zh-Hant"}), "chi_tra");
  EXPECT_EQ(tesseract_languages({}), "eng");
}

TEST(Vision, PreferredLanguagesFromLocale) {
  struct Case {
    const char *all, *lang, *language;
    std::vector<std::string> want;
  };
  // The cases pin the precedence: an empty LC_ALL gives way to LANG, LANGUAGE entries come ahead
  // of the locale's own, and a "C" locale yields nothing even with LANGUAGE set. Encoding and
  // modifier suffixes are dropped.
  for (const Case& c : std::vector<Case>{
           {"", "de_DE.UTF-8", nullptr, {"de-DE"}},
           {"fr_CA.UTF-8@euro", "de_DE", "ja_JP:en", {"ja-JP", "en", "fr-CA"}},
           {"C", "de_DE", "ja_JP", {}},
       }) {
    ::setenv("LC_ALL", c.all, 1);
    ::setenv("LANG", c.lang, 1);
    ::unsetenv("LC_MESSAGES");
    // A null entry means the variable is absent, and it has to be removed because the previous
    // case may have set it.
    if (c.language) ::setenv("LANGUAGE", c.language, 1); else ::unsetenv("LANGUAGE");
    EXPECT_EQ(preferred_languages(), c.want);
  }
  ::unsetenv("LC_ALL");
  ::unsetenv("LANGUAGE");
}

}  // namespace
}  // namespace kv::vision

namespace kv::vision {
namespace KV_UNITY_ID {

// `kvtool vision analyze` as scripts use it.
TEST(Vision, Kvtool) {
  const std::string tool = std::string(KV_BINARY_DIR) + "/tools/kvtool";
  if (!std::filesystem::exists(tool)) GTEST_SKIP() << "kvtool isn't built";
  const std::string faces = std::string(KV_TEST_DATA) + "/two_faces.jpg";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
  };
  // Output is compared byte for byte, including the final newline. Faces not asked for print as 0,
  // the same as none found. A bad option and a missing file both exit with 1 and leave standard
  // output empty.
  for (const Case& c : std::vector<Case>{
           {{"vision", "analyze", faces, "--faces"}, 0, R"({"labels":[],"text":[],"faces":2})" "\n"},
           {{"vision", "analyze", faces, "--text", "fast"}, 0, R"({"labels":[],"text":[],"faces":0})" "\n"},
           {{"vision", "analyze", faces, "--text", "sloppy"}, 1, ""},
           {{"vision", "analyze", std::string(KV_TEST_DATA) + "/missing.jpg", "--faces"}, 1, ""},
       }) {
    auto out = process::run({.program = tool, .args = c.args, .time_limit = std::chrono::seconds(300)});
    // This covers only whether the tool could be run; its own failures show in the exit code
    // checked next.
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    EXPECT_EQ(out->exit_code, c.exit_code) << out->err;
    EXPECT_EQ(out->out, c.out);
    if (c.exit_code != 0) {
      EXPECT_TRUE(out->err.starts_with("kvtool: ")) << out->err;
    }
  }
}

}  // namespace
}  // namespace kv::vision
