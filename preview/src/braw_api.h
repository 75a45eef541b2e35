/*
 * Lets the program call the runtime through virtual tables declared here. The factory makes a
 * codec, the codec takes a callback and opens clips, and a clip makes read jobs. A submitted read
 * job ends in ReadComplete with a frame, from which a second job is made that ends in
 * ProcessComplete with the picture. Calls go by position in the table, so order and signatures
 * must stay exactly as they are.
 */
#pragma once
// The Blackmagic RAW runtime's objects as this program calls them: reference-counted
// interfaces with virtual operations, result codes negative on failure, UTF-8 strings.
// Only the operations the decoder uses are declared; the order of each interface's
// operations follows the runtime's own declarations.

#include <cstdint>

namespace kv::preview::braw::api {

using Result = int32_t;
inline constexpr Result kOk = 0;
// The top bit is set, so as an int32_t this is -2147467262 and passes the "below zero" failure
// tests.
inline constexpr Result kNoInterface = int32_t(0x80004002u);
inline constexpr Result kFail = int32_t(0x80004005u);

struct Guid {
  uint8_t bytes[16];
};
// 00000000-0000-0000-C000-000000000046
inline constexpr Guid kIUnknown = {{0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Packs four characters with the first in the highest byte: "rgba" gives 0x72676261. The array
// type accepts only four-character literals, and the casts through uint8_t prevent sign extension.
constexpr uint32_t fourcc(const char (&c)[5]) {
  return uint32_t(uint8_t(c[0])) << 24 | uint32_t(uint8_t(c[1])) << 16 | uint32_t(uint8_t(c[2])) << 8 |
         uint32_t(uint8_t(c[3]));
}
inline constexpr uint32_t kFormatRgba = fourcc("rgba");
inline constexpr uint32_t kScaleFull = fourcc("full");
inline constexpr uint32_t kScaleHalf = fourcc("half");
inline constexpr uint32_t kScaleQuarter = fourcc("qrtr");
// The spelling is the value itself, so tidying up these literals would send the runtime a
// different code.
inline constexpr uint32_t kScaleEighth = fourcc("eith");
inline constexpr uint32_t kResourceCpu = fourcc("cpub");
inline constexpr uint32_t kGamma = fourcc("gama");
inline constexpr uint32_t kGamut = fourcc("gamt");

// A tagged value; the decoder reads and writes only its string form.
inline constexpr uint32_t kVariantEmpty = 0;
inline constexpr uint32_t kVariantString = 7;
// Shared with the runtime, so its layout must not change. Variants that the runtime filled are
// given back through VariantClearFn, while one that borrows the program's own text is not.
struct Variant {
  uint32_t type = kVariantEmpty;
  union {
    int64_t integer;
    double real;
    const char* string;
    void* pointer;
  };
  // Zeroes the whole eight-byte union, so `string` starts as null in a variant that was never
  // filled.
  Variant() : integer(0) {}
};

// These three operations take the first places in every interface derived from it.
struct IUnknown {
  virtual Result QueryInterface(Guid iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  // Protected, so nobody can delete an object through an interface; Release() is the way to let
  // go. It is also not virtual, since a virtual destructor would add table entries and shift the
  // operations after it.
  ~IUnknown() = default;
};

// After a successful Submit() the decoder leaves its reference to the completion callback. User
// data carries the request number that links the callback to its request.
struct IJob : IUnknown {
  virtual Result Submit() = 0;
  virtual Result Abort() = 0;
  virtual Result SetUserData(void* data) = 0;
  virtual Result GetUserData(void** data) = 0;
};

struct IClipProcessingAttributes : IUnknown {
  virtual Result GetClipAttribute(uint32_t attribute, Variant* value) = 0;
  virtual Result SetClipAttribute(uint32_t attribute, Variant* value) = 0;
  // With `values` null: the count of allowed values; otherwise fills `count` variants.
  virtual Result GetClipAttributeList(uint32_t attribute, Variant* values, uint32_t* count, bool* read_only) = 0;
};

// The decoder passes null for this type, so it needs no operations here.
struct IFrameProcessingAttributes : IUnknown {};

struct IProcessedImage : IUnknown {
  virtual Result GetWidth(uint32_t* width) = 0;
  virtual Result GetHeight(uint32_t* height) = 0;
  virtual Result GetResource(void** resource) = 0;
  virtual Result GetResourceType(uint32_t* type) = 0;
  // Not called by the decoder, but it holds its place: without it, GetResourceSizeBytes would call
  // the wrong operation.
  virtual Result GetResourceFormat(uint32_t* format) = 0;
  virtual Result GetResourceSizeBytes(uint32_t* size) = 0;
};

struct IFrame : IUnknown {
  virtual Result GetFrameIndex(uint64_t* index) = 0;
  virtual Result SetResolutionScale(uint32_t scale) = 0;
  virtual Result GetResolutionScale(uint32_t* scale) = 0;
  virtual Result SetResourceFormat(uint32_t format) = 0;
  virtual Result GetResourceFormat(uint32_t* format) = 0;
  virtual Result CreateJobDecodeAndProcessFrame(IClipProcessingAttributes* clip, IFrameProcessingAttributes* frame,
                                                IJob** job) = 0;
};

struct IClip : IUnknown {
  virtual Result GetWidth(uint32_t* width) = 0;
  virtual Result GetHeight(uint32_t* height) = 0;
  virtual Result GetFrameRate(float* rate) = 0;
  virtual Result GetFrameCount(uint64_t* count) = 0;
  virtual Result CloneClipProcessingAttributes(IClipProcessingAttributes** attributes) = 0;
  virtual Result CreateJobReadFrame(uint64_t index, IJob** job) = 0;
};

// Here the direction is reversed: the program implements the table and the runtime calls into it,
// so even events that the decoder ignores need an entry.
struct ICallback : IUnknown {
  virtual void ReadComplete(IJob* job, Result result, IFrame* frame) = 0;
  virtual void ReadAudioComplete(IJob* job, Result result, void* samples) = 0;
  virtual void DecodeComplete(IJob* job, Result result) = 0;
  virtual void ProcessComplete(IJob* job, Result result, IProcessedImage* image) = 0;
  virtual void TrimProgress(IJob* job, float progress) = 0;
  virtual void TrimComplete(IJob* job, Result result) = 0;
  virtual void SidecarMetadataParseWarning(IClip* clip, const char* file, uint32_t line, const char* info) = 0;
  virtual void SidecarMetadataParseError(IClip* clip, const char* file, uint32_t line, const char* info) = 0;
  virtual void PreparePipelineComplete(void* user, Result result) = 0;
};

struct ICodec : IUnknown {
  virtual Result OpenClip(const char* path, IClip** clip) = 0;
  virtual Result SetCallback(ICallback* callback) = 0;
  virtual Result FlushJobs() = 0;
};

struct IFactory : IUnknown {
  virtual Result CreateCodec(ICodec** codec) = 0;
};

// The library's two entry points.
using CreateFactory = IFactory* (*)();
using VariantClearFn = Result (*)(Variant* value);
// Looked up by name in the loaded library, so a misspelling shows only at run time.
inline constexpr const char* kCreateFactorySymbol = "CreateBlackmagicRawFactoryInstance";
inline constexpr const char* kVariantClearSymbol = "VariantClear";
inline constexpr const char* kLibraryName = "libBlackmagicRawAPI.so";

}  // namespace kv::preview::braw::api
