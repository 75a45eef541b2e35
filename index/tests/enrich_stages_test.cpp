// The vision and speech stages over fake engines, and their text rules.

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

#include "index/src/enrich/speech.h"
#include "index/src/enrich/stages.h"
#include "index/src/enrich/vision.h"
#include "index/tests/enrich_fixture.h"

namespace kv::index {
namespace KV_UNITY_ID {

using engines::TextLine;
using testing::Enrichment;
using testing::write_file;

// Labels and lines read from the picture's bytes: "label:NAME" and "text:WORDS" words;
// "blurry" fails.
class FakeVision : public engines::Vision {
 public:
  // The text runs from "text:" to the end of the bytes, so "dog text:Main Street" gives the label
  // dog and the line "Main Street". Labels and faces are reported only when the options ask for
  // them.
  Result<engines::Analysis> analyze(std::string_view picture, const engines::AnalyzeOptions& o) override {
    if (picture.find("blurry") != std::string_view::npos) return Error("analysis failed");
    engines::Analysis a;
    if (o.labels && picture.find("dog") != std::string_view::npos) a.labels.push_back({"dog", 0.8f});
    if (o.faces && picture.find("crowd") != std::string_view::npos) a.faces = 3;
    if (auto at = picture.find("text:"); at != std::string_view::npos)
      a.text.push_back(TextLine{std::string(picture.substr(at + 5)), 0, 0, 1, 1, 0.9f});
    return a;
  }
  // Needs a picture that holds "text:". The word "sharper" put in front lets a test tell this
  // second reading from the line that analyze gave.
  Result<std::vector<TextLine>> recognize_text(std::string_view picture, engines::TextLevel) override {
    ++big_reads;
    return std::vector<TextLine>{{"sharper " + std::string(picture.substr(picture.find("text:") + 5)), 0, 0, 1, 1,
                                  0.9f}};
  }
  std::atomic<int> big_reads{0};
};

// The bytes of the file choose the outcome: one of three failures, an exception, or a transcript
// whose second segment repeats the bytes.
class FakeSpeech : public engines::Speech {
 public:
  bool available() override { return on; }
  std::variant<engines::Transcript, engines::SpeechFailure> transcribe_with(
      const std::filesystem::path& path, const engines::SpeechOptions& options,
      const std::function<bool(double)>&) override {
    ++calls;
    {
      // The lock and the atomic counters let several workers call the engine at once. Tests read
      // the limits without the lock, after the scan has returned.
      std::lock_guard lock(mu);
      limits.push_back(options.time_limit.count());
    }
    auto bytes = kv::fs::read_file(path).value_or("");
    using engines::SpeechError;
    if (bytes == "silence") return engines::SpeechFailure{SpeechError::NoSpeech, "no speech found"};
    if (bytes == "broken") return engines::SpeechFailure{SpeechError::Failed, "decoder error"};
    if (bytes == "later") return engines::SpeechFailure{SpeechError::Unavailable, "no model"};
    if (bytes == "throw") throw std::runtime_error("engine blew up");
    return engines::Transcript{"en-US", {{0, 1200, "hello there"}, {1500, 2500, bytes}}, 3, 3};
  }
  void release_model() override { ++released; }
  bool on = true;
  std::atomic<int> calls{0}, released{0};
  std::mutex mu;
  std::vector<int64_t> limits;
};

TEST(VisionRules, LinesWorthKeepingAndTextsThatReadTheSame) {
  struct Line {
    const char* text;
    float confidence;
    bool kept;
  } lines[] = {
      {"---", 0.9f, false},  {"ab", 0.9f, false},   {"abc", 0.9f, true},  {"12-34", 0.9f, false},
      {"1234", 0.9f, true},  {"a123", 0.9f, true},  {"EXIT", 0.49f, false}, {"  Main Street  ", 0.5f, true},
      {"1234567", 0.9f, true}, {"#$%& ab", 0.9f, false},
  };
  for (const auto& l : lines) {
    auto kept = enrich::vision::keep_lines({TextLine{l.text, 0, 0, 1, 1, l.confidence}});
    EXPECT_EQ(kept.size(), l.kept ? 1u : 0u) << l.text;
  }
  EXPECT_EQ(enrich::vision::keep_lines({TextLine{"  Main Street  ", 0, 0, 1, 1, 0.5f}}).front(), "Main Street");
  // Case and punctuation don't count in the comparison. Two texts made of punctuation alone
  // therefore have nothing left to differ in and read the same.
  EXPECT_TRUE(enrich::vision::same_text("Hello, World!", "hello world"));
  EXPECT_FALSE(enrich::vision::same_text("abcd", "wxyz"));
  EXPECT_TRUE(enrich::vision::same_text("!!!", "..."));
  // The picks are the middles of equal slices, rounded down: 20 / 8 gives slices of 2.5, with
  // middles at 1.25, 3.75, 6.25 and so on, hence 1, 3, 6.
  EXPECT_EQ(enrich::vision::spread(20, 8), (std::vector<size_t>{1, 3, 6, 8, 11, 13, 16, 18}));
  enrich::vision::Labels labels;
  // Scores repeat every five names, so l4 and l9 tie at 0.4. The later 0.95 lifts l1 from 0.1 to
  // the top, the tie then puts l4 before l9, and six of the ten names are returned.
  for (int i = 0; i < 10; ++i) labels.add("l" + std::to_string(i), 0.1f * float(i % 5));
  labels.add("l1", 0.95f);
  auto top = labels.top();
  ASSERT_EQ(top.size(), 6u);
  EXPECT_EQ(top[0].first, "l1");
  EXPECT_EQ(top[1].first, "l4");
  EXPECT_EQ(top[2].first, "l9");
}

TEST_F(Enrichment, VisionLabelsAndTextsOfPicturesAndVideos) {
  auto vision = std::make_shared<FakeVision>();
  idx->set_engines({vision, nullptr});
  opts.vision = true;
  // The moments of the video below are written by hand, so the frames stage has to stay off.
  opts.frames = false;
  opts.embeddings = false;
  write_file(tree() / "sign.jpg", "dog text:Main Street");
  write_file(tree() / "crowd.jpg", "crowd");
  write_file(tree() / "bad.jpg", "blurry");
  write_file(tree() / "song.mp3", "la");
  auto r = scan();
  EXPECT_EQ(r.analysed, 2u);
  // State and attempts are joined without a space: "21" is state 2, failed, after 1 attempt. The
  // mp3 gets 3 instead, which marks a file the stage doesn't apply to.
  EXPECT_EQ(t("SELECT vision_state || vision_attempts || ' ' || error FROM files WHERE name = 'bad.jpg'"),
            "21 vision: analysis failed");
  EXPECT_EQ(t("SELECT vision_state FROM files WHERE name = 'song.mp3'"), "3");
  // The picture with text is read again at full size; the text is the sharper reading.
  EXPECT_EQ(vision->big_reads.load(), 1);
  int64_t sign = id_of("sign.jpg");
  // A picture's text has no moment, so t_ms is null; without ifnull the whole joined string would
  // be null too.
  EXPECT_EQ(t("SELECT ifnull(t_ms, 'none') || ' ' || text FROM texts WHERE source = 'ocr' AND file_id = " +
              std::to_string(sign)),
            "none sharper Main Street");
  EXPECT_EQ(t("SELECT source FROM tags WHERE tag = 'dog' AND file_id = " + std::to_string(sign)), "vision");
  // Three faces become the tag "group". Its score is the float 0.6 widened to a double, which is
  // why the digits run on.
  EXPECT_EQ(t("SELECT tag || ' ' || score FROM tags WHERE source = 'vision' AND file_id = " +
              std::to_string(id_of("crowd.jpg"))),
            "group 0.600000023841858");

  // A video's captions over several moments become one timed text.
  write_file(tree() / "talk.mp4", "talk");
  opts.previews = false;
  scan();
  int64_t video = id_of("talk.mp4");
  // This stands in for the preview stage: the preview counts as made and the vision stage owes the
  // video a visit. The thumbnail written next holds no label, face or text word, so the texts can
  // come only from the moments.
  ASSERT_TRUE(idx->write([&](db::Connection& c) {
                   return c.exec("UPDATE files SET preview_state = 1, vision_state = 0 WHERE id = " +
                                 std::to_string(video));
                 }).ok());
  ASSERT_TRUE(thumbs::write_thumb(thumbs::thumb_path(idx->root(), 1, video), "plain").ok());
  const char* pics[] = {"text:Welcome home", "text:Welcome home!", "nothing", "text:Welcome  home", "text:Goodbye"};
  for (int i = 0; i < 5; ++i) {
    uint64_t at = uint64_t(i + 1) * 10'000;
    ASSERT_TRUE(thumbs::write_thumb(thumbs::frame_thumb_path(idx->root(), 1, video, at), pics[i]).ok());
    ASSERT_TRUE(idx->write([&](db::Connection& c) {
                     return c.exec("INSERT INTO frames (file_id, t_ms, width, height) VALUES (" +
                                   std::to_string(video) + ", " + std::to_string(at) + ", 1, 1)");
                   }).ok());
  }
  ScanControl control;
  ScanReport report;
  ASSERT_TRUE(enrich::vision::run(*idx, 1, tree(), opts, control, report).ok());
  // The first four moments form one text from 10000 to 40000: case, spacing and punctuation don't
  // split it, and neither does the moment at 30000 without any text. "Goodbye" was seen once, so
  // it starts and ends at 50000.
  EXPECT_EQ(t("SELECT group_concat(t_ms || '-' || end_ms || ' ' || text, '|') FROM (SELECT * FROM texts WHERE "
              "file_id = " + std::to_string(video) + " ORDER BY t_ms)"),
            "10000-40000 Welcome home!|50000-50000 Goodbye");
}

TEST_F(Enrichment, SpeechTranscriptsAndTheErrorRule) {
  auto speech = std::make_shared<FakeSpeech>();
  idx->set_engines({nullptr, speech});
  opts.speech = true;
  for (auto [name, bytes] : {std::pair{"talk.wav", "words"}, {"quiet.wav", "silence"}, {"bad.wav", "broken"},
                             {"short.wav", "words"}, {"crash.wav", "throw"}})
    write_file(tree() / name, bytes);
  write_file(tree() / "pic.jpg", "dog");
  opts.previews = false;
  speech->on = false;
  scan();
  // Unavailable: unsuitable files are marked, the rest wait.
  EXPECT_EQ(t("SELECT speech_state FROM files WHERE name = 'pic.jpg'"), "3");
  EXPECT_EQ(q("SELECT count(*) FROM files WHERE speech_state = 0"), 5);
  EXPECT_EQ(speech->calls.load(), 0);
  // Set between the scans, while the five files still wait: a length below the minimum, a message
  // owned by another stage, and a known length for talk.wav that shows in its time limit.
  ASSERT_TRUE(idx->write([&](db::Connection& c) {
                   return c.exec("UPDATE files SET duration = 1.2 WHERE name = 'short.wav';"
                                 "UPDATE files SET error = 'preview: other stage' WHERE name = 'bad.wav';"
                                 "UPDATE files SET duration = 60 WHERE name = 'talk.wav'");
                 }).ok());
  speech->on = true;
  auto r = scan();
  EXPECT_EQ(r.transcribed, 1u);
  // talk, quiet, bad and crash reach the engine; short.wav is turned away before the call because
  // of its length.
  EXPECT_EQ(speech->calls.load(), 4);
  // One release for the whole pass, not one for each file. The scan with the engine unavailable
  // added none.
  EXPECT_EQ(speech->released.load(), 1);
  EXPECT_EQ(t("SELECT speech_state || ' ' || speech_language FROM files WHERE name = 'talk.wav'"), "1 en-US");
  EXPECT_EQ(t("SELECT group_concat(t_ms || '-' || end_ms || ' ' || text, '|') FROM texts WHERE source = 'speech'"),
            "0-1200 hello there|1500-2500 words");
  // Finding no speech is an answer and not a failure: the state is 3, where a decoder error gives
  // 2 and may be tried again.
  EXPECT_EQ(t("SELECT speech_state || ' ' || error FROM files WHERE name = 'quiet.wav'"), "3 speech: no speech found");
  EXPECT_EQ(t("SELECT speech_state || ' ' || error FROM files WHERE name = 'short.wav'"),
            "3 speech: too short (1.2 s)");
  // Another stage's message stays.
  EXPECT_EQ(t("SELECT speech_state || speech_attempts || ' ' || error FROM files WHERE name = 'bad.wav'"),
            "21 preview: other stage");
  // An engine that throws fails only its own file, as a crash that costs an attempt.
  EXPECT_EQ(t("SELECT speech_state || speech_attempts || ' ' || error FROM files WHERE name = 'crash.wav'"),
            "21 crashed: engine blew up");
  // Workers may reach the engine in any order, so the limits are sorted first. The 360 belongs to
  // talk.wav with its 60 seconds; the three files whose length the test didn't set share 3900.
  std::sort(speech->limits.begin(), speech->limits.end());
  EXPECT_EQ(speech->limits, (std::vector<int64_t>{360, 3900, 3900, 3900}));
}

TEST(SpeechRows, StoredTimesReadBackAsSegments) {
  using enrich::speech::segment_of_row;
  struct Case {
    std::optional<int64_t> t, end;
    // A missing or negative start becomes 0, and a missing end, or one before the start, becomes
    // the start: 800 to 300 reads back as 800 to 800. A segment therefore never ends before it
    // begins.
    uint64_t start_ms, end_ms;
  } cases[] = {{std::nullopt, 500, 0, 500}, {800, 300, 800, 800}, {-5, std::nullopt, 0, 0}, {100, 200, 100, 200}};
  for (const auto& c : cases) {
    auto s = segment_of_row(c.t, c.end, "x");
    EXPECT_EQ(s.start_ms, c.start_ms);
    EXPECT_EQ(s.end_ms, c.end_ms);
  }
}

}  // namespace
}  // namespace kv::index
