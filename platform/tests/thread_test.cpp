/*
 * Checks that a 15-character thread name reads back whole while an 18-character one reads back as
 * its first 15, since Linux keeps 16 bytes including the terminator.
 */
#include "platform/src/thread.h"

#include <gtest/gtest.h>

#include <thread>

namespace kv::platform {
namespace KV_UNITY_ID {

TEST(ThreadName, LongNamesAreCutToWhatLinuxKeeps) {
  std::string seen_short, seen_long;
  std::thread([&] {
    set_thread_name("tarvolk-indexer");
    seen_short = thread_name();
    set_thread_name("tarvolk-drive-call");
    seen_long = thread_name();
  }).join();
  EXPECT_EQ(seen_short, "tarvolk-indexer");
  EXPECT_EQ(seen_long, "tarvolk-drive-c");
}

}  // namespace
}  // namespace kv::platform
