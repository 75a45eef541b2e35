// The server and the client together on loopback: pairing, ranged reads, paged
// listings, removal, and the limits on peers that aren't paired.

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <condition_variable>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "core/src/fs.h"
#include "core/src/memory.h"
#include "remote/src/catalog.h"
#include "remote/src/client/client.h"
#include "remote/src/protocol/framing.h"
#include "remote/src/server/listings.h"
#include "remote/src/server/folder_listing.h"
#include "remote/src/server/server.h"
#include "remote/tests/other_device.h"
#include "remote/tests/server_fixture.h"

namespace kv::remote {
namespace KV_UNITY_ID {

using namespace std::chrono_literals;
using protocol::Request;
using protocol::Response;

using testing::eventually;
using testing::kLoopback;

// A catalogue whose folder listings hang until released, then ask room for each of their
// `size` items; it counts the listings of each folder and the most under way at once.
// It knows nothing else.
class HeldCatalog final : public NoCatalog {
 public:
  Result<std::vector<protocol::CatalogItem>> list(const std::string&, const std::string& path,
                                                  const CatalogRoom& room) override {
    std::unique_lock lock(mu_);
    ++calls[path];
    most = std::max(most, ++running_);
    cv_.wait(lock, [&] { return released_; });
    --running_;
    std::vector<protocol::CatalogItem> items(size);
    for (auto& i : items) {
      i.name = path;
      if (!room(i)) return Error("no room");
    }
    return items;
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // The listings that come next hang again.
  void hold() {
    std::lock_guard lock(mu_);
    released_ = false;
  }
  size_t running() {
    std::lock_guard lock(mu_);
    return running_;
  }

  std::map<std::string, int> calls;  // read once released
  size_t most = 0;
  size_t size = protocol::kCatalogPage + 1;  // set before a listing is asked for

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;
  bool released_ = false;
};

class Link : public testing::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    ::setenv("KV_P2P_RELAYS", "", 1);
    ServerOptions options;
    options.clock = &clock;
    options.bind_addr = kLoopback;
    options.on_request = [this](const Request& r) {
      std::function<void(const Request&)> h;
      {
        std::lock_guard lock(hook_mu);
        h = hook;
      }
      if (h) h(r);
    };
    auto started = rt.run(LocalServer::start(tmp.path() / "server", "Studio", [this] { return roots; }, options));
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    server = *started;
    auto ep = rt.run(Client::bind(tmp.path() / "client", kLoopback));
    ASSERT_TRUE(ep.ok()) << ep.error().to_string();
    endpoint = *ep;
  }
  void TearDown() override {
    if (held_catalog) held_catalog->release();
    if (endpoint) endpoint->close();
    if (server) stop(server);
    ServerFixture::TearDown();
  }
  Client paired_client() {
    auto paired = rt.run(Client::pair(endpoint, server->invite(), "Laptop", protocol::DeviceKind::Computer));
    EXPECT_TRUE(paired.ok()) << paired.error().to_string();
    EXPECT_EQ(paired->second, "Studio");
    return std::move(paired->first);
  }
  Result<std::string> read(Client& c, const std::string& path, uint64_t offset, uint64_t len) {
    auto task = [](Client& c, std::string path, uint64_t offset, uint64_t len) -> asio::awaitable<Result<std::string>> {
      std::string out;
      ByteSink sink = [&out](std::span<const uint8_t> b) -> Status {
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
        return ok();
      };
      auto size = co_await c.read_sized_to("D", path, offset, len, sink);
      if (!size) co_return size.error();
      co_return out;
    };
    return rt.run(task(c, path, offset, len));
  }

  // The server's catalogue becomes one whose listings hang until released (at the
  // latest when the test ends).
  std::shared_ptr<HeldCatalog> hold_catalog() {
    held_catalog = std::make_shared<HeldCatalog>();
    server->set_catalog(held_catalog);
    return held_catalog;
  }
  // A folder "x" of more than two pages, and a catalogue whose listings hang until
  // released and are about as large: a device may hold one of the two, not both.
  std::shared_ptr<HeldCatalog> catalog_as_large_as_x() {
    auto catalog = hold_catalog();
    testing::make_files(drive / "x", "x", 0, 2 * protocol::kListPage + 100);
    auto x = server::FolderListing::read(drive / "x", false, [](size_t) { return true; });
    EXPECT_TRUE(x.ok());
    if (!x.ok()) return nullptr;
    const size_t bytes = (*x)->bytes();
    const auto state = server->state();
    {
      std::lock_guard lock(state->mu);
      state->listings->held.set_bounds({bytes * 3 / 2, bytes * 10, 4});
    }
    protocol::CatalogItem item;
    item.name = "y0";
    catalog->size = bytes / server::bytes_of(item);
    return catalog;
  }
  // `lister` asks for the catalogue folder `y`, whose reading begins and then finds no
  // room: the first name it is answered with, or the failure, once it comes.
  std::future<std::string> list_without_room(testing::OtherDevice& lister, const std::string& y,
                                             HeldCatalog& catalog) {
    catalog.hold();
    auto listed = std::async(std::launch::async, [&lister, y]() -> std::string {
      auto answer = lister.rt.run(lister.client->request(Request::CatalogList{"D", y}));
      if (!answer) return answer.error().to_string();
      auto* e = answer->first.get_if<Response::CatalogEntries>();
      return e && !e->entries.empty() ? e->entries.front().name : protocol::to_json(answer->first);
    });
    EXPECT_TRUE(eventually([&] { return catalog.running() == 1; }));
    catalog.release();
    return listed;
  }
  // The asks of whole readings the server holds: reading, joined or waiting.
  size_t readings_held() {
    const auto state = server->state();
    std::lock_guard lock(state->mu);
    return state->listings->readings.held();
  }

