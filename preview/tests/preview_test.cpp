#include <gtest/gtest.h>
#include <lcms2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "core/src/clock.h"
#include "core/src/process.h"
#include "core/tests/temp_dir.h"
#include "preview/src/engine.h"
#include "preview/src/preview.h"
#include "preview/src/raster.h"
#include "preview/src/wire.h"
#include "preview/tests/fixtures.h"

namespace kv::preview {
namespace KV_UNITY_ID {

using testing::TempDir;

TEST(PreviewFit, KeepsShapeAndNeverEnlarges) {
  struct Case {
    uint32_t w, h, max;
    Dims want;
  } cases[] = {
      {6000, 4000, 512, {512, 341}}, {6000, 4000, 150, {150, 100}}, {300, 200, 512, {300, 200}},
      {1920, 1080, 64, {64, 36}},    {10000, 1, 100, {100, 1}},     {1, 10000, 100, {1, 100}},
  };
  for (const auto& c : cases) EXPECT_EQ(fit(c.w, c.h, c.max), c.want) << c.w << "x" << c.h << " at " << c.max;
}

// The committed media corpus and a few files made here: each renders, fits max_px, keeps its
// aspect ratio within a pixel and decodes back to its stated size.
TEST(PreviewRender, CorpusTable) {
  TempDir dir;
  std::string big = (dir / "big.jpg").string();
  run("/usr/bin/convert -size 1200x800 gradient:red-blue " + big);
  std::string cmyk = (dir / "cmyk.jpg").string();
  run("/usr/bin/convert -size 90x60 xc:orange -colorspace CMYK " + cmyk);
  std::string alpha = (dir / "alpha.png").string();
  run("/usr/bin/convert -size 40x30 xc:none " + alpha);
  std::string interlaced = (dir / "interlaced.png").string();
  run("/usr/bin/convert -size 70x50 gradient:white-black -interlace PNG " + interlaced);
  std::string mp4 = (dir / "clip.mp4").string();
  run("ffmpeg -y -f lavfi -i testsrc=size=320x180:rate=25:duration=2 -c:v libx264 -pix_fmt yuv420p " + mp4);
  struct Case {
    std::string path;
    uint32_t w, h;  // as displayed
  } cases[] = {
      {corpus("photo.jpg"), 48, 64},
      {corpus("plain.png"), 64, 48},
      {corpus("plain.gif"), 64, 48},
      {corpus("plain.bmp"), 64, 48},
      {corpus("plain.tif"), 64, 48},
      {corpus("plain.psd"), 64, 48},
      {corpus("lossy.webp"), 64, 48},
      {corpus("lossless.webp"), 64, 48},
      {corpus("still.heic"), 64, 48},
      {corpus("still.avif"), 64, 48},
      {corpus("phone_h264_rot90.mov"), 240, 320},
      {corpus("clip.3gp"), 192, 144},
      {corpus("prores_hq.mov"), 128, 72},
      {corpus("hlg_hevc.mp4"), 320, 240},
      {big, 1200, 800},
      {cmyk, 90, 60},
      {alpha, 40, 30},
      {interlaced, 70, 50},
      {mp4, 320, 180},
  };
  for (const auto& c : cases) {
    for (uint32_t max : {24u, 512u}) {
      SCOPED_TRACE(c.path + " at " + std::to_string(max));
      auto p = render(c.path, max);
      ASSERT_TRUE(p.ok()) << p.error().to_string();
      Rgb rgb = check_preview(*p, max);
      Dims want = fit(c.w, c.h, max);
      EXPECT_NEAR(double(p->width), double(want.width), 1.0);
      EXPECT_NEAR(double(p->height), double(want.height), 1.0);
    }
  }
  // Transparent parts come out on white.
  auto p = render(alpha, 512);
  ASSERT_TRUE(p.ok());
  Rgb rgb = check_preview(*p, 512);
  EXPECT_GT(pixel(rgb, 20, 15)[0], 245);
  EXPECT_GT(pixel(rgb, 20, 15)[2], 245);
}

// EXIF tag 274 in an APP1 segment put right after the start-of-image marker.
std::vector<uint8_t> with_orientation(std::vector<uint8_t> jpeg, uint16_t o) {
  std::vector<uint8_t> tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0,
                               uint8_t(o), 0, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), tiff.begin(), tiff.end());
  size_t len = app1.size() - 2;
  app1[2] = uint8_t(len >> 8);
  app1[3] = uint8_t(len & 0xFF);
  jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());
  return jpeg;
}

