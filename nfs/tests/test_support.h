/*
 * Lets a test drive an NFS server over a real loopback socket and see what reached the file system
 * behind it. Served starts the server over a FakeFs and runs it on background threads, while the
 * test thread uses RawClient to build a call, frame it, send it and block for the reply, which
 * parse_reply takes apart. FakeFs answers from its map and logs calls, so a test can tell a
 * refusal by the file system from one made before it. Those logs and counters are shared between
 * threads, hence the mutex and the atomics.
 */
#pragma once
// Test helpers: a scripted file system, a server running on its own threads, and a
// blocking RPC client that speaks raw records.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "nfs/src/rpc.h"
#include "nfs/src/server.h"
#include "nfs/src/xdr.h"

namespace kv::nfs::test {

// A small tree held in memory: folder 1 holds "a.txt" (id 2, "hello") and folder
// "sub" (id 3), which holds "b" (id 4). Handles are 8 bytes of id plus "TESTTAIL".
// Paths given to path_to_id and ids of operations are recorded.
class FakeFs : public FileSystem {
 public:
  struct Node {
    FileId parent;
    std::string name;
    bool dir;
    std::string content;
  };
  // The root is its own parent, so searches for children must skip id 1. The map and `caps` are
  // read without the lock, so change them only before the server starts.
  std::map<FileId, Node> nodes{{1, {1, "", true, ""}},
                               {2, {1, "a.txt", false, "hello"}},
                               {3, {1, "sub", true, ""}},
                               {4, {3, "b", false, "bee"}}};
  Capabilities caps = Capabilities::ReadOnly;
  // Guards `mount_paths` and `ops` only; a test reading `mount_paths` while the server runs must
  // hold it.
  std::mutex mu;
  std::vector<std::string> mount_paths;
  std::vector<std::string> ops;
  // Counts waits that ended by an exception, which is how use_awaitable reports a cancelled timer.
  std::atomic<int> cancelled{0};
  // Goes up just before a wait begins, "delay" included, so a test can poll it to know a call is
  // in flight before cancelling it.
  std::atomic<int> started_slow{0};

  void note(std::string op) {
    std::lock_guard lock(mu);
    ops.push_back(std::move(op));
  }
  std::vector<std::string> ops_seen() {
    std::lock_guard lock(mu);
    return ops;
  }

  // Waits "forever" (until cancelled) for names and paths starting with "slow";
  // "delay" waits 100 ms.
  asio::awaitable<void> maybe_wait(const std::string& name) {
    if (name.rfind("slow", 0) != 0 && name.rfind("/slow", 0) != 0 && name != "delay" && name != "/delay") co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(name.find("delay") != std::string::npos ? std::chrono::milliseconds(100) : std::chrono::hours(1));
    ++started_slow;
    try {
      co_await timer.async_wait(asio::use_awaitable);
    } catch (...) {
      // Rethrowing lets the cancellation end the calling operation too, instead of letting it go
      // on to an answer.
      ++cancelled;
      throw;
    }
  }

  // Throws for an unknown id, so callers check `nodes` first.
  Attr attr_of(FileId id) {
    const Node& n = nodes.at(id);
    Attr a;
    a.type = n.dir ? FileType::Dir : FileType::Reg;
    a.mode = n.dir ? 0555 : 0444;
    a.size = a.used = n.content.size();
    a.fileid = id;
    a.mtime = a.atime = a.ctime = Time{1700000000, 0};
    return a;
  }

