// The speech check: whether the start of a file holds speech at all, told apart from
// silence, tones, music and noise by the voice's own marks, without the recogniser.
//
// Each 10 ms frame (40 ms of audio) gets its energy, how periodic it is (the peak of its
// normalised autocorrelation between 70 and 400 Hz, and the pitch there) and how much of
// its energy lies in its one strongest spectral peak. A window of one second holds speech
// when enough of its sounding frames are voiced, the voiced frames are not pure tones, and
// their pitch glides from frame to frame as a speaking voice's does: noise is not voiced,
// a tone is one spectral peak, and notes hold their pitch.

extern "C" {
#include <libavutil/tx.h>
}

#include <algorithm>
#include <cmath>
#include <complex>

#include "speech/shim/internal.h"

namespace kv::speechshim {

namespace {

constexpr size_t kFrame = 640;  // 40 ms at 16 kHz
constexpr size_t kHop = 160;    // 10 ms
constexpr size_t kFft = 1024;   // room for the frame and its longest pitch period
constexpr size_t kWindow = 100;  // frames in a window: one second
constexpr size_t kWindowHop = 50;
constexpr size_t kMinLag = kModelRate / 400;  // highest pitch
constexpr size_t kMaxLag = kModelRate / 70;   // lowest pitch
// The band whose strongest peak is measured, 80 Hz to 5 kHz, in bins.
constexpr size_t kLowBin = 80 * kFft / kModelRate;
constexpr size_t kHighBin = 5000 * kFft / kModelRate;

// A frame sounds when its energy is above about -66 dBFS and within 30 dB of the
// window's loudest frame.
constexpr double kFloor = 0.01;
constexpr double kBelowLoudest = 1e-3;
constexpr double kVoiced = 0.6;            // autocorrelation peak of a voiced frame
constexpr double kMinVoicedShare = 0.3;    // of the sounding frames
constexpr double kMaxPurity = 0.7;         // median share of the strongest peak
constexpr double kMinGlideShare = 0.25;    // of the steps between voiced frames
constexpr size_t kMinSounding = 20;
constexpr size_t kMinSteps = 10;
// A pitch step that glides: more than 0.2 % (a held note moves less), less than 8 % (a
// jump to another note or octave).
constexpr double kMinGlide = 0.002;
constexpr double kMaxGlide = 0.08;

void free_tx(AVTXContext* tx) { av_tx_uninit(&tx); }

}  // namespace

struct SpeechDetector::Fft {
  AVTXContext* forward = nullptr;
  AVTXContext* inverse = nullptr;
  av_tx_fn run_forward = nullptr;
  av_tx_fn run_inverse = nullptr;
  std::vector<float> window, window_corr, in, spectrum, corr;

  Fft() {
    float scale = 1.0f;
    if (av_tx_init(&forward, &run_forward, AV_TX_FLOAT_RDFT, 0, kFft, &scale, AV_TX_UNALIGNED) < 0 ||
        av_tx_init(&inverse, &run_inverse, AV_TX_FLOAT_RDFT, 1, kFft, &scale, AV_TX_UNALIGNED) < 0) {
      free_tx(forward);
      free_tx(inverse);
      throw Failure{"failed", "out of memory"};
    }
    window.resize(kFrame);
    for (size_t i = 0; i < kFrame; ++i) window[i] = float(0.5 - 0.5 * std::cos(2 * M_PI * (double(i) + 0.5) / kFrame));
    // The window's own autocorrelation, which tapers every frame's: divided out, a steady
    // periodic sound reads close to 1 at its period.
    window_corr.resize(kMaxLag + 1);
    for (size_t lag = 0; lag <= kMaxLag; ++lag) {
      double sum = 0;
      for (size_t i = 0; i + lag < kFrame; ++i) sum += double(window[i]) * window[i + lag];
      window_corr[lag] = float(sum);
    }
    in.resize(kFft + 2);
    spectrum.resize(kFft + 2);
    corr.resize(kFft + 2);
  }
  ~Fft() {
    free_tx(forward);
    free_tx(inverse);
  }
};

SpeechDetector::SpeechDetector() : fft_(std::make_unique<Fft>()) {}
SpeechDetector::~SpeechDetector() = default;

void SpeechDetector::feed(const std::vector<float>& samples) {
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  size_t at = 0;
  while (pending_.size() - at >= kFrame) {
    analyse(pending_.data() + at);
    at += kHop;
    if (frames_.size() >= kWindow && ++since_window_ >= kWindowHop) judge();
  }
  pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(at));
}