TEST(PreviewRender, UprightForAllEightOrientations) {
  TempDir dir;
  // Upright: 40 × 20, red in the top-left quarter, blue elsewhere.
  Rgb upright{40, 20, std::vector<uint8_t>(40 * 20 * 3)};
  for (uint32_t y = 0; y < 20; ++y) {
    for (uint32_t x = 0; x < 40; ++x) {
      uint8_t* p = &upright.px[(y * 40 + x) * 3];
      bool red = x < 20 && y < 10;
      p[0] = red ? 255 : 0;
      p[2] = red ? 0 : 255;
    }
  }
  const uint32_t inverse[9] = {0, 1, 2, 3, 4, 5, 8, 7, 6};
  for (uint16_t o = 1; o <= 8; ++o) {
    SCOPED_TRACE(o);
    auto stored = encode_jpeg(orient(upright, inverse[o]), 0.95);
    ASSERT_TRUE(stored.ok());
    std::string path = (dir / ("o" + std::to_string(o) + ".jpg")).string();
    write_all(path, with_orientation(stored->jpeg, o));
    auto p = local::image(path, 512);
    ASSERT_TRUE(p.ok()) << p.error().to_string();
    Rgb rgb = check_preview(*p, 512);
    ASSERT_EQ(rgb.width, 40u);
    ASSERT_EQ(rgb.height, 20u);
    EXPECT_GT(pixel(rgb, 5, 4)[0], 200);
    EXPECT_LT(pixel(rgb, 5, 4)[2], 60);
    EXPECT_GT(pixel(rgb, 34, 15)[2], 200);
    EXPECT_GT(pixel(rgb, 34, 4)[2], 200);
    EXPECT_GT(pixel(rgb, 5, 15)[2], 200);
  }
}

// A picture whose profile says its values are linear light comes out in sRGB values.
TEST(PreviewRender, ColourProfilesBecomeSrgb) {
  TempDir dir;
  cmsCIExyY white;
  cmsWhitePointFromTemp(&white, 6504);
  cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};
  cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
  cmsToneCurve* curves[3] = {linear, linear, linear};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  std::string icc = (dir / "linear.icc").string();
  ASSERT_TRUE(cmsSaveProfileToFile(profile, icc.c_str()));
  cmsCloseProfile(profile);
  cmsFreeToneCurve(linear);
  for (std::string ext : {"jpg", "png", "tif"}) {
    std::string path = (dir / ("linear." + ext)).string();
    run("/usr/bin/convert -size 16x16 xc:'rgb(128,128,128)' -type TrueColor -profile " + icc + " " +
        (ext == "png" ? "PNG24:" : "") + path);
    auto p = render(path, 64);
    ASSERT_TRUE(p.ok()) << p.error().to_string();
    Rgb rgb = check_preview(*p, 64);
    EXPECT_NEAR(pixel(rgb, 8, 8)[1], 188, 8) << ext;
  }
}

