// The speech shim as the program loads it, on audio spoken and made at test time.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/src/fs.h"
#include "core/src/process.h"
#include "speech/shim/shim.h"
#include "speech/src/speech.h"

namespace kv::speech {
namespace KV_UNITY_ID {

using namespace std::chrono_literals;
using K = SpeechError::Kind;

const std::string kTestData = "/usr/share/pocketsphinx/test/data";

class Shimmed : public ::testing::Test {
 protected:
  // The recordings are made once per build tree, in a folder of their own that appears
  // whole (test processes running side by side each make theirs and the first one wins).
  static void SetUpTestSuite() {
    const std::string done = std::string(KV_BINARY_DIR) + "/speech-test-audio-5";
    dir_ = new std::string(done);
    if (std::filesystem::exists(done)) return;
    std::string tmpl = done + "-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    *dir_ = tmpl;
    make();
    std::error_code ec;
    if (broken_) {
      std::filesystem::remove_all(tmpl);
      return;
    }
    std::filesystem::rename(tmpl, done, ec);
    if (ec) std::filesystem::remove_all(tmpl);
    *dir_ = done;
  }

  static void make() {
    // Seven words after 1.5 s of silence, then a second of silence.
    run("/usr/bin/espeak-ng", {"-v", "en-us", "-s", "130", "-w", path("spoken.wav"), "one two three four five six seven"});
    ffmpeg({"-i", path("spoken.wav"), "-af", "adelay=1500:all=1,apad=pad_dur=1", "-ar", "22050", path("speech.wav")});
    ffmpeg({"-i", path("speech.wav"), "-c:a", "libmp3lame", path("speech.mp3")});
    ffmpeg({"-i", path("speech.wav"), "-c:a", "aac", "-ac", "2", path("speech.m4a")});
    // An MP3 stream that turns from 44.1 kHz stereo to 22.05 kHz mono half-way, as joined files do.
    ffmpeg({"-i", path("speech.wav"), "-ac", "2", "-ar", "44100", "-c:a", "libmp3lame", path("stereo.mp3")});
    ffmpeg({"-i", path("speech.wav"), "-ac", "1", "-ar", "22050", "-c:a", "libmp3lame", path("mono.mp3")});
    if (!fs::write_atomic(path("changes.mp3"), slurp(path("stereo.mp3")) + slurp(path("mono.mp3"))).ok()) broken_ = true;
    for (const char* movie : {"speech.mkv", "speech.mp4"}) {
      ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-i", path("speech.wav"), "-shortest", "-c:v", "mpeg4",
              "-c:a", "aac", path(movie)});
    }
    // Two audio tracks: a short silent one at 8 kHz, marked as the main one, and the speech.
    ffmpeg({"-f", "lavfi", "-t", "2", "-i", "anullsrc=r=8000:cl=mono", "-i", path("speech.wav"), "-map", "0:a", "-map",
            "1:a", "-c:a", "aac", "-disposition:a:0", "default", "-disposition:a:1", "0", path("tracks.mkv")});
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "2", "-c:v", "mpeg4", path("video_only.mp4")});
    ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "3", path("silence.wav")});
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000:duration=3", path("sine.wav")});
    ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "0", path("empty.wav")});
    // Sounds that are no speech: a scale of sine notes, the same notes plucked with their
    // overtones in stereo at 44.1 kHz, and noise of three colours.
    const std::string note = "262*pow(2\\,mod(floor(t/0.3)\\,8)/6)";  // a whole-tone scale, 0.3 s a note
    ffmpeg({"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*t*" + note + "):s=22050:d=12", path("melody.wav")});
    ffmpeg({"-f", "lavfi", "-i",
            "aevalsrc=lt(mod(t\\,0.3)\\,0.22)*exp(-4*mod(t\\,0.3))*(0.5*sin(2*PI*t*" + note + ")+0.3*sin(4*PI*t*" +
                note + ")+0.2*sin(6*PI*t*" + note + ")+0.1*sin(8*PI*t*" + note + ")):s=44100:d=12",
            "-ac", "2", path("chimes.wav")});
    for (const char* color : {"pink", "white", "brown"}) {
      ffmpeg({"-f", "lavfi", "-i", std::string("anoisesrc=color=") + color + ":duration=8:amplitude=0.4:seed=7",
              path(std::string(color) + ".wav")});
    }
    ffmpeg({"-f", "s16le", "-ar", "16000", "-ac", "1", "-i", kTestData + "/goforward.raw", path("goforward.wav")});
    // Half a minute of speech, for stopping mid-way.
    std::string list;
    for (int i = 0; i < 8; ++i) list += "file '" + path("speech.wav") + "'\n";
    if (!fs::write_atomic(path("list.txt"), list).ok()) broken_ = true;
    ffmpeg({"-f", "concat", "-safe", "0", "-i", path("list.txt"), path("long.wav")});
    if (!fs::write_atomic(path("junk.wav"), std::string(4096, 'x')).ok()) broken_ = true;
    // 64,000 samples said to be taken once a second: 18 hours to recognise.
    if (!fs::write_atomic(path("rate1.wav"), wav_header(1, 128000) + std::string(128000, '\x10')).ok()) broken_ = true;
  }
  static void TearDownTestSuite() { delete dir_; }

  // A 16-bit mono PCM WAV header.
  static std::string wav_header(uint32_t rate, uint32_t data_bytes) {
    std::string h;
    auto u32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) h += char(v >> (8 * i) & 0xff);
    };
    auto u16 = [&](uint16_t v) { h += char(v & 0xff), h += char(v >> 8); };
    h += "RIFF";
    u32(36 + data_bytes);
    h += "WAVEfmt ";
    u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
    h += "data";
    u32(data_bytes);
    return h;
  }

  static std::string path(const std::string& name) { return *dir_ + "/" + name; }
  static std::string slurp(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void run(const std::string& program, const std::vector<std::string>& args) {
    auto r = process::run({.program = program, .args = args, .time_limit = 120s});
    if (!r.ok() || !r->success()) broken_ = true;
    ASSERT_TRUE(r.ok() && r->success()) << program << ": " << (r.ok() ? r->err : r.error().to_string());
  }
  static void ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"-loglevel", "error", "-y"});
    run("/usr/bin/ffmpeg", args);
  }

  static std::string* dir_;
  static bool broken_;
  FakeClock clock_;
  Client client_{load_shim(), clock_};
};

