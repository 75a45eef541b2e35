// The chunk cache and its fetcher: one fetch per piece, head reuse, eviction, failures.

#include "mount/src/cache.h"

#include "mount/tests/support.h"

namespace kv::mount {
namespace KV_UNITY_ID {

using test::FakeLink;

// Adding i / 4096 shifts the values by one in each 4096-byte block. Without it the bytes would
// repeat every 256, and a piece read a few blocks off would still compare equal. Byte 0 is 0,
// while byte 4096 is 1.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return s;
}

struct CacheTest : ::testing::Test {
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
  // Built from link, so it has to be declared after it. A test that replaces link must also assign
  // a new Fetcher, or the reads would still go to the old one.
  Fetcher fetcher{link};
  test::Runtime rt;

  // The content is stored under the drive and path that the fetcher asks for, so the node and the
  // link agree on the size unless a test sets them apart.
  Node file_node(const std::string& name, uint64_t size) {
    link->files["D/" + name] = pattern(static_cast<size_t>(size));
    Node n;
    n.name = n.path = name;
    n.drive = "D";
    n.size = size;
    return n;
  }
  // Blocks until the piece is there or has failed. Tests that need two fetches at once start
  // fetcher.get on the runtime instead.
  Result<Bytes> get(FileId id, const Node& n, uint64_t index) { return rt.run(fetcher.get(id, n, index)); }
};

TEST_F(CacheTest, PiecesAskTheirRangeAndChunkZeroReusesTheHead) {
  struct Case {
    uint64_t size;
    std::vector<std::string> asked;  // after the head and then chunk 0
    size_t chunk0_len;
  } cases[] = {
      // The head holds the whole file: chunk 0 is that same buffer, without a request.
      {100 * 1024, {"read D/f 0 262144"}, 100 * 1024},
      // A head of exactly 256 KiB: chunk 0 asks only for the rest, which is nothing.
      {262'144, {"read D/f 0 262144", "read D/f 262144 786432"}, 262'144},
      {3'000'000, {"read D/f 0 262144", "read D/f 262144 786432"}, 1'048'576},
  };
  FileId id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    link = std::make_shared<FakeLink>();
    // The id is the same in every case, so without a new cache a case would be answered with the
    // pieces of the one before.
    fetcher = Fetcher(link);
    Node n = file_node("f", c.size);
    auto head = get(id, n, kHeadIndex);
    auto chunk = get(id, n, 0);
    ASSERT_TRUE(head && chunk);
    EXPECT_EQ(link->log(), c.asked);
    EXPECT_EQ((*chunk)->size(), c.chunk0_len);
    EXPECT_EQ(std::string((*chunk)->begin(), (*chunk)->end()), link->files["D/f"].substr(0, c.chunk0_len));
    if (c.size < kHead) {
      EXPECT_EQ(head->get(), chunk->get());
    }
  }
}

// Chunk 2 starts at 2 * 1048576 = 2097152 and has only 5 bytes left. The request still names a
// whole chunk, and the answer is short.
TEST_F(CacheTest, TheLastChunkIsShortAndTwoReadersShareOneFetch) {
  Node n = file_node("f", 2 * kChunk + 5);
  link->hold();
  auto one = rt.start(fetcher.get(1, n, 2));
  auto two = rt.start(fetcher.get(1, n, 2));
  ASSERT_TRUE(test::eventually([&] { return link->count("read") == 1; }));
  link->release();
  auto a = one.get(), b = two.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->size(), 5u);
  EXPECT_EQ(link->log(), std::vector<std::string>{"read D/f 2097152 1048576"});
}

TEST_F(CacheTest, TheSixtyFifthCellDropsTheOldestCreated) {
  // The file is 286720 bytes, less than one chunk. Chunks from 1 on are empty, yet each costs a
  // request and takes up a cell.
  Node n = file_node("f", 70 * 4096);
  for (uint64_t c = 0; c < 64; ++c) ASSERT_TRUE(get(2, n, c));
  ASSERT_TRUE(get(2, n, 0));  // no reordering: first in, first out
  EXPECT_EQ(link->count("read"), 64u);
  ASSERT_TRUE(get(2, n, 64));
  EXPECT_FALSE(fetcher.coming(2, 0, 0));
  EXPECT_TRUE(fetcher.coming(2, 0, 1));
  // Chunk 0 was dropped for chunk 64, the 65th read, so it is read again as the 66th.
  ASSERT_TRUE(get(2, n, 0));
  EXPECT_EQ(link->count("read"), 66u);
  EXPECT_EQ(fetcher.cache().cells.size(), kCacheCells);
}