TEST(PreviewRender, DamagedAndHostileFiles) {
  TempDir dir;
  std::string big = (dir / "big.jpg").string();
  run("/usr/bin/convert -size 600x400 plasma:fractal -seed 3 " + big);
  auto whole = read_all(big);
  std::string cut = (dir / "cut.jpg").string();
  write_all(cut, std::span(whole).first(whole.size() / 2));
  // A truncated JPEG still shows what arrived.
  auto p = render(cut, 128);
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  check_preview(*p, 128);

  // A PNG header that claims 60,000 × 60,000 pixels is refused before anything is allocated.
  std::vector<uint8_t> bomb = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                               0, 0, 0xEA, 0x60, 0, 0, 0xEA, 0x60, 8, 2, 0, 0, 0};
  auto chunk_crc = [&](size_t from) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = from; i < bomb.size(); ++i) {
      crc ^= bomb[i];
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    crc ^= 0xFFFFFFFF;
    for (int k = 3; k >= 0; --k) bomb.push_back(uint8_t(crc >> (8 * k)));
  };
  chunk_crc(12);
  // A little compressed data follows, as in a real file.
  bomb.insert(bomb.end(), {0, 0, 0, 4, 'I', 'D', 'A', 'T', 0x78, 0x9C, 0x03, 0x00});
  chunk_crc(bomb.size() - 8);
  std::string bomb_path = (dir / "bomb.png").string();
  write_all(bomb_path, bomb);
  p = render(bomb_path, 512);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().to_string(), "the image is too large to preview (60000×60000)");

  // A truncated MP4 (its index at the end is gone) can't be opened.
  std::string mp4 = (dir / "clip.mp4").string();
  run("ffmpeg -y -f lavfi -i testsrc=size=160x120:rate=25:duration=2 -c:v libx264 " + mp4);
  auto movie = read_all(mp4);
  std::string cut_mp4 = (dir / "cut.mp4").string();
  write_all(cut_mp4, std::span(movie).first(movie.size() / 2));
  p = render(cut_mp4, 128);
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().message().starts_with("the video decoder can't open this file")) << p.error().to_string();

  // Garbage with an image's name: the image error, not the thumbnailer's.
  std::string junk = (dir / "junk.png").string();
  write_all(junk, std::vector<uint8_t>(100, 7));
  p = render(junk, 128);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "the image decoder couldn't decode this image");
}

// An MP4 whose movie header names no tracks: "ftyp", then "moov" holding only "mvhd".
std::vector<uint8_t> empty_movie() {
  std::vector<uint8_t> b;
  auto u32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
  };
  auto tag = [&](const char* t) { b.insert(b.end(), t, t + 4); };
  u32(20), tag("ftyp"), tag("isom"), u32(0x200), tag("isom");
  u32(8 + 108), tag("moov");
  u32(108), tag("mvhd");
  u32(0), u32(0), u32(0), u32(1000), u32(0), u32(0x00010000);
  b.push_back(1), b.push_back(0);
  b.insert(b.end(), 10, 0);
  for (uint32_t m : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) u32(m);
  b.insert(b.end(), 24, 0);
  u32(1);
  return b;
}

TEST(PreviewRender, RequestErrors) {
  TempDir dir;
  std::string missing = (dir / "missing.jpg").string();
  auto p = render(missing, 0);
  EXPECT_EQ(p.error().to_string(), "max_px must be at least 1");
  p = render(missing, 10);
  EXPECT_EQ(p.error().message(), "can't read " + missing);
  EXPECT_EQ(p.error().kind(), ErrorKind::NotFound);
  std::string text = (dir / "notes.txt").string();
  write_all(text, std::vector<uint8_t>(10, 'a'));
  p = render(text, 10);
  EXPECT_EQ(p.error().to_string(), "the preview has no thumbnail for this file");
  // Audio alone in a QuickTime file: the video error stands, the preview has nothing either.
  std::string audio = (dir / "audio.mov").string();
  run("ffmpeg -y -f lavfi -i sine=duration=1 -c:a aac " + audio);
  p = render(audio, 10);
  EXPECT_EQ(p.error().to_string(), "no video track (audio only)");
  // A movie with no tracks at all isn't called audio.
  std::string empty = (dir / "empty.mp4").string();
  write_all(empty, empty_movie());
  p = render(empty, 10);
  EXPECT_EQ(p.error().to_string(), "no tracks");
}