std::string* Shimmed::dir_ = nullptr;
bool Shimmed::broken_ = false;

TEST_F(Shimmed, Info) {
  Info i = client_.info();
  EXPECT_TRUE(i.available);
  EXPECT_EQ(i.installed, std::vector<std::string>{"en-US"});
  EXPECT_EQ(i.supported, i.installed);
  EXPECT_EQ(i.default_locale, "en-US");
  EXPECT_EQ(i.reason, std::nullopt);
  EXPECT_TRUE(client_.available());
}

TEST_F(Shimmed, ReadsEveryContainer) {
  // Every audio track is heard: the speech of tracks.mkv is in its second track.
  for (const char* name : {"speech.wav", "speech.mp3", "speech.m4a", "speech.mkv", "speech.mp4", "tracks.mkv"}) {
    SCOPED_TRACE(name);
    std::vector<double> seen;
    Transcribed t = client_.transcribe_with(path(name), {.locale = "en-GB"}, [&](double s) {
      seen.push_back(s);
      return true;
    });
    ASSERT_TRUE(t.ok()) << t.error().to_string();
    EXPECT_EQ(t->locale, "en-US");
    EXPECT_NEAR(t->audio_secs, 5.3, 0.6);
    EXPECT_NEAR(t->duration, t->audio_secs, 0.15);
    ASSERT_FALSE(t->segments.empty());
    // The words lie in the spoken stretch, after the leading silence.
    EXPECT_GE(t->segments.front().start_ms, 1000u);
    EXPECT_LE(t->segments.back().end_ms, uint64_t(t->audio_secs * 1000) + 50);
    for (const Segment& s : t->segments) EXPECT_FALSE(s.text.empty());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), 0.0);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  }
}

TEST_F(Shimmed, FormatChangesMidStream) {
  // The resampler follows the decoder's new layout and rate: both halves are heard.
  Transcribed t = client_.transcribe_with(path("changes.mp3"), {}, {});
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  EXPECT_NEAR(t->audio_secs, 10.6, 1.2);
  ASSERT_FALSE(t->segments.empty());
  EXPECT_LT(t->segments.front().start_ms, 5000u);
  EXPECT_GT(t->segments.back().start_ms, 6500u);
}

