// Fuzzes the RPC record reader, the call header and credential decoding and every
// MOUNT and NFSv3 argument decoder: the input is a TCP byte stream, each record it
// holds is dispatched to a small in-memory file system.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <cstring>

#include "nfs/src/dispatch.h"

namespace {

using namespace kv::nfs;

// Folder 1 holds file 2 ("f", 10 bytes) and folder 3 ("d"). Handles: id, then "FUZZTAIL".
class TinyFs : public FileSystem {
 public:
  // The ids run from 1 to 3 without gaps. fh_to_id accepts whatever id sits in front of the right
  // tail, so fuzzed handles carry unknown ids into the operations; lookup, getattr and readdir
  // test for that here and answer Stale.
  static bool known(FileId id) { return id >= 1 && id <= 3; }
  // Must agree with the rest of the class: read serves exactly 10 bytes for file 2, and readdir
  // hands out these same attributes. An id other than 2 comes out as a folder, so callers check
  // known() first.
  static Attr attr(FileId id) {
    Attr a;
    a.type = id == 2 ? FileType::Reg : FileType::Dir;
    a.mode = id == 2 ? 0444 : 0555;
    a.size = id == 2 ? 10 : 0;
    a.fileid = id;
    return a;
  }
  Capabilities capabilities() override { return Capabilities::ReadOnly; }
  FileId root_dir() override { return 1; }
  asio::awaitable<Answer<FileId>> lookup(FileId dir, std::string name) override {
    if (!known(dir)) co_return Stat::Stale;
    if (dir == 2) co_return Stat::NotDir;
    if (dir == 1 && name == "f") co_return FileId(2);
    if (dir == 1 && name == "d") co_return FileId(3);
    co_return Stat::NoEnt;
  }
  asio::awaitable<Answer<Attr>> getattr(FileId id) override {
    if (!known(id)) co_return Stat::Stale;
    co_return attr(id);
  }
  asio::awaitable<Answer<Attr>> setattr(FileId, SetAttr) override { co_return Stat::RoFs; }
  // Serves ten 'x' bytes. Offset 4 with count 100 gives min(100, 6) = 6 bytes and eof, since 4 + 6
  // reaches 10; offset 4 with count 3 gives 3 bytes and no eof.
  asio::awaitable<Answer<ReadResult>> read(FileId id, std::uint64_t offset, std::uint32_t count) override {
    if (id != 2) co_return Stat::IsDir;
    ReadResult r;
    // The test on offset keeps 10 - offset from wrapping around to a huge unsigned number; at or
    // past the end the data stays empty and eof is set.
    if (offset < 10) r.data.assign(std::min<std::uint64_t>(count, 10 - offset), 'x');
    r.eof = offset + r.data.size() >= 10;
    co_return r;
  }
  asio::awaitable<Answer<Attr>> write(FileId, std::uint64_t, std::vector<std::uint8_t>) override { co_return Stat::RoFs; }
  asio::awaitable<Answer<std::pair<FileId, Attr>>> create(FileId, std::string, SetAttr) override { co_return Stat::RoFs; }
  asio::awaitable<Answer<FileId>> create_exclusive(FileId, std::string) override { co_return Stat::RoFs; }
  asio::awaitable<Answer<std::pair<FileId, Attr>>> mkdir(FileId, std::string) override { co_return Stat::RoFs; }
  asio::awaitable<Stat> remove(FileId, std::string) override { co_return Stat::RoFs; }
  asio::awaitable<Stat> rename(FileId, std::string, FileId, std::string) override { co_return Stat::RoFs; }
  // An entry's cookie equals its file id, so a listing resumes by mapping the cookie back to a
  // position. With max_entries 1 the first page holds "f" and end is false; start_after 2 then
  // gives pos 1, "d" and end true.
  asio::awaitable<Answer<DirPage>> readdir(FileId dir, FileId start_after, std::size_t max_entries) override {
    if (!known(dir)) co_return Stat::Stale;
    // Folder 3 exists but is empty, so its listing ends at once, whatever the cookie.
    if (dir != 1) co_return dir == 2 ? Answer<DirPage>(Stat::NotDir) : Answer<DirPage>(DirPage{{}, true});
    std::vector<DirEntry> all = {{2, "f", attr(2), 2}, {3, "d", attr(3), 3}};
    std::size_t pos = 0;
    if (start_after == 2) pos = 1;
    else if (start_after == 3) pos = 2;
    else if (start_after != 0) co_return Stat::BadCookie;
    DirPage page;
    for (std::size_t i = pos; i < all.size() && page.entries.size() < max_entries; ++i) page.entries.push_back(all[i]);
    page.end = pos + page.entries.size() >= all.size();
    co_return page;
  }
  asio::awaitable<Answer<std::pair<FileId, Attr>>> symlink(FileId, std::string, std::string, SetAttr) override {
    co_return Stat::RoFs;
  }
  asio::awaitable<Answer<std::string>> readlink(FileId) override { co_return Stat::NotSupp; }
  Handle id_to_fh(FileId id) override {
    Handle h(16);
    std::memcpy(h.data(), &id, 8);
    std::memcpy(h.data() + 8, "FUZZTAIL", 8);
    return h;
  }
  // Size is tested before the tail is compared, because memcmp reads bytes 8 to 15. The id itself
  // is not judged here.
  Answer<FileId> fh_to_id(std::span<const std::uint8_t> h) override {
    if (h.size() != 16 || std::memcmp(h.data() + 8, "FUZZTAIL", 8) != 0) return Stat::BadHandle;
    FileId id;
    std::memcpy(&id, h.data(), 8);
    return id;
  }
  asio::awaitable<Answer<FileId>> path_to_id(std::string path) override {
    if (path.find_first_not_of('/') == std::string::npos) co_return FileId(1);
    co_return Stat::NoEnt;
  }
};

}  // namespace

// Runs one input from byte stream to checked replies. The dispatcher is static and so shared by
// every input, while the reader, the records and the io_context are made afresh. A reply that
// breaks one of the two size rules traps, which the fuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto dispatcher = std::make_shared<Dispatcher>(std::make_shared<TinyFs>(), "x");
  RecordReader reader(64 * 1024);
  std::vector<std::vector<std::uint8_t>> records;
  // When the stream is refused, the records already cut from it are dropped too, so nothing is
  // dispatched for that input.
  if (!reader.feed({data, size}, records).ok()) records.clear();
  asio::io_context io;
  // Each coroutine keeps a reference to its record. That holds because `records` is not changed
  // after this point and outlives io.run(), which returns once the spawned work is done.
  for (auto& record : records) {
    asio::co_spawn(
        io,
        [&record]() -> asio::awaitable<void> {
          auto reply = co_await dispatcher->dispatch(record);
          if (reply) {
            // A reply's record mark must describe exactly what follows it.
            std::size_t len = reply->head.size() - 4 + reply->data.size() + xdr_pad(reply->data.size());
            XdrReader mark(reply->head);
            // The top bit of a record mark flags the last fragment and the lower 31 bits give the
            // length, hence the mask. The four bytes of the mark itself are not counted, but the
            // padding after the data is.
            if ((mark.u32() & 0x7fffffffu) != len) __builtin_trap();
            // The connection's reply budget counts on this estimate.
            if (reply->size() > reply_bound(record)) __builtin_trap();
          }
        },
        asio::detached);
  }
  io.run();
  return 0;
}
