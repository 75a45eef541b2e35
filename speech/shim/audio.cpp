// Audio sources and conversion on the ffmpeg libraries.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "speech/shim/internal.h"

namespace kv::speechshim {

namespace {

constexpr int kDefaultRate = 48000;
// Sample rates outside these come from damaged or hostile headers: a rate of 1 Hz would
// turn every sample into a second of audio to resample and recognise.
constexpr int kMinRate = 1000;
constexpr int kMaxRate = 768000;

std::string rate_text(int rate) { return std::to_string(rate) + ".0"; }

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

// A demuxer named by a media type that overrides the file's own.
const AVInputFormat* format_for(const std::optional<std::string>& mime) {
  if (!mime) return nullptr;
  struct Map {
    const char* mime;
    const char* format;
  };
  static constexpr Map kMap[] = {
      {"video/quicktime", "mov"}, {"video/mp4", "mov"},     {"audio/mp4", "mov"},     {"audio/x-m4a", "mov"},
      {"audio/mpeg", "mp3"},      {"audio/wav", "wav"},     {"audio/x-wav", "wav"},   {"audio/flac", "flac"},
      {"audio/ogg", "ogg"},       {"video/x-matroska", "matroska"}, {"video/webm", "matroska"},
  };
  for (const Map& m : kMap) {
    if (*mime == m.mime) return av_find_input_format(m.format);
  }
  return nullptr;
}

// What the demuxer of one file may do: open that file once and nothing else (no
// playlists, references or URLs named inside it), and give up when the job is stopped.
struct Guard {
  const Job* job = nullptr;
  int opens = 0;
  int (*default_open)(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) = nullptr;
};

int on_interrupt(void* opaque) {
  auto* g = static_cast<Guard*>(opaque);
  return g->job && g->job->cancelled() ? 1 : 0;
}

int only_once(AVFormatContext* s, AVIOContext** pb, const char* url, int flags, AVDictionary** options) {
  auto* g = static_cast<Guard*>(s->opaque);
  if (g->opens++ > 0) return AVERROR(EPERM);
  return g->default_open(s, pb, url, flags, options);
}

// One audio track of the file: its decoder and its samples as mono at the mix's rate.
struct Track {
  int stream = -1;
  AVCodecContext* codec = nullptr;
  SwrContext* swr = nullptr;
  // What the resampler was set up for; a decoder may change it between frames.
  AVChannelLayout in_layout{};
  int in_format = -1;
  int in_rate = 0;
  std::vector<float> pending;  // decoded, not yet mixed
  uint64_t skip = 0;           // samples already mixed as silence while the track lagged
  bool ended = false;

  Track() = default;
  Track(const Track&) = delete;
  Track& operator=(const Track&) = delete;
  ~Track() {
    av_channel_layout_uninit(&in_layout);
    swr_free(&swr);
    avcodec_free_context(&codec);
  }
};

// Every audio track of the file mixed into one mono signal at the first track's rate.
class AvSource : public Source {
 public:
  explicit AvSource(const Job* job) { guard_.job = job; }

  ~AvSource() override {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    tracks_.clear();
    avformat_close_input(&format_);
  }

  // Throws Failure kind "failed" with a reading failure's message, or "no_audio".
  void open(const std::string& path, const AVInputFormat* forced) {
    format_ = avformat_alloc_context();
    if (!format_) throw Failure{"failed", "out of memory"};
    format_->interrupt_callback = {on_interrupt, &guard_};
    guard_.default_open = format_->io_open;
    format_->opaque = &guard_;
    format_->io_open = only_once;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    av_dict_set(&opts, "enable_drefs", "0", 0);
    // The path is a file's, whatever it looks like ("http:..." included).
    std::string url = "file:" + path;
    int err = avformat_open_input(&format_, url.c_str(), forced, &opts);
    av_dict_free(&opts);
    if (err < 0) throw Failure{"failed", "couldn't open: " + av_text(err)};
    if ((err = avformat_find_stream_info(format_, nullptr)) < 0) throw Failure{"failed", "couldn't read: " + av_text(err)};
    bool any_audio = false;
    std::string open_error;
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      AVStream* st = format_->streams[i];
      st->discard = AVDISCARD_ALL;
      if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
      any_audio = true;
      if (tracks_.size() >= kMaxTracks) continue;
      const AVCodec* decoder = avcodec_find_decoder(st->codecpar->codec_id);
      if (!decoder) continue;
      auto t = std::make_unique<Track>();
      t->stream = int(i);
      t->codec = avcodec_alloc_context3(decoder);
      if (!t->codec || avcodec_parameters_to_context(t->codec, st->codecpar) < 0) continue;
      if ((err = avcodec_open2(t->codec, decoder, nullptr)) < 0) {
        if (open_error.empty()) open_error = "couldn't read the audio: " + av_text(err);
        continue;
      }
      st->discard = AVDISCARD_DEFAULT;
      if (tracks_.empty()) first_ = st;
      tracks_.push_back(std::move(t));
    }
    if (!any_audio) throw Failure{"no_audio", "no audio track"};
    if (tracks_.empty()) throw Failure{"failed", open_error.empty() ? "can't read this audio" : open_error};
    const AVCodecContext* first = tracks_.front()->codec;
    rate_ = first->sample_rate > 0 ? first->sample_rate : kDefaultRate;
    if (rate_ < kMinRate || rate_ > kMaxRate) throw Failure{"failed", "unusable sample rate " + rate_text(rate_)};
    // The container's length, else the first track's; both come from the file's bytes, so
    // anything not positive and finite counts as unknown.
    double d = -1;
    if (format_->duration != AV_NOPTS_VALUE && format_->duration > 0) {
      d = double(format_->duration) / AV_TIME_BASE;
    } else if (first_->duration != AV_NOPTS_VALUE && first_->duration > 0 && first_->time_base.den > 0) {
      d = double(first_->duration) * first_->time_base.num / first_->time_base.den;
    }
    if (std::isfinite(d) && d > 0) duration_ = d;
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (!packet_ || !frame_) throw Failure{"failed", "out of memory"};
  }

