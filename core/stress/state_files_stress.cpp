// Readers and writers of one state file on several threads while it turns unreadable and
// readable again, over and over. Each acts on its own read alone: a save is refused
// exactly when the read it made first failed, and made whole otherwise; the program's ear
// hears each failure said once and each recovery from it once; and once the file reads,
// nothing is left said of it.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "core/src/fs.h"
#include "core/src/keep_aside.h"
#include "core/src/settings.h"
#include "core/tests/temp_dir.h"

namespace kv::fs {
namespace KV_UNITY_ID {

constexpr int kThreads = 6;
constexpr int kRounds = 300;

TEST(StateFilesStress, EachReaderAndWriterActsOnItsOwnRead) {
  kv::testing::TempDir dir;
  const auto path = dir / std::string(settings::kSettingsFile);
  ASSERT_TRUE(settings::Settings::save_to(dir.path(), settings::Settings{}).ok());
  std::atomic<bool> readable{true};
  thread_local bool last_read_failed = false;
  StateReaderForTests flipping([&](const std::filesystem::path& p) -> Result<std::string> {
    last_read_failed = p == path && !readable.load();
    if (last_read_failed) return Error::from_errno(EACCES);
    return read_file(p);
  });
  std::mutex mu;
  int unread = 0, read_again = 0;
  SetAsideListener ear(
      [&](const SetAside& a) {
        std::lock_guard lock(mu);
        unread += a.unread;
      },
      [&](const std::filesystem::path&) {
        std::lock_guard lock(mu);
        ++read_again;
      });

  ::testing::internal::CaptureStderr();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (t == 0) readable = !readable.load();
        if (t % 2) {
          auto changed = settings::Settings::change_in(dir.path(), [&](settings::Settings& s) {
            s.keep_awake_while_sharing = !s.keep_awake_while_sharing;
          });
          wrong += changed.ok() == last_read_failed;
        } else {
          (void)read_state_bytes(path, [](const std::string&) {});
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  readable = true;
  ASSERT_TRUE(read_state_bytes(path).ok());
  (void)::testing::internal::GetCapturedStderr();

  EXPECT_EQ(wrong.load(), 0);
  EXPECT_FALSE(said_unreadable(path));
  std::lock_guard lock(mu);
  EXPECT_EQ(unread, read_again);
  EXPECT_GT(unread, 0);
  EXPECT_TRUE(settings::Settings::parse(read_file(path).value_or("")).ok());
}

}  // namespace KV_UNITY_ID
}  // namespace kv::fs
