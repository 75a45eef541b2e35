#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/src/clock.h"
#include "preview/src/braw.h"
#include "preview/src/braw_sdk.h"
#include "preview/src/preview.h"
#include "preview/src/raster.h"

namespace kv::preview::braw {
namespace KV_UNITY_ID {

namespace fs = std::filesystem;

// A folder in the build tree, which the runtime check accepts when the tree is root's and no
// one else may change it (or only through a sticky folder such as /tmp).
struct Folder {
  fs::path path;
  Folder() {
    std::string pattern = std::string(KV_BINARY_DIR) + "/braw-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path = pattern;
    ::chmod(pattern.c_str(), 0755);
  }
  ~Folder() { fs::remove_all(path); }
};

// A runtime folder holding the fake library and an Info.plist with `version`.
std::string runtime(const Folder& base, const std::string& name, const std::optional<std::string>& version) {
  fs::path dir = base.path / name;
  fs::create_directories(dir);
  fs::copy_file(FAKE_BRAW_LIB, dir / "libBlackmagicRawAPI.so", fs::copy_options::overwrite_existing);
  if (version) {
    std::ofstream(dir / "Info.plist") << "<plist><dict><key>CFBundleName</key><string>x</string>"
                                      << "<key>CFBundleShortVersionString</key>\n  <string> " << *version
                                      << " </string></dict></plist>";
  }
  return dir.string();
}

std::string write_clip(const Folder& base, const std::string& name, const std::string& text) {
  fs::path p = base.path / name;
  std::ofstream(p) << text;
  return p.string();
}

TEST(BrawRuntime, Versions) {
  struct Case {
    std::string text;
    std::vector<uint32_t> key;
  } cases[] = {{"6.1.2", {6, 1, 2}}, {"", {0}}, {" +7 . x", {7, 0}}, {"10", {10}}};
  for (const auto& c : cases) EXPECT_EQ(sdk::version_key(c.text), c.key) << c.text;

  Folder base;
  EXPECT_EQ(sdk::framework_version(runtime(base, "a", "6.2")), "6.2");
  EXPECT_EQ(sdk::framework_version(runtime(base, "b", std::nullopt)), std::nullopt);
  auto [folder, library] = sdk::resolve(base.path.string() + "/a");
  EXPECT_EQ(library, base.path.string() + "/a/libBlackmagicRawAPI.so");
  std::tie(folder, library) = sdk::resolve(base.path.string() + "/a/libBlackmagicRawAPI.so");
  EXPECT_EQ(folder, base.path.string() + "/a");
}

TEST(BrawRuntime, ChoosesTheNewestSupportedRuntime) {
  Folder base;
  std::string old5 = runtime(base, "player", "5.3"), new6 = runtime(base, "resolve", "6.2");
  auto sdk = sdk::load_from({old5, new6});
  ASSERT_TRUE(sdk.ok()) << sdk.error().to_string();
  EXPECT_EQ((*sdk)->folder, new6);
  EXPECT_EQ((*sdk)->version, "6.2");

  std::string seven = runtime(base, "seven", "7.0");
  EXPECT_EQ(sdk::load_from({seven}).error().to_string(),
            "Blackmagic RAW 7.0 at " + seven + " isn't supported (Kelvarun needs version 6.x)");
  std::string bare = runtime(base, "bare", std::nullopt);
  EXPECT_EQ(sdk::load_from({bare}).error().to_string(),
            "Blackmagic RAW unknown at " + bare + " isn't supported (Kelvarun needs version 6.x)");
  EXPECT_EQ(sdk::load_from({(base.path / "none").string()}).error().to_string(),
            "Blackmagic RAW isn't installed (install the free Blackmagic RAW Player or DaVinci Resolve to see "
            ".braw previews)");

  // Reached through a link, it is checked and loaded where it really is.
  fs::create_directory_symlink(new6, base.path / "link");
  auto linked = sdk::verified((base.path / "link" / "libBlackmagicRawAPI.so").string());
  ASSERT_TRUE(linked.ok()) << linked.error().to_string();
  EXPECT_EQ(*linked, new6 + "/libBlackmagicRawAPI.so");
}

// Each case changes one step of base/shared/rt/libBlackmagicRawAPI.so: who owns it and who
// may write it. A folder others may write is safe only with the sticky bit, and only for folders.
TEST(BrawRuntime, LoadsOnlyALibraryOthersCannotReplace) {
  struct Case {
    std::string step;  // "shared", "rt" or "lib"
    mode_t mode;
    uid_t owner;
    std::string refused;  // why, after the step's path; empty when it loads
  } cases[] = {
      {"shared", 01777, 0, ""},
      {"shared", 01775, 0, ""},
      {"shared", 0777, 0, " can be changed by users other than root"},
      {"shared", 0775, 0, " can be changed by users other than root"},
      {"shared", 0757, 0, " can be changed by users other than root"},
      {"shared", 01777, 1, " doesn't belong to root"},
      {"rt", 0775, 0, " can be changed by users other than root"},
      {"rt", 01777, 1, " doesn't belong to root"},
      {"lib", 0644, 1, " doesn't belong to root"},
      {"lib", 0666, 0, " can be changed by users other than root"},
      {"lib", 01666, 0, " can be changed by users other than root"},
  };
  Folder base;
  int n = 0;
  for (const auto& c : cases) {
    fs::path shared = base.path / ("shared" + std::to_string(n++));
    fs::create_directory(shared);
    std::string dir = runtime(base, shared.filename().string() + "/rt", "6.0");
    std::string lib = dir + "/libBlackmagicRawAPI.so";
    std::string step = c.step == "shared" ? shared.string() : c.step == "rt" ? dir : lib;
    ASSERT_EQ(::chown(step.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(step.c_str(), c.mode), 0);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    std::string label = c.step + " " + mode + " uid " + std::to_string(c.owner);
    if (c.refused.empty()) {
      auto loaded = sdk::load_from({dir});
      ASSERT_TRUE(loaded.ok()) << label << ": " << loaded.error().to_string();
      EXPECT_EQ((*loaded)->folder, dir) << label;
    } else {
      auto r = sdk::load_from({dir});
      ASSERT_FALSE(r.ok()) << label;
      EXPECT_EQ(r.error().to_string(), lib + " isn't Blackmagic Design's signed Blackmagic RAW runtime, so Kelvarun "
                                             "won't load it: " + step + c.refused)
          << label;
    }
  }
}

// The decoder is loaded once per process: every decoding test shares this runtime.
class BrawDecode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base_ = new Folder;
    std::string dir = runtime(*base_, "rt", "6.1.2");
    ::setenv(sdk::kRuntimeEnv, dir.c_str(), 1);
    handle_ = ::dlopen((dir + "/libBlackmagicRawAPI.so").c_str(), RTLD_LAZY | RTLD_LOCAL);
  }
  static void TearDownTestSuite() {
    ::unsetenv(sdk::kRuntimeEnv);
    delete base_;
  }
  // The runtime's events since the last call.
  static std::string events() {
    auto fn = reinterpret_cast<const char* (*)()>(::dlsym(handle_, "FakeBrawEvents"));
    return fn ? fn() : "";
  }
  std::string clip(const std::string& text) { return write_clip(*base_, "c" + std::to_string(n_++) + ".braw", text); }