  int rate() const override { return rate_; }
  std::optional<double> duration() const override { return duration_; }

  std::vector<float> read() override {
    for (;;) {
      std::vector<float> out = mix();
      if (!out.empty() || ended_) return out;
      pump();
    }
  }

 private:
  // A track this far ahead of another that has nothing yet (10 s, at most 2 MiB of
  // samples) is mixed with silence in place of the other's samples, so that a badly
  // interleaved file can't make us hold its whole audio.
  static constexpr size_t kMaxTracks = 16;
  size_t max_lag() const { return std::min<size_t>(size_t(rate_) * 10, size_t(1) << 19); }

  // Reads one packet into its track's decoder, or at the end of the file (or at a
  // damaged stretch, which ends the audio where it is) drains every decoder.
  void pump() {
    int err = av_read_frame(format_, packet_);
    if (err < 0) {
      for (auto& t : tracks_) {
        avcodec_send_packet(t->codec, nullptr);
        decode(*t);
        flush(*t);
        t->ended = true;
      }
      ended_ = true;
      return;
    }
    for (auto& t : tracks_) {
      if (t->stream != packet_->stream_index || t->ended) continue;
      // Undecodable packets are skipped; the decoder carries on with the next one.
      avcodec_send_packet(t->codec, packet_);
      decode(*t);
    }
    av_packet_unref(packet_);
  }

  void decode(Track& t) {
    for (;;) {
      int err = avcodec_receive_frame(t.codec, frame_);
      if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return;
      if (err < 0) throw Failure{"failed", "reading audio: " + av_text(err)};
      convert(t, frame_->extended_data, frame_->nb_samples);
      av_frame_unref(frame_);
    }
  }

  // What the track's resampler still holds at the end.
  void flush(Track& t) {
    if (t.swr) convert(t, nullptr, 0);
  }

  // Appends decoded samples (or the resampler's rest) to the track, as mono at the mix rate.
  void convert(Track& t, uint8_t** data, int samples) {
    if (data && samples <= 0) return;
    if (data) {
      AVChannelLayout in_layout{};
      if (frame_->ch_layout.nb_channels > 0) {
        av_channel_layout_copy(&in_layout, &frame_->ch_layout);
      } else {
        av_channel_layout_default(&in_layout, std::max(1, t.codec->ch_layout.nb_channels));
      }
      int in_rate = frame_->sample_rate > 0 ? frame_->sample_rate : rate_;
      // A stream may change its sample format, channels or rate mid-way; the old resampler
      // would read planes the new frame doesn't have. Drain it and start a new one.
      if (t.swr && (frame_->format != t.in_format || in_rate != t.in_rate ||
                    av_channel_layout_compare(&in_layout, &t.in_layout) != 0)) {
        convert(t, nullptr, 0);
        swr_free(&t.swr);
      }
      if (!t.swr) {
        av_channel_layout_uninit(&t.in_layout);
        t.in_layout = in_layout;  // takes ownership
        in_layout = {};
        t.in_format = frame_->format;
        t.in_rate = in_rate;
        if (in_rate < kMinRate || in_rate > kMaxRate) throw Failure{"failed", "unusable sample rate " + rate_text(in_rate)};
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        int err = swr_alloc_set_opts2(&t.swr, &mono, AV_SAMPLE_FMT_FLT, rate_, &t.in_layout,
                                      AVSampleFormat(t.in_format), in_rate, 0, nullptr);
        if (err < 0 || swr_init(t.swr) < 0) {
          swr_free(&t.swr);
          throw Failure{"failed", "unusable sample rate " + rate_text(in_rate)};
        }
      }
      av_channel_layout_uninit(&in_layout);
    }
    if (!t.swr) return;
    int cap = swr_get_out_samples(t.swr, samples);
    if (cap <= 0) return;
    size_t at = t.pending.size();
    t.pending.resize(at + size_t(cap));
    uint8_t* dst = reinterpret_cast<uint8_t*>(t.pending.data() + at);
    int n = swr_convert(t.swr, &dst, cap, const_cast<const uint8_t**>(data), samples);
    if (n < 0) throw Failure{"failed", "converting audio: " + av_text(n)};
    t.pending.resize(at + size_t(n));
    if (t.skip > 0) {
      size_t drop = size_t(std::min<uint64_t>(t.skip, t.pending.size()));
      t.pending.erase(t.pending.begin(), t.pending.begin() + std::ptrdiff_t(drop));
      t.skip -= drop;
    }
  }