  Capabilities capabilities() override { return caps; }
  FileId root_dir() override { return 1; }
  asio::awaitable<Answer<FileId>> lookup(FileId dir, std::string name) override {
    // Logged before the wait, so a lookup that is later cancelled still shows in `ops`.
    note("lookup");
    co_await maybe_wait(name);
    if (!nodes.count(dir)) co_return Stat::Stale;
    if (!nodes.at(dir).dir) co_return Stat::NotDir;
    for (auto& [id, n] : nodes)
      if (id != 1 && n.parent == dir && n.name == name) co_return id;
    co_return Stat::NoEnt;
  }
  asio::awaitable<Answer<Attr>> getattr(FileId id) override {
    if (!nodes.count(id)) co_return Stat::Stale;
    co_return attr_of(id);
  }
  asio::awaitable<Answer<Attr>> setattr(FileId, SetAttr) override { note("setattr"); co_return Stat::RoFs; }
  asio::awaitable<Answer<ReadResult>> read(FileId id, std::uint64_t offset, std::uint32_t count) override {
    note("read");
    if (!nodes.count(id)) co_return Stat::Stale;
    const Node& n = nodes.at(id);
    if (n.dir) co_return Stat::IsDir;
    ReadResult r;
    // For "hello", offset 3 and count 10 give "lo" with eof set; offset 0 and count 2 give "he"
    // without eof. An offset at or past the end gives no data and eof, and the test keeps the
    // subtraction below from wrapping.
    if (offset < n.content.size()) {
      auto len = std::min<std::uint64_t>(count, n.content.size() - offset);
      r.data.resize(len);
      std::memcpy(r.data.data(), n.content.data() + offset, len);
    }
    r.eof = offset + r.data.size() >= n.content.size();
    co_return r;
  }
  asio::awaitable<Answer<Attr>> write(FileId, std::uint64_t, std::vector<std::uint8_t>) override {
    note("write");
    co_return Stat::RoFs;
  }
  asio::awaitable<Answer<std::pair<FileId, Attr>>> create(FileId, std::string, SetAttr) override {
    note("create");
    co_return Stat::RoFs;
  }
  asio::awaitable<Answer<FileId>> create_exclusive(FileId, std::string) override {
    note("create_exclusive");
    co_return Stat::RoFs;
  }
  asio::awaitable<Answer<std::pair<FileId, Attr>>> mkdir(FileId, std::string) override {
    note("mkdir");
    co_return Stat::RoFs;
  }
  asio::awaitable<Stat> remove(FileId, std::string) override {
    note("remove");
    co_return Stat::RoFs;
  }
  asio::awaitable<Stat> rename(FileId, std::string, FileId, std::string) override {
    note("rename");
    co_return Stat::RoFs;
  }
  asio::awaitable<Answer<DirPage>> readdir(FileId dir, FileId start_after, std::size_t max_entries) override {
    note("readdir");
    if (!nodes.count(dir)) co_return Stat::Stale;
    if (!nodes.at(dir).dir) co_return Stat::NotDir;
    // The map is ordered, so children come in ascending id order, the same on each call; resuming
    // after an id depends on that.
    std::vector<FileId> kids;
    for (auto& [id, n] : nodes)
      if (id != 1 && n.parent == dir) kids.push_back(id);
    std::size_t pos = 0;
    // Zero starts from the beginning; another value must be the id of a child of this folder. In
    // folder 1, resuming after 2 with room for one entry gives position 1, the entry 3, and end
    // set, as 1 + 1 reaches the 2 children.
    if (start_after != 0) {
      auto it = std::find(kids.begin(), kids.end(), start_after);
      if (it == kids.end()) co_return Stat::BadCookie;
      pos = std::size_t(it - kids.begin()) + 1;
    }
    DirPage page;
    for (std::size_t i = pos; i < kids.size() && page.entries.size() < max_entries; ++i)
      page.entries.push_back({kids[i], nodes.at(kids[i]).name, attr_of(kids[i]), kids[i]});
    page.end = pos + page.entries.size() >= kids.size();
    co_return page;
  }
  asio::awaitable<Answer<std::pair<FileId, Attr>>> symlink(FileId, std::string, std::string, SetAttr) override {
    note("symlink");
    co_return Stat::RoFs;
  }
  asio::awaitable<Answer<std::string>> readlink(FileId) override { co_return Stat::NotSupp; }
  Handle id_to_fh(FileId id) override {
    Handle h;
    // Lowest byte first: id 3 becomes 03, seven zero bytes, then the tail.
    for (int i = 0; i < 8; ++i) h.push_back(std::uint8_t(id >> (8 * i)));
    for (char c : std::string_view("TESTTAIL")) h.push_back(std::uint8_t(c));
    return h;
  }
  Answer<FileId> fh_to_id(std::span<const std::uint8_t> h) override {
    // The size test must come first, as the tail comparison steps 8 bytes in. Whether the id
    // exists isn't checked here: a well-formed handle to an unknown id is answered Stale by the
    // operations that look it up.
    if (h.size() != 16 || std::string(h.begin() + 8, h.end()) != "TESTTAIL") return Stat::BadHandle;
    FileId id = 0;
    for (int i = 0; i < 8; ++i) id |= FileId(h[i]) << (8 * i);
    return id;
  }
  asio::awaitable<Answer<FileId>> path_to_id(std::string path) override {
    {
      // The lock's scope ends before the wait, since a coroutine may resume on the other thread
      // and a mutex must be unlocked by the one that locked it.
      std::lock_guard lock(mu);
      mount_paths.push_back(path);
    }
    co_await maybe_wait(path);
    // An empty path and one made only of slashes both mean the root.
    if (path.find_first_not_of('/') == std::string::npos) co_return FileId(1);
    if (path == "/sub") co_return FileId(3);
    co_return Stat::NoEnt;
  }
};

// A server on 127.0.0.1 run by two threads for the life of the fixture.
class Served {
 public:
  explicit Served(std::shared_ptr<FileSystem> fs, ServerOptions options = {}) {
    if (options.export_name.empty()) options.export_name = "secret";
    auto started = Server::start(io_.get_executor(), std::move(fs), options);
    if (!started.ok()) throw std::runtime_error(started.error().to_string());
    server_ = *started;
    // Threads start last, so a failed start throws with none left to join.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Served() {
    // Order matters: the server stops first, then dropping the work guard lets run() return once
    // nothing is pending, and only then can the joins finish.
    server_->stop();
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return server_->port(); }
  Server& server() { return *server_; }

