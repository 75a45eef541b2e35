// Blackmagic RAW previews and frames. The runtime decodes asynchronously: a read job calls
// back with the frame, which is then decoded and processed by a second job that calls back
// with the picture. Each frame is waited for at most 30 s; the decoder is shared by the
// whole process and serves one request at a time.

#include "preview/src/braw.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <variant>

#include "core/src/clock_wait.h"
#include "core/src/unicode.h"
#include "preview/src/braw_sdk.h"
#include "preview/src/raster.h"

namespace kv::preview::braw {

namespace sdk {

namespace {

constexpr uint32_t kFrameSeconds = 30;

// Negative results are printed as their unsigned bit pattern, so api::kFail reads 0x80004005 and
// not a minus number. The longest form is ten characters and a terminator, which fits the buffer.
std::string hex(int32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%#x", uint32_t(code));
  return buf;
}

// Undoes api::fourcc for debug output, taking the most significant byte first: 0x67616D61 becomes
// "gama".
std::string code_text(uint32_t code) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[size_t(i)] = char((code >> (24 - 8 * i)) & 0xFF);
  return s;
}

// The variable only has to exist, even with an empty value. It is looked up again on each call.
bool debug() {
  const char* v = std::getenv("TARVOLK_BRAW_DEBUG");
  return v != nullptr;
}

std::atomic<Clock*> g_clock{nullptr};
Clock& clock() {
  Clock* c = g_clock.load();
  return c ? *c : system_clock();
}

struct Pending {};
using Slot = std::variant<Pending, Frame, std::string>;

// The one frame request in flight and where its result lands.
struct State {
  // Guards every field below. The requesting thread and the runtime's callback threads both touch
  // them.
  std::mutex mu;
  std::condition_variable cv;
  // 0 means that no request is waiting. Callbacks compare their own number with this one to find
  // out whether anyone still wants their result.
  uint64_t job = 0;
  // Borrowed from decode_frames(), which keeps the owning reference for as long as a callback may
  // use it.
  api::IClipProcessingAttributes* look = nullptr;
  int scale = 0;
  Slot slot = Pending{};
};

State& state() {
  static State s;
  return s;
}

// The request number travels in the job's user data pointer. A null job or a failed lookup gives
// 0, which finish() never accepts.
uint64_t job_id(api::IJob* job) {
  void* data = nullptr;
  if (!job || job->GetUserData(&data) < 0) return 0;
  return uint64_t(reinterpret_cast<uintptr_t>(data));
}

// Stores a result only for the current request and only while its slot is still pending, so the
// first result wins. A callback that arrives after a timeout finds job at 0 or at a newer number
// and its result is dropped.
void finish(uint64_t id, Slot result) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (id != 0 && id == s.job && std::holds_alternative<Pending>(s.slot)) {
    s.slot = std::move(result);
    s.cv.notify_all();
  }
}

// Second stage of a frame: turns a finished read into a decode-and-process job with the same
// request number. On success it leaves the slot pending for process_complete(), and only errors
// end the request here.
void read_complete(api::IJob* job, api::Result code, api::IFrame* frame) {
  uint64_t id = job_id(job);
  uint64_t current;
  api::IClipProcessingAttributes* look;
  int scale;
  {
    // The request is copied out and the lock dropped before anything else happens, because
    // finish() takes the same non-recursive mutex.
    State& s = state();
    std::lock_guard lock(s.mu);
    current = s.job;
    look = s.look;
    scale = s.scale;
  }
  if (debug()) std::fprintf(stderr, "braw: ReadComplete request %llu result %s\n", (unsigned long long)id, hex(code).c_str());
  if (id != 0 && id == current) {
    std::optional<std::string> error;
    if (!frame || code < 0) {
      error = cat("Blackmagic RAW couldn't read the frame (", hex(code), ")");
    } else if (api::Result rc = frame->SetResourceFormat(api::kFormatRgba); rc < 0) {
      error = cat("Blackmagic RAW can't produce RGBA (", hex(rc), ")");
    } else {
      static const uint32_t kScales[] = {api::kScaleEighth, api::kScaleQuarter, api::kScaleHalf, api::kScaleFull};
      // Starts at the wanted reduction and moves towards full size until the frame accepts one.
      // Scale 3 starts at an eighth, while scale 1 starts at index 2, tries half, then full. If
      // all are refused, decoding goes on at the scale the frame already has.
      for (size_t i = size_t(3 - std::clamp(scale, 0, 3)); i < 4; ++i) {
        if (frame->SetResolutionScale(kScales[i]) >= 0) break;
      }
      Com<api::IJob> process;
      api::Result rc2 = frame->CreateJobDecodeAndProcessFrame(look, nullptr, process.out());
      if (rc2 < 0 || !process) {
        error = cat("Blackmagic RAW couldn't decode the frame (", hex(rc2), ")");
      } else {
        // Must be set before Submit(), since ProcessComplete can run on another thread before
        // Submit() returns.
        process->SetUserData(reinterpret_cast<void*>(uintptr_t(id)));
        // A submitted job's reference passes to process_complete(), which releases it. If Submit()
        // fails, that callback isn't expected and the reference is released here.
        api::IJob* p = process.leak();
        if (api::Result rc3 = p->Submit(); rc3 < 0) {
          p->Release();
          error = cat("Blackmagic RAW couldn't start decoding the frame (", hex(rc3), ")");
        }
      }
    }
    if (error) finish(id, *error);
  }
  // Drops the reference that read_frame() gave up on submitting. This happens for outdated
  // requests too, or their jobs would leak.
  if (job) job->Release();
}

// Last stage of a frame: checks the picture, copies its pixels and wakes read_frame(). Each
// failure becomes text in the slot, so the waiting thread learns the reason at once and needn't
// run into its deadline.
void process_complete(api::IJob* job, api::Result code, api::IProcessedImage* picture) {
  uint64_t id = job_id(job);
  if (debug()) {
    std::fprintf(stderr, "braw: ProcessComplete request %llu result %s\n", (unsigned long long)id, hex(code).c_str());
  }
  Slot result = std::string();
  if (!picture || code < 0) {
    result = cat("Blackmagic RAW couldn't process the frame (", hex(code), ")");
  } else {
    uint32_t w = 0, h = 0, type = 0, size = 0;
    void* data = nullptr;
    // The chain stops at the first getter that fails, and the values after it keep their zero or
    // null defaults.
    bool ok = picture->GetWidth(&w) >= 0 && picture->GetHeight(&h) >= 0 && picture->GetResourceType(&type) >= 0 &&
              picture->GetResourceSizeBytes(&size) >= 0 && picture->GetResource(&data) >= 0;
    // Computed in 64 bits: 40000×30000 pixels need 4,800,000,000 bytes, which would wrap in 32
    // bits and let a short buffer pass the size check.
    uint64_t need = uint64_t(w) * h * 4;
    if (!ok || w == 0 || h == 0 || !data) {
      result = std::string("Blackmagic RAW returned an empty picture");
    } else if (type != api::kResourceCpu) {
      result = std::string("Blackmagic RAW returned the picture in GPU memory");
    } else if (size < need) {
      result = std::string("Blackmagic RAW returned a short picture");
    } else if (!check_pixels(w, h, max_raster_pixels()).ok()) {
      result = cat("the image is too large to preview (", w, "×", h, ")");
    } else {
      const auto* p = static_cast<const uint8_t*>(data);
      // Copies exactly the pixel bytes and ignores anything after them, so the Frame doesn't
      // depend on the runtime's picture once the callback returns.
      result = Frame{std::vector<uint8_t>(p, p + need), w, h};
    }
  }
  finish(id, std::move(result));
  if (job) job->Release();
}

// The callback object the runtime calls on its own threads; it is never freed.
struct Callback final : api::ICallback {
  api::Result QueryInterface(api::Guid iid, void** out) override {
    if (debug()) {
      std::fprintf(stderr, "braw: callback asked for interface [");
      for (int i = 0; i < 16; ++i) std::fprintf(stderr, i ? ", %02x" : "%02x", iid.bytes[i]);
      std::fprintf(stderr, "]\n");
    }
    if (!out) return api::kNoInterface;
    // Only the base interface is answered. No reference is added because this object's count is
    // constant.
    if (std::equal(std::begin(iid.bytes), std::end(iid.bytes), std::begin(api::kIUnknown.bytes))) {
      *out = this;
      return api::kOk;
    }
    *out = nullptr;
    return api::kNoInterface;
  }
  // The object has static storage, so counting references would have no effect on its lifetime.
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  void ReadComplete(api::IJob* job, api::Result result, api::IFrame* frame) override {
    read_complete(job, result, frame);
  }
  void ReadAudioComplete(api::IJob* job, api::Result, void*) override {
    if (job) job->Release();
  }
  void DecodeComplete(api::IJob*, api::Result) override {}
  void ProcessComplete(api::IJob* job, api::Result result, api::IProcessedImage* image) override {
    process_complete(job, result, image);
  }
  void TrimProgress(api::IJob*, float) override {}
  void TrimComplete(api::IJob*, api::Result) override {}
  void SidecarMetadataParseWarning(api::IClip*, const char*, uint32_t, const char*) override {}
  void SidecarMetadataParseError(api::IClip*, const char*, uint32_t, const char*) override {}
  void PreparePipelineComplete(void*, api::Result) override {}
};

Callback g_callback;

// Kept apart from the error texts because a timeout changes what follows: decode_frames() must not
// submit more frames or release the clip. In Read, a string is a failure reported by a callback
// and an Error is a failure to start the job.
struct TimedOutFrame {};
using Read = std::variant<Frame, std::string, Error, TimedOutFrame>;

// Runs one frame through both callbacks and blocks until a result or the deadline. The caller must
// hold the decoder lock, because there is only one State, and must pass a nonzero id that no
// earlier request used.
Read read_frame(api::IClip* clip, api::IClipProcessingAttributes* look, uint64_t id, uint64_t index, int scale,
                const local::Watch* watch) {
  State& s = state();
  {
    // The request is published before the job is submitted. A callback that came first would
    // otherwise see the wrong number and its result would be lost.
    std::lock_guard lock(s.mu);
    s.job = id;
    s.look = look;
    s.scale = scale;
    s.slot = Pending{};
  }
  // Used when no job got started: it withdraws the request and forgets the borrowed look pointer.
  auto reset = [&] {
    std::lock_guard lock(s.mu);
    s.job = 0;
    s.look = nullptr;
    s.slot = Pending{};
  };
  Com<api::IJob> job;
  api::Result rc = clip->CreateJobReadFrame(index, job.out());
  if (rc < 0 || !job) {
    reset();
    return Error(cat("Blackmagic RAW couldn't start reading frame ", index, " (", hex(rc), ")"));
  }
  job->SetUserData(reinterpret_cast<void*>(uintptr_t(id)));
  if (watch) local::start_step(*watch, "Blackmagic RAW", nullptr, kFrameSeconds);
  // From a successful Submit() on, read_complete() owns this reference. On failure it is released
  // here.
  api::IJob* submitted = job.leak();
  if (rc = submitted->Submit(); rc < 0) {
    submitted->Release();
    reset();
    return Error(cat("Blackmagic RAW couldn't read frame ", index, " (", hex(rc), ")"));
  }
  Clock& c = clock();
  auto deadline = c.now() + std::chrono::seconds(kFrameSeconds);
  std::unique_lock lock(s.mu);
  // The callbacks may have finished before this wait begins, so the condition looks at the slot
  // and doesn't rely on a notification alone.
  kv::wait_until(c, s.cv, lock, deadline, [&] { return !std::holds_alternative<Pending>(s.slot); });
  // Taking the result and clearing the request happen under the same lock, so no callback can slip
  // in between. After a timeout the slot was still pending, and neither alternative below matches.
  Slot got = std::exchange(s.slot, Pending{});
  s.job = 0;
  s.look = nullptr;
  if (auto* f = std::get_if<Frame>(&got)) return std::move(*f);
  if (auto* e = std::get_if<std::string>(&got)) return std::move(*e);
  return TimedOutFrame{};
}

// Asks for the count first, then fills that many variants. Failure, an empty list or more than
// 1024 values gives an empty result, which also bounds the allocation. Variants are cleared even
// when the second call fails, as it may have filled some of them.
std::vector<std::string> attribute_list(api::IClipProcessingAttributes* attributes, uint32_t code,
                                        api::VariantClearFn clear) {
  uint32_t count = 0;
  if (attributes->GetClipAttributeList(code, nullptr, &count, nullptr) < 0 || count < 1 || count > 1024) return {};
  std::vector<api::Variant> values(count);
  std::vector<std::string> out;
  if (attributes->GetClipAttributeList(code, values.data(), &count, nullptr) < 0) {
    for (auto& v : values) clear(&v);
    return {};
  }
  for (auto& v : values) {
    // The text is copied into the list before clear() runs on the variant that holds it. Other
    // types, null strings and invalid UTF-8 are left out.
    if (v.type == api::kVariantString && v.string && unicode::is_valid_utf8(v.string)) out.push_back(v.string);
    clear(&v);
  }
  return out;
}

bool set_attribute(api::IClipProcessingAttributes* attributes, uint32_t code, const std::string& text) {
  api::Variant v;
  v.type = api::kVariantString;
  // The variant only borrows the caller's text, so it must not be given to the runtime's clear
  // function.
  v.string = text.c_str();
  api::Result rc = attributes->SetClipAttribute(code, &v);
  if (debug()) std::fprintf(stderr, "braw: set %s = \"%s\": %s\n", code_text(code).c_str(), text.c_str(), hex(rc).c_str());
  return rc >= 0;
}

std::string quoted_list(const std::vector<std::string>& list) {
  std::string s = "[";
  for (size_t i = 0; i < list.size(); ++i) s += (i ? ", \"" : "\"") + list[i] + "\"";
  return s + "]";
}

// Processing attributes that draw the clip in Rec.709 video levels, or none (the runtime's default).
Com<api::IClipProcessingAttributes> video_look(api::VariantClearFn clear, api::IClip* clip) {
  Com<api::IClipProcessingAttributes> attrs;
  if (clip->CloneClipProcessingAttributes(attrs.out()) < 0 || !attrs) return {};
  if (debug()) {
    for (uint32_t code : {api::kGamma, api::kGamut}) {
      api::Variant v;
      std::string current = "None";
      if (attrs->GetClipAttribute(code, &v) >= 0 && v.type == api::kVariantString && v.string) {
        current = cat("Some(\"", v.string, "\")");
      }
      clear(&v);
      std::fprintf(stderr, "braw: %s = %s of %s\n", code_text(code).c_str(), current.c_str(),
                   quoted_list(attribute_list(attrs.get(), code, clear)).c_str());
    }
  }
  auto gammas = attribute_list(attrs.get(), api::kGamma, clear);
  std::optional<std::string> gamma;
  // The order is the preference: the first name that the clip offers is used, whatever its place
  // in the clip's own list.
  for (const char* want : {"Blackmagic Design Extended Video", "Rec.709", "Blackmagic Design Video"}) {
    if (std::find(gammas.begin(), gammas.end(), want) != gammas.end()) {
      gamma = want;
      break;
    }
  }
  // A usable gamma is required. Without one the whole look is dropped, and the gamut isn't changed
  // on its own.
  if (!gamma || !set_attribute(attrs.get(), api::kGamma, *gamma)) return {};
  auto gamuts = attribute_list(attrs.get(), api::kGamut, clear);
  for (const char* want : {"Rec.709", "Rec.709 / sRGB"}) {
    if (std::find(gamuts.begin(), gamuts.end(), want) != gamuts.end()) {
      // The result is ignored on purpose of keeping the gamma: a refused gamut still returns the
      // attributes.
      set_attribute(attrs.get(), api::kGamut, want);
      break;
    }
  }
  return attrs;
}

struct ClipInfo {
  uint64_t count = 0;
  uint32_t width = 0, height = 0;
  float rate = 0;
};

Result<ClipInfo> clip_info(api::IClip* clip) {
  ClipInfo i;
  if (clip->GetWidth(&i.width) < 0 || clip->GetHeight(&i.height) < 0 || clip->GetFrameCount(&i.count) < 0) {
    return Error("Blackmagic RAW couldn't read the clip's size");
  }
  // A missing rate isn't an error. It stays 0 when the call leaves it alone, and the frame pickers
  // then use their own defaults.
  clip->GetFrameRate(&i.rate);
  return i;
}

// Picks the strongest reduction that keeps the longer side at or above max_px, so the later
// downscale needn't enlarge. For 6144×3456 and max_px 1024, an eighth gives 768, which is too
// small, and a quarter gives 1536, so the result is 2.
int scale_for(uint32_t w, uint32_t h, uint32_t max_px) {
  uint32_t longer = std::max(w, h);
  if (longer / 8 >= max_px) return 3;
  if (longer / 4 >= max_px) return 2;
  if (longer / 2 >= max_px) return 1;
  return 0;
}

using Entry = std::variant<Frame, std::string>;

// Opens the clip under the decoder lock and reads the frames `pick` names from its facts.
template <class Pick>
Result<std::vector<Entry>> decode_frames(const std::string& path, uint32_t max_px, Pick pick, bool stop_at_timeout,
                                         const local::Watch* watch) {
  if (!unicode::is_valid_utf8(path)) return Error("the path isn't valid UTF-8");
  DecoderState& d = decoder();
  // Held until the function returns, through every frame wait, so requests from other threads
  // queue here.
  std::lock_guard hold(d.mu);
  if (!d.sdk) {
    // The runtime is loaded on first use and kept. A failed load stores nothing, so the next
    // request tries again.
    KV_TRY(std::unique_ptr<Sdk> loaded, load_any());
    d.sdk = std::move(loaded);
  }
  Sdk& sdk = *d.sdk;
  // An embedded zero byte is valid UTF-8 but would end the string in c_str(), and a shorter path
  // than the one asked for would be opened.
  if (path.find('\0') != std::string::npos) return Error("couldn't pass the path to Blackmagic RAW");
  Com<api::IClip> clip;
  api::Result rc = sdk.codec->OpenClip(path.c_str(), clip.out());
  if (rc < 0 || !clip) return Error(cat("Blackmagic RAW couldn't open the clip (", hex(rc), ")"));
  KV_TRY(ClipInfo info, clip_info(clip.get()));
  // The pickers compute count - 1, which would wrap around for an empty clip.
  if (info.width == 0 || info.height == 0 || info.count == 0) return Error("the clip has no frames");
  int scale = scale_for(info.width, info.height, max_px);
  Com<api::IClipProcessingAttributes> look = video_look(sdk.variant_clear, clip.get());
  std::vector<uint64_t> indexes = pick(info);
  std::vector<Entry> out;
  bool timed = false;
  for (uint64_t index : indexes) {
    // The remaining frames get a text without being submitted, which keeps one entry per index in
    // the same order.
    if (timed) {
      out.push_back(std::string("skipped after an earlier frame timed out"));
      continue;
    }
    // Each attempt uses a fresh number, so a late callback from an earlier frame can't fill this
    // one's slot.
    Read r = read_frame(clip.get(), look.get(), sdk.next_job++, index, scale, watch);
    if (auto* f = std::get_if<Frame>(&r)) {
      out.push_back(std::move(*f));
    } else if (auto* t = std::get_if<std::string>(&r)) {
      out.push_back(std::move(*t));
    } else if (auto* e = std::get_if<Error>(&r)) {
      out.push_back(e->to_string());
    } else {
      timed = true;
      // decode() and render_frames() recognise a timeout by the start of this text. Changing it
      // here means changing it there too.
      out.push_back(cat("Blackmagic RAW timed out after ", kFrameSeconds, "s"));
      if (stop_at_timeout) break;
    }
  }
  if (timed) {
    // The runtime may still be working with these: they are never released.
    clip.leak();
    // read_complete() may have copied this raw pointer just before the timeout, so the attributes
    // must outlive this call.
    look.leak();
  } else {
    // Comes before the clip and the look are released on return. After a timeout it is skipped,
    // because a job may still be running.
    sdk.codec->FlushJobs();
  }
  return out;
}

}  // namespace