  static inline Folder* base_ = nullptr;
  static inline void* handle_ = nullptr;
  int n_ = 0;
};

TEST_F(BrawDecode, DecodesAtTheSmallestScaleThatCovers) {
  std::string c = clip("width=6144\nheight=3456\nframes=10\n");
  auto p = render(c, 512);
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  EXPECT_EQ(p->width, 512u);
  EXPECT_EQ(p->height, 288u);
  // This runtime refuses the eighth scale, so the quarter is the next that covers.
  std::string e = events();
  EXPECT_NE(e.find("scale qrtr"), std::string::npos) << e;
  EXPECT_NE(e.find("set gama=Rec.709\nset gamt=Rec.709\n"), std::string::npos) << e;
  EXPECT_NE(e.find("process look=yes"), std::string::npos) << e;
  EXPECT_NE(e.find("flush"), std::string::npos) << e;
  EXPECT_NE(e.find("release clip"), std::string::npos) << e;
  p = render(c, 1600);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->width, 1600u);
  EXPECT_EQ(p->height, 900u);
  EXPECT_NE(events().find("scale half"), std::string::npos);
}

TEST_F(BrawDecode, FrameChoice) {
  struct Case {
    std::string facts;
    std::string read;
  } posters[] = {
      {"fps=24\nframes=1000\n", "read 72\n"},
      {"fps=24\nframes=300\n", "read 30\n"},
      {"fps=24\nframes=5\n", "read 0\n"},
      {"fps=nan\nframes=1000\n", "read 72\n"},
  };
  for (const auto& c : posters) {
    events();
    ASSERT_TRUE(render(clip(c.facts), 64).ok()) << c.facts;
    EXPECT_NE(events().find(c.read), std::string::npos) << c.facts;
  }
  events();
  auto frames = render_frames(clip("fps=25\nframes=250\n"), std::vector<uint64_t>{0, 4000, 60000}, 64, 0.75);
  ASSERT_EQ(frames.size(), 3u);
  for (auto& f : frames) EXPECT_TRUE(f.ok());
  std::string e = events();
  EXPECT_NE(e.find("read 0\n"), std::string::npos) << e;
  EXPECT_NE(e.find("read 100\n"), std::string::npos) << e;
  EXPECT_NE(e.find("read 249\n"), std::string::npos) << e;
}