void SpeechDetector::finish() {
  // The end of the audio since the last window, when there is a quarter of a window of it.
  if (frames_.size() >= kWindow && since_window_ >= kWindow / 4) judge();
  since_window_ = 0;
}

void SpeechDetector::analyse(const float* x) {
  Fft& f = *fft_;
  std::fill(f.in.begin(), f.in.end(), 0.0f);
  for (size_t i = 0; i < kFrame; ++i) {
    float v = x[i];
    f.in[i] = (std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f) * f.window[i];
  }
  f.run_forward(f.forward, f.spectrum.data(), f.in.data(), sizeof(float));
  auto* bins = reinterpret_cast<std::complex<float>*>(f.spectrum.data());
  Frame out;
  double strongest = 0;
  size_t peak_bin = kLowBin;
  for (size_t k = 0; k <= kFft / 2; ++k) {
    float power = std::norm(bins[k]);
    bins[k] = power;  // the power spectrum, whose inverse is the autocorrelation
    if (k >= kLowBin && k <= kHighBin) {
      out.energy += power;
      if (power > strongest) strongest = power, peak_bin = k;
    }
  }
  if (out.energy > 0) {
    double peak = 0;
    for (size_t k = std::max(kLowBin, peak_bin - 2); k <= std::min(kHighBin, peak_bin + 2); ++k) {
      peak += double(bins[k].real());
    }
    out.purity = peak / out.energy;
  }
  f.run_inverse(f.inverse, f.corr.data(), f.spectrum.data(), sizeof(std::complex<float>));
  const double zero = f.corr[0];
  if (zero > 0) {
    size_t best_lag = 0;
    double best = -1;
    for (size_t lag = kMinLag; lag <= kMaxLag; ++lag) {
      double r = double(f.corr[lag]) / zero * f.window_corr[0] / f.window_corr[lag];
      if (r > best) best = r, best_lag = lag;
    }
    out.periodicity = best;
    out.pitch = double(kModelRate) / double(best_lag);
  }
  frames_.push_back(out);
  if (frames_.size() > kWindow) frames_.pop_front();
}

void SpeechDetector::judge() {
  since_window_ = 0;
  ++windows_;
  double loudest = 0;
  for (const Frame& f : frames_) loudest = std::max(loudest, f.energy);
  const double floor = std::max(kFloor, loudest * kBelowLoudest);
  size_t sounding = 0, voiced = 0, steps = 0, glides = 0;
  std::vector<double> purity;
  const Frame* last = nullptr;  // the frame before, when it was a voiced one
  for (const Frame& f : frames_) {
    const bool sounds = f.energy >= floor;
    const bool is_voiced = sounds && f.periodicity > kVoiced;
    sounding += sounds;
    if (is_voiced) {
      ++voiced;
      purity.push_back(f.purity);
      if (last) {
        double step = std::fabs(std::log(f.pitch / last->pitch));
        ++steps;
        glides += step > kMinGlide && step < kMaxGlide;
      }
    }
    last = is_voiced ? &f : nullptr;
  }
  if (sounding < kMinSounding || double(voiced) < kMinVoicedShare * double(sounding)) return;
  std::nth_element(purity.begin(), purity.begin() + std::ptrdiff_t(purity.size() / 2), purity.end());
  if (purity[purity.size() / 2] >= kMaxPurity) return;
  if (steps < kMinSteps || double(glides) < kMinGlideShare * double(steps)) return;
  ++speech_;
}

std::optional<Reply> speech_check(Source& src, double limit, const Job& job) {
  Converter conv(src.rate(), kModelRate);
  SpeechDetector detector;
  double heard = 0;
  float peak = 0;
  while (heard < limit && detector.speech() == 0) {
    if (job.cancelled()) break;
    std::vector<float> buf = src.read();
    if (buf.empty()) break;
    heard += double(buf.size()) / src.rate();
    std::vector<float> out = conv.convert(&buf);
    if (out.empty()) continue;
    for (float v : out) peak = std::max(peak, std::fabs(v));
    detector.feed(out);
  }
  detector.finish();
  if (job.cancelled()) throw Failure{"cancelled", "stopped"};
  if (detector.windows() > 0 && detector.speech() == 0) {
    return failure("no_speech", no_speech_message(heard, no_speech_reason(peak, detector.windows(), 0)));
  }
  return std::nullopt;
}

}  // namespace kv::speechshim