api::ICallback* callback() { return &g_callback; }

// Null restores the system clock. The pointer isn't owned, so the clock must outlive any wait that
// uses it.
void set_clock(Clock* c) { g_clock.store(c); }

Result<Frame> decode(const std::string& path, uint32_t max_px, const local::Watch* watch) {
  KV_TRY(std::vector<Entry> got, decode_frames(
                                     path, max_px,
                                     [](const ClipInfo& i) {
                                       // Stands when the rate is zero, negative or not finite.
                                       // Otherwise the frame three seconds in replaces it.
                                       uint64_t f = 72;
                                       if (i.rate > 0 && std::isfinite(i.rate)) f = uint64_t(std::llround(3.0 * i.rate));
                                       // The smallest of the three wins: at 24 frames a second, a
                                       // 1000-frame clip gives min(999, 72, 100) = 72, a 240-frame
                                       // clip gives 24 and a 5-frame clip gives 0.
                                       return std::vector<uint64_t>{std::min({i.count - 1, f, i.count / 10})};
                                     },
                                     true, watch));
  if (got.empty()) return Error("Blackmagic RAW returned no frame");
  if (auto* f = std::get_if<Frame>(&got.front())) return std::move(*f);
  auto& text = std::get<std::string>(got.front());
  return Error(text, text.starts_with("Blackmagic RAW timed out") ? ErrorKind::TimedOut : ErrorKind::Other);
}

