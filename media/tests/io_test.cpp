/*
 * Checks the bounded byte source and the small text and arithmetic helpers beside it. Reads past
 * the end come back short or empty, while fixed-size reads such as be32 fail with UnexpectedEof.
 * The soft wrapper then turns damaged or cut data into an empty success and lets real I/O errors
 * through.
 */
#include "media/src/io.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace kv::media::io {
namespace KV_UNITY_ID {

TEST(Src, BoundsAndRefills) {
  std::string data(40000, 'x');
  // Neighbouring bytes differ, so a read from a slightly wrong offset would be noticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  Src s = Src::from_bytes(data);
  auto a = s.read(0, 8);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->size(), 8u);
  auto b = s.read(100, 8);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ((*b)[0], static_cast<uint8_t>(data[100]));
  // The first 8-byte read fills a window of kMinFill bytes, which also serves the read at 100.
  // Offset 20000 lies outside it and costs a second fill.
  EXPECT_EQ(s.refills(), 1u);
  EXPECT_EQ(s.bytes_read(), kMinFill);
  ASSERT_TRUE(s.read(20000, 8).ok());
  EXPECT_EQ(s.refills(), 2u);
  EXPECT_TRUE(s.read(40000, 8)->empty());
  // Offset plus length would wrap here, so the bounds check must not depend on a plain sum.
  EXPECT_TRUE(s.read(UINT64_MAX, UINT64_MAX)->empty());
  EXPECT_TRUE(s.read(5, 0)->empty());
  EXPECT_EQ(s.read(39990, 100)->size(), 10u);

  std::string big(3 << 20, 'y');
  Src t = Src::from_bytes(big);
  EXPECT_EQ(t.read(0, 10 << 20)->size(), kMaxRead);
  Src small = Src::from_bytes("abc");
  EXPECT_EQ(small.read(0, 8)->size(), 3u);
  EXPECT_EQ(small.bytes_read(), 3u);
}

TEST(Src, Be32AndSoft) {
  std::string data = "\x01\x02\x03\x04\x05\x06";
  Src s = Src::from_bytes(data);
  EXPECT_EQ(*s.be32(0), 0x01020304u);
  // Offset 3 leaves three of the six bytes, one too few for a 32-bit value.
  auto cut = s.be32(3);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind(), ErrorKind::UnexpectedEof);
  auto soft_cut = soft(s.be32(3));
  ASSERT_TRUE(soft_cut.ok());
  EXPECT_FALSE(soft_cut->has_value());
  EXPECT_TRUE(soft(Status(malformed())).ok());
  auto hard = soft(Result<uint32_t>(Error("disk gone", ErrorKind::Other)));
  EXPECT_FALSE(hard.ok());
}

TEST(Src, ReadsFileDescriptors) {
  char path[] = "/tmp/kv_media_io_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "hello world", 11), 11);
  auto s = Src::open_fd(fd);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->len(), 11u);
  // The write left the file position at 11, yet the read starts at 6 and is cut to the five bytes
  // that remain.
  auto b = s->vec(6, 100);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(std::string(b->begin(), b->end()), "world");
  close(fd);
  unlink(path);
}

TEST(Texts, FourccTextAndUtf16) {
  // The expected literal is split because "d" and "a" are hex digits and would otherwise extend
  // the \xA9 escape.
  EXPECT_EQ(fourcc_str(0xA9646179), "\xC2\xA9" "day");
  EXPECT_EQ(fourcc_str(0), "????");
  EXPECT_EQ(fourcc_str(0x20202020), "");
  EXPECT_EQ(fourcc_str(fourcc("avc1")), "avc1");

  EXPECT_EQ(text(std::string_view("Canon\0\0\0", 8)), "Canon");
  EXPECT_EQ(text(std::string_view("\0\0\0\0\0\0\0\0", 8)), std::nullopt);
  EXPECT_EQ(text(std::string(2000, 'a'))->size(), 1024u);
  EXPECT_EQ(text(std::string_view("  a\xff  ")), "a\xEF\xBF\xBD");

  // The text ends at the first zero unit, so the X after it is dropped.
  const uint8_t be[] = {0, 'H', 0, 'i', 0, 0, 0, 'X'};
  EXPECT_EQ(utf16(Bytes(be, sizeof be), false), "Hi");
  const uint8_t le[] = {0x3D, 0xD8, 0x00, 0xDE, 'a', 0, 0x00, 0xDC, 'z'};  // pair, a, lone low, odd byte
  EXPECT_EQ(utf16(Bytes(le, sizeof le), true), "\xF0\x9F\x98\x80" "a\xEF\xBF\xBD");
  const uint8_t blank[] = {' ', 0};
  EXPECT_EQ(utf16(Bytes(blank, 2), true), std::nullopt);
}

TEST(Texts, ExtraRules) {
  std::map<std::string, std::string> extra;
  // put ignores a missing value and keeps the first one stored, whereas set overwrites.
  put(extra, "k", std::nullopt);
  EXPECT_TRUE(extra.empty());
  put(extra, "k", "a");
  put(extra, "k", "b");
  EXPECT_EQ(extra["k"], "a");
  set(extra, "k", "c");
  EXPECT_EQ(extra["k"], "c");
}

TEST(Saturation, NeverWraps) {
  EXPECT_EQ(add_sat(UINT64_MAX - 1, 5), UINT64_MAX);
  // The true product is 2^80, so the result sticks at the 64-bit maximum.
  EXPECT_EQ(mul_sat(1ull << 40, 1ull << 40), UINT64_MAX);
  EXPECT_EQ(mul_sat(0, UINT64_MAX), 0u);
  EXPECT_EQ(mul_sat(12, 1000), 12000u);
}

}  // namespace
}  // namespace kv::media::io