  // Run by the server on each request as it arrives, before it is answered.
  void on_request(std::function<void(const Request&)> h) {
    std::lock_guard lock(hook_mu);
    hook = std::move(h);
  }

  std::shared_ptr<LocalServer> server;
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::mutex hook_mu;
  std::function<void(const Request&)> hook;
  std::shared_ptr<HeldCatalog> held_catalog;
};

TEST_F(Link, PairsAndReadsRangesByteExact) {
  std::string content(10'000'000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 24);
  write(drive / "big.bin", content);
  Client c = paired_client();
  EXPECT_FALSE(c.is_closed());
  auto drives = rt.run(c.list_drives());
  ASSERT_TRUE(drives.ok()) << drives.error().to_string();
  EXPECT_EQ(drives->size(), 1u);
  struct Case {
    uint64_t offset, len;
    size_t expect;
  } cases[] = {{0, 4'194'304, 4'194'304}, {9'000'000, 5'000'000, 1'000'000}, {123, 1, 1}, {10'000'000, 10, 0}};
  for (const auto& x : cases) {
    auto got = read(c, "big.bin", x.offset, x.len);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(got->size(), x.expect);
    EXPECT_TRUE(*got == content.substr(x.offset, x.expect)) << x.offset;
  }
  EXPECT_EQ(read(c, "big.bin", 10'000'001, 1).error().to_string(), "offset is past the end of the file");
  // The same client serves the next request after an error.
  EXPECT_EQ(read(c, "missing", 0, 1).error().to_string().rfind("no such file or folder", 0), 0u);
  EXPECT_TRUE(rt.run(c.list_dir("D", "")).ok());
  c.close();
  EXPECT_TRUE(c.is_closed());
}

TEST_F(Link, ARemovedDeviceIsCutOffWithCode4) {
  Client c = paired_client();
  ASSERT_TRUE(rt.run(c.list_drives()).ok());
  ASSERT_EQ(server->devices().size(), 1u);
  ASSERT_TRUE(server->remove_device(p2p::to_hex(server->devices()[0].first)).ok());
  auto reason = rt.run(c.connection().closed());
  EXPECT_EQ(reason.code, kRemovedCode);
  EXPECT_EQ(reason.reason, kRemovedReason);
  EXPECT_TRUE(c.is_closed());
  auto again = rt.run(Client::connect(endpoint, server->file_endpoint()->addr()));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(rt.run(again->list_drives()).error().to_string(), kNotPairedText);
}

TEST_F(Link, UnpairedPeersSendSmallRequestsInTime) {
  auto conn = rt.run(Client::connect(endpoint, server->file_endpoint()->addr()));
  ASSERT_TRUE(conn.ok());
  // A request larger than a pairing request is never read.
  auto big = [](Client& c) -> asio::awaitable<Result<size_t>> {
    auto bi = co_await c.connection().open_bi();
    if (!bi) co_return bi.error();
    const uint8_t header[4] = {0, 1, 0, 1};  // 65,537 bytes announced
    (void)co_await bi->send.write_all(std::span<const uint8_t>(header, 4));
    std::vector<uint8_t> buf(16);
    co_return co_await bi->recv.read(buf);
  };
  auto answer = rt.run(big(*conn));
  EXPECT_TRUE(!answer.ok() || *answer == 0);
  EXPECT_FALSE(conn->is_closed());
  // A request that doesn't arrive within 10 s ends the connection.
  std::optional<p2p::BiStream> held;  // kept open, its request never finished
  auto slow = [&held](Client& c) -> asio::awaitable<Result<size_t>> {
    auto bi = co_await c.connection().open_bi();
    if (!bi) co_return bi.error();
    const uint8_t header[4] = {0, 0, 0, 50};
    (void)co_await bi->send.write_all(std::span<const uint8_t>(header, 4));
    held = std::move(*bi);
    co_return size_t{0};
  };
  ASSERT_TRUE(rt.run(slow(*conn)).ok());
  // A round trip on the same connection: the slow request has reached the server by then.
  EXPECT_EQ(rt.run(conn->list_drives()).error().to_string(), kNotPairedText);
  clock.advance(9s);
  EXPECT_EQ(rt.run(conn->list_drives()).error().to_string(), kNotPairedText);
  clock.advance(2s);
  // The server closes the connection at once (the watch reads the clock every 100 ms),
  // and the peer is told why.
  std::optional<p2p::CloseReason> reason;
  for (int i = 0; i < 500 && !reason; ++i) {
    reason = conn->connection().close_reason();
    if (!reason) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->code, server::kTooSlowCode);
  EXPECT_EQ(reason->reason, server::kTooSlowReason);
}

TEST_F(Link, AConnectionThatEndsLeavesTheLiveConnectionsAtOnce) {
  // A burst of short connections; the last of them is not followed by another.
  for (int i = 0; i < 3; ++i) {
    auto conn = rt.run(Client::connect(endpoint, server->file_endpoint()->addr()));
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(rt.run(conn->list_drives()).error().to_string(), kNotPairedText);
    conn->close();
  }
  size_t held = 1;
  for (int i = 0; i < 500 && held > 0; ++i) {
    {
      std::lock_guard lock(server->state()->mu);
      held = 0;
      for (auto& [id, list] : server->state()->connections) held += list.size();
    }
    if (held > 0) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(held, 0u);
}

TEST_F(Link, ManyStreamsOfOnePeerAreAnsweredTogether) {
  for (int i = 0; i < 20; ++i) write(drive / ("f" + std::to_string(i)), std::string(100'000 + i, 'a' + i % 26));
  Client c = paired_client();
  auto all = [](Client& c) -> asio::awaitable<Result<int>> {
    std::vector<p2p::RecvStream> pending;
    for (int i = 0; i < 20; ++i) {
      const Request r = Request::Read{"D", "f" + std::to_string(i), 0, std::nullopt};
      auto recv = co_await c.send(r);
      if (!recv) co_return recv.error();
      pending.push_back(std::move(*recv));
    }
    int good = 0;
    for (int i = 0; i < 20; ++i) {
      auto a = co_await Client::response(std::move(pending[i]));
      if (!a) co_return a.error();
      auto* d = a->first.get_if<Response::FileData>();
      size_t n = 0;
      ByteSink count = [&n](std::span<const uint8_t> b) -> Status {
        n += b.size();
        return ok();
      };
      auto copied = co_await client::copy_exactly(std::move(a->second), count, d ? d->len : 0);
      if (copied && d && d->len == static_cast<uint64_t>(100'000 + i) && n == d->len) ++good;
    }
    co_return good;
  };
  auto good = rt.run(all(c));
  ASSERT_TRUE(good.ok()) << good.error().to_string();
  EXPECT_EQ(*good, 20);
}

// One device reads a folder of three pages while entries of it come and go and, between
// its pages, another paired device asks for the first pages of four large folders and
// stops there. Every page comes from the listing of the first: no entry that stayed is
// missing or repeated.
TEST_F(Link, PagesComeFromTheFirstPagesListingWhileAnotherDeviceLists) {
  testing::ChangingFolder scene(drive);
  Client one = paired_client();
  testing::OtherDevice two(tmp.path() / "client2", server->invite());
  client::ListPage page = [&](uint64_t offset, std::optional<std::string> listing) {
    if (offset > 0) scene.between_pages(two);
    return one.list_page("D", "big", offset, std::move(listing));
  };
  auto listed = rt.run(client::list_all(page));
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  EXPECT_EQ(scene.changes, 2u);
  std::vector<std::string> names;
  for (const auto& e : *listed) names.push_back(e.name);
  const auto [missing, repeated] = scene.missing_and_repeated(names);
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(repeated, 0u);
  // The folder as its first page found it.
  EXPECT_EQ(listed->size(), scene.kStable + scene.kGoing);
}

// Two readers of one folder on one device, the second on a connection of its own as a
// second program of the device would be, while the folder changes: the second comes
// between the first one's first and second pages, and reads the whole folder or stops
// after its first page. Each reader's pages come from its own listing: neither starts
// over, and neither misses or repeats an entry that stayed.
TEST_F(Link, ReadersOfOneFolderOnOneDeviceEachPageThroughTheirOwn) {
  testing::ChangingFolder scene(drive);
  Client one = paired_client();
  struct Case {
    const char* what;
    bool second_reads_all;
  } cases[] = {{"the second reads the whole folder", true}, {"the second stops after its first page", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::OtherDevice two(tmp.path() / "client", server->invite().addr);
    std::mutex mu;
    int firsts = 0;
    on_request([&](const Request& r) {
      auto* l = r.get_if<Request::ListDir>();
      std::lock_guard lock(mu);
      if (l && l->path == "big" && l->offset == 0) ++firsts;
    });
    // Before the first reader's second page, the second reader comes.
    std::optional<Result<std::vector<protocol::Entry>>> second;
    client::ListPage page = [&](uint64_t offset, std::optional<std::string> listing) {
      if (offset > 0 && !second) {
        scene.change();
        second = std::vector<protocol::Entry>{};
        if (c.second_reads_all) {
          second = two.list("big");
        } else if (Status s = two.first_pages({"big"}); !s) {
          second = s.error();
        }
      }
      return one.list_page("D", "big", offset, std::move(listing));
    };
    auto listed = rt.run(client::list_all(page));
    on_request(nullptr);
    std::lock_guard lock(mu);
    ASSERT_TRUE(listed.ok()) << listed.error().to_string();
    ASSERT_TRUE(second && second->ok()) << (second ? second->error().to_string() : "no second reader");
    EXPECT_EQ(firsts, 2);
    for (const auto* entries : {&*listed, &**second}) {
      if (entries->empty()) continue;
      std::vector<std::string> names;
      for (const auto& e : *entries) names.push_back(e.name);
      EXPECT_EQ(scene.missing_and_repeated(names), (std::pair<size_t, size_t>(0, 0)));
    }
  }
}

// Two programs of one device ask for the first page of one folder of the catalogue while
// its reading hangs, and take part in that one reading. The listing is more than half of
// what a device may hold (here); held once, it leaves each reader its own listing to page
// through to its end.
TEST_F(Link, ReadersOfOneReadingEachKeepTheirListing) {
  auto catalog = hold_catalog();
  std::vector<protocol::CatalogItem> items(protocol::kCatalogPage + 1);
  for (auto& i : items) i.name = "big";
  const size_t bytes = server::bytes_of(items);
  const auto state = server->state();
  {
    std::lock_guard lock(state->mu);
    state->listings->held.set_bounds({bytes * 3 / 2, bytes * 10, 4});
  }
  Client a = paired_client();
  testing::OtherDevice b(tmp.path() / "client", server->invite().addr);
  ASSERT_TRUE(b.client);
  auto ask = [&](Client& c, p2p::test_support::Runtime& on, uint64_t offset, std::optional<std::string> listing) {
    const Request r = Request::CatalogList{"D", "big", offset, std::move(listing)};
    return on.run(c.request(r));
  };
  auto first_a = std::async(std::launch::async, [&] { return ask(a, rt, 0, std::nullopt); });
  auto first_b = std::async(std::launch::async, [&] { return ask(*b.client, b.rt, 0, std::nullopt); });
  ASSERT_TRUE(eventually([&] { return readings_held() == 2; }));
  catalog->release();
  struct Reader {
    Client& client;
    p2p::test_support::Runtime& rt;
    std::future<Result<std::pair<Response, p2p::RecvStream>>>& first;
  } readers[] = {{a, rt, first_a}, {*b.client, b.rt, first_b}};
  for (auto& r : readers) {
    auto first = r.first.get();
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    auto* e = first->first.get_if<Response::CatalogEntries>();
    ASSERT_TRUE(e) << protocol::to_json(first->first).substr(0, 200);
    ASSERT_TRUE(e->listing);
    auto rest = ask(r.client, r.rt, protocol::kCatalogPage, e->listing);
    ASSERT_TRUE(rest.ok()) << rest.error().to_string();
    auto* more = rest->first.get_if<Response::CatalogEntries>();
    ASSERT_TRUE(more) << protocol::to_json(rest->first).substr(0, 200);
    EXPECT_EQ(more->entries.size(), 1u);
  }
  EXPECT_EQ(catalog->calls, (std::map<std::string, int>{{"big", 1}}));
}

// A device pages through one large folder while a second program of it asks for the first
// page of another, and the two listings don't fit beside each other in what a device may
// hold (here): the second's reading waits for room, without pushing out the listing being
// read, until the first reader has read to its end; then it reads, and both readers get
// every entry.
TEST_F(Link, AReadingWithoutRoomWaitsForItsDevicesReaderAndNeverPushesItOut) {
  const size_t n = 2 * protocol::kListPage + 100;
  testing::make_files(drive / "x", "x", 0, n);
  testing::make_files(drive / "y", "y", 0, n);
  auto x = server::FolderListing::read(drive / "x", false, [](size_t) { return true; });
  ASSERT_TRUE(x.ok());
  const auto state = server->state();
  {
    std::lock_guard lock(state->mu);
    state->listings->held.set_bounds({(*x)->bytes() * 3 / 2, (*x)->bytes() * 10, 4});
  }
  Client a = paired_client();
  testing::OtherDevice b(tmp.path() / "client", server->invite().addr);
  ASSERT_TRUE(b.client);
  auto first = rt.run(a.list_page("D", "x", 0));
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  ASSERT_TRUE(first->listing);
  auto y = std::async(std::launch::async, [&] { return b.list("y"); });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(state->mu);
    return state->listings->readings.waiting_for_room();
  }));
  std::vector<std::string> names;
  for (const auto& e : first->entries) names.push_back(e.name);
  for (uint64_t offset = protocol::kListPage; names.size() == offset; offset += protocol::kListPage) {
    {
      std::lock_guard lock(state->mu);
      EXPECT_TRUE(state->listings->readings.waiting_for_room()) << "the second reading went ahead at offset " << offset;
    }
    auto page = rt.run(a.list_page("D", "x", offset, first->listing));
    ASSERT_TRUE(page.ok()) << page.error().to_string();
    for (const auto& e : page->entries) names.push_back(e.name);
  }
  EXPECT_EQ(names.size(), n);
  EXPECT_EQ(names.back(), testing::numbered("x", n - 1));
  auto listed = y.get();
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  EXPECT_EQ(listed->size(), n);
}

// Another device's reading needs, in all, the room of a device's listing that nobody reads
// any more: the listing gives way, and while its memory is not yet freed (the thread that
// frees listings is busy here) the reading waits for the room; once freed, it reads and
// its device gets every entry. What the listings hold never goes past the bound in all.
TEST_F(Link, AReadingTakesTheRoomOfAListingThatGaveWayOnlyOnceItsMemoryIsFreed) {
  const size_t n = 2 * protocol::kListPage + 100;
  testing::make_files(drive / "x", "x", 0, n);
  testing::make_files(drive / "y", "y", 0, n);
  auto x = server::FolderListing::read(drive / "x", false, [](size_t) { return true; });
  ASSERT_TRUE(x.ok());
  const size_t bound = (*x)->bytes() * 3 / 2;
  const auto state = server->state();
  {
    std::lock_guard lock(state->mu);
    state->listings->held.set_bounds({bound, bound, 4});
  }
  Client a = paired_client();
  testing::OtherDevice b(tmp.path() / "other", server->invite());
  ASSERT_TRUE(b.client);
  ASSERT_TRUE(rt.run(a.list_page("D", "x", 0)).ok());
  clock.advance(HeldListings::kReadFor);
  // The thread that frees listings is held up until `go`, at the latest as the test ends.
  std::promise<void> go;
  struct Go {
    std::promise<void>& go;
    bool gone = false;
    void now() {
      if (!std::exchange(gone, true)) go.set_value();
    }
    ~Go() { now(); }
  } freeing{go};
  free_elsewhere([held = go.get_future().share()] { held.wait(); }, 0);
  auto y = std::async(std::launch::async, [&] { return b.list("y"); });
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(state->mu);
    return state->listings->readings.waiting_for_room();
  }));
  freeing.now();
  auto listed = y.get();
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  EXPECT_EQ(listed->size(), n);
  std::lock_guard lock(state->mu);
  EXPECT_LE(state->listings->held.peak(), bound);
}

// A reading that stops for want of room while no other ask waits (the listings' timer has
// nothing to look at then) is watched on the server's clock alone: it reads again once its
// device's other listing stops being read, or, while that is read on, is told the computer
// is busy at its deadline. Nothing else is asked of the server meanwhile but pages of the
// listing being read.
TEST_F(Link, AReadingStoppedForRoomReadsOnceAListingIsNoLongerReadOrEndsAtItsDeadline) {
  auto catalog = catalog_as_large_as_x();
  ASSERT_TRUE(catalog);
  const auto state = server->state();
  struct Case {
    const char* what;
    bool read_on;
    std::string outcome;
  } cases[] = {{"the listing stops being read", false, "y0"}, {"the listing is read on", true, kBusyListingText}};
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string y = "y" + std::to_string(i);
    // A device of its own each time: one of its programs pages through "x", another lists y.
    const auto folder = tmp.path() / ("device" + std::to_string(i++));
    testing::OtherDevice reader(folder, server->invite());
    testing::OtherDevice lister(folder, server->invite().addr);
    ASSERT_TRUE(reader.client && lister.client);
    auto first = reader.rt.run(reader.client->list_page("D", "x", 0));
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    auto listed = list_without_room(lister, y, *catalog);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(state->mu);
      return state->listings->readings.waiting_for_room();
    }));
    if (c.read_on) {
      // "x" is read every 5 s up to the deadline.
      for (auto t = 0s; t < Listings::kWaitLimit; t += 5s) {
        ASSERT_TRUE(reader.rt.run(reader.client->list_page("D", "x", protocol::kListPage, first->listing)).ok());
        clock.advance(5s);
      }
    } else {
      clock.advance(HeldListings::kReadFor);
    }
    const bool came = listed.wait_for(30s) == std::future_status::ready;
    if (!came) {
      // Nothing looked at the wait: it is let go of.
      std::lock_guard lock(state->mu);
      server::stop_listings(*state);
    }
    EXPECT_TRUE(came) << "the wait was never looked at";
    EXPECT_EQ(listed.get(), c.outcome);
    EXPECT_EQ(catalog->calls[y], c.read_on ? 1 : 2);
    if (!came) break;
  }
}