std::string make_pdf(const TempDir& dir) {
  // One 200 × 100 point page, its left half filled black.
  std::string content = "0 0 0 rg 0 0 100 100 re f";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  std::string path = (dir / "page.pdf").string();
  write_all(path, std::span(reinterpret_cast<const uint8_t*>(pdf.data()), pdf.size()));
  return path;
}

TEST(PreviewRender, Documents) {
  TempDir dir;
  std::string pdf = make_pdf(dir);
  auto p = render(pdf, 100);
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  Rgb rgb = check_preview(*p, 100);
  EXPECT_EQ(rgb.width, 100u);
  EXPECT_EQ(rgb.height, 50u);
  EXPECT_LT(pixel(rgb, 10, 25)[0], 40);
  EXPECT_GT(pixel(rgb, 90, 25)[0], 215);

  // An office file's own thumbnail.
  std::string thumb_dir = (dir / "pkg").string();
  run("mkdir -p " + thumb_dir + "/docProps && /usr/bin/convert -size 30x40 xc:green " + thumb_dir +
      "/docProps/thumbnail.jpeg");
  std::string docx = (dir / "report.docx").string();
  run("cd " + thumb_dir + " && python3 -c \"import zipfile; z=zipfile.ZipFile('" + docx +
      "','w'); z.write('docProps/thumbnail.jpeg'); z.close()\"");
  p = render(docx, 100);
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  rgb = check_preview(*p, 100);
  EXPECT_EQ(rgb.width, 30u);
  EXPECT_EQ(rgb.height, 40u);

  auto frames = render_frames(pdf, std::vector<uint64_t>{0, 1, 2}, 100);
  ASSERT_EQ(frames.size(), 3u);
  for (auto& f : frames) EXPECT_EQ(f.error().to_string(), "not a video this build can read");
  EXPECT_TRUE(render_frames(pdf, {}, 0).empty());
  frames = render_frames(pdf, std::vector<uint64_t>{5}, 0);
  EXPECT_EQ(frames.at(0).error().to_string(), "max_px must be at least 1");
}

TEST(PreviewVideo, FramesAndPoster) {
  TempDir dir;
  // Ten seconds: black for the first two, white after.
  std::string mp4 = (dir / "dark.mp4").string();
  run("ffmpeg -y -f lavfi -i color=c=black:s=160x120:r=10:d=10 -vf "
      "\"drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='gt(t,2)'\" -c:v libx264 -pix_fmt yuv420p -g 30 " +
      mp4);
  auto frames = render_frames(mp4, std::vector<uint64_t>{0, 5000, 60000, 5000}, 64);
  ASSERT_EQ(frames.size(), 4u);
  ASSERT_TRUE(frames[0].ok()) << frames[0].error().to_string();
  ASSERT_TRUE(frames[1].ok()) << frames[1].error().to_string();
  EXPECT_LT(mean_luma(check_preview(*frames[0], 64)), 0.1);
  EXPECT_GT(mean_luma(check_preview(*frames[1], 64)), 0.9);
  EXPECT_EQ(frames[1]->width, 64u);
  EXPECT_EQ(frames[1]->height, 48u);
  ASSERT_FALSE(frames[2].ok());
  EXPECT_EQ(frames[2].error().to_string(), "couldn't decode a frame: there is no frame at that time");
  EXPECT_TRUE(frames[3].ok());
  // The first candidate (1 s) is black, the next (3.3 s) is not.
  auto poster = render(mp4, 64);
  ASSERT_TRUE(poster.ok()) << poster.error().to_string();
  EXPECT_GT(mean_luma(check_preview(*poster, 64)), 0.9);

  // All black: the brightest dark frame rather than nothing.
  std::string black = (dir / "black.mp4").string();
  run("ffmpeg -y -f lavfi -i color=c=black:s=64x48:r=10:d=3 -c:v libx264 -pix_fmt yuv420p " + black);
  poster = render(black, 64);
  ASSERT_TRUE(poster.ok()) << poster.error().to_string();
  EXPECT_LT(mean_luma(check_preview(*poster, 64)), 0.1);
}

