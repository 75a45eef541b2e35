// The video renderer on the ffmpeg libraries: the poster frame and frames at given moments.
// Only the file itself is ever opened: the `file` protocol alone, the QuickTime/MP4
// demuxer alone, and no second open of any kind, so a crafted container can't make the
// decoder read a URL or another file. Every step has a deadline on the injected clock.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "preview/src/engine.h"

namespace kv::preview::local {

namespace {

// Each of these names goes both to start_step, when the step begins, and to timed_out, when it
// overruns, so the error names the step that was running.
constexpr std::string_view kOpening = "opening the video";
constexpr std::string_view kTracks = "reading the video's tracks";
constexpr std::string_view kDecoding = "decoding a video frame";

// The libraries' own log lines would only repeat what the errors say.
void quiet_ffmpeg() {
  // The log level is one setting for the whole process, so once is enough, whichever thread gets
  // here first.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

std::string av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// "couldn't {what}: {why}", as every decoding failure is worded.
Error describe(std::string_view what, const std::string& why) {
  if (why.empty()) return Error(cat("couldn't ", what));
  return Error(cat("couldn't ", what, ": ", why));
}

// Seconds to a stream timestamp, saturated: durations and moments come from file bytes.
int64_t to_ts(double seconds, AVRational tb) {
  // The limit of 9.0e18 lies just under the int64_t maximum (about 9.22e18), so llround never gets
  // a value it can't return. For example, 2.5 seconds at a time base of 1/90000 gives 225000. A
  // time base that isn't positive gives 0 instead of a division by zero.
  if (!std::isfinite(seconds) || tb.num <= 0 || tb.den <= 0) return 0;
  double v = seconds * tb.den / tb.num;
  if (v >= 9.0e18) return INT64_C(9000000000000000000);
  if (v <= -9.0e18) return -INT64_C(9000000000000000000);
  return int64_t(std::llround(v));
}

// The state that ffmpeg's callbacks reach through an opaque pointer. Each step replaces `deadline`
// in place, so the callback installed at opening also serves the later steps.
struct Guard {
  Deadline deadline{};
  bool armed = false;
  int opens = 0;
  int (*default_open)(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) = nullptr;
};

// ffmpeg calls this during blocking input; a nonzero answer makes the pending operation give up.
// It doesn't interrupt decoding itself, so frame_at also tests the deadline in its loop.
int on_interrupt(void* opaque) {
  auto* g = static_cast<Guard*>(opaque);
  return g->armed && g->deadline.passed() ? 1 : 0;
}

// The demuxer may open the file it was given, once, and nothing else.
int only_once(AVFormatContext* s, AVIOContext** pb, const char* url, int flags, AVDictionary** options) {
  auto* g = static_cast<Guard*>(s->opaque);
  // The count rises even for a refused open: the first call sees 0 and goes through, and any later
  // one gets EPERM.
  if (g->opens++ > 0) return AVERROR(EPERM);
  return g->default_open(s, pb, url, flags, options);
}

// Owns everything one open video needs, and is reused for all the frames taken from it. The
// destructor's body runs before the members are destroyed, so the guard is still alive while
// avformat_close_input runs. The free functions accept null, so a half-built Input can be dropped
// at any early return.
struct Input {
  std::unique_ptr<Guard> guard = std::make_unique<Guard>();
  AVFormatContext* fmt = nullptr;
  AVCodecContext* codec = nullptr;
  AVStream* stream = nullptr;
  int index = -1;
  std::optional<double> duration;  // seconds
  uint32_t turn = 1;                // EXIF-style orientation that makes frames upright
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  ~Input() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&fmt);
  }
};

uint32_t orientation_of(const AVStream* st) {
  size_t size = 0;
  const uint8_t* m = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
  // A display matrix is nine 32-bit integers; a shorter block counts as no rotation.
  if (!m || size < 9 * sizeof(int32_t)) return 1;
  double ccw = av_display_rotation_get(reinterpret_cast<const int32_t*>(m));
  if (!std::isfinite(ccw)) return 1;
  // ffmpeg gives the angle counterclockwise, so it is negated, rounded to quarter turns and
  // brought into 0 to 3. An angle of -90 gives 1 and orientation 6; 90 gives -1, which wraps to 3
  // and orientation 8; 180 and -180 both give 2 and orientation 3.
  long cw = (long(std::lround(-ccw / 90.0)) % 4 + 4) % 4;
  return cw == 1 ? 6 : cw == 2 ? 3 : cw == 3 ? 8 : 1;
}

// Opens the file, probes its tracks, picks the video track and opens its decoder. `shared` is the
// caller's deadline for the whole call, or null when each step is to have its own. On an error the
// Input goes out of scope and frees what was built so far.
Result<std::unique_ptr<Input>> open_video(const std::string& path, const Watch& w, const Deadline* shared) {
  quiet_ffmpeg();
  auto in = std::make_unique<Input>();
  if (!in->frame || !in->packet) return Error("couldn't allocate");
  in->guard->deadline = start_step(w, kOpening, shared);
  in->guard->armed = true;
  in->fmt = avformat_alloc_context();
  if (!in->fmt) return Error("couldn't allocate");
  in->fmt->interrupt_callback = {on_interrupt, in->guard.get()};
  // The default opener must be saved before io_open is replaced, because only_once forwards the
  // first open to it. All of this has to be in place before avformat_open_input, which is where
  // the file is opened.
  in->guard->default_open = in->fmt->io_open;
  in->fmt->opaque = in->guard.get();
  in->fmt->io_open = only_once;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  av_dict_set(&opts, "format_whitelist", "mov,mp4,m4a,3gp,3g2,mj2", 0);
  av_dict_set(&opts, "enable_drefs", "0", 0);
  const AVInputFormat* mov = av_find_input_format("mov");
  // The explicit prefix keeps a path that contains a colon from being parsed as some other
  // protocol.
  std::string url = "file:" + path;
  int rc = avformat_open_input(&in->fmt, url.c_str(), mov, &opts);
  // avformat_open_input leaves the options it didn't use in the dictionary, so it is freed on
  // success and failure alike. On failure it has also freed the context and set `fmt` to null,
  // which makes the destructor's close harmless.
  av_dict_free(&opts);
  if (rc < 0) {
    // An interrupted open comes back as an ordinary error code, so the deadline decides which
    // error is reported.
    if (in->guard->deadline.passed()) return timed_out(kOpening);
    return Error(cat("the video decoder can't open this file: ", av_text(rc)));
  }
  // Reading the tracks decodes a little of each: its decoders get the pixel budget too.
  std::vector<AVDictionary*> stream_opts(in->fmt->nb_streams, nullptr);
  // avformat_find_stream_info takes an array with one dictionary per stream, and the caller still
  // has to free each of them afterwards.
  for (AVDictionary*& o : stream_opts) av_dict_set_int(&o, "max_pixels", int64_t(max_raster_pixels()), 0);
  rc = avformat_find_stream_info(in->fmt, stream_opts.empty() ? nullptr : stream_opts.data());
  for (AVDictionary*& o : stream_opts) av_dict_free(&o);
  // Tested before rc, so a probe cut short is reported as a timeout whatever code it returned.
  if (in->guard->deadline.passed()) return timed_out(kOpening);
  if (rc < 0) return Error(cat("the video decoder can't open this file: ", av_text(rc)));
  // The container's duration is in microseconds: 12500000 becomes 12.5 seconds. When it is
  // unknown, `duration` stays empty and video_poster tries only the start.
  if (in->fmt->duration > 0 && in->fmt->duration != AV_NOPTS_VALUE) {
    double d = double(in->fmt->duration) / AV_TIME_BASE;
    if (std::isfinite(d) && d > 0) in->duration = d;
  }

  in->guard->deadline = start_step(w, kTracks, shared);
  for (unsigned i = 0; i < in->fmt->nb_streams; ++i) {
    AVStream* st = in->fmt->streams[i];
    // Cover art is also listed as a video stream, but holds a single attached picture, so it is
    // passed over. The first real video track wins.
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
      in->index = int(i);
      in->stream = st;
      break;
    }
  }
  if (!in->stream) {
    bool audio = false;
    for (unsigned i = 0; i < in->fmt->nb_streams; ++i)
      audio = audio || in->fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
    if (audio) return Error("no video track (audio only)");
    return Error(in->fmt->nb_streams == 0 ? "no tracks" : "no video track");
  }
  const AVCodec* dec = avcodec_find_decoder(in->stream->codecpar->codec_id);
  if (!dec) return describe("read the tracks", "no decoder for this video's codec");
  in->codec = avcodec_alloc_context3(dec);
  if (!in->codec) return Error("couldn't allocate");
  // The track may not state a size; then this early check is skipped and the decoder's own limit
  // below applies.
  if (in->stream->codecpar->width > 0 && in->stream->codecpar->height > 0) {
    KV_CHECK(check_pixels(uint64_t(in->stream->codecpar->width), uint64_t(in->stream->codecpar->height),
                          max_raster_pixels()));
  }
  if ((rc = avcodec_parameters_to_context(in->codec, in->stream->codecpar)) < 0) return describe("read the tracks", av_text(rc));
  // The decoder refuses a frame header past the budget before it allocates the frame (the
  // track's size above may not be the frames'); every decoded frame is checked again.
  in->codec->max_pixels = int64_t(max_raster_pixels());
  // Zero lets libavcodec choose the number of threads. Threaded decoding can hold frames back for
  // several packets, which is why frame_at drains the decoder at the end of the file.
  in->codec->thread_count = 0;
  in->codec->pkt_timebase = in->stream->time_base;
  if ((rc = avcodec_open2(in->codec, dec, nullptr)) < 0) return describe("read the tracks", av_text(rc));
  in->turn = orientation_of(in->stream);
  return in;
}