// While a reading waits for room, the listings' timer looks next at whichever comes first:
// the time the listing in the way stops being read (which moves on as it is read on), or
// the ask's own deadline.
TEST_F(Link, TheNextLookIsTheNearestOfTheAsksDeadlineAndTheNextChangeOfRoom) {
  auto catalog = catalog_as_large_as_x();
  ASSERT_TRUE(catalog);
  const auto state = server->state();
  testing::OtherDevice reader(tmp.path() / "device", server->invite());
  testing::OtherDevice lister(tmp.path() / "device", server->invite().addr);
  ASSERT_TRUE(reader.client && lister.client);
  const auto start = clock.now();
  auto first = reader.rt.run(reader.client->list_page("D", "x", 0));
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  auto listed = list_without_room(lister, "y", *catalog);
  const auto next_look = [&] {
    std::lock_guard lock(state->mu);
    return state->listings->readings.waiting_for_room() ? server::next_look(*state) : std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return next_look().has_value(); }));
  const auto deadline = start + Listings::kWaitLimit;
  // "x" is read every 5 s; past the third time, it would stop being read after the deadline.
  for (auto t = 0s; t < Listings::kWaitLimit; t += 5s) {
    SCOPED_TRACE(t.count());
    if (t > 0s) {
      clock.advance(5s);
      ASSERT_TRUE(reader.rt.run(reader.client->list_page("D", "x", protocol::kListPage, first->listing)).ok());
    }
    EXPECT_EQ(next_look(), std::min(deadline, start + t + HeldListings::kReadFor));
  }
  std::lock_guard lock(state->mu);
  server::stop_listings(*state);
}

