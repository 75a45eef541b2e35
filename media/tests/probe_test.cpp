/*
 * Checks how the probe picks a format from leading bytes and extension, and how it answers for
 * paths that can't be read. The dispatch cases run on bytes in memory, while the fixture creates
 * real files in a temporary folder. Unknown or empty content is a success with no format; a
 * missing path, a folder or a pipe is an error.
 */
#include "media/src/probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "media/tests/builders.h"
#include "media/tests/probe_util.h"

namespace kv::media {
namespace KV_UNITY_ID {

using namespace test;

TEST(Probe, DispatchTable) {
  struct Case {
    std::string bytes;
    const char* ext;
    std::optional<std::string> format;
  };
  std::string ts(400, 'x');
  // Transport stream packets are 188 bytes long, so sync bytes fall at 0, 188 and 376. The short
  // variant has room for two of them, which is not enough to be recognised.
  ts[0] = ts[188] = ts[376] = 0x47;
  std::string ts_short(200, 'x');
  ts_short[0] = ts_short[188] = 0x47;
  std::string m2ts(400, 'x');
  // M2TS puts 4 bytes before each packet, so the sync bytes start at 4 and repeat every 192.
  m2ts[4] = m2ts[196] = m2ts[388] = 0x47;
  // An ID3 tag can precede several audio formats, so the extension decides there and MP3 is the
  // default. FF 0B fails even as mp3 because the top three bits of its second byte are not set.
  const Case cases[] = {
      {"", "", std::nullopt},
      {"", "aac", "AAC (ADTS)"},
      {"%PDF-1.7\n", "", "PDF"},
      {"%PDF-", "", "PDF"},
      {ts, "", "MPEG-TS"},
      {ts_short, "", std::nullopt},
      {m2ts, "m2ts", "MPEG-TS"},
      {"RIFF" + zeros(4) + "WA", "", std::nullopt},
      {std::string("\x06\x0E\x2B\x34", 4) + zeros(12), "", "MXF"},
      {zeros(4) + "RED2" + zeros(8), "", "RED R3D"},
      {"FOVb" + zeros(8), "", "Sigma X3F"},
      {std::string("\xFF\xFB\x90\x00", 4), "mp3", "MP3"},
      {std::string("\xFF\x0B\x90\x00", 4), "mp3", std::nullopt},
      {"ID3" + zeros(20), "flac", "FLAC"},
      {"ID3" + zeros(20), "aac", "AAC (ADTS)"},
      {"ID3" + zeros(20), "", "MP3"},
      {be(4, 4) + "ftyp" + zeros(8), "", std::nullopt},
      {"plain text, nothing known", "txt", std::nullopt},
  };
  for (const Case& c : cases) {
    MediaInfo info = probe_bytes(c.bytes, c.ext);
    EXPECT_EQ(info.format, c.format) << c.bytes.substr(0, 8) << " ." << c.ext;
  }
  EXPECT_EQ(probe_bytes("%PDF-1.7").extra.at("pdf_version"), "1.7");
  EXPECT_TRUE(probe_bytes("%PDF-").extra.empty());
  // A version that isn't valid UTF-8 is left out, not stored damaged.
  EXPECT_TRUE(probe_bytes(std::string("%PDF-1\xff\xfe", 8)).extra.empty());
}

TEST(Probe, IsBmff) {
  auto head = [](uint32_t size, std::string_view type) {
    std::string h = be(size, 4) + std::string(type);
    return h;
  };
  // Size 0 means the box runs to the end of the file and 1 means a 64-bit size follows. Other
  // sizes must cover the 8-byte header, so 4 and 7 are refused below.
  for (uint32_t size : {0u, 1u, 8u, 24u}) {
    std::string h = head(size, "ftyp");
    EXPECT_TRUE(is_bmff(io::Bytes(reinterpret_cast<const uint8_t*>(h.data()), h.size()))) << size;
  }
  for (std::string h : {head(4, "ftyp"), head(7, "moov"), head(24, "abcd"), std::string("\0\0\0\0fty", 7)}) {
    EXPECT_FALSE(is_bmff(io::Bytes(reinterpret_cast<const uint8_t*>(h.data()), h.size())));
  }
}

class ProbeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder,
    // which TearDown deletes whole.
    dir_ = std::filesystem::temp_directory_path() / ("kv_media_probe_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    std::string p = (dir_ / name).string();
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(ProbeFiles, ErrorsAndCleaning) {
  auto missing = probe((dir_ / "none.jpg").string());
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 tests for a prefix, since the text after the colon comes from the
  // system.
  EXPECT_EQ(missing.error().to_string().rfind("couldn't open " + (dir_ / "none.jpg").string() + ": ", 0), 0u);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  auto folder = probe(dir_.string());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().to_string(), dir_.string() + " is a folder");
  // A FIFO named like a movie is refused at once rather than waited on.
  const std::string fifo = (dir_ / "x.mp4").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto pipe = probe(fifo);
  ASSERT_FALSE(pipe.ok());
  EXPECT_EQ(pipe.error().to_string(), fifo + " is not a regular file");
  auto empty = probe(write("empty.mov", ""));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, MediaInfo{});
  auto pdf = probe(write("doc.pdf", "%PDF-1.4\n%stuff"));
  ASSERT_TRUE(pdf.ok());
  EXPECT_EQ(pdf->format, "PDF");
  // Root can open files regardless of their mode, so the check would fail for it.
  if (geteuid() != 0) {
    std::string locked = write("locked.jpg", "\xFF\xD8\xFF");
    chmod(locked.c_str(), 0);
    EXPECT_FALSE(probe(locked).ok());
  }
}

}  // namespace
}  // namespace kv::media