// The decoded frame in RGB, fitted into max_px (display aspect kept) and upright.
Result<Rgb> to_rgb(const AVFrame* f, AVRational sar, uint32_t max_px, uint32_t turn) {
  if (f->width <= 0 || f->height <= 0) return Error("empty image");
  KV_CHECK(check_pixels(uint32_t(f->width), uint32_t(f->height), max_raster_pixels()));
  double dw = f->width;
  // Pixels that aren't square change only the width: 1440 × 1080 with a 4:3 pixel ratio is shown
  // as 1920 × 1080. An unset ratio leaves the width alone.
  if (sar.num > 0 && sar.den > 0) dw = dw * sar.num / sar.den;
  // The clamp keeps an extreme pixel ratio from giving a width of 0 or one that doesn't fit in 32
  // bits.
  uint32_t shown_w = uint32_t(std::clamp(std::lround(dw), 1l, long(kMaxSide) * 16));
  Dims to = fit(shown_w, uint32_t(f->height), max_px);
  SwsContext* sws = sws_getContext(f->width, f->height, AVPixelFormat(f->format), int(to.width), int(to.height),
                                   AV_PIX_FMT_RGB24, SWS_AREA | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr,
                                   nullptr, nullptr);
  if (!sws) return Error("couldn't convert the frame");
  std::unique_ptr<SwsContext, void (*)(SwsContext*)> hold(sws, sws_freeContext);
  int full = f->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
  // An untagged frame is taken as BT.709 from 720 lines up and as swscale's default (BT.601) below
  // that: 1280 × 720 gets the first, 640 × 480 the second. The wrong matrix would shift the
  // colours.
  int cs = f->colorspace == AVCOL_SPC_BT709 || (f->colorspace == AVCOL_SPC_UNSPECIFIED && f->height >= 720)
               ? SWS_CS_ITU709
               : f->colorspace == AVCOL_SPC_BT2020_NCL || f->colorspace == AVCOL_SPC_BT2020_CL ? SWS_CS_BT2020
                                                                                              : SWS_CS_DEFAULT;
  // The source keeps its own range, while the output is full range (the 1 after its coefficients).
  // Brightness 0 and 1 << 16 for contrast and saturation, which is 1.0 in 16.16 fixed point, leave
  // the picture unadjusted.
  sws_setColorspaceDetails(sws, sws_getCoefficients(cs), full, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16,
                           1 << 16);
  Rgb out{to.width, to.height, std::vector<uint8_t>(size_t(to.width) * to.height * 3)};
  // RGB24 is one packed plane, so the other three entries stay empty, and the stride of width × 3
  // leaves no gap between rows.
  uint8_t* dst[4] = {out.px.data(), nullptr, nullptr, nullptr};
  int stride[4] = {int(to.width) * 3, 0, 0, 0};
  sws_scale(sws, f->data, f->linesize, 0, f->height, dst, stride);
  // Turning comes after scaling, so it works on the output-size picture and not on the full frame.
  return orient(std::move(out), turn);
}

