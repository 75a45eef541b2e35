#include "vision/src/vision.h"

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "vision/src/inline_sections.h"
#include "vision/src/languages.h"

// From the OpenMP runtime the recogniser is built with.
extern "C" void omp_set_max_active_levels(int levels);

namespace kv::vision {

namespace {

constexpr const char* kFaceModel = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml";
// Idle engines kept per configuration; more threads than this make engines of their own.
constexpr size_t kIdleEngines = 4;
// Accurate recognition enlarges pictures whose longer side is below this, since the
// recogniser reads small print poorly.
constexpr int kAccurateMinSide = 1600;
// Face detection works on at most this many pixels along the longer side.
constexpr int kFaceMaxSide = 1024;
// Pictures larger than this are decoded reduced (JPEG) or refused; sizes come from the
// picture's own header.
constexpr uint64_t kMaxPixels = 50'000'000;

// A pool of idle objects that are slow to make and not safe to share between threads.
template <class T>
class Pool {
 public:
  std::unique_ptr<T> take(const std::string& key) {
    std::lock_guard lock(mu_);
    auto& idle = idle_[key];
    if (idle.empty()) return nullptr;
    auto t = std::move(idle.back());
    idle.pop_back();
    return t;
  }
  void give(const std::string& key, std::unique_ptr<T> t) {
    std::lock_guard lock(mu_);
    auto& idle = idle_[key];
    if (idle.size() < kIdleEngines) idle.push_back(std::move(t));
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<T>>> idle_;
};

Pool<tesseract::TessBaseAPI>& ocr_pool() {
  static auto* pool = new Pool<tesseract::TessBaseAPI>;
  return *pool;
}

Pool<cv::CascadeClassifier>& face_pool() {
  static auto* pool = new Pool<cv::CascadeClassifier>;
  return *pool;
}

Result<std::unique_ptr<tesseract::TessBaseAPI>> make_ocr(const std::string& langs, bool dictionaries) {
  // The recogniser's own parallel loops spin up a team of threads per line, which on a
  // busy machine costs several times the work; analysis already runs on the caller's
  // worker threads, so those loops run on the calling thread alone.
  static std::once_flag serial;
  std::call_once(serial, [] { omp_set_max_active_levels(0); });
  auto api = std::make_unique<tesseract::TessBaseAPI>();
  std::vector<std::string> names{"load_system_dawg", "load_freq_dawg", "debug_file"};
  std::vector<std::string> values{dictionaries ? "1" : "0", dictionaries ? "1" : "0", "/dev/null"};
  if (api->Init(nullptr, langs.c_str(), tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) != 0) {
    return Error("Vision: no text recognition data for " + langs);
  }
  api->SetPageSegMode(tesseract::PSM_AUTO);
  // Pictures carry no trustworthy resolution; this keeps the recogniser from guessing.
  api->SetVariable("user_defined_dpi", "300");
  return api;
}

// Recognises the lines of a grey picture, in reading order.
Result<std::vector<TextLine>> read_lines(const cv::Mat& gray, TextLevel level) {
  const bool accurate = level == TextLevel::Accurate;
  std::string langs = accurate ? tesseract_languages(languages()) : "eng";
  std::string key = langs + (accurate ? "/accurate" : "/fast");
  auto api = ocr_pool().take(key);
  if (!api) {
    KV_TRY(api, make_ocr(langs, accurate));
  }
  cv::Mat img = gray;
  int longer = std::max(gray.cols, gray.rows);
  if (accurate && longer < kAccurateMinSide) {
    double f = std::min(4.0, double(kAccurateMinSide) / longer);
    cv::resize(gray, img, cv::Size(), f, f, cv::INTER_CUBIC);
  }
  api->SetImage(img.data, img.cols, img.rows, 1, int(img.step));
  int failed = 0;
  {
    InlineSections inline_sections;
    failed = api->Recognize(nullptr);
  }
  if (failed != 0) {
    api->Clear();
    return Error("Vision: text recognition failed");
  }
  std::vector<TextLine> lines;
  std::unique_ptr<tesseract::ResultIterator> it(api->GetIterator());
  const double w = img.cols, h = img.rows;
  if (it && !it->Empty(tesseract::RIL_TEXTLINE)) {
    do {
      std::unique_ptr<char[]> raw(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
      if (!raw) continue;
      std::string text(raw.get());
      auto first = text.find_first_not_of(" \t\r\n\f\v");
      if (first == std::string::npos) continue;
      text = text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
      int l = 0, t = 0, r = 0, b = 0;
      if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &l, &t, &r, &b)) continue;
      TextLine line;
      line.text = std::move(text);
      line.x = float(l / w);
      line.y = float(t / h);
      line.width = float((r - l) / w);
      line.height = float((b - t) / h);
      line.confidence = std::clamp(it->Confidence(tesseract::RIL_TEXTLINE) / 100.0f, 0.0f, 1.0f);
      lines.push_back(std::move(line));
    } while (it->Next(tesseract::RIL_TEXTLINE));
  }
  it.reset();
  api->Clear();
  ocr_pool().give(key, std::move(api));
  return lines;
}

Result<uint32_t> count_faces(const cv::Mat& gray) {
  auto cascade = face_pool().take("");
  if (!cascade) {
    cascade = std::make_unique<cv::CascadeClassifier>();
    if (!cascade->load(kFaceModel)) return Error("Vision: couldn't load the face model " + std::string(kFaceModel));
  }
  cv::Mat img = gray;
  int longer = std::max(gray.cols, gray.rows);
  if (longer > kFaceMaxSide) {
    double f = double(kFaceMaxSide) / longer;
    cv::resize(gray, img, cv::Size(), f, f, cv::INTER_AREA);
  }
  cv::Mat eq;
  cv::equalizeHist(img, eq);
  int min_face = std::max(20, std::min(eq.cols, eq.rows) / 20);
  std::vector<cv::Rect> faces;
  cascade->detectMultiScale(eq, faces, 1.1, 5, 0, cv::Size(min_face, min_face));
  face_pool().give("", std::move(cascade));
  return uint32_t(faces.size());
}

struct Size {
  uint32_t width = 0, height = 0;
};

// The pixel size a JPEG or PNG header declares, read before decoding anything.
std::optional<Size> declared_size(std::span<const uint8_t> b) {
  auto be16 = [&](size_t i) { return uint32_t(b[i]) << 8 | b[i + 1]; };
  if (b.size() >= 24 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0) {
    return Size{be16(16) << 16 | be16(18), be16(20) << 16 | be16(22)};
  }
  if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  // JPEG: walk the marker segments to the first start of frame.
  size_t i = 2;
  while (i + 9 < b.size()) {
    if (b[i] != 0xFF) return std::nullopt;
    uint8_t m = b[i + 1];
    if (m == 0xFF) {
      ++i;
      continue;
    }
    bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (sof) return Size{be16(i + 7), be16(i + 5)};
    i += 2 + be16(i + 2);
  }
  return std::nullopt;
}

// Whether every chunk of a PNG lies whole within its bytes, up to its end chunk. The PNG
// decoder takes a chunk's stated length at its word and allocates it before reading: a
// few hundred bytes whose text chunk claims a gigabyte would ask for that gigabyte.
bool png_chunks_within(std::span<const uint8_t> b) {
  size_t i = 8;
  while (i + 12 <= b.size()) {
    const uint64_t len = uint64_t(b[i]) << 24 | uint64_t(b[i + 1]) << 16 | uint64_t(b[i + 2]) << 8 | b[i + 3];
    if (len > b.size() - i - 12) return false;
    if (std::memcmp(b.data() + i + 4, "IEND", 4) == 0) return true;
    i += 12 + size_t(len);
  }
  return false;
}

// The grey picture, decoded at a reduced size when it is very large. Only JPEG and PNG (what
// thumbnails are) are decoded: other formats the image decoders know would be sized by their
// own headers, unchecked (146 bytes of BMP ask for 400 MB).
Result<cv::Mat> decode(std::span<const uint8_t> bytes) {
  int mode = cv::IMREAD_GRAYSCALE;
  const auto size = declared_size(bytes);
  if (!size) return Error("Vision: the picture is neither a JPEG nor a PNG");
  uint64_t pixels = uint64_t(size->width) * size->height;
  bool jpeg = bytes[0] == 0xFF;
  if (!jpeg && pixels > kMaxPixels) return Error("Vision: the picture is too large");
  if (!jpeg && !png_chunks_within(bytes)) return Error("Vision: couldn't read the picture");
  // JPEG decodes at 1/2, 1/4 or 1/8 of its size for free.
  if (jpeg && pixels > kMaxPixels) mode = cv::IMREAD_REDUCED_GRAYSCALE_2;
  if (jpeg && pixels > kMaxPixels * 4) mode = cv::IMREAD_REDUCED_GRAYSCALE_4;
  if (jpeg && pixels > kMaxPixels * 16) mode = cv::IMREAD_REDUCED_GRAYSCALE_8;
  if (jpeg && pixels > kMaxPixels * 64) return Error("Vision: the picture is too large");
  cv::Mat buf(1, int(std::min<size_t>(bytes.size(), INT32_MAX)), CV_8U, const_cast<uint8_t*>(bytes.data()));
  cv::Mat gray = cv::imdecode(buf, mode);
  if (gray.empty() || gray.cols < 1 || gray.rows < 1) return Error("Vision: couldn't read the picture");
  return gray;
}

}  // namespace

uint32_t AnalyzeOptions::to_word() const {
  uint32_t t = text ? uint32_t(*text) : 2u;
  return uint32_t(labels) | uint32_t(faces) << 8 | t << 16;
}

AnalyzeOptions AnalyzeOptions::from_word(uint32_t word) {
  AnalyzeOptions o;
  o.labels = (word & 0xff) != 0;
  o.faces = (word >> 8 & 0xff) != 0;
  switch (word >> 16 & 0xff) {
    case 0: o.text = TextLevel::Fast; break;
    case 1: o.text = TextLevel::Accurate; break;
    default: break;
  }
  return o;
}

Result<Analysis> analyze(std::span<const uint8_t> bytes, const AnalyzeOptions& options) {
  if (bytes.empty()) return Error("no image data");
  Analysis a;
  if (!options.labels && !options.faces && !options.text) return a;
  cv::Mat gray;
  try {
    KV_TRY(gray, decode(bytes));
  } catch (const cv::Exception& e) {
    return Error("Vision: couldn't read the picture (" + std::string(e.what()) + ")");
  }
  // No image classifier ships here: labels, when asked, stay empty.
  try {
    if (options.text) {
      KV_TRY(a.text, read_lines(gray, *options.text));
    }
    if (options.faces) {
      KV_TRY(a.faces, count_faces(gray));
    }
  } catch (const cv::Exception& e) {
    return Error("Vision: " + std::string(e.what()));
  }
  return a;
}

Result<std::vector<TextLine>> recognize_text(std::span<const uint8_t> bytes, bool accurate) {
  AnalyzeOptions o;
  o.text = accurate ? TextLevel::Accurate : TextLevel::Fast;
  KV_TRY(Analysis a, analyze(bytes, o));
  return std::move(a.text);
}

}  // namespace kv::vision