TEST_F(BrawDecode, PictureFaults) {
  struct Case {
    std::string facts, error;
  } cases[] = {
      {"width=1920\nheight=1080\nshort=1\n", "Blackmagic RAW returned a short picture"},
      {"gpu=1\n", "Blackmagic RAW returned the picture in GPU memory"},
      {"frames=0\n", "the clip has no frames"},
  };
  for (const auto& c : cases) {
    auto p = render(clip(c.facts), 2000);
    ASSERT_FALSE(p.ok()) << c.facts;
    EXPECT_EQ(p.error().to_string(), c.error);
  }
  // No preferred gamma on offer: the runtime's own processing.
  events();
  EXPECT_TRUE(render(clip("gammas=Blackmagic Design Film\n"), 64).ok());
  EXPECT_NE(events().find("process look=no"), std::string::npos);
  EXPECT_EQ(render(base_->path.string(), 64).error().to_string(), base_->path.string() + " isn't a file");
  EXPECT_EQ(render(clip(""), 0).error().to_string(), "max_px must be at least 1");
}

TEST_F(BrawDecode, AFrameThatNeverComesTimesOut) {
  FakeClock clock;
  sdk::set_clock(&clock);
  std::string c = clip("fps=25\nframes=250\nhang=100\n");
  events();
  auto result = std::async(std::launch::async, [&] {
    return render_frames(c, std::vector<uint64_t>{0, 4000, 8000}, 64, 0.75);
  });
  std::string seen;
  // Time moves only once frame 100 is asked for: frame 0 must not time out (a slow,
  // loaded machine can take minutes to get here).
  for (int i = 0; i < 28000 && seen.find("read 100") == std::string::npos; ++i) {
    seen += events();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The decoder takes its deadline just after asking for the frame, so the clock is moved
  // until the answer comes rather than once (a single early step would be overtaken).
  while (result.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    clock.advance(std::chrono::seconds(31));
  }
  auto frames = result.get();
  sdk::set_clock(nullptr);
  seen += events();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames[0].ok());
  EXPECT_EQ(frames[1].error().to_string(), "Blackmagic RAW timed out after 30s");
  EXPECT_EQ(frames[2].error().to_string(), "skipped after an earlier frame timed out");
  // The runtime may still hold the clip: it is neither flushed nor released.
  EXPECT_EQ(seen.find("release clip"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("flush"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("read 200"), std::string::npos) << seen;
}

TEST_F(BrawDecode, ACrashingRuntimeCostsOnlyTheRequest) {
  // Through the helper process: the runtime aborts there, not here.
  auto p = preview::render(clip("crash=1\n"), 64);
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().to_string().starts_with("crashed: decoder crashed: signal 6")) << p.error().to_string();
  auto frames = preview::render_frames(clip("crash=1\n"), std::vector<uint64_t>{0, 1}, 64);
  for (auto& f : frames) EXPECT_TRUE(f.error().to_string().starts_with("crashed: ")) << f.error().to_string();
  p = preview::render(clip("width=320\nheight=180\n"), 64);
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  EXPECT_EQ(p->width, 64u);
  EXPECT_EQ(p->height, 36u);
}

TEST(BrawBox, AveragesEachBox) {
  // 4 × 2 to 2 × 1: each output pixel is the rounded mean of a 2 × 2 box.
  std::vector<uint8_t> src = {0, 0, 0, 0, 10, 10, 10, 10, 100, 0, 0, 0, 101, 0, 0, 0,
                              1, 1, 1, 1, 10, 10, 10, 10, 100, 0, 0, 0, 102, 0, 0, 0};
  EXPECT_EQ(box_downscale(src, 4, 2, 2, 1), (std::vector<uint8_t>{5, 5, 5, 5, 101, 0, 0, 0}));
  // 3 columns into 2: boxes of one and two columns.
  std::vector<uint8_t> row = {9, 9, 9, 9, 1, 1, 1, 1, 2, 2, 2, 2};
  EXPECT_EQ(box_downscale(row, 3, 1, 2, 1), (std::vector<uint8_t>{9, 9, 9, 9, 2, 2, 2, 2}));
}

}  // namespace
}  // namespace kv::preview::braw