// Decodes forward from a seek to `seconds` and returns the first frame no more than
// `tolerance` before it.
Result<Rgb> frame_at(Input& in, double seconds, double tolerance, uint32_t max_px, const Watch& w,
                     const Deadline* shared) {
  in.guard->deadline = start_step(w, kDecoding, shared);
  AVRational tb = in.stream->time_base;
  // Moments count from the track's first timestamp, which need not be 0.
  int64_t start = in.stream->start_time != AV_NOPTS_VALUE ? in.stream->start_time : 0;
  // Start times come from the file: every sum is saturated.
  auto sat = [](__int128 v) {
    constexpr __int128 kLimit = INT64_C(9000000000000000000);
    return int64_t(std::clamp<__int128>(v, -kLimit, kLimit));
  };
  // With a time base of 1/1000, a start of 500, a moment of 4 seconds and a tolerance of 0.5, the
  // target is 4500, the earliest frame accepted 4000 and `far` 3000.
  int64_t target = sat(__int128(start) + to_ts(seconds, tb));
  int64_t earliest = sat(__int128(target) - to_ts(tolerance, tb));
  int64_t far = sat(__int128(earliest) - to_ts(1.0, tb));
  // The decoder is reused from one moment to the next. Without the flush it could return frames
  // from before the seek, and once drained it would accept no more packets.
  avcodec_flush_buffers(in.codec);
  // A backward seek lands on a keyframe at or before the target, from which decoding can start
  // cleanly. If that fails, the start of the track is tried.
  int rc = av_seek_frame(in.fmt, in.index, target, AVSEEK_FLAG_BACKWARD);
  if (rc < 0) rc = av_seek_frame(in.fmt, in.index, start, AVSEEK_FLAG_BACKWARD);
  bool draining = false;
  for (int packets = 0;; ++packets) {
    if (in.guard->deadline.passed()) return timed_out(kDecoding);
    // Frames are taken out until the decoder asks for input, and only then is another packet read,
    // so its output queue is empty at each send.
    rc = avcodec_receive_frame(in.codec, in.frame);
    if (rc == 0) {
      int64_t pts = in.frame->best_effort_timestamp;
      // A frame without a timestamp can't be compared with the moment, so it is accepted.
      if (pts == AV_NOPTS_VALUE || pts >= earliest) {
        auto rgb = to_rgb(in.frame, in.frame->sample_aspect_ratio.num ? in.frame->sample_aspect_ratio
                                                                       : in.stream->sample_aspect_ratio,
                          max_px, in.turn);
        av_frame_unref(in.frame);
        return rgb;
      }
      av_frame_unref(in.frame);
      continue;
    }
    if (rc == AVERROR_EOF) return describe("decode a frame", "there is no frame at that time");
    if (rc != AVERROR(EAGAIN)) return describe("decode a frame", av_text(rc));
    if (draining) return describe("decode a frame", "there is no frame at that time");
    // Frames that nothing refers to are skipped while still far from the moment.
    rc = av_read_frame(in.fmt, in.packet);
    if (rc == AVERROR_EXIT || in.guard->deadline.passed()) return timed_out(kDecoding);
    // Any other read failure counts as the end of the file. The null packet starts draining, which
    // brings out the frames the decoder still holds; one of them may be the one wanted.
    if (rc < 0) {
      draining = true;
      avcodec_send_packet(in.codec, nullptr);
      continue;
    }
    if (in.packet->stream_index == in.index) {
      int64_t pts = in.packet->pts != AV_NOPTS_VALUE ? in.packet->pts : in.packet->dts;
      // Set for each packet, because the value stays in the codec context and would otherwise
      // carry over to the next moment.
      in.codec->skip_frame = pts != AV_NOPTS_VALUE && pts < far ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
      rc = avcodec_send_packet(in.codec, in.packet);
      // Invalid data is tolerated: a damaged packet costs its own picture, and decoding goes on
      // with the next one.
      if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_INVALIDDATA) {
        av_packet_unref(in.packet);
        return describe("decode a frame", av_text(rc));
      }
    }
    av_packet_unref(in.packet);
  }
}

}  // namespace