TEST_F(Shimmed, Recordings) {
  // The same decoder twice in a row: its times start again from the file's start.
  for (int round = 0; round < 2; ++round) {
    Transcribed t = client_.transcribe_with(path("goforward.wav"), {.speech_check = 30s}, {});
    ASSERT_TRUE(t.ok()) << t.error().to_string();
    ASSERT_EQ(t->segments.size(), 1u);
    const Segment& s = t->segments[0];
    EXPECT_EQ(s.text, "go forward ten meters");
    EXPECT_NEAR(double(s.start_ms), 460, 150);
    EXPECT_NEAR(double(s.end_ms), 2120, 150);
    ASSERT_TRUE(s.confidence);
    EXPECT_GT(*s.confidence, 0.3);
  }
  client_.release_model();
  Transcribed t = client_.transcribe_with(kTestData + "/librivox/sense_and_sensibility_01_austen_64kb-0880.wav", {}, {});
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  ASSERT_FALSE(t->segments.empty());
  EXPECT_NE(t->segments[0].text.find("young man"), std::string::npos) << t->segments[0].text;
}

// Words, lower-cased, as a transcript's segments or a reference line give them.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) {
    for (char& c : w) c = char(std::tolower(static_cast<unsigned char>(c)));
    out.push_back(w);
  }
  return out;
}

// Word substitutions, insertions and deletions that turn `ref` into `hyp`.
size_t word_errors(const std::vector<std::string>& ref, const std::vector<std::string>& hyp) {
  std::vector<size_t> row(hyp.size() + 1);
  for (size_t j = 0; j <= hyp.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= ref.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= hyp.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[hyp.size()];
}

// The recorded readings pass the speech check whole, and are heard at least as well as
// when the check ran the recogniser over them first (21 word errors in 71).
TEST_F(Shimmed, ReadingsPassTheCheckAndKeepTheirWords) {
  std::ifstream lines(kTestData + "/librivox/transcription");
  size_t errors = 0, total = 0, files = 0;
  for (std::string line; std::getline(lines, line);) {
    // <s> words </s> (name)
    size_t open = line.rfind('('), end = line.rfind("</s>");
    ASSERT_TRUE(open != std::string::npos && end != std::string::npos && line.starts_with("<s> ")) << line;
    std::string name = line.substr(open + 1, line.size() - open - 2);
    SCOPED_TRACE(name);
    Transcribed t = client_.transcribe_with(kTestData + "/librivox/" + name + ".wav", {.speech_check = 180s}, {});
    ASSERT_TRUE(t.ok()) << t.error().to_string();
    std::string heard;
    for (const Segment& s : t->segments) heard += s.text + " ";
    std::vector<std::string> ref = words_of(line.substr(4, end - 4));
    errors += word_errors(ref, words_of(heard));
    total += ref.size();
    ++files;
  }
  EXPECT_EQ(files, 5u);
  EXPECT_EQ(total, 71u);
  EXPECT_LE(errors, 21u);
}

TEST_F(Shimmed, Failures) {
  struct Case {
    std::string file;
    Options options;
    SpeechError want;
    bool prefix = false;  // the text only begins so
  };
  for (const Case& c : std::vector<Case>{
           {"silence.wav", {.speech_check = 30s}, {K::NoSpeech, "no speech in the first 3 s (silence)"}},
           {"sine.wav", {.speech_check = 30s}, {K::NoSpeech, "no speech in the first 3 s (sound)"}},
           {"sine.wav", {.speech_check = 2s}, {K::NoSpeech, "no speech in the first 2 s (sound)"}},
           {"melody.wav", {.speech_check = 180s}, {K::NoSpeech, "no speech in the first 12 s (sound)"}},
           {"chimes.wav", {.speech_check = 180s}, {K::NoSpeech, "no speech in the first 12 s (sound)"}},
           {"melody.wav", {.speech_check = 5s}, {K::NoSpeech, "no speech in the first 5 s (sound)"}},
           {"pink.wav", {.speech_check = 180s}, {K::NoSpeech, "no speech in the first 8 s (sound)"}},
           {"white.wav", {.speech_check = 180s}, {K::NoSpeech, "no speech in the first 8 s (sound)"}},
           {"brown.wav", {.speech_check = 180s}, {K::NoSpeech, "no speech in the first 8 s (sound)"}},
           {"video_only.mp4", {}, {K::NoAudio, "no audio track"}},
           {"empty.wav", {}, {K::NoAudio, "the audio track is empty"}},
           {"junk.wav", {}, {K::Unreadable, "no audio the system can read (couldn't open: "}, true},
           {"missing.wav", {}, {K::Failed, "can't read " + path("missing.wav")}},
           {"rate1.wav", {}, {K::Unreadable, "no audio the system can read (unusable sample rate 1.0)"}},
           {"speech.wav", {.locale = "fr-FR"}, {K::Unavailable, "no speech model for fr-FR"}},
       }) {
    SCOPED_TRACE(c.file);
    Transcribed t = client_.transcribe_with(path(c.file), c.options, {});
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().kind, c.want.kind);
    if (c.prefix) {
      EXPECT_TRUE(t.error().text.starts_with(c.want.text)) << t.error().text;
    } else {
      EXPECT_EQ(t.error().text, c.want.text);
    }
  }
  // Speech passes the check, and the file is read again from its start.
  Transcribed t = client_.transcribe_with(path("speech.wav"), {.speech_check = 2s}, {});
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  EXPECT_NEAR(t->audio_secs, 5.3, 0.6);
}