Result<std::vector<Entry>> decode_many(const std::string& path, std::span<const uint64_t> times, uint32_t max_px,
                                       const local::Watch* watch) {
  return decode_frames(
      path, max_px,
      [&](const ClipInfo& i) {
        // An unusable rate is replaced by 24 so that each moment still maps to a frame.
        double fps = i.rate > 0 && std::isfinite(i.rate) ? double(i.rate) : 24.0;
        std::vector<uint64_t> out;
        for (uint64_t t : times) {
          // Moments come from callers and frame rates from files: saturate.
          double f = std::floor(fps * double(t) / 1000.0);
          // The comparison is made in floating point before the cast, because converting a double
          // too large for uint64_t is undefined. At 25 frames a second, 1500 ms gives 37.5 and so
          // frame 37; in a 30-frame clip it becomes 29. Repeated moments give repeated indexes.
          uint64_t index = f >= double(i.count - 1) ? i.count - 1 : uint64_t(std::max(0.0, f));
          out.push_back(index);
        }
        return out;
      },
      false, watch);
}

}  // namespace sdk

std::vector<uint8_t> box_downscale(std::span<const uint8_t> src, uint32_t w, uint32_t h, uint32_t nw, uint32_t nh) {
  std::vector<uint8_t> out(size_t(nw) * nh * 4);
  for (uint32_t y = 0; y < nh; ++y) {
    uint32_t y0 = uint32_t(uint64_t(h) * y / nh);
    // Rows are split like columns: 5 source rows into 2 give rows 0–1 and 2–4. The y0 + 1 keeps a
    // box from being empty when nh is larger than h, and the cap at h keeps it inside the source.
    uint32_t y1 = std::min<uint32_t>(std::max<uint32_t>(uint32_t(uint64_t(h) * (y + 1) / nh), y0 + 1), h);
    for (uint32_t x = 0; x < nw; ++x) {
      uint32_t x0 = uint32_t(uint64_t(w) * x / nw);
      uint32_t x1 = std::min<uint32_t>(std::max<uint32_t>(uint32_t(uint64_t(w) * (x + 1) / nw), x0 + 1), w);
      uint64_t sum[4] = {};
      uint64_t n = uint64_t(y1 - y0) * (x1 - x0);
      for (uint32_t sy = y0; sy < y1; ++sy) {
        const uint8_t* row = src.data() + (size_t(sy) * w + x0) * 4;
        for (uint32_t sx = 0; sx < x1 - x0; ++sx) {
          for (int c = 0; c < 4; ++c) sum[c] += row[size_t(sx) * 4 + c];
        }
      }
      // Adding half of n rounds to nearest: a sum of 10 over 4 pixels gives 3. n is 0 only when
      // the source has no width or height, and the output is then zero.
      for (int c = 0; c < 4; ++c) out[(size_t(y) * nw + x) * 4 + c] = uint8_t(n ? (sum[c] + n / 2) / n : 0);
    }
  }
  return out;
}