Result<Preview> video_poster(const std::string& path, uint32_t max_px, const Watch& w) {
  // One deadline for the whole call: opening, tracks and every frame share it.
  Deadline whole = start_step(w, kOpening);
  KV_TRY(std::unique_ptr<Input> in, open_video(path, w, &whole));
  std::vector<double> candidates;
  if (in->duration) {
    double d = *in->duration;
    // A 60 second clip gives 6, 19.8, 30 and 45. Moments less than half a second after the last
    // one kept are dropped: a 1 second clip gives just 0.1 and 0.75.
    for (double c : {std::min(0.1 * d, 10.0), 0.33 * d, 0.5 * d, 0.75 * d}) {
      if (candidates.empty() || std::abs(c - candidates.back()) >= 0.5) candidates.push_back(c);
    }
  } else {
    candidates.push_back(0);
  }
  std::optional<Error> remembered;
  std::optional<Rgb> dark;
  double dark_luma = 0;
  for (double t : candidates) {
    auto got = frame_at(*in, t, 2.0, max_px, w, &whole);
    if (!got.ok()) {
      // The deadline is shared, so the remaining moments would have no time left either.
      if (got.error().kind() == ErrorKind::TimedOut) return got.error();
      remembered = got.error();
      continue;
    }
    double luma = mean_luma(*got);
    if (luma >= 0.1) return encode_jpeg(*got, kQuality);
    // Keeps the brightest of the dark frames. With lumas 0.04, 0.07 and 0.05 the second becomes
    // the poster; a frame at 0.1 or more would have ended the search at once.
    if (!dark || luma > dark_luma) {
      dark = std::move(got).value();
      dark_luma = luma;
    }
  }
  // A dark picture is preferred to an error from another moment.
  if (dark) return encode_jpeg(*dark, kQuality);
  if (remembered) return *remembered;
  return Error("no frames");
}