// A video past the pixel budget is refused by the size of its track, before a frame is
// decoded; every decoder it meets has the budget too.
TEST(PreviewVideo, PastThePixelBudgetNothingIsDecoded) {
  TempDir dir;
  std::string mp4 = (dir / "wide.mp4").string();
  run("ffmpeg -y -f lavfi -i testsrc=size=320x180:rate=10:duration=1 -c:v libx264 -pix_fmt yuv420p " + mp4);
  const uint64_t source = max_source_pixels(), raster = max_raster_pixels();
  std::vector<std::string> steps;
  local::Watch w;
  w.step = [&](std::string_view step, uint32_t) { steps.emplace_back(step); };
  const uint64_t at[] = {0};
  set_pixel_budgets(source, 320 * 180 - 1);
  auto refused = local::render_frames(mp4, at, 64, w);
  set_pixel_budgets(source, raster);
  ASSERT_EQ(refused.size(), 1u);
  ASSERT_FALSE(refused[0].ok());
  EXPECT_EQ(refused[0].error().to_string(), "the image is too large to preview (320×180)");
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "decoding a video frame"), 0);
  // Within the budget the same file decodes.
  auto decoded = local::render_frames(mp4, at, 64, w);
  ASSERT_EQ(decoded.size(), 1u);
  ASSERT_TRUE(decoded[0].ok()) << decoded[0].error().to_string();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "decoding a video frame"), 1);
}

TEST(PreviewVideo, StepsThatDontAnswerTimeOut) {
  TempDir dir;
  // Opening a FIFO with no writer blocks the decoder for good.
  std::string fifo = (dir / "stuck.mov").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  FakeClock clock;
  set_clock(&clock);
  std::mutex mu;
  std::condition_variable cv;
  int opening = 0;
  local::set_step_observer([&](std::string_view step) {
    std::lock_guard lock(mu);
    if (step == "opening the video") ++opening;
    cv.notify_all();
  });
  // Each request: once the helper waits on opening the video, time passes its deadline.
  auto stuck = [&](auto request) {
    int before;
    {
      std::lock_guard lock(mu);
      before = opening;
    }
    auto result = std::async(std::launch::async, request);
    {
      std::unique_lock lock(mu);
      EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return opening > before; }));
    }
    clock.advance(std::chrono::seconds(21));
    return result.get();
  };
  auto p = stuck([&] { return render(fifo, 64); });
  auto frames = stuck([&] { return render_frames(fifo, std::vector<uint64_t>{0, 1000}, 64); });
  local::set_step_observer(nullptr);
  set_clock(nullptr);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().to_string(), "opening the video timed out after 20s");
  EXPECT_EQ(p.error().kind(), ErrorKind::TimedOut);
  ASSERT_EQ(frames.size(), 2u);
  for (auto& f : frames) EXPECT_EQ(f.error().to_string(), "opening the video timed out after 20s");
}

