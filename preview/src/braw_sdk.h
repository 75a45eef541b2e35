#pragma once
// Finding, checking and loading the Blackmagic RAW runtime, and the process-wide decoder.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/clock.h"
#include "core/src/error.h"
#include "preview/src/braw_api.h"

namespace kv::preview::braw::sdk {

// The major version of the runtime this decoder is written for.
inline constexpr uint32_t kMajor = 6;
// Folder or library named by the environment, searched before the standard places.
inline constexpr const char* kRuntimeEnv = "TARVOLK_BRAW_RUNTIME";

// An owned reference to one object of the runtime.
template <class T>
class Com {
 public:
  Com() = default;
  explicit Com(T* p) : p_(p) {}
  Com(Com&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Com& operator=(Com&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Com() { reset(); }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  // Gives up the reference without releasing it.
  T* leak() { return std::exchange(p_, nullptr); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T** out() {
    reset();
    return &p_;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

struct Frame {
  std::vector<uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The loaded runtime: dropping it releases the codec and the factory, then closes the library.
struct Sdk {
  std::string folder;
  std::string version;
  api::VariantClearFn variant_clear = nullptr;
  Com<api::ICodec> codec;
  Com<api::IFactory> factory;
  uint64_t next_job = 1;
  void* library = nullptr;
  ~Sdk();
};

// The places searched, in order: the environment's, beside the program, the standard
// install folders of the vendor's applications.
std::vector<std::string> candidates();
// (folder, library file) of a folder or library path.
std::pair<std::string, std::string> resolve(const std::string& path);
// The short version string of an Info.plist in the folder (text form only).
std::optional<std::string> framework_version(const std::string& folder);
// The version of a runtime: its folder's Info.plist, else the version that ends the
// library's real file name (libBlackmagicRawAPI.so.6.1.2).
std::optional<std::string> runtime_version(const std::string& folder, const std::string& library);
std::vector<uint32_t> version_key(std::string_view text);
// The canonical library path when the library and every folder above it belong to root
// and no one else may change them (a folder others may write with the sticky bit, as /tmp,
// still keeps them from replacing root's entries).
Result<std::string> verified(const std::string& library);

Result<std::unique_ptr<Sdk>> load_any();
Result<std::unique_ptr<Sdk>> load_from(const std::vector<std::string>& places);

// The decoder state: the runtime once loaded, kept for the life of the process.
struct DecoderState {
  std::mutex mu;
  std::unique_ptr<Sdk> sdk;
};
DecoderState& decoder();

// The callback object every codec is given.
api::ICallback* callback();

// The clock of the 30-second frame waits (tests pass a FakeClock; nullptr: the system's).
void set_clock(Clock* clock);

}  // namespace kv::preview::braw::sdk