// Returns one result per requested time, in the same order, so callers can match them by position.
// No deadline is shared here: opening and each frame have their own.
std::vector<Result<Preview>> video_frames(const std::string& path, std::span<const uint64_t> times_ms,
                                          uint32_t max_px, double quality, const Watch& w) {
  std::vector<Result<Preview>> out;
  auto in = open_video(path, w, nullptr);
  if (!in.ok()) {
    std::string text = in.error().to_string();
    // When the file can't be opened, every time gets the same error, and the `frame` callback
    // isn't called.
    for (size_t i = 0; i < times_ms.size(); ++i) out.push_back(Error(text, in.error().kind()));
    return out;
  }
  std::optional<std::string> timed;
  for (uint64_t t : times_ms) {
    // After one timeout the rest aren't tried, so a stuck file costs one deadline and not one per
    // time. If the second of three times out, the results are a frame, the timeout and a "skipped:
    // " error.
    if (timed) {
      out.push_back(Error(cat("skipped: ", *timed)));
    } else if (auto rgb = frame_at(**in, double(t) / 1000.0, 0.5, max_px, w, nullptr); !rgb.ok()) {
      if (rgb.error().kind() == ErrorKind::TimedOut) timed = rgb.error().message();
      out.push_back(rgb.error());
    } else {
      out.push_back(encode_jpeg(*rgb, quality));
    }
    // Called for failed and skipped times too, with the position of the result just added.
    if (w.frame) w.frame(out.size() - 1, out.back());
  }
  return out;
}