TEST_F(CacheTest, AChunkThatLeftTheCacheLendsItsBufferOnceNobodyHoldsIt) {
  for (bool held : {false, true}) {
    SCOPED_TRACE(held);
    link = std::make_shared<FakeLink>();
    fetcher = Fetcher(link);
    Node n = file_node("f", 70 * 4096);
    auto oldest = get(2, n, 0);
    ASSERT_TRUE(oldest);
    const uint8_t* memory = (*oldest)->data();
    Bytes reader = held ? *oldest : nullptr;
    // Drops the test's own reference. Otherwise the buffer would be held in both cases and could
    // never be lent.
    oldest = Error("let go");
    for (uint64_t c = 1; c < 64; ++c) ASSERT_TRUE(get(2, n, c));
    auto next = get(2, n, 64);  // chunk 0 leaves the cache
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)->data() == memory, !held);
    EXPECT_EQ((*next)->size(), 0u);  // past the file's end
    if (held) {
      EXPECT_EQ(std::string(reader->begin(), reader->end()), link->files["D/f"].substr(0, 70 * 4096));
      reader.reset();
      EXPECT_EQ(fetcher.cache().spares->count(), 1u);
    }
  }
}

// All pieces are alive together, so no take can reuse an earlier buffer. Once they are let go, the
// two chunk buffers beyond kKept and the head-sized one are not kept.
TEST(Spares, KeepAFewChunkBuffersAndNoSmallerOnes) {
  auto spares = std::make_shared<Spares>();
  std::vector<Bytes> pieces;
  for (size_t i = 0; i < Spares::kKept + 2; ++i) pieces.push_back(spares->share(spares->take()));
  pieces.push_back(spares->share(std::vector<uint8_t>(kHead)));
  pieces.clear();
  EXPECT_EQ(spares->count(), Spares::kKept);
  auto taken = spares->take();
  EXPECT_TRUE(taken.empty());
  EXPECT_GE(taken.capacity(), kChunk);
  EXPECT_EQ(spares->count(), Spares::kKept - 1);
}

TEST_F(CacheTest, FailuresLeaveNoTraceAndAnotherReaderTriesAgain) {
  Node n = file_node("f", 5000);
  link->fail = true;
  link->hold();
  auto first = rt.start(fetcher.get(3, n, kHeadIndex));
  ASSERT_TRUE(test::eventually([&] { return link->count("read") == 1; }));
  EXPECT_TRUE(fetcher.coming(3, 0, kHeadIndex));
  auto second = rt.start(fetcher.get(3, n, kHeadIndex));
  EXPECT_EQ(fetcher.waiting(), 1u);  // the joining reader isn't counted
  // The first read was asked for while fail was set and still fails. Clearing the flag before the
  // release lets the second reader's own attempt succeed, which makes two reads.
  link->fail = false;
  link->release();
  EXPECT_FALSE(first.get());
  auto again = second.get();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->size(), 5000u);
  EXPECT_EQ(link->count("read"), 2u);
  EXPECT_EQ(fetcher.waiting(), 0u);
  EXPECT_TRUE(fetcher.cache().in_flight.empty());
}

TEST_F(CacheTest, AFileThatChangedOnTheComputerIsRefused) {
  Node n = file_node("f", 5000);
  link->reported_size = 6000;
  auto r = get(4, n, kHeadIndex);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "the file changed on the computer");
  EXPECT_FALSE(fetcher.coming(4, 0, kHeadIndex));
}

TEST_F(CacheTest, CappedRefusesMoreThanItsLimit) {
  const uint8_t bytes[4] = {1, 2, 3, 4};
  // The limit counts the bytes written, not the two it starts with: four more reach it, and the
  // fifth is refused and not added, so take returns six.
  Capped c(std::span<const uint8_t>(bytes, 2), 4);
  EXPECT_TRUE(c.write(std::span<const uint8_t>(bytes, 4)));  // reaching the limit is fine
  auto over = c.write(std::span<const uint8_t>(bytes, 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "the computer sent more than was asked for");
  EXPECT_EQ(c.take(), (std::vector<uint8_t>{1, 2, 1, 2, 3, 4}));
}

TEST_F(CacheTest, BackgroundFetchesWaitForReadersWhoseFetchNobodyRuns) {
  Node n = file_node("f", 4 * kChunk);
  link->hold();
  auto demand = rt.start(fetcher.get(5, n, 0));
  // The fetcher and node are parameters, not captures, because the coroutine's frame keeps its
  // parameters while the lambda itself is gone after this statement.
  auto ahead = rt.start([](Fetcher f, Node n) -> asio::awaitable<bool> {
    co_await f.ahead(5, n, 1);
    co_return true;
  }(fetcher, n));
  ASSERT_TRUE(test::eventually([&] { return link->count("read") == 1; }));
  EXPECT_EQ(fetcher.waiting(), 1u);
  link->release();
  ASSERT_TRUE(demand.get());
  EXPECT_TRUE(ahead.get());
  EXPECT_EQ(link->log(), (std::vector<std::string>{"read D/f 0 1048576", "read D/f 1048576 1048576"}));
}

}  // namespace
}  // namespace kv::mount
