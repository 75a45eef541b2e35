#pragma once
// The enrichment tests' drive: an index over a temporary folder with a scripted preview
// engine and the fake embedder.

#include <gtest/gtest.h>

#include <initializer_list>
#include <mutex>
#include <set>
#include <stdexcept>

#include "core/src/fs.h"
#include "index/src/enrich/stages.h"
#include "index/src/fake_embedder.h"
#include "index/src/index.h"
#include "index/src/thumbs.h"
#include "index/tests/test_util.h"

namespace kv::index::testing {

namespace fs = std::filesystem;

// A preview engine whose pictures are the files' own bytes: "fail" fails, "crash" throws
// a text, "throw" throws something else, "unplug" removes the drive before failing.
class ScriptedRenderer : public PreviewRenderer {
 public:
  Result<Preview> render(const fs::path& path, uint32_t) override {
    {
      std::lock_guard lock(mu);
      rendered.insert(path.filename().string());
    }
    auto bytes = kv::fs::read_file(path);
    if (!bytes.ok()) return bytes.error();
    if (*bytes == "fail") return Error("can't decode");
    if (*bytes == "crash") throw std::runtime_error("bad huffman table");
    if (*bytes == "throw") throw 42;
    if (*bytes == "unplug") {
      fs::rename(path.parent_path(), path.parent_path().string() + "-gone");
      return Error("gone");
    }
    return Preview{*bytes, 64, 48};
  }
  Result<Preview> render_frame(const fs::path& path, uint64_t t_ms, uint32_t px) override {
    uint64_t times[] = {t_ms};
    return std::move(render_frames(path, times, px).front());
  }
  std::vector<Result<Preview>> render_frames(const fs::path& path, std::span<const uint64_t> times,
                                             uint32_t) override {
    std::vector<Result<Preview>> out;
    auto bytes = kv::fs::read_file(path);
    for (uint64_t t : times) {
      if (!bytes.ok() || *bytes == "fail") out.push_back(Error("no frame at " + std::to_string(t)));
      else out.push_back(Preview{*bytes, 32, 24});
    }
    return out;
  }
  // Every frame of a video looks alike; thumbnails differ.
  Result<std::vector<uint8_t>> luma_signature(std::string_view jpeg) override {
    return std::vector<uint8_t>(256, jpeg.find("scene") != std::string_view::npos ? 10 : 200);
  }
  std::mutex mu;
  std::multiset<std::string> rendered;
};

class Enrichment : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tree());
    auto i = Index::open(dir.path() / "index", {});
    ASSERT_TRUE(i.ok()) << i.error().to_string();
    idx = *i;
    idx->set_require_mount_roots(false);
    idx->set_renderer(engine);
    embedder->set_labels({"red car", "blue sky", "dog"});
    idx->set_embedder(embedder);
    drive = testing::make_drive("Card", tree(), "ext4", std::string("UUID-1"), 1000, true);
    opts.background = false;
    opts.workers = 3;
    opts.vision = false;
    opts.speech = false;
  }
  fs::path tree() const { return dir.path() / "drive"; }
  ScanReport scan() {
    ScanControl control;
    auto r = idx->scan(drive, opts, control);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : ScanReport{};
  }
  int64_t q(const std::string& sql) {
    return idx->read([&](db::Connection& c) { return count(c, sql); });
  }
  std::string t(const std::string& sql) {
    return idx->read([&](db::Connection& c) { return text(c, sql); });
  }
  int64_t id_of(const std::string& name) { return q("SELECT id FROM files WHERE name = '" + name + "'"); }
  void exec(const std::string& sql) {
    ASSERT_TRUE(idx->write([&](db::Connection& c) { return c.exec(sql); }).ok()) << sql;
  }
  // One pass of the frames stage over drive 1.
  ScanReport frames_pass(ScanControl& control) {
    ScanReport report;
    EXPECT_TRUE(enrich::frames::run(*idx, 1, tree(), opts, control, report).ok());
    return report;
  }
  std::string states(const std::string& name) {
    return t("SELECT probe_state || preview_state || embed_state || frames_state || ' ' || probe_attempts || "
             "preview_attempts || embed_attempts FROM files WHERE name = '" + name + "'");
  }
  fs::path thumb(const std::string& name) { return thumbs::thumb_path(idx->root(), 1, id_of(name)); }
  // Catalogues the drive's files without previews, then gives `videos` what the frames
  // stage samples after: a duration (the scripted files carry none) and a stored thumbnail.
  void ready_videos(std::initializer_list<const char*> videos) {
    opts.previews = false;
    scan();
    ASSERT_TRUE(idx->write([&](db::Connection& c) {
                     return c.exec("UPDATE files SET duration = 60, preview_state = 1, frames_state = 0 "
                                   "WHERE kind = 'video'");
                   }).ok());
    for (const char* name : videos)
      ASSERT_TRUE(thumbs::write_thumb(thumb(name), std::string("thumb of ") + name).ok());
  }

  TempDir dir;
  std::shared_ptr<Index> idx;
  std::shared_ptr<ScriptedRenderer> engine = std::make_shared<ScriptedRenderer>();
  std::shared_ptr<FakeEmbedder> embedder = std::make_shared<FakeEmbedder>(32);
  Drive drive;
  PassOptions opts;
};

}  // namespace kv::index::testing
