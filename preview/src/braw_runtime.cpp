// Finding and loading the Blackmagic RAW runtime. The vendor's library is looked for in
// the folder the environment names, beside the program and in the standard install folders;
// the newest of version 6 is loaded. In place of a code signature, the library file and
// every folder above it must belong to root and be writable by no one else, so no other
// user can put code in front of us.

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "preview/src/braw_sdk.h"
#include "preview/src/raster.h"

namespace kv::preview::braw::sdk {

namespace {

// The cast shows a negative code as its 32-bit pattern: -2147467259 prints as 0x80004005.
std::string hex(int32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%#x", uint32_t(code));
  return buf;
}

std::string trim(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(a, b - a + 1));
}

// The whole trimmed text must be one decimal number: " 6 " and "+6" give 6, while "", "6b", "-1"
// and 4294967296 give nullopt.
std::optional<uint32_t> parse_u32(std::string_view s) {
  std::string t = trim(s);
  std::string_view v = t;
  if (v.starts_with("+")) v.remove_prefix(1);
  uint32_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size() || v.empty()) return std::nullopt;
  return out;
}

bool regular_file(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parent(const std::string& p) {
  auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// dlerror() hands over the pending message and clears it, so it's read once. It may be null, which
// a std::string can't be built from.
std::string dl_error() {
  const char* e = ::dlerror();
  return e ? e : "unknown error";
}

}  // namespace

Sdk::~Sdk() {
  // Release() runs code that lives in the library, so both references must go before dlclose. Left
  // to the member destructors, which run after this body, they would call into an unmapped
  // library.
  codec.reset();
  factory.reset();
  if (library) ::dlclose(library);
}

std::vector<std::string> candidates() {
  std::vector<std::string> out;
  if (const char* env = std::getenv(kRuntimeEnv); env && *env) out.push_back(env);
  char buf[PATH_MAX];
  // readlink doesn't end the text with a zero byte, so the string is built from the returned
  // length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    std::string exe(buf, size_t(n));
    std::string bin = parent(exe);
    // A program at /opt/kv/bin/app gives /opt/kv/lib/kelvarun/BlackmagicRawAPI. One directly in /
    // has no folder above its own, so this place is left out.
    if (bin != "/") out.push_back(parent(bin) + "/lib/kelvarun/BlackmagicRawAPI");
  }
  out.push_back("/usr/lib/blackmagic/BlackmagicRAWSDK/Linux/Libraries");
  out.push_back("/usr/lib64/blackmagic/BlackmagicRAWSDK/Linux/Libraries");
  out.push_back("/opt/blackmagic/BlackmagicRAWPlayer/BlackmagicRawAPI");
  out.push_back("/opt/resolve/libs");
  return out;
}

// Whatever isn't a folder, a missing path included, is taken for the library file itself; callers
// test that with regular_file.
std::pair<std::string, std::string> resolve(const std::string& path) {
  if (is_dir(path)) return {path, path + "/" + api::kLibraryName};
  return {parent(path), path};
}

std::optional<std::string> framework_version(const std::string& folder) {
  auto text = read_text(folder + "/Resources/Info.plist");
  if (!text) text = read_text(folder + "/Versions/A/Resources/Info.plist");
  if (!text) text = read_text(folder + "/Info.plist");
  if (!text) return std::nullopt;
  constexpr std::string_view key = "<key>CFBundleShortVersionString</key>";
  size_t k = text->find(key);
  if (k == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(k + key.size());
  // Cuts the search off at a second version key, so that a first key without a string of its own
  // can't pick up the second one's.
  if (size_t next = rest.find(key); next != std::string_view::npos) rest = rest.substr(0, next);
  size_t open = rest.find("<string>");
  if (open == std::string_view::npos) return std::nullopt;
  rest = rest.substr(open + 8);
  size_t close = rest.find("</string>");
  if (close == std::string_view::npos) return std::nullopt;
  return trim(rest.substr(0, close));
}

std::optional<std::string> runtime_version(const std::string& folder, const std::string& library) {
  if (auto v = framework_version(folder)) return v;
  char real[PATH_MAX];
  if (!::realpath(library.c_str(), real)) return std::nullopt;
  std::string name = real;
  name = name.substr(name.find_last_of('/') + 1);
  constexpr std::string_view so = ".so.";
  size_t at = name.find(so);
  // A name without ".so." or with nothing after it carries no version.
  if (at == std::string::npos || at + so.size() >= name.size()) return std::nullopt;
  return name.substr(at + so.size());
}

// Splits at the dots so that versions compare as numbers: "6.10" gives {6, 10}, which beats {6,
// 9}, though as text it would sort lower. A part that isn't a number counts as 0, and empty text
// gives {0}.
std::vector<uint32_t> version_key(std::string_view text) {
  std::vector<uint32_t> key;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    key.push_back(parse_u32(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))
                      .value_or(0));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return key;
}

