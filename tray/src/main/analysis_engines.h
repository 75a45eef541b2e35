/*
 * Translates between two sets of types: options are copied field by field into the engine
 * library's own, the engine runs, and its answer is rebuilt as the index's types. Neither class
 * holds data, so anything kept between calls, such as a speech model, lives in the engine
 * libraries. Picture errors come back through Result, speech errors as one alternative of a
 * variant.
 */
#pragma once
// The analysis engines behind the media index's seam: picture analysis (vision/) and
// speech transcription (speech/), as the vision and speech stages of enrichment call them.
// Header only: the program and kvtool include it, the shell's library does not.

#include <memory>

#include "index/src/enrich/engines.h"
#include "speech/src/speech.h"
#include "vision/src/vision.h"

namespace kv::shell {

class VisionEngine final : public index::engines::Vision {
 public:
  Result<index::engines::Analysis> analyze(std::string_view picture,
                                           const index::engines::AnalyzeOptions& options) override {
    vision::AnalyzeOptions o;
    o.labels = options.labels;
    o.faces = options.faces;
    // Cast by number, so the two TextLevel enums must keep matching values; with no level given,
    // o.text keeps its default.
    if (options.text) o.text = static_cast<vision::TextLevel>(*options.text);
    KV_TRY(auto a, vision::analyze(bytes(picture), o));
    index::engines::Analysis out;
    for (auto& l : a.labels) out.labels.push_back({std::move(l.name), l.confidence});
    out.text = lines(std::move(a.text));
    out.faces = a.faces;
    return out;
  }
  Result<std::vector<index::engines::TextLine>> recognize_text(std::string_view picture,
                                                               index::engines::TextLevel level) override {
    // The level shrinks to a flag here: Accurate passes true, every other level false.
    KV_TRY(auto got, vision::recognize_text(bytes(picture), level == index::engines::TextLevel::Accurate));
    return lines(std::move(got));
  }

 private:
  // A view, not a copy: the picture's bytes must outlive the span.
  static std::span<const uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }
  static std::vector<index::engines::TextLine> lines(std::vector<vision::TextLine> in) {
    std::vector<index::engines::TextLine> out;
    for (auto& l : in) out.push_back({std::move(l.text), l.x, l.y, l.width, l.height, l.confidence});
    return out;
  }
};

class SpeechEngine final : public index::engines::Speech {
 public:
  bool available() override { return speech::available(); }
  std::variant<index::engines::Transcript, index::engines::SpeechFailure> transcribe_with(
      const std::filesystem::path& path, const index::engines::SpeechOptions& options,
      const std::function<bool(double)>& progress) override {
    speech::Options o;
    o.locale = options.locale;
    o.timeout = options.time_limit;
    o.speech_check = options.speech_check;
    o.install_assets = options.install_assets;
    auto got = speech::transcribe_with(path.string(), o, progress);
    if (!got.ok()) {
      const auto& e = got.error();
      // Also cast by number: a kind added or reordered in one enum must be matched in the other,
      // or failures carry the wrong kind.
      return index::engines::SpeechFailure{static_cast<index::engines::SpeechError>(e.kind), e.to_string()};
    }
    // Filled by position, so the order of Transcript's fields matters; the segments start empty
    // and are appended below.
    index::engines::Transcript t{got->locale, {}, got->duration, got->audio_secs};
    for (const auto& s : got->segments) t.segments.push_back({s.start_ms, s.end_ms, s.text});
    return t;
  }
  void release_model() override { speech::release_model(); }
};

inline index::engines::Engines analysis_engines() {
  return {std::make_shared<VisionEngine>(), std::make_shared<SpeechEngine>()};
}

}  // namespace kv::shell
