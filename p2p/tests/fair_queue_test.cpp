// What waits for one receiver, shared among its senders: a flood costs only its sender's
// share, and everyone's items go out in turn, by bytes.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "p2p/src/fair_queue.h"

namespace kv::p2p {
namespace KV_UNITY_ID {

// An item of `size` bytes that says who sent it and its number.
std::string item(char sender, int n, size_t size = 1200) {
  std::string s = std::string(1, sender) + std::to_string(n);
  s.resize(size, '.');
  return s;
}

TEST(FairQueue, AFloodCostsOnlyItsOwnSendersShare) {
  FairQueue<> q;
  const size_t bound = 10 * 1200;
  struct Step {
    const char* what;
    char sender;
    int count;
    size_t dropped;  // in all, over the step's pushes
  };
  const Step steps[] = {
      {"a floods: ten fit, the other five find the bound reached by its own", 'a', 15, 5},
      {"b comes: each of its items takes the place of a's oldest", 'b', 5, 5},
      {"b would now hold more than a: its own newcomer is dropped", 'b', 1, 1},
      {"a again: it holds no less than b, so its newcomer goes", 'a', 1, 1},
  };
  std::map<char, int> numbers;
  for (const auto& s : steps) {
    size_t dropped = 0;
    for (int i = 0; i < s.count; ++i) dropped += q.push(std::string(1, s.sender), item(s.sender, numbers[s.sender]++), bound);
    EXPECT_EQ(dropped, s.dropped) << s.what;
    EXPECT_LE(q.bytes(), bound) << s.what;
  }
  EXPECT_EQ(q.of("a"), 5 * 1200u);
  EXPECT_EQ(q.of("b"), 5 * 1200u);

  // Served in turn: a's newest five and b's first five, never more than a turn apart.
  std::vector<std::string> a_got, b_got;
  while (auto next = q.pop()) {
    ((*next)[0] == 'a' ? a_got : b_got).push_back(next->substr(0, next->find('.')));
    EXPECT_LE(std::abs(int(a_got.size()) - int(b_got.size())), 2);
  }
  EXPECT_EQ(a_got, (std::vector<std::string>{"a5", "a6", "a7", "a8", "a9"}));
  EXPECT_EQ(b_got, (std::vector<std::string>{"b0", "b1", "b2", "b3", "b4"}));
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.bytes(), 0u);
}

TEST(FairQueue, TurnsShareBytesNotItems) {
  // a sends small items, b items larger than a turn's quantum: each gets about as many
  // bytes out as the other, and b's large items do get out.
  FairQueue<> q;
  const size_t big = 3 * FairQueue<>::kQuantum;
  for (int i = 0; i < 400; ++i) q.push("a", item('a', i, 100), SIZE_MAX);
  for (int i = 0; i < 8; ++i) q.push("b", item('b', i, big), SIZE_MAX);
  std::map<char, size_t> out;
  while (out['b'] < 4 * big) {
    auto next = q.pop();
    ASSERT_TRUE(next);
    out[(*next)[0]] += next->size();
  }
  EXPECT_NEAR(double(out['a']), double(out['b']), double(big + FairQueue<>::kQuantum));

  // Trimming takes from whoever holds the most: b's large items go before a's small ones.
  FairQueue<> t;
  for (int i = 0; i < 3; ++i) t.push("a", item('a', i, 100), SIZE_MAX);
  for (int i = 0; i < 4; ++i) t.push("b", item('b', i, big), SIZE_MAX);
  EXPECT_EQ(t.trim(300 + big), 3u);
  EXPECT_EQ(t.of("a"), 300u);
  EXPECT_EQ(t.of("b"), big);
  EXPECT_EQ(t.pop()->substr(0, 2), "a0");
  EXPECT_EQ(t.pop()->substr(0, 2), "a1");
}

}  // namespace KV_UNITY_ID
}  // namespace kv::p2p
