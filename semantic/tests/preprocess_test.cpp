/*
 * Checks the path from encoded picture bytes to the normalised values a vision model takes:
 * decoding, resizing, cropping and scaling. Pictures made by pattern() are encoded with png(),
 * jpeg() or png16() and go through decode or Pixels::prepare_encoded. siglip_bytes then turns the
 * prepared values back into bytes, so that results can be compared with reference files or with
 * resize_window and crop applied directly.
 */
#include "semantic/src/preprocess.h"

#include <gtest/gtest.h>

#include <png.h>

#include <cmath>

#include "core/src/fs.h"
#include "semantic/tests/pictures.h"

namespace kv::semantic::preprocess {
namespace KV_UNITY_ID {

using semantic::testing::jpeg;
using semantic::testing::pattern;
using semantic::testing::png;

std::string data(const std::string& name) {
  auto r = fs::read_file(std::string(KV_TEST_DATA) + "/" + name);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::string();
}

// A 16-bit PNG (big-endian samples, rows top to bottom) with no gamma chunk, as cameras
// and scanners write them.
std::string png16(uint32_t w, uint32_t h, int color_type, const std::vector<uint16_t>& samples) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng hands over its output in pieces; the callback finds `out` through the I/O pointer and
  // appends each one, so `out` must outlive the writer.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, w, h, 16, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Counts samples, not pixels: a 2 × 1 RGB picture has 6 in its row. The sample count has to be a
  // multiple of h.
  const size_t per_row = samples.size() / h;
  std::vector<uint8_t> row(per_row * 2);
  for (uint32_t y = 0; y < h; ++y) {
    for (size_t i = 0; i < per_row; ++i) {
      // PNG stores 16-bit samples high byte first, so 51500 (0xC92C) is written as 0xC9, 0x2C
      // whatever the host's byte order.
      row[i * 2] = static_cast<uint8_t>(samples[y * per_row + i] >> 8);
      row[i * 2 + 1] = static_cast<uint8_t>(samples[y * per_row + i]);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The bytes a prepared picture came from, under the SigLIP recipe (v / 127.5 − 1).
std::vector<int> siglip_bytes(const PreparedImage& img) {
  // Prepared values lie in planes, all of red, then green, then blue, while the result is
  // interleaved like Picture::bytes. Byte 200 is prepared as about 0.5686, and (0.5686 + 1) ×
  // 127.5 rounds back to 200. Values scaled with CLIP's mean and deviation would not come back as
  // bytes.
  const size_t plane = img.values.size() / 3;
  std::vector<int> out(img.values.size());
  for (size_t i = 0; i < plane; ++i)
    for (size_t c = 0; c < 3; ++c) out[i * 3 + c] = static_cast<int>(std::lround((img.values[c * plane + i] + 1) * 127.5f));
  return out;
}

Picture rgb_of(uint32_t w, uint32_t h) { return Picture{w, h, 3, pattern(w, h)}; }

// Cuts an s × s square whose corner is given in pixels and which must lie within the picture. The
// inner loop counts bytes, three a pixel: with left = 112, row 0 is read from byte 336 on.
Picture crop(const Picture& p, uint32_t left, uint32_t top, uint32_t s) {
  Picture out{s, s, 3, {}};
  for (uint32_t y = 0; y < s; ++y)
    for (uint32_t x = 0; x < s * 3; ++x) out.bytes.push_back(p.bytes[(size_t{top + y} * p.width + left) * 3 + x]);
  return out;
}

TEST(Preprocess, AgreesWithAnIndependentBicubicResampler) {
  // Pillow's bicubic resize of the same pictures (tests/data/make_resize_reference.py).
  for (std::string name : {"wide", "tall"}) {
    for (Pixels recipe : {Pixels::clip(), Pixels::siglip()}) {
      bool crop_mode = recipe.resize == Resize::ShorterSideThenCrop;
      std::string want = data(name + (crop_mode ? ".crop.rgb" : ".squash.rgb"));
      // Prepared under the SigLIP scaling, so that the bytes can be read back exactly.
      Pixels probe = Pixels::siglip();
      // Only the resize mode comes from the recipe under test; the scaling stays SigLIP's.
      probe.resize = recipe.resize;
      auto got = Pixels::prepare_encoded(probe, data(name + ".png"));
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      std::vector<int> bytes = siglip_bytes(*got);
      ASSERT_EQ(bytes.size(), want.size());
      int worst = 0;
      // The reference bytes sit in a std::string, whose char may be signed: without the cast 200
      // could read as -56 and the difference would be meaningless.
      for (size_t i = 0; i < bytes.size(); ++i)
        worst = std::max(worst, std::abs(bytes[i] - static_cast<unsigned char>(want[i])));
      EXPECT_LE(worst, 1) << name << (crop_mode ? " crop" : " squash");
    }
  }
}

TEST(Preprocess, WindowIsTheCropOfTheWholeResize) {
  struct Case { uint32_t w, h; };
  for (Case c : {Case{300, 200}, Case{200, 301}, Case{500, 260}, Case{9, 400}}) {
    Picture in = rgb_of(c.w, c.h);
    // The shorter side becomes 224 and the longer follows by integer division, rounding down: 200
    // × 301 becomes 224 × 337, and its top offset is 113 / 2 = 56. The 9 × 400 case grows to 224 ×
    // 9955 and is cut from row 4865.
    uint32_t W = c.w < c.h ? 224 : 224 * c.w / c.h, H = c.w < c.h ? 224 * c.h / c.w : 224;
    Picture whole = resize_window(in, W, H, 0, 0, W, H);
    uint32_t left = (W - 224) / 2, top = (H - 224) / 2;
    Picture window = resize_window(in, W, H, left, top, 224, 224);
    // Equality is exact, so a window has to be computed from the same source positions and weights
    // as the whole resize, not resampled on its own.
    EXPECT_EQ(window.bytes, crop(whole, left, top, 224).bytes) << c.w << "x" << c.h;
  }
}

TEST(Preprocess, SizesAndCropOffsets) {
  // 448 × 224 is cut, not resampled: its window starts 112 pixels from the left.
  Picture wide = rgb_of(448, 224);
  Pixels crop_siglip = Pixels::siglip();
  crop_siglip.resize = Resize::ShorterSideThenCrop;
  // PNG is lossless, so the expected bytes can be cut from the source picture itself.
  auto got = Pixels::prepare_encoded(crop_siglip, png(448, 224, 3, wide.bytes));
  ASSERT_TRUE(got.ok());
  std::vector<int> want;
  for (uint8_t b : crop(wide, 112, 0, 224).bytes) want.push_back(b);
  EXPECT_EQ(siglip_bytes(*got), want);
  // 300 × 200 becomes 336 × 224, cut from x = 56.
  Picture p = rgb_of(300, 200);
  got = Pixels::prepare_encoded(crop_siglip, png(300, 200, 3, p.bytes));
  ASSERT_TRUE(got.ok());
  want.clear();
  for (uint8_t b : crop(resize_window(p, 336, 224, 0, 0, 336, 224), 56, 0, 224).bytes) want.push_back(b);
  EXPECT_EQ(siglip_bytes(*got), want);
  // Squash: the same picture to 224 × 224 whole.
  got = Pixels::prepare_encoded(Pixels::siglip(), png(300, 200, 3, p.bytes));
  ASSERT_TRUE(got.ok());
  want.clear();
  for (uint8_t b : resize_window(p, 224, 224, 0, 0, 224, 224).bytes) want.push_back(b);
  EXPECT_EQ(siglip_bytes(*got), want);
}

TEST(Preprocess, ExactSizeJpegIsUsedAsDecoded) {
  Picture p = rgb_of(224, 224);
  std::string encoded = jpeg(224, 224, p.bytes);
  auto decoded = decode(encoded);
  ASSERT_TRUE(decoded.ok());
  // JPEG is lossy, so the comparison is with the decoder's own output and not with the pattern.
  auto got = Pixels::prepare_encoded(Pixels::clip(), encoded);
  ASSERT_TRUE(got.ok());
  const Pixels clip = Pixels::clip();
  const size_t plane = 224 * 224;
  // Samples the first pixel, one inside (777 is row 3, column 105) and the last. The prepared side
  // is indexed by plane, the decoded side by pixel.
  for (size_t i : {size_t{0}, size_t{777}, plane - 1})
    for (size_t c = 0; c < 3; ++c)
      EXPECT_FLOAT_EQ(got->values[c * plane + i], (decoded->bytes[i * 3 + c] / 255.0f - clip.mean[c]) / clip.std[c]);
}

TEST(Preprocess, SixteenBitPngIsTheSamePictureAsItsEightBitCopy) {
  // Samples v × 257 are exactly v in 8 bits; a few low bits more round to the nearest.
  struct Case {
    const char* what;
    int color_type;
    std::vector<uint16_t> samples;
    uint32_t channels;
    std::vector<uint8_t> want;
  } cases[] = {
      {"RGB",
       PNG_COLOR_TYPE_RGB,
       {0, 64 * 257, 128 * 257, 200 * 257 + 100, 255 * 257, 65535},
       3,
       {0, 64, 128, 200, 255, 255}},
      {"grey with alpha", PNG_COLOR_TYPE_GRAY_ALPHA, {100 * 257, 65535, 30 * 257, 128 * 257}, 4,
       {100, 100, 100, 255, 30, 30, 30, 128}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = decode(png16(2, 1, c.color_type, c.samples));
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(got->channels, c.channels);
    EXPECT_EQ(got->bytes, c.want);
  }
  // And it prepares to the same values as its 8-bit copy.
  Picture p = rgb_of(64, 48);
  std::vector<uint16_t> wide(p.bytes.begin(), p.bytes.end());
  // Multiplying by 257 repeats the byte in both halves, 0xAB to 0xABAB, and the largest, 255,
  // becomes 65535, which still fits.
  for (auto& v : wide) v = static_cast<uint16_t>(v * 257);
  auto from16 = Pixels::prepare_encoded(Pixels::clip(), png16(64, 48, PNG_COLOR_TYPE_RGB, wide));
  auto from8 = Pixels::prepare_encoded(Pixels::clip(), png(64, 48, 3, p.bytes));
  ASSERT_TRUE(from16.ok() && from8.ok());
  EXPECT_EQ(from16->values, from8->values);
}

TEST(Preprocess, RecipeValuesAndAlpha) {
  // Black and white pixels under both recipes; alpha composited over black.
  std::vector<uint8_t> rgba = {0, 0, 0, 255, 255, 255, 255, 255, 255, 0, 0, 128, 200, 100, 50, 0};
  std::string encoded = png(2, 2, 4, rgba);
  auto decoded = decode(encoded);
  ASSERT_TRUE(decoded.ok());
  ASSERT_EQ(decoded->channels, 4u);
  // Each colour is weighted by its alpha: red 255 at alpha 128 becomes 128, and the pixel with
  // alpha 0 turns black whatever its colour.
  Picture rgb = to_rgb(*decoded);
  EXPECT_EQ(rgb.bytes, (std::vector<uint8_t>{0, 0, 0, 255, 255, 255, 128, 0, 0, 0, 0, 0}));

  Picture black{224, 224, 3, std::vector<uint8_t>(224 * 224 * 3, 0)};
  Picture white{224, 224, 3, std::vector<uint8_t>(224 * 224 * 3, 255)};
  EXPECT_FLOAT_EQ(Pixels::prepare_rgb(Pixels::clip(), black).values[0], -0.48145466f / 0.26862954f);
  EXPECT_FLOAT_EQ(Pixels::prepare_rgb(Pixels::siglip(), black).values[0], -1.0f);
  // Index 2 × 224 × 224 is the first value of the third plane, blue; 255 / 127.5 − 1 gives 1.
  EXPECT_FLOAT_EQ(Pixels::prepare_rgb(Pixels::siglip(), white).values[2 * 224 * 224], 1.0f);
}

TEST(Preprocess, BadAndOversizedPictures) {
  struct Case { std::string name, bytes, cause; };
  Picture strip = rgb_of(1, 20000);
  std::string png_head = png(4, 4, 3, pattern(4, 4));
  // Forty bytes keep the PNG signature and the header chunk, 33 bytes together, and break off in
  // what follows. The cut JPEG likewise keeps its start marker, so both are recognised by type and
  // fail later, in decoding.
  std::vector<Case> cases = {
      {"not a picture", "hello", "the bytes are neither a JPEG nor a PNG picture"},
      {"empty", "", "the bytes are neither a JPEG nor a PNG picture"},
      {"truncated png", png_head.substr(0, 40), ""},
      {"truncated jpeg", jpeg(16, 16, pattern(16, 16)).substr(0, 30), ""},
  };
  for (const Case& c : cases) {
    auto r = Pixels::prepare_encoded(Pixels::clip(), c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), "couldn't decode the image") << c.name;
    // The truncated pictures name no cause, so just the outer message is checked for them.
    if (!c.cause.empty()) {
      EXPECT_EQ(r.error().cause()->message(), c.cause) << c.name;
    }
  }
  // Past the pixel budget: refused before decoding.
  auto big = decode(png(1, 20000, 3, strip.bytes), 10'000);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().to_string(), "couldn't decode the image: the picture is 1 × 20000, more than 10000 pixels");
  // Within it, a 1 × 20,000 strip is prepared from its middle without resizing it whole.
  auto thin = Pixels::prepare_encoded(Pixels::clip(), png(1, 20000, 3, strip.bytes));
  ASSERT_TRUE(thin.ok());
  EXPECT_EQ(thin->values.size(), 3u * 224 * 224);
}

}  // namespace
}  // namespace kv::semantic::preprocess