 private:
  // Declared first so that it is destroyed last, after the guard and the server that use it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::shared_ptr<Server> server_;
  std::vector<std::thread> threads_;
};

// Builds call records; reads reply records.
struct RawClient {
  asio::io_context io;
  asio::ip::tcp::socket socket{io};

  // `receive_buffer`: the socket's receive buffer in bytes (0: the system's).
  explicit RawClient(std::uint16_t port, int receive_buffer = 0) {
    socket.open(asio::ip::tcp::v4());
    // Set before connecting, because TCP settles its window scaling during the handshake.
    if (receive_buffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
  }

  // Whether the server closes the connection within `limit` (nothing may be
  // left to read before the end).
  bool closed_within(std::chrono::milliseconds limit) {
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, int(limit.count())) != 1) return false;
    char c;
    // Poll also wakes for data, so a peek tells them apart: 0 is the end of the stream, negative
    // an error such as a reset, positive a waiting byte, which stays unread for receive().
    return ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }

  // A call header with AUTH_NONE (or the given credential) and no arguments yet.
  static XdrWriter call(std::uint32_t xid, std::uint32_t prog, std::uint32_t vers, std::uint32_t proc,
                        bool auth_sys = false) {
    XdrWriter w;
    w.u32(xid);
    w.u32(0);
    w.u32(2);
    w.u32(prog);
    w.u32(vers);
    w.u32(proc);
    if (auth_sys) {
      XdrWriter body;
      // The AUTH_SYS body in order: stamp, machine name, uid, gid, then a list of one further
      // group. It is built apart because it travels as one opaque with its length in front.
      body.u32(0);
      body.string("host");
      body.u32(1000);
      body.u32(1000);
      body.u32(1);
      body.u32(1000);
      w.u32(kAuthSys);
      w.opaque(body.bytes());
    } else {
      w.u32(kAuthNone);
      w.u32(0);
    }
    w.u32(kAuthNone);
    w.u32(0);
    return w;
  }

  // One record sent as one fragment.
  static std::vector<std::uint8_t> framed(const std::vector<std::uint8_t>& record) {
    XdrWriter w;
    // The top bit marks the last fragment and the other 31 hold the length: a 40-byte call, with
    // AUTH_NONE and no arguments, gets 0x80000028.
    w.u32(0x80000000u | std::uint32_t(record.size()));
    auto out = w.take();
    out.insert(out.end(), record.begin(), record.end());
    return out;
  }

  void send_raw(const std::vector<std::uint8_t>& bytes) { asio::write(socket, asio::buffer(bytes)); }
  void send(XdrWriter& w) { send_raw(framed(w.bytes())); }

  // The next reply record, or none at end of stream.
  std::optional<std::vector<std::uint8_t>> receive() {
    std::vector<std::uint8_t> record;
    for (;;) {
      std::uint8_t h[4];
      std::error_code ec;
      asio::read(socket, asio::buffer(h), ec);
      if (ec) return std::nullopt;
      std::uint32_t mark = std::uint32_t(h[0]) << 24 | std::uint32_t(h[1]) << 16 | std::uint32_t(h[2]) << 8 | h[3];
      std::size_t old = record.size();
      record.resize(old + (mark & 0x7fffffff));
      asio::read(socket, asio::buffer(record.data() + old, mark & 0x7fffffff), ec);
      if (ec) return std::nullopt;
      if (mark & 0x80000000u) return record;
    }
  }
};

// The parts of a reply: xid, reply_stat, then for accepted replies the accept
// status and a reader positioned on the result.
struct ParsedReply {
  std::uint32_t xid = 0;
  std::uint32_t reply_stat = 0;  // 0 accepted, 1 denied
  std::uint32_t stat = 0;        // accept_stat, or reject_stat when denied
  std::vector<std::uint8_t> record;
  // Kept as an offset into `record` rather than a reader, so it still holds when the struct is
  // moved or copied.
  std::size_t body = 0;
  XdrReader rest() const { return XdrReader(std::span(record).subspan(body)); }
};

inline ParsedReply parse_reply(std::vector<std::uint8_t> record) {
  ParsedReply p;
  p.record = std::move(record);
  XdrReader r(p.record);
  p.xid = r.u32();
  EXPECT_EQ(r.u32(), 1u);
  p.reply_stat = r.u32();
  // Only accepted replies carry a verifier (flavour, then opaque body) before the status. With an
  // empty verifier the result starts at byte 24; in a denied reply `body` is 16.
  if (p.reply_stat == 0) {
    r.u32();
    r.opaque(400);
  }
  p.stat = r.u32();
  EXPECT_TRUE(r.ok());
  p.body = r.position();
  return p;
}

}  // namespace kv::nfs::test
