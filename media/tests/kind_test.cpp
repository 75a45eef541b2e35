/*
 * Checks that a file's kind follows from its name alone. The extension is the part after the last
 * dot of the last path component, compared without regard to ASCII case. Unknown or missing
 * extensions give Other.
 */
#include "media/src/kind.h"

#include <gtest/gtest.h>

namespace kv::media {
namespace KV_UNITY_ID {

TEST(KindOf, NamesByExtension) {
  struct Case {
    const char* path;
    MediaKind kind;
  };
  // A dot in a folder name does not count, nor does a leading dot: .mp4 has no extension, but
  // .hidden.wav does. Names with invalid UTF-8 must be handled too.
  const Case cases[] = {
      {"IMG_0001.JPG", MediaKind::Image},      {"clip.MoV", MediaKind::Video},
      {"a.b.HEIC", MediaKind::Image},          {"archive.tar.gz", MediaKind::Other},
      {"README", MediaKind::Other},            {".mp4", MediaKind::Other},
      {"notes.MD", MediaKind::Document},       {"take.BRAW", MediaKind::Video},
      {"photo.CR3", MediaKind::RawImage},      {"song.m4a", MediaKind::Audio},
      {"/drive/dir.mov/file", MediaKind::Other}, {"/drive/x/.hidden.wav", MediaKind::Audio},
      {"ends.with.", MediaKind::Other},        {"café.JPÉG", MediaKind::Other},
      {"bad.\xff\xfe", MediaKind::Other},      {"cut.FcpXml", MediaKind::Document},
      {"a.3FR", MediaKind::RawImage},          {"b.m2ts", MediaKind::Video},
      {"c.rf64", MediaKind::Audio},            {"", MediaKind::Other},
  };
  for (const Case& c : cases) EXPECT_EQ(kind_of(c.path), c.kind) << c.path;
}

TEST(KindOf, Texts) {
  EXPECT_EQ(kind_text(MediaKind::Image), "image");
  EXPECT_EQ(kind_text(MediaKind::RawImage), "raw_image");
  EXPECT_EQ(kind_text(MediaKind::Video), "video");
  EXPECT_EQ(kind_text(MediaKind::Audio), "audio");
  EXPECT_EQ(kind_text(MediaKind::Document), "document");
  EXPECT_EQ(kind_text(MediaKind::Other), "other");
}

TEST(KindOf, Extension) {
  EXPECT_EQ(extension_of("x/Y.FlAc"), "flac");
  EXPECT_EQ(extension_of(".aac"), "");
  // Lower-casing touches ASCII letters alone, so Ä stays while B becomes b.
  EXPECT_EQ(extension_of("a.ÄB"), "Äb");
}

}  // namespace
}  // namespace kv::media
