// The request pools and the answer headers.

#include <gtest/gtest.h>

#include "library/src/serve.h"

namespace kv::library {
namespace KV_UNITY_ID {

// Covers a pool made with manual(true), where jobs run only through run_one or when shed. It holds
// 300 waiting jobs, so submitting number 301 calls job 1 on the spot with busy set to true. The
// next run_one then takes the newest, 301, with busy false.
TEST(Pool, NewestFirstShedsTheOldest) {
  Pool pool = Pool::manual(true);
  std::vector<std::pair<int, bool>> ran;
  for (int i = 1; i <= 301; ++i) pool.submit([&ran, i](bool busy) { ran.emplace_back(i, busy); });
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0], std::make_pair(1, true));
  EXPECT_EQ(pool.waiting(), 300u);
  ASSERT_TRUE(pool.run_one());
  EXPECT_EQ(ran[1], std::make_pair(301, false));
}

TEST(Pool, FirstInFirstOut) {
  Pool pool = Pool::manual(false);
  std::vector<int> ran;
  // A shed job would be recorded as a negative number, so front and back being 1 and 400 show the
  // order and that neither end was turned away. 400 goes past the 300 at which the other kind of
  // pool sheds.
  for (int i = 1; i <= 400; ++i) pool.submit([&ran, i](bool busy) { ran.push_back(busy ? -i : i); });
  EXPECT_TRUE(ran.empty());
  while (pool.run_one()) {
  }
  ASSERT_EQ(ran.size(), 400u);
  EXPECT_EQ(ran.front(), 1);
  EXPECT_EQ(ran.back(), 400);
}

TEST(Pool, ThreadsAnswerEveryJob) {
  Pool pool = Pool::start("tarvolk-test", 2, false);
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  for (int i = 0; i < 50; ++i) {
    pool.submit([&](bool) {
      std::lock_guard lock(mu);
      ++done;
      // Notifying while mu is held means the waiter can't return, and cv can't go out of scope,
      // before notify_all is done.
      cv.notify_all();
    });
  }
  std::unique_lock lock(mu);
  // The predicate is checked before sleeping, so jobs that finished earlier aren't missed.
  cv.wait(lock, [&] { return done == 50; });
}

TEST(Serve, ThumbRequestsAndHeaders) {
  EXPECT_TRUE(is_thumb_request("tarvolk://app/thumb/5?px=256"));
  EXPECT_TRUE(is_thumb_request("tarvolk://thumb/5.jpg"));
  EXPECT_FALSE(is_thumb_request("tarvolk://app/api/file?id=5"));

  auto cached = http_answer(api::Reply{"jpeg", "image/jpeg", 200, true});
  auto plain = http_answer(api::Reply::error(404, "no preview"));
  using H = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(cached.headers, (H{{"Content-Type", "image/jpeg"},
                               {"Access-Control-Allow-Origin", "*"},
                               {"Cache-Control", "private, max-age=86400"}}));
  EXPECT_EQ(plain.status, 404);
  EXPECT_EQ(plain.headers[2].second, "no-store");
  EXPECT_EQ(plain.body, R"({"error":"no preview"})");
  // A content type holding a line break would split into a second header, so the answer goes out
  // with no headers and no body.
  auto broken = http_answer(api::Reply{"x", "text/plain\r\nX-Evil: 1", 200, false});
  EXPECT_EQ(broken.status, 200);
  EXPECT_TRUE(broken.headers.empty());
  EXPECT_TRUE(broken.body.empty());
}

TEST(Serve, DispatchRecordsBeforeQueueingAndShedsThumbs) {
  auto api = std::make_shared<api::Api>(nullptr, api::StatusSource{}, nullptr);
  Workers w{Pool::manual(false), Pool::manual(true)};
  std::vector<HttpAnswer> answers;
  dispatch(api, w, "GET", "tarvolk://app/api/search?seq=7", "", [&](HttpAnswer a) { answers.push_back(a); });
  // The sequence number is noted in dispatch itself, while the search is still waiting; a queued
  // older search can then find out that it is stale.
  EXPECT_EQ(api->latest_seq(), 7u);
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(w.api.waiting(), 1u);
  for (int i = 0; i < 301; ++i) dispatch(api, w, "GET", "tarvolk://thumb/1", "", [&](HttpAnswer a) { answers.push_back(a); });
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 503);
  EXPECT_EQ(answers[0].body, R"({"error":"busy"})");
  ASSERT_TRUE(w.api.run_one());
  EXPECT_EQ(answers[1].status, 503);  // no index
}

}  // namespace
}  // namespace kv::library