// Time the working process spent waiting for a processor moves a deadline out by as much;
// a wait too short to matter doesn't keep it from passing.
TEST(PreviewDeadline, TimeSpentWaitingForAProcessorDoesNotCount) {
  struct Case {
    const char* name;
    int advance_ms;
    int waited_ms;
    bool passed;
    int then_advance_ms;  // after that, with no more waiting
  };
  const Case cases[] = {
      {"before the deadline", 19'000, 0, false, 1'000},
      {"past it, no wait", 20'000, 0, true, 0},
      {"past it, a wait of 5 s", 21'000, 5'000, false, 4'000},
      {"past it, a wait of 5 ms", 21'000, 5, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    std::atomic<int64_t> waited_ms{1'000};
    std::atomic<pid_t> asked{-1};
    local::set_cpu_wait([&](pid_t pid) {
      asked = pid;
      return std::chrono::milliseconds(waited_ms.load());
    });
    local::Deadline d = local::Deadline::in(clock, std::chrono::seconds(20), 42);
    clock.advance(std::chrono::milliseconds(c.advance_ms));
    waited_ms += c.waited_ms;
    EXPECT_EQ(d.passed(), c.passed);
    if (!c.passed) {
      clock.advance(std::chrono::milliseconds(c.then_advance_ms) - std::chrono::milliseconds(1));
      EXPECT_FALSE(d.passed());
      clock.advance(std::chrono::milliseconds(1));
      EXPECT_TRUE(d.passed());
    }
    EXPECT_EQ(asked.load(), 42);  // the working process's figures, not ours
    local::set_cpu_wait(nullptr);
  }
}

// However the working process's wait grows, a step passes at three times its own time
// after it started at the latest; until then, only the time it had counts.
TEST(PreviewDeadline, WaitingStretchesAStepToThreeTimesItsTimeAtMost) {
  using std::chrono::seconds;
  struct Case {
    const char* name;
    std::function<Clock::Duration(Clock::Duration)> waited;  // by the time since the start
    int passes_at_s;
  };
  const Case cases[] = {
      {"never waiting", [](Clock::Duration) { return Clock::Duration(0); }, 20},
      {"waiting half the time", [](Clock::Duration t) { return t / 2; }, 40},
      {"waiting all the time, for ever", [](Clock::Duration t) { return t; }, 60},
      {"an hour's wait at once",
       [](Clock::Duration t) { return t >= seconds(1) ? std::chrono::hours(1) : Clock::Duration(0); }, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    const auto start = clock.now();
    local::set_cpu_wait([&](pid_t) { return c.waited(clock.now() - start); });
    const local::Deadline d = local::Deadline::in(clock, seconds(20), 42);
    int passed_at = -1;
    for (int s = 1; s <= 300 && passed_at < 0; ++s) {
      clock.advance(seconds(1));
      if (d.passed()) passed_at = s;
    }
    EXPECT_EQ(passed_at, c.passes_at_s);
    local::set_cpu_wait(nullptr);
  }
}

// A helper kept waiting for a processor (a busy machine; it runs at background priority)
// is not given up on for that time: only time it had counts against its deadline. One
// kept waiting for ever is given up at three times its deadline with the grace (63 s).
TEST(PreviewVideo, AHelperWaitingForAProcessorIsGivenUpOnlyForTimeItHad) {
  using std::chrono::seconds;
  struct Case {
    const char* name;
    std::function<seconds(seconds)> waited;  // by the time since the step began
    std::vector<int> running_at_s;           // the clock's moves while the step goes on
    int given_up_at_s;
  };
  const Case cases[] = {
      // At 30 s, 15 s of its 21 are used.
      {"15 s of 30 spent waiting", [](seconds t) { return t >= seconds(30) ? seconds(15) : seconds(0); }, {30}, 36},
      {"waiting for ever", [](seconds t) { return t; }, {30, 62}, 63},
  };
  TempDir dir;
  std::string fifo = (dir / "stuck.mov").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    const auto start = clock.now();
    set_clock(&clock);
    local::set_cpu_wait(
        [&](pid_t) { return c.waited(std::chrono::duration_cast<seconds>(clock.now() - start)); });
    std::mutex mu;
    std::condition_variable cv;
    bool opening = false;
    local::set_step_observer([&](std::string_view step) {
      std::lock_guard lock(mu);
      if (step == "opening the video") opening = true;
      cv.notify_all();
    });
    auto result = std::async(std::launch::async, [&] { return render(fifo, 64); });
    {
      std::unique_lock lock(mu);
      EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return opening; }));
    }
    for (int at : c.running_at_s) {
      clock.advance(start + seconds(at) - clock.now());
      EXPECT_EQ(result.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout) << at << " s";
    }
    clock.advance(start + seconds(c.given_up_at_s) - clock.now());
    const bool given_up = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(given_up) << "still waited on at " << c.given_up_at_s << " s";
    // Without a wait the deadline passes, so that the request ends either way.
    local::set_cpu_wait(nullptr);
    auto p = result.get();
    local::set_step_observer(nullptr);
    set_clock(nullptr);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().to_string(), "opening the video timed out after 20s");
  }
}

