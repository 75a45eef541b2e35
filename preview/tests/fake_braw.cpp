// A stand-in for the Blackmagic RAW runtime, built by the tests: the same entry points and
// interfaces, with behaviour read from the clip file itself, one "key=value" a line:
//   width, height, frames, fps    the clip's facts (fps may be "nan")
//   crash=1                       opening the clip aborts the process
//   hang=N                        reading frame N never calls back
//   short=1 / gpu=1               the processed picture is one byte short / in GPU memory
//   gammas=A|B                    the allowed gamma values
// FakeBrawEvents() returns what the decoder asked for, one event a line.

#include <algorithm>
#include <atomic>
#include <functional>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "preview/src/braw_api.h"

namespace {

using namespace kv::preview::braw::api;

// Plays a RAW decoding runtime whose clips are small text files, so a decoder can be driven
// without real footage. Control runs from factory to codec to clip. A clip hands out a read job,
// whose callback delivers a frame, and the frame hands out a process job, whose callback delivers
// the picture. Each submitted job runs on its own detached thread and reports through the one
// global callback, which therefore has to be set before a job is submitted. Calls are logged to a
// shared string under g_mu, which the tests drain.
std::mutex g_mu;
std::string g_events;
// Every live object, so objects the decoder deliberately never releases stay reachable.
// (Never destroyed, so they stay reachable through the process's exit.)
std::set<void*>* g_live = new std::set<void*>;

// Takes g_mu, which isn't recursive, so it must not be called with that lock held.
void event(const std::string& e) {
  std::lock_guard lock(g_mu);
  g_events += e + "\n";
}

// Unpacks a four-character code from its highest byte down, with shifts of 24, 16, 8 and 0, so the
// log shows readable letters.
std::string text(uint32_t code) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[size_t(i)] = char((code >> (24 - 8 * i)) & 0xFF);
  return s;
}

// Reference counting shared by the fake objects. An object starts with one reference, owned by
// whoever receives it, and deletes itself when the last one is released.
template <class Base>
struct Obj : Base {
  std::atomic<int> refs{1};
  std::string name;
  Obj() {
    std::lock_guard lock(g_mu);
    g_live->insert(this);
  }
  virtual ~Obj() {
    std::lock_guard lock(g_mu);
    g_live->erase(this);
  }
  Result QueryInterface(Guid, void** out) override {
    *out = nullptr;
    return kNoInterface;
  }
  uint32_t AddRef() override { return uint32_t(++refs); }
  uint32_t Release() override {
    int left = --refs;
    if (left == 0) {
      // Logged before the delete, because name dies with the object. Only objects given a name
      // leave a release event.
      if (!name.empty()) event("release " + name);
      delete this;
    }
    return uint32_t(left);
  }
};

struct Clip;
ICallback* g_callback = nullptr;

struct Job : Obj<IJob> {
  void* user = nullptr;
  std::function<void(Job*)> run;
  Result Submit() override {
    // The thread holds its own reference, so the caller may release the job right after submitting
    // it or inside the callback.
    AddRef();
    std::thread([this] {
      run(this);
      Release();
    }).detach();
    return kOk;
  }
  Result Abort() override { return kOk; }
  Result SetUserData(void* d) override {
    user = d;
    return kOk;
  }
  Result GetUserData(void** d) override {
    *d = user;
    return kOk;
  }
};

