// The probe over real files made by Debian's tools (make_corpus.sh).

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <span>

#include "core/src/json.h"
#include "media/src/probe.h"
#include "media/tests/zone_guard.h"

namespace kv::media {
namespace KV_UNITY_ID {

std::string data_path(const std::string& name) { return std::string(KV_TEST_DATA) + "/" + name; }

// Every file's whole record, as committed in golden.jsonl.
TEST(Corpus, MatchesGoldenRecords) {
  test::ZoneGuard zone("UTC0");  // the goldens were made in UTC (bwf.wav holds a local time)
  std::ifstream in(data_path("golden.jsonl"));
  ASSERT_TRUE(in) << "golden.jsonl missing";
  std::string line;
  int files = 0;
  while (std::getline(in, line)) {
    json::Json row = json::Json::parse(line);
    std::string name = row["file"];
    auto got = probe(data_path(name));
    ASSERT_TRUE(got.ok()) << name << ": " << got.error().to_string();
    EXPECT_EQ(json::compact(MediaInfo::serialize(*got)), json::compact(row["info"])) << name;
    auto back = MediaInfo::deserialize(json::compact(row["info"]));
    ASSERT_TRUE(back.ok()) << name;
    EXPECT_EQ(*back, *got) << name;
    ++files;
  }
  EXPECT_GE(files, 30);
}

// The facts the making tools report for the same files (ffprobe for streams,
// exiftool for metadata). Where the probe reads differently, the reason stands beside.
struct Case {
  const char* file;
  const char* format;
  std::optional<uint32_t> width, height;
  std::optional<double> duration, rate;
  std::optional<std::string> video, audio;
  std::optional<uint32_t> channels, sample_rate;
};

const std::vector<Case>& tool_streams() {
  using std::nullopt;
  static const std::vector<Case> cases = {
      // exiftool: Rotation 90 (ffprobe's display matrix says -90, counted the other way); shown turned.
      {"phone_h264_rot90.mov", "QuickTime", 240, 320, 1.0, 25.0, "H.264", "AAC", 1, 48000},
      {"hlg_hevc.mp4", "MP4", 320, 240, 1.0, 25.0, "HEVC", "AAC", 2, 48000},  // ffprobe: 1 channel; see below
      {"prores_hq.mov", "QuickTime", 128, 72, 1.0, 23.976, "Apple ProRes 422 HQ", "PCM 24-bit", 1, 48000},
      {"dnxhr_alac.mov", "QuickTime", 256, 144, 1.0, 25.0, "Avid DNxHR", "Apple Lossless", 1, 48000},
      // MP4 writers fix the sample entry's channel field at 2; ffprobe reads 1 from the decoder config.
      {"sine_aac.m4a", "MPEG-4 Audio", nullopt, nullopt, 1.0, nullopt, nullopt, "AAC", 2, 48000},
      {"sine_alac.m4a", "MPEG-4 Audio", nullopt, nullopt, 1.0, nullopt, nullopt, "Apple Lossless", 1, 48000},
      {"sine_opus.mp4", "MP4", nullopt, nullopt, 1.0, nullopt, nullopt, "Opus", 1, 48000},
      {"sine_flac.mp4", "MP4", nullopt, nullopt, 1.0, nullopt, nullopt, "FLAC", 1, 48000},
      {"clip.3gp", "3GP", 176, 144, 1.0, 15.0, "H.263", "AAC", 2, 16000},  // channels: as sine_aac.m4a
      // Fragmented without a movie extends header: no duration or rate in the header boxes
      // (ffprobe walks the fragments for its 1 s and 30 fps).
      {"frag_av1.mp4", "MP4", 128, 96, nullopt, nullopt, "AV1", nullopt, nullopt, nullopt},
      {"mjpeg_pcm.avi", "AVI", 160, 120, 1.0, 25.0, "Motion JPEG", "PCM 16-bit", 1, 22050},
      {"h264_flac.mkv", "Matroska", 320, 240, 1.0, 25.0, "H.264", "FLAC", 1, 48000},
      {"vp9_opus.webm", "WebM", 320, 240, 1.008, 25.0, "VP9", "Opus", 1, 48000},
      // Transport streams and MXF are named only; their streams are not read.
      {"mpeg2.ts", "MPEG-TS", nullopt, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt},
      {"mpeg2.mxf", "MXF", nullopt, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt},
      // exiftool: 64 x 48 stored with Orientation "Rotate 90 CW"; the record holds the displayed size.
      {"photo.jpg", "JPEG", 48, 64, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt},
      {"plain.png", "PNG", 64, 48, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt},
      {"plain.gif", "GIF", 64, 48, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt},
      {"plain.bmp", "BMP", 64, 48, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt},
      {"plain.tif", "TIFF", 64, 48, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt},
      {"plain.psd", "Photoshop", 64, 48, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt},
      {"lossy.webp", "WebP", 64, 48, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt},
      {"lossless.webp", "WebP", 64, 48, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt},
      {"still.heic", "HEIF", 64, 48, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt},
      {"still.avif", "AVIF", 64, 48, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt},
      {"tone.wav", "WAV", nullopt, nullopt, 1.0, nullopt, nullopt, "PCM 16-bit", 2, 48000},
      {"bwf.wav", "Broadcast WAV", nullopt, nullopt, 1.0, nullopt, nullopt, "PCM 24-bit", 1, 48000},
      {"rf64.wav", "RF64", nullopt, nullopt, 1.0, nullopt, nullopt, "PCM 32-bit float", 1, 48000},
      {"tone.aiff", "AIFF", nullopt, nullopt, 1.0, nullopt, nullopt, "PCM 16-bit", 2, 44100},
      {"tone.aifc", "AIFF-C", nullopt, nullopt, 1.0, nullopt, nullopt, "PCM 16-bit", 1, 44100},
      {"tone.caf", "Core Audio", nullopt, nullopt, 1.0, nullopt, nullopt, "PCM 16-bit", 1, 48000},
      {"tone.flac", "FLAC", nullopt, nullopt, 1.0, nullopt, nullopt, "FLAC", 2, 44100},
      {"tone.ogg", "Ogg", nullopt, nullopt, 1.0, nullopt, nullopt, "Vorbis", 2, 44100},
      // ffprobe: 1.0065 s at 48000 Hz. The record subtracts the pre-skip and keeps the
      // input rate the Opus header states.
      {"tone.opus", "Opus", nullopt, nullopt, 1.0, nullopt, nullopt, "Opus", 2, 44100},
      // ADTS streams get no duration (ffprobe estimates 1.024 s from the bitrate).
      {"tone.aac", "AAC (ADTS)", nullopt, nullopt, nullopt, nullopt, nullopt, "AAC", 1, 48000},
      {"tone_cbr.mp3", "MP3", nullopt, nullopt, 1.056, nullopt, nullopt, "MP3", 2, 24000},
      {"tone_vbr.mp3", "MP3", nullopt, nullopt, 1.07102, nullopt, nullopt, "MP3", 2, 22050},
  };
  return cases;
}

TEST(Corpus, AgreesWithTheMakingTools) {
  for (const Case& c : tool_streams()) {
    SCOPED_TRACE(c.file);
    auto r = probe(data_path(c.file));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->format, c.format);
    EXPECT_EQ(r->width, c.width);
    EXPECT_EQ(r->height, c.height);
    ASSERT_EQ(r->duration_secs.has_value(), c.duration.has_value());
    if (c.duration) {
      EXPECT_NEAR(*r->duration_secs, *c.duration, 1e-4);
    }
    EXPECT_EQ(r->frame_rate, c.rate);
    EXPECT_EQ(r->video_codec, c.video);
    EXPECT_EQ(r->audio_codec, c.audio);
    EXPECT_EQ(r->audio_channels, c.channels);
    EXPECT_EQ(r->sample_rate, c.sample_rate);
  }
}

// Metadata facts as the tools state them (exiftool -n, ffprobe's tags), in the record's
// terms: the record's field, or "extra." and its key, with the value as JSON text.
struct ToolFact {
  const char* file;
  const char* field;
  const char* value;  // JSON
};
const ToolFact kToolFacts[] = {
    // exiftool: RIFF DateTimeOriginal 2024:03:10 12:00:00, Description, Originator, Software;
    // TimeReference 172800000 samples at 48 kHz is 01:00:00.
    {"bwf.wav", "captured_at", "1710072000"},
    {"bwf.wav", "extra.description", R"("Scene 1 take 2")"},
    {"bwf.wav", "extra.originator", R"("Field Recorder")"},
    {"bwf.wav", "extra.software", R"("Lavf59.27.100")"},
    {"bwf.wav", "extra.timecode", R"("01:00:00")"},
    // ffprobe: ENCODER tag of the container (exiftool's Encoder is the audio track's).
    {"dnxhr_alac.mov", "extra.software", R"("Lavf59.27.100")"},
    {"frag_av1.mp4", "extra.software", R"("Lavf59.27.100")"},
    {"h264_flac.mkv", "captured_at", "1710072000"},  // DateTimeOriginal 2024:03:10 12:00:00Z
    {"h264_flac.mkv", "extra.software", R"("Lavf59.27.100")"},
    {"h264_flac.mkv", "extra.title", R"("Matroska sample")"},
    {"hlg_hevc.mp4", "camera_make", R"("CamCo")"},
    {"hlg_hevc.mp4", "camera_model", R"("Cam One")"},
    {"hlg_hevc.mp4", "captured_at", "1710072000"},  // CreateDate 2024:03:10 12:00:00 (UTC)
    {"hlg_hevc.mp4", "extra.artist", R"("A. Filmer")"},
    {"hlg_hevc.mp4", "extra.hdr", R"("HLG")"},  // ffprobe: color_transfer arib-std-b67
    {"hlg_hevc.mp4", "extra.software", R"("Lavf59.27.100")"},
    {"hlg_hevc.mp4", "extra.title", R"("Harbour at dawn")"},
    {"lossless.webp", "camera_make", R"("CamCo")"},
    {"lossless.webp", "camera_model", R"("Cam One")"},
    {"phone_h264_rot90.mov", "camera_make", R"("PhoneCo")"},
    {"phone_h264_rot90.mov", "camera_model", R"("Phone 15")"},
    {"phone_h264_rot90.mov", "captured_at", "1710072000"},
    {"phone_h264_rot90.mov", "gps", "[48.8584, 2.2945]"},
    {"phone_h264_rot90.mov", "extra.creation_time", R"("2024-03-10T12:00:00Z")"},
    {"phone_h264_rot90.mov", "extra.encoder", R"("Lavf59.27.100")"},
    {"phone_h264_rot90.mov", "extra.rotation", R"("90")"},
    {"phone_h264_rot90.mov", "extra.timecode", R"("01:00:00:00")"},
    {"photo.jpg", "camera_make", R"("CamCo")"},
    {"photo.jpg", "camera_model", R"("Cam One")"},
    {"photo.jpg", "captured_at", "1685604600"},  // 2023:06:01 09:30:00, OffsetTimeOriginal +02:00
    {"photo.jpg", "gps", "[48.8584, 2.2945]"},
    {"photo.jpg", "iso", "200"},
    {"photo.jpg", "lens", R"("Prime 35mm")"},
    {"photo.jpg", "extra.aperture", R"("f/2.8")"},        // FNumber 2.8
    {"photo.jpg", "extra.copyright", R"("© Someone")"},
    {"photo.jpg", "extra.exposure", R"("1/250")"},        // ExposureTime 0.004
    {"photo.jpg", "extra.focal_length", R"("35 mm")"},
    {"photo.jpg", "extra.focal_length_35mm", R"("52 mm")"},
    {"photo.jpg", "extra.time_zone", R"("+02:00")"},
    {"prores_hq.mov", "captured_at", "1710072000"},
    {"prores_hq.mov", "extra.software", R"("Lavf59.27.100")"},
    {"rf64.wav", "extra.software", R"("Lavf59.27.100")"},
    {"sine_aac.m4a", "extra.artist", R"("Tone Maker")"},
    {"sine_aac.m4a", "extra.software", R"("Lavf59.27.100")"},
    {"sine_aac.m4a", "extra.title", R"("Sine")"},
    {"sine_alac.m4a", "extra.software", R"("Lavf59.27.100")"},
    {"sine_flac.mp4", "extra.software", R"("Lavf59.27.100")"},
    {"sine_opus.mp4", "extra.software", R"("Lavf59.27.100")"},
    {"tone.flac", "extra.artist", R"("Tone Maker")"},
    {"tone.flac", "extra.bit_depth", R"("16")"},  // BitsPerSample
    {"tone.flac", "extra.title", R"("Flac tone")"},
    {"tone_cbr.mp3", "extra.artist", R"("Tone Maker")"},
    {"tone_cbr.mp3", "extra.software", R"x("LAME 64bits version 3.100 (http://lame.sf.net)")x"},
    {"tone_cbr.mp3", "extra.title", R"("Mp3 tone")"},
    {"tone_cbr.mp3", "extra.year", R"("2024")"},
    {"tone_vbr.mp3", "extra.software", R"x("LAME 64bits version 3.100 (http://lame.sf.net)")x"},
    {"tone_vbr.mp3", "extra.title", R"("Vbr tone")"},
    {"vp9_opus.webm", "extra.software", R"("Lavf59.27.100")"},
};

// Facts of the records that neither tool states, each with why.
const ToolFact kOwnFacts[] = {
    // The Xing header marks a variable bit rate; neither tool reports it as a fact.
    {"tone_vbr.mp3", "extra.vbr", R"("true")"},
};

bool same_value(const json::Json& a, const json::Json& b) {
  if (a.is_number() && b.is_number()) return std::abs(a.get<double>() - b.get<double>()) < 1e-9;
  if (a.is_array() && b.is_array() && a.size() == b.size()) {
    for (size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

// golden.jsonl is the probe's own output, kept as a record of it; here every fact in it
// is held to the tools' tables above: stream facts to ffprobe's, metadata to
// exiftool's and ffprobe's tags. A fact neither tool states must be listed as our own.
TEST(Corpus, GoldenRecordsHoldTheToolsFacts) {
  std::map<std::string, const Case*> streams;
  for (const auto& c : tool_streams()) streams[c.file] = &c;
  std::map<std::pair<std::string, std::string>, json::Json> facts;
  for (const auto& list : {std::span<const ToolFact>(kToolFacts), std::span<const ToolFact>(kOwnFacts)})
    for (const auto& f : list) facts[{f.file, f.field}] = json::Json::parse(f.value);
  auto opt = [](const auto& v) { return v ? json::Json(*v) : json::Json(nullptr); };
  std::ifstream in(data_path("golden.jsonl"));
  std::string line;
  size_t used = 0;
  while (std::getline(in, line)) {
    json::Json row = json::Json::parse(line);
    const std::string file = row["file"];
    SCOPED_TRACE(file);
    ASSERT_TRUE(streams.count(file)) << "no tool facts for this file";
    const Case& c = *streams[file];
    const json::Json& info = row["info"];
    const std::map<std::string, json::Json> stream_facts = {
        {"format", c.format},         {"width", opt(c.width)},        {"height", opt(c.height)},
        {"duration_secs", opt(c.duration)}, {"frame_rate", opt(c.rate)}, {"video_codec", opt(c.video)},
        {"audio_codec", opt(c.audio)}, {"audio_channels", opt(c.channels)}, {"sample_rate", opt(c.sample_rate)},
    };
    for (const auto& [key, value] : info.items()) {
      if (key == "extra") continue;
      if (auto s = stream_facts.find(key); s != stream_facts.end()) {
        EXPECT_TRUE(same_value(value, s->second) || (key == "duration_secs" && value.is_number() &&
                                                     s->second.is_number() &&
                                                     std::abs(value.get<double>() - s->second.get<double>()) < 1e-4))
            << key << ": " << value << ", the tools: " << s->second;
        continue;
      }
      auto f = facts.find({file, key});
      if (value.is_null()) {
        EXPECT_EQ(f, facts.end()) << key << " is missing; the tools state " << f->second;
        continue;
      }
      ASSERT_NE(f, facts.end()) << key << " = " << value << " is stated by no tool";
      EXPECT_TRUE(same_value(value, f->second)) << key << ": " << value << ", the tools: " << f->second;
      ++used;
    }
    for (const auto& [key, value] : info["extra"].items()) {
      auto f = facts.find({file, "extra." + key});
      ASSERT_NE(f, facts.end()) << "extra." << key << " = " << value << " is stated by no tool";
      EXPECT_TRUE(same_value(value, f->second)) << "extra." << key << ": " << value << ", the tools: " << f->second;
      ++used;
    }
  }
  // And no fact of the tables is left without a record holding it.
  EXPECT_EQ(used, facts.size());
}

// Capture times, places and texts as exiftool reads them.
TEST(Corpus, MetadataAgreesWithExiftool) {
  test::ZoneGuard zone("UTC0");
  auto photo = probe(data_path("photo.jpg"));
  ASSERT_TRUE(photo.ok());
  EXPECT_EQ(photo->camera_make, "CamCo");
  EXPECT_EQ(photo->camera_model, "Cam One");
  EXPECT_EQ(photo->lens, "Prime 35mm");
  EXPECT_EQ(photo->iso, 200u);
  EXPECT_EQ(photo->captured_at, 1685604600);  // 2023:06:01 09:30:00+02:00
  EXPECT_EQ(photo->extra.at("time_zone"), "+02:00");
  EXPECT_EQ(photo->extra.at("exposure"), "1/250");
  EXPECT_EQ(photo->extra.at("aperture"), "f/2.8");
  ASSERT_TRUE(photo->gps);
  EXPECT_NEAR(photo->gps->first, 48.8584, 1e-6);
  EXPECT_NEAR(photo->gps->second, 2.2945, 1e-6);

  auto phone = probe(data_path("phone_h264_rot90.mov"));
  ASSERT_TRUE(phone.ok());
  EXPECT_EQ(phone->extra.at("rotation"), "90");
  EXPECT_EQ(phone->extra.at("timecode"), "01:00:00:00");
  EXPECT_EQ(phone->camera_make, "PhoneCo");
  EXPECT_EQ(phone->captured_at, 1710072000);  // 2024-03-10T12:00:00Z
  EXPECT_EQ(phone->gps, std::make_pair(48.8584, 2.2945));

  auto hlg = probe(data_path("hlg_hevc.mp4"));
  ASSERT_TRUE(hlg.ok());
  EXPECT_EQ(hlg->extra.at("hdr"), "HLG");  // ffprobe: color_transfer arib-std-b67
  EXPECT_EQ(hlg->extra.at("title"), "Harbour at dawn");
  EXPECT_EQ(hlg->camera_make, "CamCo");

  auto bwf = probe(data_path("bwf.wav"));
  ASSERT_TRUE(bwf.ok());
  EXPECT_EQ(bwf->extra.at("originator"), "Field Recorder");
  EXPECT_EQ(bwf->extra.at("timecode"), "01:00:00");  // 172,800,000 samples at 48 kHz
}

}  // namespace
}  // namespace kv::media
