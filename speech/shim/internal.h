#pragma once
// Inside the speech shim: the request, the job shared with the waiting caller, audio
// sources and conversion, and the recogniser.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::speechshim {

using Reply = nlohmann::json;

// The shim's one error, turned into a failure reply at the top of the job.
struct Failure {
  std::string kind;
  std::string message;
  // Failure(kind: "failed", message: "missing path")
  std::string printed() const;
};

struct Request {
  std::string path;
  std::optional<std::string> locale;
  bool install_assets = true;
  double speech_check_secs = 0;
  std::optional<std::string> mime;
};

// Reads a request text. Throws Failure for a missing path and std::runtime_error with
// the JSON reader's description for text that is no JSON.
Request read_request(std::string_view text);

// What one transcription shares between the blocked caller and the job thread.
class Job {
 public:
  bool cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }
  void cancel() {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  double seconds() const {
    std::lock_guard lock(mu_);
    return seconds_;
  }
  void set_seconds(double s) {
    std::lock_guard lock(mu_);
    seconds_ = s;
  }

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  double seconds_ = 0;
};

Reply failure(const std::string& kind, const std::string& message);
// Compact JSON; invalid UTF-8 replaced; numbers that are not finite written as null.
std::string json_text(const Reply& reply);

// Audio as mono 32-bit float samples at the source's own rate.
class Source {
 public:
  virtual ~Source() = default;
  virtual int rate() const = 0;
  // The media's length in seconds when the container tells it.
  virtual std::optional<double> duration() const = 0;
  // The next samples; empty at the end of the audio. Throws Failure.
  virtual std::vector<float> read() = 0;
};

// Opens the request's file: "can't read PATH", "no audio track", or "unreadable" when no
// reader can open it. Throws Failure. Reading gives up when `job` is stopped.
std::unique_ptr<Source> open_source(const Request& request, const Job* job = nullptr);

// Resamples mono float audio from one rate to another; keeps state between calls.
class Converter {
 public:
  Converter(int from, int to);  // throws Failure
  ~Converter();
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  // Converts `in`; without input flushes what the converter still holds. Between equal
  // rates the samples are handed back as they are, taken from `in`.
  std::vector<float> convert(std::vector<float>* in);

 private:
  struct SwrContext* swr_ = nullptr;
  int from_, to_;
};

// Saturating sum of sample counts.
inline uint64_t add_samples(uint64_t total, uint64_t n) { return total > UINT64_MAX - n ? UINT64_MAX : total + n; }

// The rate the recogniser's models and the speech check take audio at.
constexpr int kModelRate = 16000;

// Listens for speech in mono audio at kModelRate, one window of a second every half
// second, without the recogniser.
class SpeechDetector {
 public:
  SpeechDetector();  // throws Failure
  ~SpeechDetector();
  SpeechDetector(const SpeechDetector&) = delete;
  SpeechDetector& operator=(const SpeechDetector&) = delete;
  void feed(const std::vector<float>& samples);
  // Judges the last window once more when the audio ended well after the one before.
  void finish();
  uint64_t windows() const { return windows_; }  // judged
  uint64_t speech() const { return speech_; }     // of them, those with speech

 private:
  struct Frame {
    double energy = 0;       // 80 Hz to 5 kHz
    double periodicity = 0;  // normalised autocorrelation at the best pitch period
    double pitch = 0;        // Hz
    double purity = 0;       // share of the energy in the strongest spectral peak
  };
  struct Fft;
  void analyse(const float* frame);
  void judge();

  std::unique_ptr<Fft> fft_;
  std::vector<float> pending_;
  std::deque<Frame> frames_;  // the last window's
  size_t since_window_ = 0;   // frames analysed since the last judged window
  uint64_t windows_ = 0, speech_ = 0;
};

// Listens to the first `limit` seconds of `src`; a "no_speech" reply when not one window
// of them held speech. Stops listening at the first window that does.
std::optional<Reply> speech_check(Source& src, double limit, const Job& job);

// The installed recogniser models and the transcription job.
Reply speech_info();
Reply transcribe(const Request& request, Job& job);
void end_retention();

// How the speech check names what it heard instead of speech.
std::string no_speech_reason(float peak, uint64_t windows, uint64_t music);
std::string no_speech_message(double heard_secs, const std::string& reason);

}  // namespace kv::speechshim