// Links are resolved first, so the path that is checked is the one returned. Callers must load
// that path and not the one they passed in, which could lead through a link nobody checked.
Result<std::string> verified(const std::string& library) {
  char real[PATH_MAX];
  if (!::realpath(library.c_str(), real)) {
    return Error::from_errno(errno, cat("no Blackmagic RAW runtime at ", library));
  }
  std::string canonical = real;
  auto refuse = [&](const std::string& why) {
    return Error(why).context(
        cat(canonical, " isn't Blackmagic Design's signed Blackmagic RAW runtime, so Kelvarun won't load it"));
  };
  // Walks from the file up to the root: /usr/lib/x.so, /usr/lib, /usr, then /. It ends because
  // realpath gives an absolute path.
  for (std::string p = canonical;; p = parent(p)) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return refuse(cat("can't check ", p));
    if (st.st_uid != 0) return refuse(cat(p, " doesn't belong to root"));
    // Others may add entries to a root-owned folder with the sticky bit (as /tmp), but not
    // rename or remove root's: the next step up the path is root's, so it stays put.
    bool shared_but_sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
    // Mode 0775 is refused and a folder with 1777 passes. The sticky exception needs a folder, so
    // a library file that its group can write is refused whatever its other bits.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !shared_but_sticky) {
      return refuse(cat(p, " can be changed by users other than root"));
    }
    if (p == "/") break;
  }
  return canonical;
}

namespace {

// Checks owner and version before dlopen, because loading a library already runs its initialisers.
// Once the Sdk exists, each early return destroys it, and its destructor releases whatever was
// obtained so far.
Result<std::unique_ptr<Sdk>> try_one(const std::string& place) {
  auto [folder, library] = resolve(place);
  if (!regular_file(library)) return Error(cat("no Blackmagic RAW runtime at ", library));
  KV_TRY(std::string canonical, verified(library));
  // Read beside the real file, not the link, so this can differ from the version load_from sorted
  // by. "unknown" doesn't parse as a number and is refused below.
  std::string version = runtime_version(parent(canonical), canonical).value_or("unknown");
  std::string major = version.substr(0, version.find('.'));
  if (parse_u32(major) != kMajor) {
    return Error(cat("Blackmagic RAW ", version, " at ", folder, " isn't supported (Kelvarun needs version ", kMajor,
                     ".x)"));
  }
  auto sdk = std::make_unique<Sdk>();
  sdk->folder = folder;
  sdk->version = version;
  ::dlerror();
  // RTLD_LOCAL keeps the library's symbols from resolving references in libraries loaded later.
  sdk->library = ::dlopen(canonical.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!sdk->library) return Error(dl_error()).context(cat("couldn't load ", canonical));
  auto create = reinterpret_cast<api::CreateFactory>(::dlsym(sdk->library, api::kCreateFactorySymbol));
  if (!create) return Error(dl_error());
  sdk->variant_clear = reinterpret_cast<api::VariantClearFn>(::dlsym(sdk->library, api::kVariantClearSymbol));
  if (!sdk->variant_clear) return Error(dl_error());
  sdk->factory = Com<api::IFactory>(create());
  if (!sdk->factory) return Error("the Blackmagic RAW SDK didn't start");
  api::Result rc = sdk->factory->CreateCodec(sdk->codec.out());
  // Success needs both a code that isn't negative and an object.
  if (rc < 0 || !sdk->codec) {
    sdk->codec.reset();
    return Error(cat("Blackmagic RAW couldn't create a decoder (", hex(rc), ")"));
  }
  rc = sdk->codec->SetCallback(callback());
  if (rc < 0) return Error(cat("Blackmagic RAW refused our callback (", hex(rc), ")"));
  return sdk;
}

}  // namespace

// Tries every place that has a library file until one loads. A 7.0 sorts ahead of a 6.1 but fails
// the version test in try_one, so the 6.1 still gets its turn. When all fail, the error is that of
// the last one tried, the lowest version.
Result<std::unique_ptr<Sdk>> load_from(const std::vector<std::string>& places) {
  struct Found {
    std::string place;
    std::vector<uint32_t> key;
  };
  std::vector<Found> found;
  for (const auto& place : places) {
    auto [folder, library] = resolve(place);
    if (!regular_file(library)) continue;
    // An unknown version gets the key {0}, so it sorts behind known ones instead of being dropped
    // here.
    found.push_back({place, version_key(runtime_version(folder, library).value_or(""))});
  }
  if (found.empty()) {
    return Error(
        "Blackmagic RAW isn't installed (install the free Blackmagic RAW Player or DaVinci Resolve to see .braw "
        "previews)");
  }
  // Newest first; equal versions keep the order of the search.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.key > b.key; });
  std::optional<Error> last;
  for (const auto& f : found) {
    auto sdk = try_one(f.place);
    if (sdk.ok()) return sdk;
    last = sdk.error();
  }
  // Set by now: found isn't empty, and each failed try stores its error.
  return *last;
}

Result<std::unique_ptr<Sdk>> load_any() { return load_from(candidates()); }

// Built on the first call, which C++ makes safe between threads. Nothing is locked or loaded here;
// the mutex is handed out with the state for callers to take.
DecoderState& decoder() {
  static DecoderState state;
  return state;
}

}  // namespace kv::preview::braw::sdk