// One device asks at once for the first pages of large folders whose readings hang:
// it holds at most two readings, its asks for a folder being read join that reading
// rather than read it again, and meanwhile another device lists a folder whole. Once the
// readings end, each ask is answered from its own listing.
TEST_F(Link, OneDevicesHangingReadingsHoldUpNoOtherDevice) {
  auto catalog = hold_catalog();
  testing::make_files(drive / "small", "f", 0, 10);
  Client a = paired_client();
  testing::OtherDevice b(tmp.path() / "client2", server->invite());
  const std::vector<std::string> folders = {"slow1", "slow2", "slow1", "slow3", "slow1", "slow4", "slow1"};
  std::vector<std::future<Result<Response>>> asks;
  for (const auto& f : folders) {
    asks.push_back(std::async(std::launch::async, [&, f]() -> Result<Response> {
      const Request r = Request::CatalogList{"D", f};
      auto answer = rt.run(a.request(r));
      if (!answer) return answer.error();
      return std::move(answer->first);
    }));
  }
  ASSERT_TRUE(eventually([&] { return readings_held() == folders.size() && catalog->running() == 2; }));
  auto listed = std::async(std::launch::async, [&] { return b.list("small"); });
  const bool in_time = listed.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(in_time) << "the other device waited for the hanging readings";
  catalog->release();
  auto small = listed.get();
  ASSERT_TRUE(small.ok()) << small.error().to_string();
  EXPECT_EQ(small->size(), 10u);
  std::set<std::string> names;
  for (size_t i = 0; i < asks.size(); ++i) {
    auto answer = asks[i].get();
    ASSERT_TRUE(answer.ok()) << answer.error().to_string();
    auto* e = answer->get_if<Response::CatalogEntries>();
    ASSERT_TRUE(e) << protocol::to_json(*answer).substr(0, 200);
    EXPECT_EQ(e->entries.size(), protocol::kCatalogPage);
    EXPECT_EQ(e->entries.front().name, folders[i]);
    ASSERT_TRUE(e->listing);
    names.insert(*e->listing);
  }
  EXPECT_EQ(names.size(), folders.size());
  EXPECT_EQ(catalog->most, 2u);
  EXPECT_EQ(catalog->calls, (std::map<std::string, int>{{"slow1", 1}, {"slow2", 1}, {"slow3", 1}, {"slow4", 1}}));
  EXPECT_EQ(readings_held(), 0u);
}

