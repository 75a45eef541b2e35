// Audio sources and conversion on the ffmpeg libraries.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <unistd.h>

#include <cmath>
#include <limits>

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

class AvSource : public Source {
 public:
  explicit AvSource(const Job* job) { guard_.job = job; }

  ~AvSource() override {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    swr_free(&swr_);
    avcodec_free_context(&codec_);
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
    const AVCodec* decoder = nullptr;
    stream_ = av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (stream_ == AVERROR_STREAM_NOT_FOUND) throw Failure{"no_audio", "no audio track"};
    if (stream_ < 0 || !decoder) throw Failure{"failed", "can't read this audio"};
    AVStream* st = format_->streams[stream_];
    codec_ = avcodec_alloc_context3(decoder);
    if (!codec_ || avcodec_parameters_to_context(codec_, st->codecpar) < 0) throw Failure{"failed", "can't read this audio"};
    if ((err = avcodec_open2(codec_, decoder, nullptr)) < 0) {
      throw Failure{"failed", "couldn't read the audio: " + av_text(err)};
    }
    rate_ = codec_->sample_rate > 0 ? codec_->sample_rate : kDefaultRate;
    if (rate_ < kMinRate || rate_ > kMaxRate) throw Failure{"failed", "unusable sample rate " + rate_text(rate_)};
    // The container's length, else the stream's; both come from the file's bytes, so
    // anything not positive and finite counts as unknown.
    double d = -1;
    if (format_->duration != AV_NOPTS_VALUE && format_->duration > 0) {
      d = double(format_->duration) / AV_TIME_BASE;
    } else if (st->duration != AV_NOPTS_VALUE && st->duration > 0 && st->time_base.den > 0) {
      d = double(st->duration) * st->time_base.num / st->time_base.den;
    }
    if (std::isfinite(d) && d > 0) duration_ = d;
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (!packet_ || !frame_) throw Failure{"failed", "out of memory"};
  }

  int rate() const override { return rate_; }
  std::optional<double> duration() const override { return duration_; }

  std::vector<float> read() override {
    while (!ended_) {
      int err = avcodec_receive_frame(codec_, frame_);
      if (err == 0) {
        std::vector<float> out = mix_down();
        av_frame_unref(frame_);
        if (!out.empty()) return out;
        continue;
      }
      if (err == AVERROR_EOF) {
        ended_ = true;
        break;
      }
      if (err != AVERROR(EAGAIN)) throw Failure{"failed", "reading audio: " + av_text(err)};
      if (draining_) {
        ended_ = true;
        break;
      }
      err = av_read_frame(format_, packet_);
      if (err == AVERROR_EOF) {
        draining_ = true;
        avcodec_send_packet(codec_, nullptr);
        continue;
      }
      // A damaged stretch ends the audio where it is, like the end of the file.
      if (err < 0) {
        draining_ = true;
        avcodec_send_packet(codec_, nullptr);
        continue;
      }
      if (packet_->stream_index == stream_) {
        // Undecodable packets are skipped; the decoder carries on with the next one.
        avcodec_send_packet(codec_, packet_);
      }
      av_packet_unref(packet_);
    }
    return {};
  }

 private:
  // The decoded frame as mono float at the source rate.
  std::vector<float> mix_down() {
    if (frame_->nb_samples <= 0) return {};
    if (!swr_) {
      AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
      AVChannelLayout in_layout{};
      if (frame_->ch_layout.nb_channels > 0) {
        av_channel_layout_copy(&in_layout, &frame_->ch_layout);
      } else {
        av_channel_layout_default(&in_layout, std::max(1, codec_->ch_layout.nb_channels));
      }
      int in_rate = frame_->sample_rate > 0 ? frame_->sample_rate : rate_;
      if (in_rate < kMinRate || in_rate > kMaxRate) throw Failure{"failed", "unusable sample rate " + rate_text(in_rate)};
      int err = swr_alloc_set_opts2(&swr_, &mono, AV_SAMPLE_FMT_FLT, rate_, &in_layout,
                                    AVSampleFormat(frame_->format), in_rate, 0, nullptr);
      av_channel_layout_uninit(&in_layout);
      if (err < 0 || swr_init(swr_) < 0) {
        throw Failure{"failed", "unusable sample rate " + rate_text(in_rate)};
      }
    }
    int cap = swr_get_out_samples(swr_, frame_->nb_samples);
    if (cap <= 0) return {};
    std::vector<float> out(static_cast<size_t>(cap));
    uint8_t* dst = reinterpret_cast<uint8_t*>(out.data());
    int n = swr_convert(swr_, &dst, cap, const_cast<const uint8_t**>(frame_->extended_data), frame_->nb_samples);
    if (n < 0) throw Failure{"failed", "converting audio: " + av_text(n)};
    out.resize(size_t(n));
    return out;
  }

  Guard guard_;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  SwrContext* swr_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  int stream_ = -1;
  int rate_ = kDefaultRate;
  std::optional<double> duration_;
  bool draining_ = false, ended_ = false;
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
    throw Failure{"unreadable", "no audio macOS can read (" + first.message + ")"};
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

std::vector<float> Converter::convert(const std::vector<float>* in) {
  if (!swr_) return in ? *in : std::vector<float>{};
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