Result<Rgb> decode_still(std::span<const uint8_t> bytes, std::string_view hint, uint32_t max_px) {
  auto has = [&](size_t at, std::string_view m) {
    return bytes.size() >= at + m.size() && std::equal(m.begin(), m.end(), bytes.begin() + long(at));
  };
  quiet_ffmpeg();
  AVCodecID id = AV_CODEC_ID_NONE;
  // The leading bytes decide, and the hint counts only for TGA, which has no signature at its
  // start. The JPEG 2000 mark begins with zero bytes, so its length is given explicitly; as a
  // plain C string it would be empty and match everything.
  if (has(0, "GIF8")) id = AV_CODEC_ID_GIF;
  else if (has(0, "BM")) id = AV_CODEC_ID_BMP;
  else if (has(0, "8BPS")) id = AV_CODEC_ID_PSD;
  else if (has(0, "\x76\x2F\x31\x01")) id = AV_CODEC_ID_EXR;
  else if (has(0, std::string_view("\0\0\0\x0CjP  ", 8)) || has(0, "\xFF\x4F\xFF\x51")) id = AV_CODEC_ID_JPEG2000;
  else if (hint == "tga") id = AV_CODEC_ID_TARGA;
  if (id == AV_CODEC_ID_NONE) return Error("not an image this build can read", ErrorKind::InvalidData);
  const AVCodec* dec = avcodec_find_decoder(id);
  if (!dec) return Error("not an image this build can read", ErrorKind::InvalidData);
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> ctx(avcodec_alloc_context3(dec), [](AVCodecContext* c) {
    avcodec_free_context(&c);
  });
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> pkt(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
  if (!ctx || !pkt || !frame) return Error("couldn't allocate");
  ctx->max_pixels = max_raster_pixels();
  ctx->thread_count = 1;
  if (avcodec_open2(ctx.get(), dec, nullptr) < 0) return Error("not an image this build can read", ErrorKind::InvalidData);
  // The decoders read past the end by up to the padding.
  std::vector<uint8_t> padded(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  std::copy(bytes.begin(), bytes.end(), padded.begin());
  pkt->data = padded.data();
  // The packet's size is an int, so a longer input is cut and not allowed to wrap to a negative
  // number.
  pkt->size = int(std::min<size_t>(bytes.size(), INT32_MAX / 2));
  int rc = avcodec_send_packet(ctx.get(), pkt.get());
  if (rc >= 0) {
    rc = avcodec_receive_frame(ctx.get(), frame.get());
    // Some decoders hold their picture until they know that no more input follows; the null packet
    // tells them so.
    if (rc == AVERROR(EAGAIN)) {
      avcodec_send_packet(ctx.get(), nullptr);
      rc = avcodec_receive_frame(ctx.get(), frame.get());
    }
  }
  // The packet only borrows `padded`, which is destroyed before it, so the pointer is dropped
  // here.
  pkt->data = nullptr;
  pkt->size = 0;
  if (rc < 0) return Error(cat("couldn't decode this image: ", av_text(rc)), ErrorKind::InvalidData);
  const AVFrame* f = frame.get();
  // A negative size becomes 0 here; cast directly, it would turn into a huge unsigned one.
  KV_CHECK(check_pixels(uint32_t(std::max(0, f->width)), uint32_t(std::max(0, f->height)), max_raster_pixels()));
  // Through RGBA at full size, so transparent parts land on white.
  SwsContext* sws = sws_getContext(f->width, f->height, AVPixelFormat(f->format), f->width, f->height,
                                   AV_PIX_FMT_RGBA, SWS_POINT, nullptr, nullptr, nullptr);
  if (!sws) return Error("couldn't convert the image");
  std::unique_ptr<SwsContext, void (*)(SwsContext*)> hold(sws, sws_freeContext);
  std::vector<uint8_t> rgba(size_t(f->width) * f->height * 4);
  uint8_t* dst[4] = {rgba.data(), nullptr, nullptr, nullptr};
  int stride[4] = {f->width * 4, 0, 0, 0};
  sws_scale(sws, f->data, f->linesize, 0, f->height, dst, stride);
  Rgb full{uint32_t(f->width), uint32_t(f->height), std::vector<uint8_t>(size_t(f->width) * f->height * 3)};
  for (int y = 0; y < f->height; ++y) {
    flatten_rgba(rgba.data() + size_t(y) * f->width * 4, uint32_t(f->width), full.px.data() + size_t(y) * f->width * 3);
  }
  return downscale(full, max_px);
}

}  // namespace kv::preview::local