TEST_F(Shimmed, CInterface) {
  const std::string kMissingPath =
      R"x({"error":"bad request: Failure(kind: \"failed\", message: \"missing path\")","kind":"failed","ok":false})x";
  struct Case {
    const char* request;
    std::string reply;
  };
  for (const Case& c : std::vector<Case>{
           {"{}", kMissingPath},
           {"[1]", kMissingPath},
           {R"({"path":7})", kMissingPath},
       }) {
    char* reply = tarvolk_speech_transcribe(c.request, nullptr, nullptr);
    EXPECT_EQ(std::string(reply), c.reply);
    tarvolk_speech_free(reply);
  }
  char* reply = tarvolk_speech_transcribe("not json", nullptr, nullptr);
  EXPECT_TRUE(std::string(reply).starts_with(R"({"error":"bad request: )")) << reply;
  tarvolk_speech_free(reply);
  tarvolk_speech_free(nullptr);
  // A stop at the first progress call answers before any audio is opened (the file
  // does not exist, so opening it would say so).
  auto stop = [](void*, double) -> int32_t { return 1; };
  reply = tarvolk_speech_transcribe(R"({"path":"/nonexistent/a.wav"})", stop, nullptr);
  EXPECT_EQ(std::string(reply), R"({"error":"stopped","kind":"cancelled","ok":false})");
  tarvolk_speech_free(reply);
  tarvolk_speech_end_retention();
}

TEST_F(Shimmed, StopsAtEveryStage) {
  // A stop asked at the n-th progress call (they come every 0.25 s), through the callback
  // and through the cancel flag, with and without a speech check: before the job starts,
  // while the model loads, during the check and during recognition. The job ends as
  // "cancelled" or, when it was quicker, with its transcript.
  for (bool check : {false, true}) {
    for (int n : {1, 2, 4, 7}) {
      for (bool flag : {false, true}) {
        SCOPED_TRACE(std::to_string(n) + (check ? " with check" : "") + (flag ? " by flag" : ""));
        Options o{.speech_check = check ? std::optional<Clock::Duration>(5s) : std::nullopt};
        o.cancel = std::make_shared<std::atomic<bool>>(false);
        int calls = 0;
        Transcribed t = client_.transcribe_with(path("speech.wav"), o, [&](double) {
          if (++calls < n) return true;
          o.cancel->store(flag);
          return flag;
        });
        if (!t.ok()) {
          EXPECT_EQ(t.error().kind, K::Cancelled) << t.error().to_string();
        }
        if (n == 1) {
          EXPECT_FALSE(t.ok());
        }
        // A flag set after the call has ended reaches nothing.
        o.cancel->store(true);
      }
    }
  }
}

TEST_F(Shimmed, StopsMidWayAndTimesOut) {
  double last = 0;
  Transcribed t = client_.transcribe_with(path("long.wav"), {}, [&](double s) {
    last = s;
    return s < 5;
  });
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().to_string(), "transcription cancelled");
  EXPECT_GE(last, 5);
  EXPECT_LT(last, 40);
  // Each progress call moves the injected clock on by ten seconds.
  int calls = 0;
  t = client_.transcribe_with(path("long.wav"), {.timeout = 25s}, [&](double) {
    ++calls;
    clock_.advance(10s);
    return true;
  });
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().kind, K::TimedOut);
  EXPECT_EQ(calls, 3);
}