struct Attributes : Obj<IClipProcessingAttributes> {
  std::vector<std::string> gammas;
  std::map<uint32_t, std::string> values;
  Result GetClipAttribute(uint32_t a, Variant* v) override {
    // Nothing is stored until a set succeeds, so reading an attribute before that fails.
    auto it = values.find(a);
    if (it == values.end()) return kFail;
    v->type = kVariantString;
    // A malloc'd copy that the caller owns and gives back through VariantClear, which uses free.
    v->string = strdup(it->second.c_str());
    return kOk;
  }
  Result SetClipAttribute(uint32_t a, Variant* v) override {
    if (v->type != kVariantString) return kFail;
    std::string want = v->string;
    const auto& allowed = a == kGamma ? gammas : std::vector<std::string>{"Rec.709", "Rec.2020"};
    // A refused value leaves the earlier one in place and logs nothing.
    if (std::find(allowed.begin(), allowed.end(), want) == allowed.end()) return kFail;
    values[a] = want;
    event("set " + text(a) + "=" + want);
    return kOk;
  }
  Result GetClipAttributeList(uint32_t a, Variant* out, uint32_t* count, bool*) override {
    std::vector<std::string> list = a == kGamma ? gammas : std::vector<std::string>{"Rec.709", "Rec.2020"};
    // Called twice: a null array asks for the count, then the second call fills at most that many
    // entries. With gammas=A|B the first call gives 2.
    if (!out) {
      *count = uint32_t(list.size());
      return kOk;
    }
    for (uint32_t i = 0; i < *count && i < list.size(); ++i) {
      out[i].type = kVariantString;
      out[i].string = strdup(list[i].c_str());
    }
    return kOk;
  }
};

struct Picture : Obj<IProcessedImage> {
  // The reported size is kept apart from px so that it can disagree with the real buffer.
  uint32_t w = 0, h = 0, type = kResourceCpu, size = 0;
  std::vector<uint8_t> px;
  Result GetWidth(uint32_t* v) override { return *v = w, kOk; }
  Result GetHeight(uint32_t* v) override { return *v = h, kOk; }
  // Points into this picture's own buffer, so it is valid only while the picture is referenced.
  Result GetResource(void** v) override { return *v = px.data(), kOk; }
  Result GetResourceType(uint32_t* v) override { return *v = type, kOk; }
  Result GetResourceFormat(uint32_t* v) override { return *v = kFormatRgba, kOk; }
  Result GetResourceSizeBytes(uint32_t* v) override { return *v = size, kOk; }
};

// Copied by value from clip to job to frame, so a running thread never needs the clip itself. Keys
// absent from the clip file keep these defaults.
struct Settings {
  uint32_t width = 64, height = 36;
  uint64_t frames = 100;
  float fps = 24;
  long hang = -1;
  bool short_picture = false, gpu = false;
  std::vector<std::string> gammas = {"Rec.709", "Blackmagic Design Film"};
};

struct Frame : Obj<IFrame> {
  Settings s;
  uint64_t index = 0;
  uint32_t scale = kScaleFull;
  Result GetFrameIndex(uint64_t* i) override { return *i = index, kOk; }
  Result SetResolutionScale(uint32_t v) override {
    // This runtime has no eighth scale, like some of the vendor's.
    if (v == kScaleEighth) return kFail;
    scale = v;
    event("scale " + text(v));
    return kOk;
  }
  Result GetResolutionScale(uint32_t* v) override { return *v = scale, kOk; }
  Result SetResourceFormat(uint32_t f) override { return f == kFormatRgba ? kOk : kFail; }
  Result GetResourceFormat(uint32_t* f) override { return *f = kFormatRgba, kOk; }
  Result CreateJobDecodeAndProcessFrame(IClipProcessingAttributes* look, IFrameProcessingAttributes*,
                                        IJob** out) override {
    event(std::string("process look=") + (look ? "yes" : "no"));
    auto* job = new Job;
    // Integer division follows, so a 64 × 36 clip at quarter scale gives 16 × 9.
    uint32_t div = scale == kScaleHalf ? 2 : scale == kScaleQuarter ? 4 : 1;
    // Copied out because the frame may be released before the job's thread runs.
    Settings st = s;
    uint64_t idx = index;
    job->run = [st, div, idx](Job* j) {
      auto* p = new Picture;
      p->w = st.width / div;
      p->h = st.height / div;
      p->px.resize(size_t(p->w) * p->h * 4);
      // The frame index in the red channel, a ramp in green.
      for (size_t i = 0; i < size_t(p->w) * p->h; ++i) {
        // Wraps at 256: frame 300 is stored as 44.
        p->px[i * 4] = uint8_t(idx);
        // Runs from 0 in the first column to 255 in the last; the max avoids dividing by zero when
        // the picture is one pixel wide.
        p->px[i * 4 + 1] = uint8_t((i % p->w) * 255 / std::max(1u, p->w - 1));
        p->px[i * 4 + 3] = 255;
      }
      // Only the reported number shrinks: a full 64 × 36 picture says 9215 instead of 9216.
      p->size = uint32_t(p->px.size()) - (st.short_picture ? 1 : 0);
      if (st.gpu) p->type = fourcc("gpub");
      g_callback->ProcessComplete(j, kOk, p);
      // Drops the job's reference once the callback returns, so a receiver that wants the picture
      // longer must add its own.
      p->Release();
    };
    *out = job;
    return kOk;
  }
};