  // The samples every track has reached, summed; empty while a track still owes them.
  std::vector<float> mix() {
    if (tracks_.size() == 1) return std::exchange(tracks_.front()->pending, {});
    size_t most = 0, reached = SIZE_MAX;
    for (auto& t : tracks_) {
      most = std::max(most, t->pending.size());
      if (!t->ended) reached = std::min(reached, t->pending.size());
    }
    size_t n = reached == SIZE_MAX ? most : reached;
    if (n == 0 && most >= max_lag()) n = most;
    if (n == 0) return {};
    std::vector<float> out(n, 0.0f);
    for (auto& t : tracks_) {
      size_t k = std::min(n, t->pending.size());
      for (size_t i = 0; i < k; ++i) out[i] += t->pending[i];
      t->pending.erase(t->pending.begin(), t->pending.begin() + std::ptrdiff_t(k));
      if (k < n && !t->ended) t->skip = add_samples(t->skip, n - k);
    }
    return out;
  }

  Guard guard_;
  AVFormatContext* format_ = nullptr;
  std::vector<std::unique_ptr<Track>> tracks_;
  const AVStream* first_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  int rate_ = kDefaultRate;
  std::optional<double> duration_;
  bool ended_ = false;
};

std::unique_ptr<Source> open_with(const std::string& path, const AVInputFormat* forced, const Job* job) {
  auto s = std::make_unique<AvSource>(job);
  s->open(path, forced);
  return s;
}

}  // namespace

std::unique_ptr<Source> open_source(const Request& request, const Job* job) {
  if (::access(request.path.c_str(), R_OK) != 0) throw Failure{"failed", "can't read " + request.path};
  av_log_set_level(AV_LOG_QUIET);
  try {
    return open_with(request.path, format_for(request.mime), job);
  } catch (const Failure& first) {
    if (first.kind != "failed") throw;
    if (!request.mime) {
      // A container that isn't recognised by itself may still be a QuickTime movie.
      try {
        return open_with(request.path, av_find_input_format("mov"), job);
      } catch (const Failure&) {
      }
    }
    throw Failure{"unreadable", "no audio the system can read (" + first.message + ")"};
  }
}

Converter::Converter(int from, int to) : from_(from), to_(to) {
  if (from == to) return;
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  if (swr_alloc_set_opts2(&swr_, &mono, AV_SAMPLE_FMT_FLT, to, &mono, AV_SAMPLE_FMT_FLT, from, 0, nullptr) < 0 ||
      swr_init(swr_) < 0) {
    swr_free(&swr_);
    throw Failure{"failed", "can't convert mono float audio at " + std::to_string(from) + " Hz to " +
                                std::to_string(to) + " Hz"};
  }
}

Converter::~Converter() { swr_free(&swr_); }

std::vector<float> Converter::convert(std::vector<float>* in) {
  if (!swr_) return in ? std::move(*in) : std::vector<float>{};
  // Room for the input at the new rate plus the converter's own delay.
  uint64_t frames = in ? in->size() : 0;
  uint64_t cap64 = uint64_t(double(frames) * to_ / from_) + 8192;
  int cap = int(std::min<uint64_t>(cap64, uint64_t(std::numeric_limits<int>::max())));
  std::vector<float> out(static_cast<size_t>(cap));
  uint8_t* dst = reinterpret_cast<uint8_t*>(out.data());
  const uint8_t* src = in ? reinterpret_cast<const uint8_t*>(in->data()) : nullptr;
  int n = swr_convert(swr_, &dst, cap, in ? &src : nullptr, in ? int(std::min<uint64_t>(frames, INT32_MAX)) : 0);
  if (n < 0) throw Failure{"failed", "converting audio: " + av_text(n)};
  out.resize(size_t(n));
  return out;
}

}  // namespace kv::speechshim
