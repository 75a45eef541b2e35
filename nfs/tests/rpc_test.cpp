// XDR, record marking, RPC checks and the MOUNT program, over real connections.

#include <set>

#include "core/src/clock.h"
#include "nfs/src/dispatch.h"
#include "nfs/tests/test_support.h"

namespace kv::nfs::test {
namespace KV_UNITY_ID {

using Bytes = std::vector<std::uint8_t>;

TEST(Xdr, ReaderStopsAtEveryMalformedInput) {
  struct Case {
    const char* name;
    Bytes input;
    std::function<void(XdrReader&)> read;
  };
  std::vector<Case> cases = {
      {"truncated u32", {0, 0, 1}, [](XdrReader& r) { r.u32(); }},
      {"bool of 2", {0, 0, 0, 2}, [](XdrReader& r) { r.boolean(); }},
      {"opaque longer than its cap", {0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0},
       [](XdrReader& r) { r.opaque(4); }},
      {"opaque missing its padding", {0, 0, 0, 1, 'a'}, [](XdrReader& r) { r.opaque(8); }},
      {"length beyond the input", {0xff, 0xff, 0xff, 0xff}, [](XdrReader& r) { r.opaque(SIZE_MAX); }},
  };
  for (auto& c : cases) {
    XdrReader r(c.input);
    c.read(r);
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.u32(), 0u) << c.name;  // and stays failed
  }
}

TEST(Xdr, RoundTrip) {
  XdrWriter w;
  w.u32(7);
  w.u64(0x0102030405060708ull);
  w.string("abcde");
  w.boolean(true);
  XdrReader r(w.bytes());
  EXPECT_EQ(r.u32(), 7u);
  EXPECT_EQ(r.u64(), 0x0102030405060708ull);
  EXPECT_EQ(r.string(10), "abcde");
  EXPECT_TRUE(r.boolean());
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(w.size(), 4u + 8 + 4 + 8 + 4);
}

TEST(RecordReader, ReassemblesFragmentsFedByteByByte) {
  // Record "abcdef" as fragments "ab" + "cdef", then record "xy" in one.
  Bytes stream = {0, 0, 0, 2, 'a', 'b', 0x80, 0, 0, 4, 'c', 'd', 'e', 'f', 0x80, 0, 0, 2, 'x', 'y'};
  RecordReader reader(100);
  std::vector<Bytes> records;
  for (std::uint8_t b : stream) ASSERT_TRUE(reader.feed({&b, 1}, records).ok());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(std::string(records[0].begin(), records[0].end()), "abcdef");
  EXPECT_EQ(std::string(records[1].begin(), records[1].end()), "xy");
}

TEST(RecordReader, RefusesARecordOverTheCapEvenAcrossFragments) {
  RecordReader reader(8);
  std::vector<Bytes> records;
  Bytes first = {0, 0, 0, 6, 1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(reader.feed(first, records).ok());
  Bytes second = {0x80, 0, 0, 3};
  EXPECT_FALSE(reader.feed(second, records).ok());
  RecordReader fresh(8);
  Bytes huge = {0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(fresh.feed(huge, records).ok());
}

TEST(MatchExport, TakesTheNameAndHandsOnTheRest) {
  struct Case {
    std::string path;
    std::optional<std::string> rest;
  };
  std::vector<Case> cases = {
      {"/secret", ""},        {"secret", ""},          {"//secret/", "/"},       {"/secret/a/b", "/a/b"},
      {"/secre", std::nullopt}, {"/secrets", std::nullopt}, {"/other/secret", std::nullopt},
      {"/", std::nullopt},    {"", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(match_export(c.path, "secret"), c.rest) << c.path;
}

class RpcServer : public ::testing::Test {
 protected:
  std::shared_ptr<FakeFs> fs = std::make_shared<FakeFs>();
  Served served{fs};

  ParsedReply roundtrip(XdrWriter& call) {
    RawClient client(served.port());
    client.send(call);
    auto reply = client.receive();
    EXPECT_TRUE(reply.has_value());
    return parse_reply(reply.value_or(Bytes{}));
  }
};

TEST_F(RpcServer, RpcLevelAnswers) {
  struct Case {
    const char* name;
    XdrWriter call;
    std::uint32_t reply_stat, stat;
    std::vector<std::uint32_t> then;  // words after the status
  };
  auto mnt_truncated = RawClient::call(6, kMountProgram, 3, 1);
  mnt_truncated.u32(50);  // a path length with no path
  auto bad_rpc_version = RawClient::call(7, kNfsProgram, 3, 0);
  bad_rpc_version.patch_u32(8, 3);
  auto bad_auth_sys = RawClient::call(8, kNfsProgram, 3, 0);
  bad_auth_sys.patch_u32(24, kAuthSys);  // AUTH_SYS with an empty body
  auto unknown_flavor = RawClient::call(9, kNfsProgram, 3, 0);
  unknown_flavor.patch_u32(24, 6);  // RPCSEC_GSS
  std::vector<Case> cases;
  cases.push_back({"NFS NULL, AUTH_NONE", RawClient::call(1, kNfsProgram, 3, 0), 0, 0, {}});
  cases.push_back({"MOUNT NULL, AUTH_SYS", RawClient::call(2, kMountProgram, 3, 0, true), 0, 0, {}});
  cases.push_back({"unknown program", RawClient::call(3, 100021, 4, 0), 0, 1, {}});
  cases.push_back({"NFS version 2", RawClient::call(4, kNfsProgram, 2, 0), 0, 2, {3, 3}});
  cases.push_back({"MOUNT version 1", RawClient::call(4, kMountProgram, 1, 0), 0, 2, {3, 3}});
  cases.push_back({"MOUNT procedure 6", RawClient::call(5, kMountProgram, 3, 6), 0, 3, {}});
  cases.push_back({"NFS procedure 22", RawClient::call(5, kNfsProgram, 3, 22), 0, 3, {}});
  cases.push_back({"MNT without its path", std::move(mnt_truncated), 0, 4, {}});
  cases.push_back({"RPC version 3", std::move(bad_rpc_version), 1, 0, {2, 2}});
  cases.push_back({"AUTH_SYS without a body", std::move(bad_auth_sys), 1, 1, {1}});
  cases.push_back({"unknown flavor", std::move(unknown_flavor), 1, 1, {1}});
  for (auto& c : cases) {
    XdrReader head(c.call.bytes());
    std::uint32_t xid = head.u32();
    ParsedReply r = roundtrip(c.call);
    EXPECT_EQ(r.xid, xid) << c.name;
    EXPECT_EQ(r.reply_stat, c.reply_stat) << c.name;
    EXPECT_EQ(r.stat, c.stat) << c.name;
    XdrReader rest = r.rest();
    for (std::uint32_t word : c.then) EXPECT_EQ(rest.u32(), word) << c.name;
    EXPECT_TRUE(rest.ok()) << c.name;
    EXPECT_EQ(rest.remaining(), 0u) << c.name;
  }
}

TEST_F(RpcServer, MountMatchesTheExportAndHandsOnTheRest) {
  struct Case {
    std::string path;
    std::uint32_t status;
    std::optional<std::string> reached;  // what path_to_id got
    FileId id;
  };
  std::vector<Case> cases = {
      {"/secret", 0, "", 1},         {"/secret/sub", 0, "/sub", 3}, {"/secret/nope", 2, "/nope", 0},
      {"/other", 13, std::nullopt, 0}, {"/secretx", 13, std::nullopt, 0}, {"/", 13, std::nullopt, 0},
  };
  for (auto& c : cases) {
    fs->mount_paths.clear();
    auto call = RawClient::call(11, kMountProgram, 3, 1, true);
    call.string(c.path);
    ParsedReply r = roundtrip(call);
    ASSERT_EQ(r.stat, 0u);
    XdrReader res = r.rest();
    EXPECT_EQ(res.u32(), c.status) << c.path;
    if (c.status == 0) {
      auto fh = res.opaque(64);
      EXPECT_EQ(Handle(fh.begin(), fh.end()), fs->id_to_fh(c.id)) << c.path;
      EXPECT_EQ(res.u32(), 2u);
      EXPECT_EQ(res.u32(), kAuthSys);
      EXPECT_EQ(res.u32(), kAuthNone);
    }
    EXPECT_TRUE(res.ok() && res.remaining() == 0) << c.path;
    if (c.reached)
      EXPECT_EQ(fs->mount_paths, std::vector<std::string>{*c.reached}) << c.path;
    else
      EXPECT_TRUE(fs->mount_paths.empty()) << c.path;
  }
}

TEST_F(RpcServer, ExportDumpAndUnmountDiscloseNothing) {
  for (std::uint32_t proc : {2u, 5u}) {  // DUMP, EXPORT: an empty list
    auto call = RawClient::call(12, kMountProgram, 3, proc);
    ParsedReply r = roundtrip(call);
    EXPECT_EQ(r.stat, 0u);
    XdrReader res = r.rest();
    EXPECT_FALSE(res.boolean());
    EXPECT_TRUE(res.ok() && res.remaining() == 0);
  }
  auto umnt = RawClient::call(13, kMountProgram, 3, 3);
  umnt.string("/secret");
  EXPECT_EQ(roundtrip(umnt).stat, 0u);
  auto umntall = RawClient::call(14, kMountProgram, 3, 4);
  EXPECT_EQ(roundtrip(umntall).stat, 0u);
}

TEST_F(RpcServer, RepliesComeAsCallsFinishMatchedByXid) {
  RawClient client(served.port());
  // One write: a MNT that waits 100 ms, then a NULL that answers at once.
  auto slow = RawClient::call(100, kMountProgram, 3, 1);
  slow.string("/secret/delay");
  auto fast = RawClient::call(101, kNfsProgram, 3, 0);
  Bytes both = RawClient::framed(slow.bytes());
  Bytes second = RawClient::framed(fast.bytes());
  both.insert(both.end(), second.begin(), second.end());
  client.send_raw(both);
  EXPECT_EQ(parse_reply(*client.receive()).xid, 101u);
  ParsedReply late = parse_reply(*client.receive());
  EXPECT_EQ(late.xid, 100u);
  EXPECT_EQ(late.rest().u32(), 2u);  // "/delay" is not in the tree
}

TEST_F(RpcServer, CallSplitIntoFragmentsIsAnswered) {
  RawClient client(served.port());
  auto call = RawClient::call(21, kMountProgram, 3, 1);
  call.string("/secret");
  const Bytes& body = call.bytes();
  Bytes stream;
  for (std::size_t at = 0; at < body.size(); at += 8) {
    std::size_t n = std::min<std::size_t>(8, body.size() - at);
    XdrWriter mark;
    mark.u32((at + n == body.size() ? 0x80000000u : 0) | std::uint32_t(n));
    stream.insert(stream.end(), mark.bytes().begin(), mark.bytes().end());
    stream.insert(stream.end(), body.begin() + at, body.begin() + at + n);
  }
  client.send_raw(stream);
  ParsedReply r = parse_reply(*client.receive());
  EXPECT_EQ(r.xid, 21u);
  EXPECT_EQ(r.rest().u32(), 0u);
}

TEST_F(RpcServer, RecordOverTheCapClosesTheConnection) {
  RawClient client(served.port());
  client.send_raw({0x80, 0x20, 0, 0});  // a 2 MiB record announced
  EXPECT_FALSE(client.receive().has_value());
  RawClient next(served.port());  // the server itself goes on
  auto call = RawClient::call(1, kNfsProgram, 3, 0);
  next.send(call);
  EXPECT_TRUE(next.receive().has_value());
}

TEST_F(RpcServer, DroppedConnectionCancelsItsOperations) {
  {
    RawClient client(served.port());
    auto call = RawClient::call(31, kMountProgram, 3, 1);
    call.string("/secret/slow");
    client.send(call);
    for (int i = 0; i < 500 && fs->started_slow == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(fs->started_slow, 1);
  }
  for (int i = 0; i < 500 && fs->cancelled == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(fs->cancelled, 1);
}

// A READ of file `id` as one framed record.
Bytes read_call(FakeFs& fs, std::uint32_t xid, FileId id, std::uint64_t offset, std::uint32_t count) {
  auto w = RawClient::call(xid, kNfsProgram, 3, 6);
  w.opaque(fs.id_to_fh(id));
  w.u64(offset);
  w.u32(count);
  return RawClient::framed(w.bytes());
}

// Whether a READ reply carries exactly `expected`.
bool read_gave(const ParsedReply& reply, std::string_view expected) {
  XdrReader r = reply.rest();
  if (r.u32() != 0) return false;
  if (r.boolean()) r.fixed(84);  // attributes
  r.u32();
  r.boolean();
  auto data = r.opaque(SIZE_MAX);
  return r.ok() && data.size() == expected.size() && std::memcmp(data.data(), expected.data(), data.size()) == 0;
}

std::size_t reads_seen(FakeFs& fs) {
  auto ops = fs.ops_seen();
  return std::size_t(std::count(ops.begin(), ops.end(), "read"));
}

// Sends a NULL call with `after` (the start of another record, say) in the same write;
// true once the call is answered, by when the server has read `after` too. False when
// the server has closed the connection.
bool null_answered(RawClient& c, std::uint32_t xid, const Bytes& after = {}) {
  Bytes stream = RawClient::framed(RawClient::call(xid, kNfsProgram, 3, 0).bytes());
  stream.insert(stream.end(), after.begin(), after.end());
  try {
    c.send_raw(stream);
  } catch (const std::system_error&) {
    return false;  // closed by the server already
  }
  auto reply = c.receive();
  return reply && parse_reply(*reply).xid == xid;
}

TEST(ServerLimits, ClientThatNeverReadsHoldsTheServerToItsBudget) {
  auto fs = std::make_shared<FakeFs>();
  const std::string big(256 * 1024, 'b');
  fs->nodes[5] = {1, "big", false, big};
  Served served(fs, {.export_name = "secret", .reply_budget = 1 << 20});
  RawClient client(served.port());
  constexpr std::uint32_t kCalls = 200;
  Bytes stream;
  for (std::uint32_t i = 0; i < kCalls; ++i) {
    Bytes one = read_call(*fs, 1 + i, 5, 0, 256 * 1024);
    stream.insert(stream.end(), one.begin(), one.end());
  }
  client.send_raw(stream);
  // Wait until the server stops taking calls: the count holds still for 200 ms.
  std::size_t reads = 0;
  for (int steady = 0, polls = 0; steady < 10 && polls < 500; ++polls) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::size_t now = reads_seen(*fs);
    steady = now == reads ? steady + 1 : 0;
    reads = now;
  }
  // Replies made: the budget (1 MiB) and what the kernel's socket buffers took
  // (a few MiB), never all 50 MiB.
  EXPECT_GE(reads, 1u);
  EXPECT_LE(reads * 256 * 1024, (1u << 20) + (8u << 20)) << reads;
  // Reading again, the client gets every reply whole.
  std::set<std::uint32_t> xids;
  for (std::uint32_t i = 0; i < kCalls; ++i) {
    auto record = client.receive();
    ASSERT_TRUE(record.has_value()) << i;
    ParsedReply reply = parse_reply(std::move(*record));
    EXPECT_TRUE(read_gave(reply, big)) << reply.xid;
    xids.insert(reply.xid);
  }
  EXPECT_EQ(xids.size(), kCalls);
  EXPECT_EQ(reads_seen(*fs), kCalls);
}

TEST(ServerLimits, RecordThatDoesNotCompleteTimesOut) {
  FakeClock clock;
  auto fs = std::make_shared<FakeFs>();
  // Only the whole record's limit here: a stall is never reached.
  Served served(fs, {.export_name = "secret",
                     .record_timeout = std::chrono::seconds(30),
                     .record_stall = std::chrono::hours(1),
                     .clock = &clock,
                     .clock_slice = std::chrono::milliseconds(5)});
  RawClient idle(served.port()), late(served.port()), stuck(served.port());
  // A NULL call answered, then the first 8 bytes of a 100-byte record: once the
  // answer is back the server has seen the record begin.
  ASSERT_TRUE(null_answered(stuck, 1, {0x80, 0, 0, 100, 1, 2, 3, 4, 5, 6, 7, 8}));
  clock.advance(std::chrono::seconds(20));
  // A record that does complete in time is answered; its time starts at its
  // own first byte.
  auto call = RawClient::call(2, kNfsProgram, 3, 0);
  Bytes whole = RawClient::framed(call.bytes());
  late.send_raw(Bytes(whole.begin(), whole.begin() + 10));
  late.send_raw(Bytes(whole.begin() + 10, whole.end()));  // arrives together or apart
  auto answered = late.receive();
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(parse_reply(*answered).xid, 2u);
  clock.advance(std::chrono::seconds(10) - std::chrono::milliseconds(1));
  EXPECT_FALSE(stuck.closed_within(std::chrono::milliseconds(50)));
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(stuck.closed_within(std::chrono::seconds(10)));
  // Connections without a record begun have no time limit.
  clock.advance(std::chrono::hours(1));
  for (RawClient* c : {&idle, &late}) {
    auto null = RawClient::call(3, kNfsProgram, 3, 0);
    c->send(null);
    auto reply = c->receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(parse_reply(*reply).xid, 3u);
  }
}

TEST(ServerLimits, ARecordThatStopsArrivingIsClosedAndMakesWayFirst) {
  constexpr int kCap = 8;
  FakeClock clock;
  auto fs = std::make_shared<FakeFs>();
  Served served(fs, {.export_name = "secret",
                     .max_connections = kCap,
                     .record_timeout = std::chrono::seconds(30),
                     .record_stall = std::chrono::seconds(5),
                     .clock = &clock,
                     .clock_slice = std::chrono::milliseconds(5)});
  // Every place taken by half a record mark, read by the server at this step's time (a
  // mark read a step late would make its connection look newer than it is).
  std::vector<std::unique_ptr<RawClient>> halves;
  for (int i = 0; i < kCap; ++i) {
    clock.advance(std::chrono::milliseconds(100));  // the first is the oldest
    halves.push_back(std::make_unique<RawClient>(served.port()));
    ASSERT_TRUE(null_answered(*halves.back(), std::uint32_t(i), {0x80, 0x00})) << i;
  }
  // Newcomers (staying on) are answered at once, each taking the place of the longest
  // stalled.
  std::vector<std::unique_ptr<RawClient>> newcomers;
  for (int i = 0; i < 3; ++i) {
    newcomers.push_back(std::make_unique<RawClient>(served.port()));
    EXPECT_TRUE(null_answered(*newcomers.back(), std::uint32_t(100 + i))) << i;
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(halves[i]->closed_within(std::chrono::seconds(10))) << i;

  newcomers.clear();
  // A record that keeps arriving lives past the stall time; one that stops does not.
  // (A piece every 2 s: a piece the server reads a step late still leaves it under 5 s.)
  auto call = RawClient::call(200, kNfsProgram, 3, 0);
  Bytes whole = RawClient::framed(call.bytes());
  RawClient trickle(served.port());
  trickle.send_raw(Bytes(whole.begin(), whole.begin() + 6));
  for (size_t at = 6; at < whole.size(); at += 6) {
    clock.advance(std::chrono::seconds(2));
    EXPECT_FALSE(trickle.closed_within(std::chrono::milliseconds(30)));
    trickle.send_raw(Bytes(whole.begin() + std::ptrdiff_t(at), whole.begin() + std::ptrdiff_t(std::min(at + 6, whole.size()))));
  }
  auto reply = trickle.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(parse_reply(*reply).xid, 200u);
  // By now every half mark has gone 5 s without a byte.
  for (size_t i = 3; i < halves.size(); ++i) EXPECT_TRUE(halves[i]->closed_within(std::chrono::seconds(10))) << i;
}

TEST(ServerLimits, ManyConnectionsUpToTheCap) {
  constexpr int kCap = 16;
  FakeClock clock;
  auto fs = std::make_shared<FakeFs>();
  std::string content(256 * 1024, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = char(i * 2654435761u >> 24);
  fs->nodes[5] = {1, "big", false, content};
  Served served(fs, {.export_name = "secret", .max_connections = kCap, .clock = &clock});

  // The cap's worth of clients at work at once, each with 8 READs in flight.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kCap; ++i) clients.push_back(std::make_unique<RawClient>(served.port()));
  std::vector<std::thread> workers;
  std::atomic<int> whole{0};
  for (int i = 0; i < kCap; ++i) {
    workers.emplace_back([&, i] {
      constexpr std::uint32_t kPiece = 32 * 1024;
      Bytes stream;
      for (std::uint32_t j = 0; j < 8; ++j) {
        Bytes one = read_call(*fs, std::uint32_t(i * 100 + j), 5, j * kPiece, kPiece);
        stream.insert(stream.end(), one.begin(), one.end());
      }
      clients[i]->send_raw(stream);
      for (int j = 0; j < 8; ++j) {
        auto record = clients[i]->receive();
        if (!record) return;
        ParsedReply reply = parse_reply(std::move(*record));
        std::uint32_t piece = reply.xid - std::uint32_t(i * 100);
        if (piece < 8 && read_gave(reply, std::string_view(content).substr(piece * kPiece, kPiece))) ++whole;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(whole.load(), kCap * 8);

  // One more: the connection idle the longest (client 0) makes way.
  for (int i = 0; i < kCap; ++i) {
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(null_answered(*clients[i], 1000 + i)) << i;
  }
  auto extra = std::make_unique<RawClient>(served.port());
  EXPECT_TRUE(null_answered(*extra, 2000));
  EXPECT_TRUE(clients[0]->closed_within(std::chrono::seconds(10)));
  clients[0] = std::move(extra);

  // With every connection busy, a newcomer is closed at once.
  for (auto& c : clients) {
    auto slow = RawClient::call(3000, kMountProgram, 3, 1);
    slow.string("/secret/slow");
    c->send(slow);
  }
  for (int i = 0; i < 5000 && fs->started_slow < kCap; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(fs->started_slow.load(), kCap);
  RawClient refused(served.port());
  EXPECT_TRUE(refused.closed_within(std::chrono::seconds(10)));

  // Once one goes, there is room again.
  clients[1]->socket.close();
  bool served_again = false;
  for (int attempt = 0; attempt < 500 && !served_again; ++attempt) {
    RawClient next(served.port());
    served_again = null_answered(next, 4000);
    if (!served_again) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(served_again);
}

TEST(ServerStart, RefusesAnEmptyOrSlashedExportName) {
  asio::io_context io;
  for (std::string name : {"", "a/b"}) {
    ServerOptions options;
    options.export_name = name;
    EXPECT_FALSE(Server::start(io.get_executor(), std::make_shared<FakeFs>(), options).ok()) << name;
  }
}

}  // namespace
}  // namespace kv::nfs::test
