// The enrichment pass from outside: `kvtool index scan` and `kvtool index enrich` over a
// drive of the media corpus with the real preview engine, a clip that crashes the
// preview helper, and a pass killed outright and started again.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/src/fs.h"
#include "core/src/process.h"
#include "index/src/enrich/inflight.h"
#include "index/src/index.h"
#include "index/src/thumbs.h"
#include "index/tests/test_util.h"

namespace kv::index {
namespace KV_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::count;
using testing::TempDir;
using testing::text;

const std::string kKvtool = std::string(KV_BINARY_DIR) + "/tools/kvtool";
const std::string kFakeBraw = std::string(KV_BINARY_DIR) + "/preview/fake_braw/libBlackmagicRawAPI.so";
const fs::path kCorpus = fs::path(KV_TEST_DATA).parent_path().parent_path().parent_path() / "media/tests/data";

class EnrichFromOutside : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kKvtool) || !fs::exists(kFakeBraw)) GTEST_SKIP() << "kvtool or the fake runtime is not built";
    fs::create_directories(card());
    // The runtime is only loaded from folders no one but root may change: one of its own, 0755.
    std::string pattern = std::string(KV_BINARY_DIR) + "/braw-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    braw = pattern;
    ::chmod(braw.c_str(), 0755);
    fs::copy_file(kFakeBraw, braw / "libBlackmagicRawAPI.so");
    testing::put(braw / "Info.plist",
                 "<plist><dict><key>CFBundleShortVersionString</key><string>6.1</string></dict></plist>");
    env = {"TARVOLK_CONFIG_DIR=" + (dir.path() / "config").string(), "TARVOLK_BRAW_RUNTIME=" + braw.string()};
  }
  void TearDown() override {
    std::error_code ec;
    if (!braw.empty()) fs::remove_all(braw, ec);
  }
  fs::path card() const { return dir.path() / "Card"; }
  // More files than one batch of 256, so that a pass stopped part way is stopped between two
  // commits even on a fast machine (a batch is written when full or after a second).
  static constexpr int kFiles = 600;
  // A card of kFiles copies of one photo, scanned, and a preview pass started in a process
  // of its own, given until ten files are previewed; the pass's process id, or -1.
  pid_t start_pass_on_many_photos() {
    auto photo = kv::fs::read_file(kCorpus / "photo.jpg");
    if (!photo.ok()) return ADD_FAILURE() << "no photo in the corpus", -1;
    for (int i = 0; i < kFiles; ++i) testing::put(card() / ("p" + std::to_string(i) + ".jpg"), *photo);
    if (kvtool({"index", "scan", "--root", card().string()}).exit_code != 0) return ADD_FAILURE() << "scan failed", -1;
    // The child's environment only: copies, taken away again, so later tests of this process
    // neither read freed texts nor find this test's folders.
    for (const auto& e : env) ::setenv(e.substr(0, e.find('=')).c_str(), e.substr(e.find('=') + 1).c_str(), 1);
    auto child = process::spawn(kKvtool, {"index", "enrich", "--stages", "probe,preview"});
    for (const auto& e : env) ::unsetenv(e.substr(0, e.find('=')).c_str());
    if (!child.ok()) return ADD_FAILURE() << child.error().to_string(), -1;
    auto idx = open();
    auto previewed = [&] {
      return idx->read([&](db::Connection& c) { return count(c, "SELECT count(*) FROM files WHERE preview_state = 1"); });
    };
    for (int i = 0; i < 2400 && previewed() < 10; ++i) std::this_thread::sleep_for(50ms);
    return child->release();
  }
  process::Output kvtool(std::vector<std::string> args) {
    auto out = process::run({.program = kKvtool, .args = std::move(args), .time_limit = 240s, .extra_env = env});
    EXPECT_TRUE(out.ok()) << out.error().to_string();
    return out.ok() ? *out : process::Output{};
  }
  std::shared_ptr<Index> open() { return *Index::open(dir.path() / "config" / "index", {}); }

  TempDir dir;
  fs::path braw;
  std::vector<std::string> env;
};

