/*
 * Measures how many bytes other processes move on a drive's disk and makes enrichment workers wait
 * while that rate is high. The load source supplies two running counters, the disk's and this
 * process's own, and DriveLoad turns the growth between two samples into a rate. ScanControl keeps
 * one such state under give_way_mu_, so its workers share the sampling and the pause deadline.
 * Until watch_load() has installed a source, give_way() returns at once.
 */
#include <thread>

#include "index/src/scan_types.h"
#include "platform/src/disk/disk_stats.h"

namespace kv::index {

uint32_t PassOptions::default_workers() {
  unsigned n = std::thread::hardware_concurrency();
  if (n == 0) return 2;
  // Integer division turns 1 processor into 0, hence the floor of 1; 8 processors give 4 workers.
  return n / 2 < 1 ? 1 : n / 2;
}

namespace {

class DiskLoadSource final : public LoadSource {
 public:
  DiskLoadSource(std::filesystem::path path, std::string disk) : path_(std::move(path)), disk_(std::move(disk)) {}
  std::optional<uint64_t> drive_bytes() override {
    auto bytes = platform::disk::disk_bytes(disk_);
    if (bytes) return bytes;
    // The disk may have been replugged under another name: look it up again.
    auto again = platform::disk::disk_for_path(path_);
    if (!again) return std::nullopt;
    disk_ = *again;
    return platform::disk::disk_bytes(disk_);
  }
  uint64_t own_bytes() override { return platform::disk::own_io_bytes(); }

 private:
  std::filesystem::path path_;
  std::string disk_;
};

}  // namespace

std::unique_ptr<LoadSource> disk_load_source(const std::filesystem::path& path) {
  auto disk = platform::disk::disk_for_path(path);
  if (!disk) return nullptr;
  return std::make_unique<DiskLoadSource>(path, *disk);
}

DriveLoad::DriveLoad(std::unique_ptr<LoadSource> source, Clock& clock) : source_(std::move(source)), clock_(&clock) {
  auto bytes = source_->drive_bytes();
  known_ = bytes.has_value();
  drive_bytes_ = bytes.value_or(0);
  sampled_at_ = clock_->now();
  own_bytes_ = source_->own_bytes();
}

double DriveLoad::others_bytes_per_sec() {
  auto now = clock_->now();
  // Calls under 50 ms apart repeat the last rate and leave the baseline alone, so a rate is not
  // computed over a tiny interval.
  if (now - sampled_at_ < std::chrono::milliseconds(50)) return rate_;
  auto bytes = source_->drive_bytes();
  uint64_t own = source_->own_bytes();
  double elapsed = std::chrono::duration<double>(now - sampled_at_).count();
  double rate = 0;
  // Both ends must be known: after an unreadable sample the baseline is 0, and the disk's whole
  // count since boot would look like fresh traffic.
  if (elapsed > 0 && known_ && bytes) {
    uint64_t d_drive = *bytes > drive_bytes_ ? *bytes - drive_bytes_ : 0;
    uint64_t d_own = own > own_bytes_ ? own - own_bytes_ : 0;
    // If the disk moved 30,000,000 bytes in 2 s and this process 10,000,000 of them, the rate is
    // 10,000,000.
    rate = d_drive > d_own ? static_cast<double>(d_drive - d_own) / elapsed : 0;
  }
  known_ = bytes.has_value();
  drive_bytes_ = bytes.value_or(0);
  sampled_at_ = now;
  own_bytes_ = own;
  rate_ = rate;
  return rate;
}

void ScanControl::watch_load(const std::filesystem::path& path) { watch_load_with(disk_load_source(path)); }

void ScanControl::watch_load_with(std::unique_ptr<LoadSource> source) {
  std::lock_guard lock(give_way_mu_);
  give_way_.reset();
  if (!source) return;
  give_way_.emplace(GiveWay{DriveLoad(std::move(source), *clock_), clock_->now(), std::nullopt});
}

void ScanControl::sample_locked(GiveWay& g, Clock::TimePoint now) {
  if (now - g.last_sample >= std::chrono::seconds(1)) {
    g.last_sample = now;
    // A busy sample pushes the deadline out again, and a quiet one does not clear it: busy at 0 s
    // and 1 s means paused until 6 s.
    if (g.load.others_bytes_per_sec() > 8'000'000.0) g.paused_until = now + std::chrono::seconds(5);
  }
}

void ScanControl::give_way() {
  if (cancelled()) return;
  {
    std::lock_guard lock(give_way_mu_);
    if (!give_way_) return;
    auto now = clock_->now();
    sample_locked(*give_way_, now);
    if (!give_way_->paused_until || now >= *give_way_->paused_until) return;
  }
  update([](ScanProgress& p) { p.paused = true; });
  for (;;) {
    clock_->sleep_for(std::chrono::milliseconds(500));
    // Leaves the loop rather than the function, so the paused flag is still cleared below.
    if (cancelled()) break;
    std::lock_guard lock(give_way_mu_);
    if (!give_way_) break;
    auto now = clock_->now();
    sample_locked(*give_way_, now);
    if (!give_way_->paused_until || now >= *give_way_->paused_until) break;
  }
  update([](ScanProgress& p) { p.paused = false; });
}

}  // namespace kv::index
