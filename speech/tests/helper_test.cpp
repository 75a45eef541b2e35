// The client with the shim in helper processes (kelvarun-speech), over a stand-in shim
// that crashes or hangs on marked files.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "speech/src/speech.h"

namespace kv::speech {
namespace KV_UNITY_ID {

using namespace std::chrono_literals;
using K = SpeechError::Kind;

class InHelpers : public ::testing::Test {
 protected:
  FakeClock clock_;
  Client client_{Helpers{KV_SPEECH_HELPER, std::string(FAKE_SPEECH_SHIM)}, clock_};
};

TEST_F(InHelpers, ACrashCostsOnlyItsFile) {
  EXPECT_TRUE(client_.available());
  struct Case {
    std::string path;
    std::optional<SpeechError> error;  // none: a transcript of the file's name
  };
  for (const Case& c : std::vector<Case>{
           {"/m/talk.wav", {}},
           {"/m/crash.wav", SpeechError{K::Failed, "crashed: decoder crashed: signal 11 (Segmentation fault)"}},
           {"/m/after.mov", {}},
           {"/m/crash again.wav", SpeechError{K::Failed, "crashed: decoder crashed: signal 11 (Segmentation fault)"}},
       }) {
    SCOPED_TRACE(c.path);
    std::vector<double> seen;
    Transcribed t = client_.transcribe_with(c.path, {.timeout = 60s}, [&](double s) {
      seen.push_back(s);
      return true;
    });
    ASSERT_EQ(t.ok(), !c.error);
    if (c.error) {
      EXPECT_EQ(t.error(), *c.error);
      continue;
    }
    EXPECT_EQ(seen, (std::vector<double>{0, 0.25}));
    EXPECT_EQ(t->locale, "en-US");
    ASSERT_EQ(t->segments.size(), 1u);
    EXPECT_EQ(t->segments[0].text, "words of " + c.path.substr(3));
    EXPECT_EQ(t->segments[0].start_ms, 500u);
  }
  // The helpers that answered stay for the next files; letting them go loses nothing.
  client_.release_model();
  EXPECT_TRUE(client_.transcribe_with("/m/talk.wav", {}, {}).ok());
}

// A helper that stops reporting is killed at the time limit, or soon after a cancel, both
// on the client's clock; a stop asked through progress is answered by the shim.
TEST_F(InHelpers, AHelperThatHangsIsKilled) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  struct Case {
    std::string name;
    Options options;
    Clock::Duration step;  // how far the clock moves at a time once the shim has reported
    bool go_on = true;     // the progress answer
    K want;
  };
  for (const Case& c : std::vector<Case>{
           {"time limit", {.timeout = 300s}, 10s, true, K::TimedOut},
           {"cancel flag", {.cancel = cancel}, 1s, true, K::Cancelled},
           {"progress says stop", {}, 0s, false, K::Cancelled},
       }) {
    SCOPED_TRACE(c.name);
    cancel->store(false);
    std::atomic<bool> reported{false}, done{false};
    std::thread mover([&] {
      while (!reported.load() && !done.load()) std::this_thread::sleep_for(5ms);
      if (c.options.cancel) c.options.cancel->store(true);
      while (!done.load()) {
        clock_.advance(c.step);
        std::this_thread::sleep_for(20ms);
      }
    });
    Transcribed t = client_.transcribe_with("/m/hang.wav", c.options, [&](double) {
      reported = true;
      return c.go_on;
    });
    done = true;
    mover.join();
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().kind, c.want);
  }
  // The next file gets a fresh helper.
  EXPECT_TRUE(client_.transcribe_with("/m/talk.wav", {}, {}).ok());
}

TEST(InHelpersMissing, ShimOrHelperMissingIsUnavailable) {
  FakeClock clock;
  struct Case {
    Helpers helpers;
    std::string reason;
  };
  for (Case& c : std::vector<Case>{
           {{KV_SPEECH_HELPER, Error("no speech shim (libtarvolk-speech-shim.so)")},
            "no speech shim (libtarvolk-speech-shim.so)"},
           {{"", std::string(FAKE_SPEECH_SHIM)}, "the speech helper kelvarun-speech isn't installed"},
           {{KV_SPEECH_HELPER, std::string("/nowhere/libtarvolk-speech-shim.so")},
            "no speech shim (libtarvolk-speech-shim.so)"},
       }) {
    Client client(std::move(c.helpers), clock);
    Info info = client.info();
    EXPECT_FALSE(info.available);
    EXPECT_NE(info.reason.value_or("").find(c.reason), std::string::npos) << info.reason.value_or("");
    Transcribed t = client.transcribe_with("/m/talk.wav", {}, {});
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().kind, K::Unavailable);
  }
}

}  // namespace
}  // namespace kv::speech
