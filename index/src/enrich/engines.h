#pragma once
// What the vision and speech stages ask of the analysis engines: picture analysis (labels,
// text lines, faces) and speech transcription. The program installs the engines with
// `Index::set_engines`; without one, its stage leaves every file pending.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/error.h"
#include "index/src/search/records.h"

namespace kv::index::engines {

enum class TextLevel : uint8_t { Fast = 0, Accurate = 1 };

struct AnalyzeOptions {
  bool labels = true;
  bool faces = true;
  // None: no text recognition.
  std::optional<TextLevel> text = TextLevel::Accurate;
};

struct Label {
  std::string name;
  float confidence = 0;
};

// One recognised line; the box in fractions of the picture, origin top-left.
struct TextLine {
  std::string text;
  float x = 0, y = 0, width = 0, height = 0;
  float confidence = 0;
};

struct Analysis {
  std::vector<Label> labels;  // at most 8, best first
  std::vector<TextLine> text;
  uint32_t faces = 0;
};

class Vision {
 public:
  virtual ~Vision() = default;
  // One encoded picture.
  virtual Result<Analysis> analyze(std::string_view picture, const AnalyzeOptions& options) = 0;
  virtual Result<std::vector<TextLine>> recognize_text(std::string_view picture, TextLevel level) = 0;
};

// Why a transcription failed.
enum class SpeechError { Unavailable, NoAudio, Unreadable, NoSpeech, Cancelled, TimedOut, Failed };

struct SpeechFailure {
  SpeechError kind = SpeechError::Failed;
  // The failure's text ("transcription timed out", "transcription cancelled", or the
  // engine's own message).
  std::string text;
};

struct Transcript {
  std::string locale;  // empty when the engine named none
  std::vector<Segment> segments;
  double duration = 0;
  double audio_secs = 0;
};

struct SpeechOptions {
  std::optional<std::string> locale;
  std::chrono::seconds time_limit{3900};
  std::chrono::seconds speech_check{180};
  bool install_assets = true;
};

class Speech {
 public:
  virtual ~Speech() = default;
  // Whether transcription can run on this computer.
  virtual bool available() = 0;
  // Blocks until the engine answers. `progress` gets the seconds of audio read so far
  // and answers false to stop.
  virtual std::variant<Transcript, SpeechFailure> transcribe_with(const std::filesystem::path& path,
                                                                  const SpeechOptions& options,
                                                                  const std::function<bool(double)>& progress) = 0;
  // Lets the engine drop the model it keeps loaded between transcriptions.
  virtual void release_model() = 0;
};

struct Engines {
  std::shared_ptr<Vision> vision;
  std::shared_ptr<Speech> speech;
};

}  // namespace kv::index::engines