// An installed program finds the shim in its private library folder.
TEST(ShimInstall, FoundFromTheInstalledProgram) {
  std::string prefix = (std::filesystem::temp_directory_path() / "kv-shim-install-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(prefix.data()));
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{prefix};
  auto r = process::run({.program = KV_CMAKE,
                         .args = {"--install", KV_BINARY_DIR, "--component", "speech", "--prefix", prefix},
                         .time_limit = 120s});
  ASSERT_TRUE(r.ok() && r->success()) << (r.ok() ? r->out + r->err : r.error().to_string());
  const std::string installed = prefix + "/lib/kelvarun/libtarvolk-speech-shim.so";
  ASSERT_TRUE(std::filesystem::exists(installed));

  std::vector<std::string> paths = shim_paths(prefix + "/bin/kelvarun");
  ASSERT_GE(paths.size(), 2u);
  EXPECT_EQ(paths[0], prefix + "/bin/libtarvolk-speech-shim.so");
  EXPECT_EQ(paths[1], installed);
  // Only the places beside the installed program, so that the build tree can't answer.
  Result<Shim> shim = load_shim({paths[0], paths[1]});
  ASSERT_TRUE(shim.ok()) << shim.error().to_string();
  FakeClock clock;
  EXPECT_TRUE(Client(shim, clock).info().available);

  Result<Shim> none = load_shim({prefix + "/bin/libtarvolk-speech-shim.so"});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().to_string(), "no speech shim (libtarvolk-speech-shim.so)");
}

}  // namespace
}  // namespace kv::speech

namespace kv::speech {
namespace KV_UNITY_ID {

// `kvtool speech` as scripts use it.
TEST_F(Shimmed, Kvtool) {
  const std::string tool = std::string(KV_BINARY_DIR) + "/tools/kvtool";
  if (!std::filesystem::exists(tool)) GTEST_SKIP() << "kvtool isn't built";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;  // the start of standard output
    std::vector<std::string> env = {};
  };
  // The user's language decides the model; English is heard with the American one, and
  // German, which has none, is not heard with another language's.
  const std::vector<std::string> german = {"LANGUAGE=de_DE", "LC_ALL=de_DE.UTF-8"};
  const std::vector<std::string> british = {"LANGUAGE=en_GB:de", "LC_ALL=en_GB.UTF-8"};
  for (const Case& c : std::vector<Case>{
           {{"speech", "info"},
            0,
            R"({"available":true,"reason":null,"supported":["en-US"],"installed":["en-US"],"default_locale":"en-US"})"
            "\n"},
           {{"speech", "transcribe", path("goforward.wav"), "--locale", "en-US", "--timeout", "600"},
            0,
            R"({"ok":true,"locale":"en-US","duration":2.78625,"audio_secs":2.78625,"segments":[{"start_ms":)"},
           {{"speech", "transcribe", path("silence.wav"), "--check", "30"},
            1,
            R"x({"ok":false,"kind":"no_speech","error":"no speech in the first 3 s (silence)"})x"
            "\n"},
           {{"speech", "transcribe", path("goforward.wav"), "--check", "soon"}, 1, ""},
           {{"speech", "info"},
            0,
            R"({"available":true,"reason":null,"supported":["en-US"],"installed":["en-US"],"default_locale":"de-DE"})"
            "\n",
            german},
           {{"speech", "transcribe", path("goforward.wav"), "--check", "180"},
            1,
            R"x({"ok":false,"kind":"unavailable","error":"transcription unavailable: couldn't install the speech model )x"
            R"x(for de-DE: no speech models can be downloaded"})x"
            "\n",
            german},
           {{"speech", "transcribe", path("goforward.wav"), "--check", "180"},
            0,
            R"({"ok":true,"locale":"en-US","duration":2.78625,"audio_secs":2.78625,"segments":[{"start_ms":)",
            british},
           {{"speech", "transcribe", path("melody.wav"), "--check", "180"},
            1,
            R"x({"ok":false,"kind":"no_speech","error":"no speech in the first 12 s (sound)"})x"
            "\n"},
           {{"speech", "transcribe"}, 1, ""},
       }) {
    SCOPED_TRACE(c.args.back());
    // Through env(1), which sets what this process's environment may hold already.
    std::vector<std::string> args = c.env;
    args.push_back(tool);
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto out = process::run({.program = "/usr/bin/env", .args = args, .time_limit = 300s});
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    EXPECT_EQ(out->exit_code, c.exit_code) << out->err;
    EXPECT_TRUE(out->out.starts_with(c.out)) << out->out;
    if (c.exit_code != 0) {
      EXPECT_TRUE(out->err.starts_with("kvtool: ")) << out->err;
    }
  }
}

}  // namespace
}  // namespace kv::speech
