#pragma once
// The speech engine: transcription of a file's speech through the speech shim, a shared
// library of ours (libtarvolk-speech-shim.so) reached over a small C interface with JSON
// texts (speech/shim/shim.h), and the cutting of its results into timed segments.
//
// Recognition behind the shim is PocketSphinx with the installed acoustic models; audio
// is read with the ffmpeg libraries.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/clock.h"
#include "core/src/error.h"

namespace kv::helper {
class Pool;
}

namespace kv::speech {

// One timed piece of a transcript.
struct Segment {
  std::string text;  // never empty, single blanks between words
  std::optional<float> confidence;
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;  // never below start_ms

  bool operator==(const Segment&) const = default;
};

struct Options {
  std::optional<std::string> locale;              // none: the shim's default
  std::optional<Clock::Duration> timeout;         // limit of the whole call
  std::optional<Clock::Duration> speech_check;    // how much of the start to check for speech
  std::shared_ptr<std::atomic<bool>> cancel;      // set means stop
  bool install_assets = false;
};

struct Info {
  bool available = false;
  std::optional<std::string> reason;
  std::vector<std::string> supported;
  std::vector<std::string> installed;
  std::optional<std::string> default_locale;
};

struct Transcript {
  std::string locale;  // empty when the shim named none
  std::vector<Segment> segments;
  double duration = 0;    // seconds
  double audio_secs = 0;  // seconds of audio analysed
};

// Why a transcription failed.
struct SpeechError {
  enum class Kind { Unavailable, NoAudio, Unreadable, NoSpeech, Cancelled, TimedOut, Failed };
  Kind kind = Kind::Failed;
  std::string text;  // empty for Cancelled and TimedOut

  // "transcription unavailable: {}", "transcription cancelled", "transcription timed
  // out", or the text itself.
  std::string to_string() const;
  // The ordinary error value with that text (kinds Unsupported, Cancelled, TimedOut,
  // InvalidData for no audio, unreadable and no speech, else Other).
  Error to_error() const;
  bool operator==(const SpeechError&) const = default;
};

// A Transcript, or the SpeechError why there is none.
class Transcribed {
 public:
  Transcribed(Transcript t) : v_(std::move(t)) {}
  Transcribed(SpeechError e) : v_(std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const Transcript& value() const { return std::get<0>(v_); }
  Transcript& value() { return std::get<0>(v_); }
  const Transcript& operator*() const { return value(); }
  const Transcript* operator->() const { return &value(); }
  const SpeechError& error() const { return std::get<1>(v_); }

 private:
  std::variant<Transcript, SpeechError> v_;
};

// Seconds of source audio read so far; answers true to go on, false to stop.
using Progress = std::function<bool(double seconds)>;

// The shim's four C functions.
struct Shim {
  char* (*info)() = nullptr;
  char* (*transcribe)(const char* request, int32_t (*progress)(void* ctx, double seconds), void* ctx) = nullptr;
  void (*free)(char* text) = nullptr;
  void (*end_retention)() = nullptr;
};

// Where the shim library may be, first found wins: beside the program, in the private
// library folder of an installed program (../lib/kelvarun from its binary), the build
// tree, then the same private folder under the install prefix.
std::vector<std::string> shim_paths(const std::filesystem::path& program);
// Loads the first shim of `paths` that exists; an error says why none could be loaded.
Result<Shim> load_shim(const std::vector<std::string>& paths);
// The shim found from the running program, loaded once per process.
Result<Shim> load_shim();

// Where the speech helper program may be: the same places as the shim.
std::vector<std::string> helper_paths(const std::filesystem::path& program);

// Transcriptions in helper processes: the program kelvarun-speech, each process of which
// loads the shim at `shim` and serves one request at a time. The ffmpeg libraries that
// read the files then run there, so a file that crashes them ends only its helper (the
// transcription fails with "crashed: decoder crashed: signal N (...)"), and a helper that
// hangs is killed when the transcription's time limit passes.
struct Helpers {
  std::string program;       // empty: not installed
  Result<std::string> shim;  // the shim's path, or why there is none
};

// The speech client over one shim. The process-wide one (below) runs the shim in helper
// processes; tests build their own over fake functions and a FakeClock.
class Client {
 public:
  explicit Client(Result<Shim> shim, Clock& clock = system_clock());
  explicit Client(Helpers helpers, Clock& clock = system_clock());
  ~Client();

  // Whether transcription can run; asked of the shim once, then remembered.
  bool available();
  // The shim's info reply; never fails (an unreadable reply reads as unavailable).
  Info info();
  // Transcribes one file; blocks until the shim answers.
  Transcribed transcribe_with(std::string_view path, const Options& options, const Progress& progress);
  // Lets the recogniser release its loaded models (idle helpers end).
  void release_model();

 private:
  Result<Shim> shim_;
  std::unique_ptr<helper::Pool> helpers_;  // set: the shim runs in helper processes
  std::vector<std::string> helper_argv_;
  Clock& clock_;
  std::once_flag available_once_;
  bool available_ = false;
};

// The process-wide client.
Client& client();
inline bool available() { return client().available(); }
inline Info info() { return client().info(); }
inline Transcribed transcribe_with(std::string_view path, const Options& options, const Progress& progress) {
  return client().transcribe_with(path, options, progress);
}
inline void release_model() { client().release_model(); }

}  // namespace kv::speech

namespace kv::speech::segment {

// One entry of a result's "words": text, start, end, confidence.
struct Token {
  std::string text;
  std::optional<double> start, end, confidence;
};

// One result object of a transcription reply.
struct RawResult {
  std::optional<double> start, end;  // seconds
  std::string text;
  std::vector<Token> words;
};

struct Word {
  std::optional<double> confidence;
  std::string text;
  double start = 0, end = 0;  // seconds, end never below start
};

// The results of one reply as timed Segments, sorted by start then end.
std::vector<Segment> segments(const std::vector<RawResult>& results);

// Appends the Segments of one phrase (non-empty), split while it spans more than 15 s.
void split_long(const std::vector<Word>& words, std::vector<Segment>& out);

}  // namespace kv::speech::segment
