#include "vision/src/vision.h"

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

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

// Recognises the lines of a grey picture, scaled by `scale` from the original.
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
  if (api->Recognize(nullptr) != 0) {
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
  // No classifier ships here, so labels alone need no picture either.
  if (!options.faces && !options.text) return a;
  cv::Mat gray;
  try {
    cv::Mat buf(1, int(std::min<size_t>(bytes.size(), INT32_MAX)), CV_8U, const_cast<uint8_t*>(bytes.data()));
    gray = cv::imdecode(buf, cv::IMREAD_GRAYSCALE);
  } catch (const cv::Exception& e) {
    return Error("Vision: couldn't read the picture (" + std::string(e.what()) + ")");
  }
  if (gray.empty() || gray.cols < 1 || gray.rows < 1) return Error("Vision: couldn't read the picture");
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