namespace {

Result<Preview> encode_frame(const sdk::Frame& f, uint32_t max_px, double quality) {
  if (f.width == 0 || f.height == 0 || f.rgba.size() < size_t(f.width) * f.height * 4) return Error("bad image buffer");
  Dims to = fit(f.width, f.height, max_px);
  std::vector<uint8_t> scaled;
  // Points at the decoded pixels when they already fit, which avoids a copy. `scaled` is declared
  // outside the branch so that it outlives this pointer.
  const std::vector<uint8_t>* rgba = &f.rgba;
  if (to != Dims{f.width, f.height}) {
    scaled = box_downscale(f.rgba, f.width, f.height, to.width, to.height);
    rgba = &scaled;
  }
  // The fourth byte is ignored: the picture is opaque.
  Rgb rgb{to.width, to.height, std::vector<uint8_t>(size_t(to.width) * to.height * 3)};
  for (size_t i = 0; i < size_t(to.width) * to.height; ++i) {
    std::copy_n(rgba->data() + i * 4, 3, rgb.px.data() + i * 3);
  }
  auto p = encode_jpeg(rgb, quality);
  if (!p.ok()) return Error("couldn't encode the BRAW frame as JPEG");
  return p;
}

// stat() follows symbolic links, so a link to a file passes. Directories, devices and paths that
// can't be examined don't.
bool regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<Preview> render(const std::string& path, uint32_t max_px, const local::Watch* watch) {
  if (max_px == 0) return Error("max_px must be at least 1");
  if (!regular_file(path)) return Error(cat(path, " isn't a file"));
  KV_TRY(sdk::Frame f, sdk::decode(path, max_px, watch));
  return encode_frame(f, max_px, kQuality);
}

std::vector<Result<Preview>> render_frames(const std::string& path, std::span<const uint64_t> times_ms,
                                           uint32_t max_px, double quality, const local::Watch* watch) {
  std::vector<Result<Preview>> out;
  // Repeats one error for every requested time, so callers can match results to times even when
  // nothing was decoded.
  auto all = [&](const std::string& text) {
    for (size_t i = 0; i < times_ms.size(); ++i) out.push_back(Error(text));
    return out;
  };
  if (!regular_file(path)) return all(cat(path, " isn't a file"));
  auto got = sdk::decode_many(path, times_ms, max_px, watch);
  if (!got.ok()) return all(got.error().to_string());
  for (auto& e : *got) {
    if (auto* f = std::get_if<sdk::Frame>(&e)) {
      out.push_back(encode_frame(*f, max_px, quality));
    } else {
      auto& text = std::get<std::string>(e);
      // Only the frame that timed out gets the TimedOut kind. The frames skipped after it carry a
      // different text and count as Other.
      out.push_back(Error(text, text.starts_with("Blackmagic RAW timed out") ? ErrorKind::TimedOut : ErrorKind::Other));
    }
  }
  return out;
}

}  // namespace kv::preview::braw
