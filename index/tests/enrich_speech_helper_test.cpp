// The speech stage with the speech client running its shim in helper processes, over the
// stand-in shim whose transcription crashes on files named crash*.

#include <gtest/gtest.h>

#include <algorithm>

#include "index/tests/enrich_fixture.h"
#include "speech/src/speech.h"

namespace kv::index {
namespace KV_UNITY_ID {

using testing::Enrichment;
using testing::write_file;

// The speech engine as the program wires it, over its own client.
class HelperSpeech : public engines::Speech {
 public:
  bool available() override { return client.available(); }
  std::variant<engines::Transcript, engines::SpeechFailure> transcribe_with(
      const std::filesystem::path& path, const engines::SpeechOptions& options,
      const std::function<bool(double)>& progress) override {
    kv::speech::Options o;
    o.timeout = options.time_limit;
    auto got = client.transcribe_with(path.string(), o, progress);
    if (!got.ok()) {
      // The cast goes by number, so engines::SpeechError needs the same values as the client's
      // kinds; a mismatch would still compile and report the wrong kind.
      return engines::SpeechFailure{static_cast<engines::SpeechError>(got.error().kind), got.error().to_string()};
    }
    engines::Transcript t{got->locale, {}, got->duration, got->audio_secs};
    for (const auto& s : got->segments) t.segments.push_back({s.start_ms, s.end_ms, s.text});
    return t;
  }
  void release_model() override { client.release_model(); }
  // The client gets the helper program and the shim it is to load, so a segmentation fault in the
  // shim ends a helper and reaches this process as an error value.
  kv::speech::Client client{kv::speech::Helpers{KV_SPEECH_HELPER, std::string(FAKE_SPEECH_SHIM)}};
};

TEST_F(Enrichment, AFileThatCrashesTheSpeechHelperFailsAloneUntilItsLimit) {
  idx->set_engines({nullptr, std::make_shared<HelperSpeech>()});
  opts.speech = true;
  opts.previews = false;
  for (const char* name : {"talk.wav", "crash.wav", "later.m4a"}) write_file(tree() / name, "sound");
  const std::string crashed = "speech: crashed: decoder crashed: signal 11 (Segmentation fault)";
  for (int pass = 1; pass <= 3; ++pass) {
    SCOPED_TRACE(pass);
    auto r = scan();
    // Pass 1 transcribes talk.wav and later.m4a although crash.wav fails beside them; later passes
    // owe those two nothing. The crashed file's attempts read 1, 2, 2, because the third pass no
    // longer tries it.
    EXPECT_EQ(r.transcribed, pass == 1 ? 2u : 0u);
    EXPECT_EQ(t("SELECT speech_state || ' ' || speech_attempts || ' ' || error FROM files WHERE name = 'crash.wav'"),
              "2 " + std::to_string(std::min(pass, 2)) + " " + crashed);
  }
  // The inner query sorts by name before the lines are joined. A file without a speech text has no
  // row in the join, so crash.wav must be absent here.
  EXPECT_EQ(t("SELECT group_concat(line, '|') FROM (SELECT f.name || ' ' || f.speech_state || ' ' || x.text AS line "
              "FROM files f JOIN texts x ON x.file_id = f.id AND x.source = 'speech' ORDER BY f.name)"),
            "later.m4a 1 words of later.m4a|talk.wav 1 words of talk.wav");
}

}  // namespace
}  // namespace kv::index