TEST(PreviewLuma, SignatureAndDistance) {
  Rgb frame{1920, 1080, std::vector<uint8_t>(size_t(1920) * 1080 * 3)};
  // Left half black, right half white.
  for (uint32_t y = 0; y < 1080; ++y) {
    for (uint32_t x = 960; x < 1920; ++x) std::memset(&frame.px[(size_t(y) * 1920 + x) * 3], 255, 3);
  }
  auto jpeg = encode_jpeg(frame, 0.9);
  ASSERT_TRUE(jpeg.ok());
  auto sig = luma_signature(jpeg->jpeg);
  ASSERT_TRUE(sig.ok());
  ASSERT_EQ(sig->size(), 256u);
  for (size_t row = 0; row < 16; ++row) {
    EXPECT_LT((*sig)[row * 16 + 0], 10);
    EXPECT_GT((*sig)[row * 16 + 15], 245);
  }
  EXPECT_EQ(luma_signature(std::vector<uint8_t>{1, 2, 3}).error().to_string(), "not an image");

  std::vector<uint8_t> zeros(256, 0), full(256, 255), empty;
  EXPECT_EQ(signature_distance(*sig, *sig), 0.0f);
  EXPECT_EQ(signature_distance(zeros, full), 1.0f);
  EXPECT_EQ(signature_distance(full, empty), 1.0f);
  EXPECT_EQ(signature_distance(empty, empty), 1.0f);
  std::vector<uint8_t> half(256, 51);
  EXPECT_FLOAT_EQ(signature_distance(zeros, half), 0.2f);
}

// An installed program finds the helper installed with it, and the helper renders on its own,
// without the build tree it came from.
TEST(PreviewHelper, FoundFromTheInstalledProgram) {
  using namespace std::chrono_literals;
  TempDir dir;
  const std::string prefix = (dir / "usr").string();
  auto installed = process::run({.program = KV_CMAKE,
                                 .args = {"--install", KV_BINARY_DIR, "--component", "preview", "--prefix", prefix},
                                 .time_limit = 120s});
  ASSERT_TRUE(installed.ok() && installed->success())
      << (installed.ok() ? installed->out + installed->err : installed.error().to_string());
  const std::string helper = prefix + "/lib/kelvarun/kelvarun-preview";
  ASSERT_EQ(::access(helper.c_str(), X_OK), 0) << helper;

  auto paths = local::helper_paths(prefix + "/bin/kelvarun");
  ASSERT_GE(paths.size(), 2u);
  EXPECT_EQ(paths[0], prefix + "/bin/kelvarun-preview");
  EXPECT_EQ(paths[1], helper);
  EXPECT_EQ(local::helper_paths("").size(), paths.size() - 2);

  auto out = process::run({.program = helper, .args = {"render", corpus("plain.png"), "32"}, .time_limit = 120s});
  ASSERT_TRUE(out.ok() && out->success()) << (out.ok() ? out->err : out.error().to_string());
  std::string buf = out->out;
  std::optional<Result<Preview>> rendered;
  while (!rendered) {
    auto m = wire::take(buf);
    ASSERT_TRUE(m.ok() && *m) << "the helper's answer ends early";
    if (auto* e = std::get_if<wire::Entry>(&**m)) rendered = std::move(e->value);
  }
  ASSERT_TRUE(rendered->ok()) << rendered->error().to_string();
  check_preview(**rendered, 32);
}

}  // namespace
}  // namespace kv::preview