// A device asks for the first pages of many folders of the catalogue while its two
// readings hang, and goes away: it hangs up, or drops the streams of its asks and keeps
// its connection. Each time, its asks that wait or join a reading leave; once the two
// readings end, no other folder is read, for nobody.
TEST_F(Link, AsksOfADeviceThatGoesAwayLeaveNoReadingBehind) {
  auto catalog = hold_catalog();
  const auto folder = tmp.path() / "device";
  testing::OtherDevice device(folder, server->invite());
  ASSERT_TRUE(device.client);
  // Asks of `d` for the first pages of `folders`, sent and not yet answered.
  auto ask = [&](testing::OtherDevice& d, const std::vector<std::string>& folders) {
    std::vector<p2p::RecvStream> asks;
    for (const auto& f : folders) {
      const Request r = Request::CatalogList{"D", f};
      auto sent = d.rt.run(d.client->send(r));
      EXPECT_TRUE(sent.ok()) << sent.error().to_string();
      if (sent) asks.push_back(std::move(*sent));
    }
    return asks;
  };
  auto reading = ask(device, {"busy1", "busy2"});
  ASSERT_TRUE(eventually([&] { return catalog->running() == 2; }));
  struct Case {
    const char* what;
    bool hangs_up;
  } cases[] = {{"it hangs up", true}, {"it drops the streams of its asks", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int round = 0; round < 3; ++round) {
      std::optional<testing::OtherDevice> again;
      if (c.hangs_up) again.emplace(folder, server->invite().addr);
      auto& d = c.hangs_up ? *again : device;
      std::vector<std::string> folders = {"busy1"};
      for (int i = 0; i < 8; ++i) folders.push_back("f" + std::to_string(round) + std::to_string(i));
      auto asks = ask(d, folders);
      ASSERT_TRUE(eventually([&] { return readings_held() == 2 + folders.size(); }));
      if (c.hangs_up) {
        d.client->close();
      } else {
        asks.clear();
      }
      EXPECT_TRUE(eventually([&] { return readings_held() == 2; }));
    }
  }
  catalog->release();
  EXPECT_TRUE(eventually([&] { return readings_held() == 0; }));
  EXPECT_EQ(catalog->calls, (std::map<std::string, int>{{"busy1", 1}, {"busy2", 1}}));
}

