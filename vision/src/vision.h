#pragma once
// Image analysis: text lines, face count and classification labels of one picture.
//
// Text is recognised with Tesseract, faces with OpenCV's frontal-face cascade. No image
// classifier ships with the system, so label classification runs nothing and answers
// no labels; its options word and its rename table stay, for callers and stored data.
//
// Calls are independent and may run on several threads at once.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/error.h"

namespace kv::vision {

enum class TextLevel : uint8_t { Fast = 0, Accurate = 1 };

// What to run. Travels as one 32-bit word: byte 0 labels, byte 1 faces, byte 2 text
// (0 fast, 1 accurate, 2 none).
struct AnalyzeOptions {
  bool labels = false;
  bool faces = false;
  std::optional<TextLevel> text;

  uint32_t to_word() const;
  static AnalyzeOptions from_word(uint32_t word);
};

struct Label {
  std::string name;
  float confidence = 0;
};

// One recognised line; the box is in fractions of the picture, origin top-left.
struct TextLine {
  std::string text;
  float x = 0, y = 0, width = 0, height = 0;
  float confidence = 0;  // 0 to 1
};

struct Analysis {
  std::vector<Label> labels;   // at most 8, best first (always empty here)
  std::vector<TextLine> text;  // in reading order
  uint32_t faces = 0;          // 0 when not asked
};

// Analyses one complete encoded picture (JPEG, PNG and the other formats OpenCV reads).
// Fails with "no image data" on empty bytes and "Vision: ..." when the picture cannot be
// read or analysed; nothing is decoded when nothing is asked.
Result<Analysis> analyze(std::span<const uint8_t> bytes, const AnalyzeOptions& options);

// analyze with only text recognition, Accurate when `accurate`, else Fast; the lines.
Result<std::vector<TextLine>> recognize_text(std::span<const uint8_t> bytes, bool accurate);

// A classification identifier as a short lower-case label name, or none.
std::optional<std::string> label_name(std::string_view identifier);

// Recognition languages: for each preferred language, the supported one equal to it
// (ASCII case ignored) or else the first with the same primary subtag; "en-US" is added
// when no English is among them.
std::vector<std::string> pick_languages(const std::vector<std::string>& preferred,
                                        const std::vector<std::string>& supported);

// The process-wide recognition languages for accurate text (BCP-47 codes), computed once
// from the user's locale settings and the installed Tesseract language data.
const std::vector<std::string>& languages();

}  // namespace kv::vision
