/*
 * Runs the client over plain functions that play the shim, to check what it sends, how it reads
 * replies and when it stops a job. A test puts a reply and a number of progress calls into the
 * global g_fake; the client calls the functions, which answer from it and record what they were
 * given. The test then compares the client's result with that record. Time comes from a fake clock
 * that moves when a test advances it, so deadlines are hit exactly and without waiting.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "speech/src/reply.h"
#include "speech/src/speech.h"

namespace kv::speech {
namespace KV_UNITY_ID {

using namespace std::chrono_literals;
using K = SpeechError::Kind;

// A shim made of plain functions over what the test sets up.
struct Fake {
  const char* reply = nullptr;  // null: the shim answers null
  // Stays empty until fake_transcribe runs, so an empty value shows that no job reached the shim.
  std::string request;
  int info_calls = 0;
  int frees = 0;
  // Called between the progress calls of one transcription, with their answers so far.
  std::function<void(int step)> between;
  // 0 lets the job go on; anything else stops it.
  std::vector<int32_t> answers;
  int steps = 0;
} g_fake;

// Copies with strdup because fake_free gives the text back with std::free; a string literal handed
// out directly could not be freed.
char* dup(const char* s) { return s ? strdup(s) : nullptr; }

char* fake_info() {
  ++g_fake.info_calls;
  return dup(g_fake.reply);
}

// Makes up to `steps` progress calls, at 0, 0.25, 0.5 and so on, and leaves the loop at the first
// answer that isn't 0. The configured reply is returned even after a stop, which lets a test pair
// a stop with a late success.
char* fake_transcribe(const char* request, int32_t (*progress)(void*, double), void* ctx) {
  g_fake.request = request;
  for (int i = 0; i < g_fake.steps; ++i) {
    if (g_fake.between) g_fake.between(i);
    int32_t r = progress(ctx, i * 0.25);
    g_fake.answers.push_back(r);
    if (r != 0) break;
  }
  return dup(g_fake.reply);
}

void fake_free(char* text) {
  ++g_fake.frees;
  std::free(text);
}

void fake_end() {}

Shim fake_shim() { return Shim{fake_info, fake_transcribe, fake_free, fake_end}; }

class ClientTest : public ::testing::Test {
 protected:
  // g_fake is global and outlives a test, so counts and hooks from the last one must be cleared. A
  // leftover `between` would hold references to locals that are gone.
  void SetUp() override { g_fake = Fake{}; }
  FakeClock clock_;
  // Declared after clock_, since members are built in order and this one takes the clock. It is
  // built before SetUp runs, which does no harm: the shim's functions read g_fake only when
  // called.
  Client client_{fake_shim(), clock_};
};

TEST(Request, Text) {
  struct Case {
    std::string path;
    Options options;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"/m/a.mov", {}, R"({"install_assets":false,"locale":null,"mime":null,"path":"/m/a.mov","speech_check_secs":0})"},
           {"/m/clip.BRAW", {.locale = "de-DE", .speech_check = 180s, .install_assets = true},
            R"({"install_assets":true,"locale":"de-DE","mime":"video/quicktime","path":"/m/clip.BRAW","speech_check_secs":180})"},
           {"/m.braw/noext", {.speech_check = 1500ms},
            R"({"install_assets":false,"locale":null,"mime":null,"path":"/m.braw/noext","speech_check_secs":1.5})"},
       }) {
    EXPECT_EQ(request_text(c.path, c.options), c.want);
  }
}

TEST_F(ClientTest, Replies) {
  struct Case {
    const char* reply;
    std::optional<SpeechError> error;  // none: a transcript
    std::string locale = "";
    double duration = 0, audio_secs = 0;
    size_t segments = 0;
  };
  const std::string unreadable = "unreadable reply from the speech shim: ";
  // In the second row the missing duration is taken from audio_secs, 12.5, and "kind" and "error"
  // are ignored because "ok" is true. In the third, a repeated key is accepted since it isn't one
  // the client reads, and the result without times or words yields no segment, leaving one. A byte
  // that isn't UTF-8 becomes U+FFFD. A failure of unknown or absent kind counts as Failed, and a
  // cancelled one loses its text.
  for (const Case& c : std::vector<Case>{
           {R"({"ok":true})", {}},
           {R"({"ok":true,"audio_secs":12.5,"locale":"en-US","kind":"x","error":null})", {}, "en-US", 12.5, 12.5},
           {R"({"ok":true,"duration":30,"audio_secs":null,"other":1,"other":2,"results":[)"
            R"({"start":1,"end":2,"text":"hi","words":[[" hi",1,2,null]]},{"text":"untimed"}]})",
            {}, "", 30, 0, 1},
           {"{\"ok\":true,\"locale\":\"e\xff\"}", {}, "e\xEF\xBF\xBD"},
           {R"({"ok":false,"kind":"no_speech"})", SpeechError{K::NoSpeech, "unknown error"}},
           {R"({"ok":false,"kind":"who knows","error":"odd"})", SpeechError{K::Failed, "odd"}},
           {R"({"ok":false,"error":"bare"})", SpeechError{K::Failed, "bare"}},
           {R"({"ok":false,"kind":"cancelled","error":"stopped"})", SpeechError{K::Cancelled, ""}},
           {R"({"ok":false,"kind":"unavailable","error":"no model"})", SpeechError{K::Unavailable, "no model"}},
           {R"({"ok":false,"kind":"no_audio","error":"no audio track"})", SpeechError{K::NoAudio, "no audio track"}},
           {R"({"ok":false,"kind":"unreadable","error":"u"})", SpeechError{K::Unreadable, "u"}},
           {nullptr, SpeechError{K::Failed, "no reply from the speech shim"}},
       }) {
    SCOPED_TRACE(c.reply ? c.reply : "null");
    g_fake.reply = c.reply;
    Transcribed t = client_.transcribe_with("/m/a.wav", {}, {});
    // Must end the test on a mismatch, as the lines below read either the error or the transcript.
    ASSERT_EQ(t.ok(), !c.error);
    if (c.error) {
      EXPECT_EQ(t.error(), *c.error);
      continue;
    }
    EXPECT_EQ(t->locale, c.locale);
    EXPECT_EQ(t->duration, c.duration);
    EXPECT_EQ(t->audio_secs, c.audio_secs);
    EXPECT_EQ(t->segments.size(), c.segments);
  }
  // Unreadable replies: no "ok", a listed key twice, a word of the wrong shape.
  for (const char* reply : {R"({"kind":"failed"})", R"({"ok":true,"locale":"a","locale":"b"})",
                            R"({"ok":true,"results":[{"words":[["a",1,2]]}]})", R"({"ok":"yes"})", "[1]", "{"}) {
    SCOPED_TRACE(reply);
    g_fake.reply = reply;
    Transcribed t = client_.transcribe_with("/m/a.wav", {}, {});
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().kind, K::Failed);
    EXPECT_TRUE(t.error().text.starts_with(unreadable)) << t.error().text;
  }
  // Every reply text went back to the shim.
  EXPECT_EQ(g_fake.frees, 17);
}

TEST_F(ClientTest, PathMustBeUtf8) {
  g_fake.reply = R"({"ok":true})";
  Transcribed t = client_.transcribe_with("/m/\xff.wav", {}, {});
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), (SpeechError{K::Failed, "path isn't UTF-8"}));
  EXPECT_TRUE(g_fake.request.empty());
}

TEST_F(ClientTest, StopsAndDeadlines) {
  const char* cancelled = R"({"ok":false,"kind":"cancelled","error":"stopped"})";
  const char* success = R"({"ok":true})";
  // More steps than any stop below needs, so a short list of answers proves that the answer ended
  // the loop.
  g_fake.steps = 10;

  // The caller's progress says stop at its third call.
  g_fake.reply = cancelled;
  int calls = 0;
  Transcribed t = client_.transcribe_with("/a.wav", {.timeout = 60s}, [&](double) { return ++calls < 3; });
  EXPECT_EQ(g_fake.answers, (std::vector<int32_t>{0, 0, 1}));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().to_string(), "transcription cancelled");

  // The cancel flag, set from elsewhere.
  g_fake = Fake{.reply = cancelled, .steps = 10};
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // Runs before the progress call of the same step: call 0 still sees false, call 1 sees true and
  // is answered 1.
  g_fake.between = [&](int step) { flag->store(step == 1); };
  t = client_.transcribe_with("/a.wav", {.cancel = flag}, [](double) { return true; });
  EXPECT_EQ(g_fake.answers, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(t.error().kind, K::Cancelled);

  // A deadline passed while the shim reports progress wins over its late success.
  g_fake = Fake{.reply = success, .steps = 10};
  // The clock moves 30 s before the third call, so that call comes exactly at the limit, which
  // already counts as passed.
  g_fake.between = [&](int step) {
    if (step == 2) clock_.advance(30s);
  };
  t = client_.transcribe_with("/a.wav", {.timeout = 30s}, [](double) { return true; });
  EXPECT_EQ(g_fake.answers, (std::vector<int32_t>{0, 0, 1}));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().to_string(), "transcription timed out");
  EXPECT_EQ(t.error().to_error().kind(), ErrorKind::TimedOut);

  // Just before the deadline it goes on.
  g_fake = Fake{.reply = success, .steps = 3};
  // Three steps of 9 s make 27 s, under the limit of 30 s. The clock still holds the 30 s from the
  // job before, so this also shows that a limit runs from the start of its own job.
  g_fake.between = [&](int) { clock_.advance(9s); };
  t = client_.transcribe_with("/a.wav", {.timeout = 30s}, [](double) { return true; });
  EXPECT_TRUE(t.ok());
}

TEST_F(ClientTest, AvailabilityIsAskedOnce) {
  g_fake.reply = R"({"available":false,"reason":"transcription needs macOS 26 or later"})";
  std::vector<std::thread> threads;
  std::atomic<int> yes{0};
  // Four threads ask at once, so the single shim call has to hold under a race as well as for the
  // later call from this thread.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { yes += client_.available(); });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(client_.available());
  EXPECT_EQ(yes.load(), 0);
  // Checked before info() below, which asks the shim again each time and would raise the count.
  EXPECT_EQ(g_fake.info_calls, 1);
  Info i = client_.info();
  EXPECT_EQ(i.reason, "transcription needs macOS 26 or later");
  EXPECT_TRUE(i.supported.empty());
}

TEST_F(ClientTest, InfoReplies) {
  g_fake.reply = R"({"available":true,"supported":["en-US","de-DE"],"installed":["en-US"],"default_locale":"en-US","reason":null})";
  Info i = client_.info();
  EXPECT_TRUE(i.available);
  EXPECT_EQ(i.supported, (std::vector<std::string>{"en-US", "de-DE"}));
  EXPECT_EQ(i.installed, (std::vector<std::string>{"en-US"}));
  EXPECT_EQ(i.default_locale, "en-US");
  EXPECT_EQ(i.reason, std::nullopt);
  // One entry of the wrong type spoils the whole reply, even with "available" true. A null reply
  // is reported as unreadable too, unlike in a transcription, which has its own text for it. The
  // cast is needed because a bare nullptr has another type than the strings and the list's type
  // could not be deduced.
  for (const char* bad : {R"({"supported":[]})", R"({"available":true,"installed":[1]})", "", static_cast<const char*>(nullptr)}) {
    g_fake.reply = bad;
    Info u = client_.info();
    EXPECT_FALSE(u.available);
    ASSERT_TRUE(u.reason);
    EXPECT_TRUE(u.reason->starts_with("unreadable reply from the speech shim: ")) << *u.reason;
  }
}

TEST(Client, WithoutShim) {
  Client c(Error("no speech shim (libtarvolk-speech-shim.so)"));
  EXPECT_FALSE(c.available());
  Transcribed t = c.transcribe_with("/a.wav", {}, {});
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().kind, K::Unavailable);
  EXPECT_EQ(t.error().to_string(), "transcription unavailable: no speech shim (libtarvolk-speech-shim.so)");
  // Must also work when there is no shim to call.
  c.release_model();
}

}  // namespace
}  // namespace kv::speech