// A device's asks beyond its two readings at once wait their turn for a while at most
// (read on the server's clock), and are then told the computer is busy; a device may
// have only so many asks waiting, and one more is told so at once. The readings under
// way go on, and no folder asked for by those told is read.
TEST_F(Link, AWaitForATurnEndsAtItsDeadlineWithAClearError) {
  auto catalog = hold_catalog();
  testing::OtherDevice device(tmp.path() / "device", server->invite());
  ASSERT_TRUE(device.client);
  // The answer to a first page of `folder`: its first name, or the error's text.
  auto ask = [&](const std::string& folder) {
    return std::async(std::launch::async, [&, folder]() -> std::string {
      auto answer = device.rt.run(device.client->request(Request::CatalogList{"D", folder}));
      if (!answer) return answer.error().to_string();
      auto* e = answer->first.get_if<Response::CatalogEntries>();
      return e && !e->entries.empty() ? e->entries.front().name : protocol::to_json(answer->first);
    });
  };
  std::vector<std::future<std::string>> reading, waiting;
  for (const char* f : {"busy1", "busy2"}) reading.push_back(ask(f));
  ASSERT_TRUE(eventually([&] { return catalog->running() == 2; }));
  for (size_t i = 0; i < Readings::kWaitingPerHolder; ++i) waiting.push_back(ask("w" + std::to_string(i)));
  ASSERT_TRUE(eventually([&] { return readings_held() == 2 + Readings::kWaitingPerHolder; }));
  auto refused = ask("one more");
  ASSERT_EQ(refused.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(refused.get(), kBusyListingText);
  clock.advance(Listings::kWaitLimit - 1s);
  EXPECT_EQ(waiting.front().wait_for(200ms), std::future_status::timeout);
  clock.advance(1s);
  for (auto& w : waiting) {
    ASSERT_EQ(w.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(w.get(), kBusyListingText);
  }
  EXPECT_EQ(readings_held(), 2u);
  catalog->release();
  for (auto& r : reading) EXPECT_EQ(r.get().substr(0, 4), "busy");
  EXPECT_EQ(catalog->calls, (std::map<std::string, int>{{"busy1", 1}, {"busy2", 1}}));
  EXPECT_EQ(readings_held(), 0u);
}

// The server goes while two readings of its catalogue hang and a third ask waits its
// turn (an ask whose asker can't be watched, as a direct call is): the two end as the
// server goes, and the turn that comes then begins no reading, which would find the
// server's pool gone; that ask is answered that the server is stopping.
TEST_F(Link, ATurnThatComesAsTheServerGoesBeginsNoReading) {
  auto catalog = hold_catalog();
  const auto state = server->state();
  const auto peer = new_peer();
  ASSERT_TRUE(pair(*state, peer.to_hex(), server->invite().code, "Laptop", std::nullopt).ok());
  std::vector<std::future<Result<server::Answer>>> asks;
  auto ask = [&](const char* folder) {
    asks.push_back(std::async(std::launch::async, [&, folder] {
      return rt.run(server::respond(state, peer, Request::CatalogList{"D", folder}));
    }));
  };
  ask("busy1");
  ask("busy2");
  ASSERT_TRUE(eventually([&] { return catalog->running() == 2; }));
  ask("late");
  ASSERT_TRUE(eventually([&] { return readings_held() == 3; }));
  // The hanging readings end once the server has begun to go.
  std::thread release([&] {
    auto going = [&] {
      std::lock_guard lock(state->mu);
      return state->listings->stopped;
    };
    EXPECT_TRUE(eventually(going));
    catalog->release();
  });
  stop(server);
  server.reset();
  release.join();
  for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(asks[i].get().ok()) << i;
  auto late = asks[2].get();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().to_string(), "the server is stopping");
  EXPECT_EQ(catalog->calls, (std::map<std::string, int>{{"busy1", 1}, {"busy2", 1}}));
}

// A listing the computer no longer has when a later page is asked for (it expired here)
// is read again from its first page, up to kListTries times in all. The watcher of its
// pages is told of each page as it comes, and of each reading that starts again.
TEST_F(Link, AListingLostBetweenPagesIsReadAgainAFewTimesAtMost) {
  // Full pages only: the reader asks for a third, empty one.
  const size_t n = 2 * protocol::kListPage;
  testing::make_files(drive / "big", "f", 0, n);
  Client c = paired_client();
  const std::string gave_up = "the folder couldn't be listed in " + std::to_string(client::kListTries) +
                              " tries: " + protocol::kListingGoneText;
  struct Case {
    int lost;
    std::string outcome;
  } cases[] = {{0, "whole"}, {client::kListTries - 1, "whole"}, {client::kListTries, gave_up}};
  for (const auto& x : cases) {
    int lost = x.lost, firsts = 0;
    on_request([&](const Request& r) {
      auto* l = r.get_if<Request::ListDir>();
      if (!l) return;
      if (l->offset == 0) {
        ++firsts;
      } else if (lost > 0) {
        --lost;
        clock.advance(std::chrono::seconds(61));
      }
    });
    // Pages seen, each as its size, "again" before a reading that starts again.
    std::vector<std::string> seen;
    client::ListPage page = [&](uint64_t offset, std::optional<std::string> listing) {
      return c.list_page("D", "big", offset, std::move(listing));
    };
    auto listed = rt.run(client::list_all(page, [&](const std::vector<protocol::Entry>& entries, bool again) {
      if (again) seen.push_back("again");
      seen.push_back(std::to_string(entries.size()));
    }));
    on_request(nullptr);
    // Each reading but the last is lost after its first page; the last reads all three.
    std::vector<std::string> pages;
    for (int i = 0; i < std::min(x.lost + 1, client::kListTries); ++i) {
      if (i > 0) pages.push_back("again");
      pages.push_back(std::to_string(protocol::kListPage));
      if (i == x.lost) pages.insert(pages.end(), {std::to_string(protocol::kListPage), "0"});
    }
    EXPECT_EQ(seen, pages) << x.lost;
    bool whole = listed && listed->size() == n;
    for (size_t i = 0; whole && i < n; ++i) whole = (*listed)[i].name == testing::numbered("f", i);
    EXPECT_EQ(listed ? whole ? "whole" : "wrong" : listed.error().to_string(), x.outcome) << x.lost;
    EXPECT_EQ(firsts, std::min(x.lost + 1, client::kListTries)) << x.lost;
  }
}

// What the server answers before it has read a piece's bytes (a refusal, or where its
// copy stands) reaches the sender as such, not as the stopped stream its write ends with:
// asked and answered at once, or sent ahead and its answer read later (as reads ahead
// are, whose end the server may stop when it comes after the answer).
TEST_F(Link, AnAnswerGivenBeforeThePieceWasReadReachesTheSender) {
  auto paired = rt.run(Client::pair(endpoint, server->invite(), "Phone", protocol::DeviceKind::Phone));
  ASSERT_TRUE(paired.ok()) << paired.error().to_string();
  Client& c = paired->first;
  auto ask = [](Client& c, Request r, std::span<const uint8_t> raw) -> asio::awaitable<std::string> {
    auto a = co_await c.request(r, raw);
    co_return a ? protocol::to_json(a->first) : a.error().to_string();
  };
  auto send = [](Client& c, Request r, std::span<const uint8_t> raw) -> asio::awaitable<std::string> {
    auto sent = co_await c.send(r, raw);
    if (!sent) co_return sent.error().to_string();
    auto a = co_await Client::response(std::move(*sent));
    co_return a ? protocol::to_json(a->first) : a.error().to_string();
  };
  const std::string sha(64, 'a');
  const std::string nothing_yet = R"({"kind":"backup_status","received":0,"done":null})";
  ASSERT_EQ(rt.run(ask(c, Request::BackupBegin{"D", sha, 64 << 20, "clip.mov", 1'700'000'000}, {})), nothing_yet);
  const std::vector<uint8_t> piece(16 << 20, 1);  // more than the link takes in before the server stops it
  struct Case {
    Request write;
    std::string outcome;
  } cases[] = {{Request::BackupWrite{"D", sha, 5, piece.size()}, nothing_yet},
               {Request::BackupWrite{"E", sha, 0, piece.size()}, "no drive called E"}};
  for (const auto& x : cases) {
    EXPECT_EQ(rt.run(ask(c, x.write, piece)), x.outcome) << protocol::to_json(x.write);
    EXPECT_EQ(rt.run(send(c, x.write, piece)), x.outcome) << "sent ahead: " << protocol::to_json(x.write);
  }
}

TEST(FirstPiece, AcceptsOnlyWhatWasAskedFor) {
  struct Case {
    Response answer;
    std::string result;
  } cases[] = {
      {Response::FileData{10, 0, 10}, "10 10"},
      {Response::FileData{5'000'000, 0, 2'000'000}, "asked for 1048576 bytes at 0, the computer sent 2000000 at 0"},
      {Response::FileData{10, 5, 5}, "asked for 1048576 bytes at 0, the computer sent 5 at 5"},
      {Response::Drives{}, "unexpected response: "},
  };
  for (const auto& c : cases) {
    auto r = client::first_piece(c.answer, 0, 1'048'576);
    std::string got = r ? std::to_string(r->first) + " " + std::to_string(r->second) : r.error().to_string();
    EXPECT_EQ(got.substr(0, c.result.size()), c.result);
  }
}

}  // namespace
}  // namespace kv::remote