struct Clip : Obj<IClip> {
  Settings s;
  Result GetWidth(uint32_t* v) override { return *v = s.width, kOk; }
  Result GetHeight(uint32_t* v) override { return *v = s.height, kOk; }
  Result GetFrameRate(float* v) override { return *v = s.fps, kOk; }
  Result GetFrameCount(uint64_t* v) override { return *v = s.frames, kOk; }
  Result CloneClipProcessingAttributes(IClipProcessingAttributes** out) override {
    auto* a = new Attributes;
    a->name = "look";
    a->gammas = s.gammas;
    *out = a;
    return kOk;
  }
  Result CreateJobReadFrame(uint64_t index, IJob** out) override {
    event("read " + std::to_string(index));
    auto* job = new Job;
    Settings st = s;
    job->run = [st, index](Job* j) {
      // The job still ends and drops its thread's reference; only the callback is missing.
      if (long(index) == st.hang) return;  // never calls back
      auto* f = new Frame;
      f->s = st;
      f->index = index;
      g_callback->ReadComplete(j, kOk, f);
      f->Release();
    };
    *out = job;
    return kOk;
  }
};

struct Codec : Obj<ICodec> {
  Result OpenClip(const char* path, IClip** out) override {
    std::ifstream f(path);
    // Fails before a clip exists, so no open event is logged.
    if (!f) return kFail;
    auto* c = new Clip;
    c->name = "clip";
    std::string line;
    while (std::getline(f, line)) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      // Splits at the first equals sign, so a value may contain others.
      std::string k = line.substr(0, eq), v = line.substr(eq + 1);
      if (k == "crash") std::abort();
      if (k == "width") c->s.width = uint32_t(std::stoul(v));
      if (k == "height") c->s.height = uint32_t(std::stoul(v));
      if (k == "frames") c->s.frames = std::stoull(v);
      if (k == "fps") c->s.fps = v == "nan" ? NAN : std::stof(v);
      if (k == "hang") c->s.hang = std::stol(v);
      if (k == "short") c->s.short_picture = true;
      if (k == "gpu") c->s.gpu = true;
      if (k == "gammas") {
        // The listed values replace the defaults rather than adding to them.
        c->s.gammas.clear();
        std::stringstream ss(v);
        std::string g;
        while (std::getline(ss, g, '|')) c->s.gammas.push_back(g);
      }
    }
    event("open");
    *out = c;
    return kOk;
  }
  Result SetCallback(ICallback* cb) override {
    g_callback = cb;
    return kOk;
  }
  Result FlushJobs() override {
    // Doesn't wait for running threads, so callbacks may still arrive afterwards.
    event("flush");
    return kOk;
  }
};

struct Factory : Obj<IFactory> {
  Result CreateCodec(ICodec** out) override {
    *out = new Codec;
    return kOk;
  }
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) IFactory* CreateBlackmagicRawFactoryInstance() { return new Factory; }

__attribute__((visibility("default"))) Result VariantClear(Variant* v) {
  if (v->type == kVariantString) std::free(const_cast<char*>(v->string));
  // Marked empty so that clearing the same variant again frees nothing.
  v->type = kVariantEmpty;
  v->string = nullptr;
  return kOk;
}

// What happened since the last call, one event a line.
__attribute__((visibility("default"))) const char* FakeBrawEvents() {
  // Static so the returned pointer outlives the call; the next call overwrites the text.
  static std::string out;
  std::lock_guard lock(g_mu);
  out = std::exchange(g_events, {});
  return out.c_str();
}
}