TEST_F(EnrichFromOutside, EveryFileGetsItsStagesAndACrashingClipStopsAtItsLimit) {
  for (const char* name : {"photo.jpg", "plain.png", "clip.3gp", "bwf.wav", "lossy.webp"})
    fs::copy_file(kCorpus / name, card() / name);
  testing::write_file(card() / "notes.txt", "hello");
  testing::write_file(card() / "broken.jpg", std::string(64, '\x01'));
  testing::write_file(card() / "boom.braw", "crash=1\n");
  auto scanned = kvtool({"index", "scan", "--root", card().string()});
  ASSERT_EQ(scanned.exit_code, 0) << scanned.err;
  // Each pass is a new process: the second retries what failed once; the third finds the
  // two failures at their limit and tries nothing. At normal priority, so that a busy machine
  // doesn't starve them.
  for (int pass = 0; pass < 3; ++pass) {
    auto out = kvtool({"index", "enrich", "--stages", "probe,preview,embed,frames", "--foreground"});
    ASSERT_EQ(out.exit_code, 0) << out.err;
    EXPECT_NE(out.err.find("Card: preview: "), std::string::npos) << out.err;
    const char* want = pass == 0 ? "\"preview\":{\"done\":4,\"failed\":2,"
                       : pass == 1 ? "\"preview\":{\"done\":0,\"failed\":2,"
                                   : "\"preview\":{\"done\":0,\"failed\":0,";
    EXPECT_NE(out.out.find(want), std::string::npos) << pass << ": " << out.out;
  }
  auto idx = open();
  auto q = [&](const std::string& sql) { return idx->read([&](db::Connection& c) { return text(c, sql); }); };
  auto states = [&](const char* name) {
    return q(std::string("SELECT probe_state || preview_state || frames_state || ' ' || preview_attempts FROM files "
                         "WHERE name = '") + name + "'");
  };
  EXPECT_EQ(states("photo.jpg"), "113 0");
  EXPECT_EQ(states("plain.png"), "113 0");
  EXPECT_EQ(states("clip.3gp"), "111 0");
  EXPECT_EQ(states("notes.txt"), "333 0");
  EXPECT_EQ(states("broken.jpg"), "123 2");
  // The helper died on the clip twice: two attempts, then it is left alone.
  EXPECT_EQ(states("boom.braw"), "123 2");
  EXPECT_EQ(q("SELECT error FROM files WHERE name = 'boom.braw'").rfind("crashed: decoder crashed: signal 6", 0), 0u);
  // Thumbnails are whole JPEGs of the stored size that a decoder reads without a complaint.
  auto id = q("SELECT id FROM files WHERE name = 'photo.jpg'");
  const fs::path thumb = thumbs::thumb_path(idx->root(), 1, std::stoll(id));
  auto jpeg = kv::fs::read_file(thumb);
  ASSERT_TRUE(jpeg.ok());
  EXPECT_EQ(jpeg->substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(jpeg->substr(jpeg->size() - 2), "\xFF\xD9");
  auto decoded = process::run({.program = "/usr/bin/ffmpeg",
                               .args = {"-v", "error", "-i", thumb.string(), "-f", "null", "-"},
                               .time_limit = 120s});
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  EXPECT_TRUE(decoded->success() && decoded->err.empty()) << decoded->err;
  EXPECT_EQ(q("SELECT max(thumb_width, thumb_height) <= 512 AND thumb_width > 0 FROM files WHERE name = 'photo.jpg'"),
            "1");
  // The video's moments are stored with their pictures.
  auto video = q("SELECT id FROM files WHERE name = 'clip.3gp'");
  auto moments = idx->read([&](db::Connection& c) { return count(c, "SELECT count(*) FROM frames WHERE file_id = " + video); });
  EXPECT_GE(moments, 1);
  auto first = std::stoull(q("SELECT min(t_ms) FROM frames WHERE file_id = " + video));
  EXPECT_TRUE(fs::exists(thumbs::frame_thumb_path(idx->root(), 1, std::stoll(video), first)));
  // The file record tells the same.
  auto rec = kvtool({"index", "file", id});
  EXPECT_NE(rec.out.find("\"preview\":\"done\""), std::string::npos) << rec.out;
  EXPECT_NE(rec.out.find("\"transcript\":{\"language\":null"), std::string::npos) << rec.out;
}

// The vision and speech stages with the real engines: a picture of printed words, a
// spoken recording, a photo without text, silence and a tune.
TEST_F(EnrichFromOutside, RealEnginesStoreTextAndTranscripts) {
  auto made = [&](const std::string& program, std::vector<std::string> args) {
    auto r = process::run({.program = program, .args = std::move(args), .time_limit = 120s});
    ASSERT_TRUE(r.ok() && r->success()) << program << ": " << (r.ok() ? r->err : r.error().to_string());
  };
  made("/usr/bin/convert", {"-size", "1400x500", "xc:white", "-font", "DejaVu-Sans", "-pointsize", "64", "-fill",
                            "black", "-annotate", "+80+180", "STORAGE SERVER\nPHOTO LIBRARY", (card() / "sign.png").string()});
  made("/usr/bin/espeak-ng", {"-v", "en-us", "-s", "130", "-w", (dir.path() / "spoken.wav").string(),
                              "go forward ten meters"});
  made("/usr/bin/ffmpeg", {"-loglevel", "error", "-y", "-i", (dir.path() / "spoken.wav").string(), "-af",
                           "adelay=1000:all=1,apad=pad_dur=1", "-ar", "16000", (card() / "spoken.wav").string()});
  made("/usr/bin/ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "3",
                           (card() / "quiet.wav").string()});
  made("/usr/bin/ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i",
                           "aevalsrc=0.5*sin(2*PI*t*262*pow(2\\,mod(floor(t/0.3)\\,8)/6)):s=22050:d=9",
                           (card() / "tune.wav").string()});
  fs::copy_file(kCorpus / "photo.jpg", card() / "photo.jpg");
  ASSERT_EQ(kvtool({"index", "scan", "--root", card().string()}).exit_code, 0);
  // At normal priority: what is checked here are the engines' results, which a pass that
  // yields to everything else would wait minutes for on a busy machine.
  auto out = kvtool({"index", "enrich", "--stages", "probe,preview,vision,speech", "--foreground"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_NE(out.out.find("\"vision\":{\"done\":2,\"failed\":0,"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("\"speech\":{\"done\":3,\"failed\":0,"), std::string::npos) << out.out;

  auto idx = open();
  auto q = [&](const std::string& sql) { return idx->read([&](db::Connection& c) { return text(c, sql); }); };
  auto id = [&](const char* name) { return q(std::string("SELECT id FROM files WHERE name = '") + name + "'"); };
  struct Case {
    const char* name;
    std::vector<std::string> words;  // each in the file's record, in this order
  };
  for (const Case& c : std::vector<Case>{
           {"sign.png", {"\"texts\":[", "STORAGE SERVER", "PHOTO LIBRARY", "\"transcript\":{\"language\":null"}},
           {"spoken.wav", {"\"texts\":[]", "\"transcript\":{\"language\":\"en-US\"", "forward"}},
           {"photo.jpg", {"\"texts\":[]", "\"segments\":[]"}},
           {"quiet.wav", {"\"texts\":[]", "\"segments\":[]"}},
           {"tune.wav", {"\"texts\":[]", "\"segments\":[]"}},
       }) {
    SCOPED_TRACE(c.name);
    auto rec = kvtool({"index", "file", id(c.name)});
    ASSERT_EQ(rec.exit_code, 0) << rec.err;
    size_t at = 0;
    for (const std::string& w : c.words) {
      at = rec.out.find(w, at);
      ASSERT_NE(at, std::string::npos) << w << " in " << rec.out;
    }
  }
  // Silence is heard as no speech: nothing to transcribe, and the record says why.
  EXPECT_EQ(q("SELECT speech_state || ' ' || error FROM files WHERE name = 'quiet.wav'"),
            "3 speech: no speech in the first 3 s (silence)");
  // A tune is no speech either, and no words are made of its notes.
  EXPECT_EQ(q("SELECT speech_state || ' ' || error FROM files WHERE name = 'tune.wav'"),
            "3 speech: no speech in the first 9 s (sound)");
}

TEST_F(EnrichFromOutside, APassKilledOutrightLosesAndDuplicatesNothing) {
  pid_t pid = start_pass_on_many_photos();
  ASSERT_GT(pid, 0);
  auto idx = open();
  auto done = [&] {
    return idx->read([&](db::Connection& c) { return count(c, "SELECT count(*) FROM files WHERE preview_state = 1"); });
  };
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_LT(done(), kFiles) << "the pass ended before it was killed";
  auto again = kvtool({"index", "enrich", "--stages", "probe,preview", "--foreground"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  auto n = [&](const std::string& sql) { return idx->read([&](db::Connection& c) { return count(c, sql); }); };
  EXPECT_EQ(n("SELECT count(*) FROM files"), kFiles);
  EXPECT_EQ(n("SELECT count(*) FROM files WHERE preview_state = 1"), kFiles);
  // Every picture in the store belongs to a previewed file, and nothing half-written is left.
  size_t pictures = 0;
  for (const auto& e : fs::recursive_directory_iterator(idx->root() / "thumbs")) {
    if (!e.is_regular_file()) continue;
    ++pictures;
    EXPECT_EQ(e.path().extension(), ".jpg") << e.path();
  }
  EXPECT_EQ(pictures, size_t(kFiles));
}

TEST_F(EnrichFromOutside, AStopSignalLeavesTheFilesInWorkPending) {
  pid_t pid = start_pass_on_many_photos();
  ASSERT_GT(pid, 0);
  auto idx = open();
  auto n = [&](const std::string& sql) { return idx->read([&](db::Connection& c) { return count(c, sql); }); };
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_LT(n("SELECT count(*) FROM files WHERE preview_state = 1"), kFiles) << "the pass ended before the signal";
  // Nothing it was working on counts as a crash, now or at the next pass.
  auto read = kv::fs::read_file(idx->root() / "enrich-inflight");
  const std::string journal = read.ok() ? *read : "";
  EXPECT_TRUE(enrich::left_in_flight(journal).empty()) << journal;
  auto again = kvtool({"index", "enrich", "--stages", "probe,preview", "--foreground"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(n("SELECT count(*) FROM files WHERE preview_state = 1 AND preview_attempts = 0"), kFiles)
      << idx->read([&](db::Connection& c) {
           return text(c, "SELECT group_concat(preview_state || ' ' || preview_attempts || ' ' || coalesce(error, ''), "
                          "' | ') FROM files WHERE NOT (preview_state = 1 AND preview_attempts = 0)");
         });
}

}  // namespace
}  // namespace kv::index
