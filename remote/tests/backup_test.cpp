// The backup store and the three backup requests, sent over an in-memory stream.

#include <fcntl.h>
#include <linux/fs.h>
#include <sodium.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "core/src/fs.h"
#include "remote/src/protocol/exchange.h"
#include "remote/src/protocol/pipe.h"
#include "remote/tests/server_fixture.h"

namespace kv::remote {
namespace KV_UNITY_ID {

using protocol::Request;
using protocol::Response;
using Status_ = Response::BackupStatus;

// The 32-byte digest becomes 64 lower-case hex digits; the 65th char of `hex` is for the
// terminating NUL. Lower case matters: the server refuses upper-case digits as "not a SHA-256".
std::string sha_of(std::string_view bytes) {
  unsigned char d[32];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, d, sizeof d);
  return hex;
}

// Sets or clears the immutable flag; false when the file system can't.
bool immutable(const std::filesystem::path& p, bool on) {
  // O_DIRECTORY makes this work on folders only; a plain file fails to open and gives false.
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  // The flags read before are kept and just this one bit changes. If reading them failed, `done`
  // is already false and the next line skips the write, so flags that were never read aren't
  // stored.
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

// Fixture for the tests that talk to the server. Each call of `send` is a stream of its own, while
// `state`, `drive` and `phone` last for the whole test, so a `begin` and the `put` calls after it
// work on the same partial file, as separate streams from one phone would.
class Backups : public testing::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    // The base set-up has to come first; pairing then makes the phone a known peer before a test
    // sends anything.
    pair_peer(phone, protocol::DeviceKind::Phone);
  }
  // One exchange through the stream task, as a peer's stream would carry it.
  Response send(const Request& request, std::string_view raw = {}) {
    asio::io_context io;
    // Keeps `io.run()` going until the answer is in, even at a moment when neither coroutine has
    // work queued.
    auto guard = asio::make_work_guard(io);
    auto [client, server] = protocol::make_pipe(io.get_executor());
    std::optional<Response> out;
    auto serve = [&]() -> asio::awaitable<void> {
      auto watch = server::unwatched(phone.to_hex());
      (void)co_await server::handle_stream(state, phone, watch, *server);
      server.reset();
    };
    auto ask = [&, c = client.get()]() -> asio::awaitable<void> {
      std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
      auto r = co_await protocol::exchange(*c, request, bytes);
      // A failed exchange is turned into an error response as well, so `out` is set either way
      // before it is read below.
      out = r ? *r : protocol::error_answer(r.error());
      // The stream ends for the server too; the run ends once it is done.
      client.reset();
      // With the guard gone, `io.run()` returns once the server's coroutine has finished too. So
      // when `send` returns, the server is done with the request and a test can look at the disk
      // at once.
      guard.reset();
    };
    asio::co_spawn(io, serve, asio::detached);
    asio::co_spawn(io, ask, asio::detached);
    // Both coroutines run here, on the calling thread, and use this function's locals by
    // reference; the locals have to outlive this call.
    io.run();
    return *out;
  }
  std::string error(const Request& request, std::string_view raw = {}) {
    auto r = send(request, raw);
    auto* e = r.get_if<Response::Error>();
    // An unexpected success comes back as its JSON in brackets, so a failed comparison shows what
    // the server answered instead of an error.
    return e ? e->message : "(answered " + protocol::to_json(r) + ")";
  }
  // The default time, 1'700'000'000, falls in November 2023 UTC, which is why the tests look for
  // their files under 2023/11.
  Response begin(const std::string& sha, uint64_t size, const std::string& name = "IMG 1.jpg",
                 std::optional<int64_t> created = 1'700'000'000) {
    return send(Request::BackupBegin{"D", sha, size, name, created});
  }
  Response put(const std::string& sha, uint64_t offset, std::string_view bytes) {
    // The announced length is taken from the bytes themselves, so the two agree. Tests that need
    // another combination build the request by hand and use `error`.
    return send(Request::BackupWrite{"D", sha, offset, bytes.size()}, bytes);
  }
  std::filesystem::path folder() { return drive / "Kelvarun Backups" / "Laptop"; }

  p2p::EndpointId phone = new_peer();
};

TEST_F(Backups, AFileArrivesInPiecesAndIsStoredOnce) {
  const std::string content = "0123456789abcdefghij";
  const std::string sha = sha_of(content);
  auto targets = send(Request::BackupTargets{});
  // The last figure is the room offered: 7 GB free less the 5% of 100 GB that is kept free leaves
  // 2 GB.
  EXPECT_EQ(targets, Response(Response::BackupTargets{
                         true, {{"D", 100'000'000'000, 7'000'000'000}}, "Kelvarun Backups/Laptop", {2'000'000'000}}));
  // The first value of a status is how many bytes the server holds, which is where the next piece
  // must start; the second is the stored path, set only once the file is complete.
  EXPECT_EQ(begin(sha, content.size()), Response(Status_{0, std::nullopt}));
  EXPECT_EQ(put(sha, 0, content.substr(0, 8)), Response(Status_{8, std::nullopt}));
  // A piece at another offset is answered with what the computer holds.
  EXPECT_EQ(put(sha, 0, content.substr(0, 8)), Response(Status_{8, std::nullopt}));
  // The remaining 12 bytes from offset 8 make up the 20, so this answer carries the path.
  EXPECT_EQ(put(sha, 8, content.substr(8)),
            Response(Status_{20, std::string("Kelvarun Backups/Laptop/2023/11/IMG 1.jpg")}));
  const auto stored = folder() / "2023" / "11" / "IMG 1.jpg";
  EXPECT_EQ(*fs::read_file(stored), content);
  struct stat st {};
  ::stat(stored.c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'700'000'000);
  auto ledger = fs::read_file(folder() / ".tarvolk" / "backed-up.jsonl");
  ASSERT_TRUE(ledger.ok());
  // Position 0 means the entry is the first thing in the ledger. The comparison stops at "at"
  // because the value after it differs from run to run.
  EXPECT_EQ(ledger->find(R"({"sha256":")" + sha + R"(","size":20,"path":"2023/11/IMG 1.jpg","at":)"), 0u);
  EXPECT_FALSE(std::filesystem::exists(folder() / ".tarvolk" / "partial" / (sha + ".json")));

  // Sent again: done at once. The owner deletes the copy: it is received again, under
  // the same name since that is free once more; another file of that name gets "(2)".
  EXPECT_EQ(begin(sha, 20), Response(Status_{20, std::string("Kelvarun Backups/Laptop/2023/11/IMG 1.jpg")}));
  std::filesystem::remove(stored);
  // The ledger still has an entry for this content, but the stored file is gone, so the server
  // asks for it from byte 0.
  EXPECT_EQ(begin(sha, 20), Response(Status_{0, std::nullopt}));
  EXPECT_TRUE(put(sha, 0, content).get_if<Status_>()->done);
  const std::string other = "another file";
  begin(sha_of(other), other.size());
  // This content has another hash but the same default name and month. The number goes before the
  // extension, and the first file stays as it is.
  EXPECT_EQ(*put(sha_of(other), 0, other).get_if<Status_>()->done, "Kelvarun Backups/Laptop/2023/11/IMG 1 (2).jpg");
}

TEST_F(Backups, RequestsAreCheckedBeforeAnythingIsWritten) {
  const std::string sha(64, 'a');
  EXPECT_EQ(error(Request::BackupBegin{"D", std::string(64, 'A'), 1, "n", std::nullopt}), "not a SHA-256");
  EXPECT_EQ(error(Request::BackupBegin{"D", std::string(63, 'a'), 1, "n", std::nullopt}), "not a SHA-256");
  EXPECT_EQ(error(Request::BackupWrite{"D", std::string(65, 'a'), 0, 0}), "not a SHA-256");
  // One byte over the limit of 16'777'216.
  EXPECT_EQ(error(Request::BackupWrite{"D", sha, 0, 16'777'217}, std::string(16'777'217, 'x')),
            "send at most 16777216 bytes at a time");
  // `rfind(text, 0)` finds a match only at the start, so this checks the fixed beginning and
  // leaves the rest of the message open.
  EXPECT_EQ(error(Request::BackupWrite{"D", sha, 0, 1}, "x").rfind("start the backup of this file first: ", 0), 0u);
  begin(sha, 10);
  // 5 + 6 = 11, one more than the 10 bytes announced.
  EXPECT_EQ(error(Request::BackupWrite{"D", sha, 5, 6}, "123456"), "that's more than the file's size");
  // UINT64_MAX + 1 wraps round to 0, which would look small enough if offset and length were
  // simply added up; the request must be refused all the same.
  EXPECT_EQ(error(Request::BackupWrite{"D", sha, UINT64_MAX, 1}, "1"), "that's more than the file's size");
  EXPECT_EQ(error(Request::BackupBegin{"E", sha, 1, "n", std::nullopt}), "no drive called E");
  ASSERT_TRUE(set_backup_allowed(*state, phone.to_hex(), false).ok());
  // Drive and hash are valid here, so the withdrawn permission is what the refusal comes from.
  EXPECT_EQ(error(Request::BackupBegin{"D", sha, 1, "n", std::nullopt}), backup::kNotAllowedText);
}

TEST_F(Backups, RoomIsCheckedAgainstWhatIsStillToCome) {
  const std::string sha(64, 'b');
  const std::string no_room =
      "Not enough space on D: Kelvarun keeps 5% of a drive free (5.0 GB on D), and it has 7.0 GB free. Free up "
      "space on it or choose another drive.";
  // The room is exactly 2'000'000'000 bytes, so this is one byte too many and the next request
  // just fits.
  EXPECT_EQ(error(Request::BackupBegin{"D", sha, 2'000'000'001, "n", std::nullopt}), no_room);
  EXPECT_EQ(begin(sha, 2'000'000'000), Response(Status_{0, std::nullopt}));
  EXPECT_EQ(put(sha, 0, std::string(1000, 'x')), Response(Status_{1000, std::nullopt}));
  // A resumed file needs room only for the rest; announcing it larger is checked again.
  EXPECT_EQ(begin(sha, 2'000'001'000), Response(Status_{1000, std::nullopt}));
  // 1000 bytes are held already, so 2'000'000'001 are still to come, again one over the room; the
  // request before it needed exactly 2'000'000'000.
  EXPECT_EQ(error(Request::BackupBegin{"D", sha, 2'000'001'001, "n", std::nullopt}), no_room);
  // Announcing it smaller than what arrived starts it over.
  EXPECT_EQ(begin(sha, 500), Response(Status_{0, std::nullopt}));
  EXPECT_EQ(std::filesystem::file_size(folder() / ".tarvolk" / "partial" / sha), 0u);
  // 5% of 20 GB would be 1 GB, less than the fixed minimum, so the text names the minimum and not
  // the percentage.
  EXPECT_EQ(backup::no_room("S", 20'000'000'000, 1'000),
            "Not enough space on S: Kelvarun always leaves 2.1 GB of a drive free, and it has 1.0 KB free. Free up "
            "space on it or choose another drive.");
}

// The drive's file system fills up while a file arrives (the room counted before was
// wrong, or something else took it): the phone is told which drive, as the room check
// tells it, not the system's bare text.
TEST_F(Backups, ADriveThatFillsUpDuringAFileIsNamed) {
  const std::string content(256 * 1024, 'f');
  const std::string sha = sha_of(content);
  const auto partial = folder() / ".tarvolk" / "partial";
  // 64 KiB of memory file system where the partial file is written.
  std::filesystem::create_directories(partial);
  // Mounting needs privileges, so the test is skipped where they are missing. The content is 256
  // KiB, four times what fits.
  if (::mount("kvtest", partial.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "can't mount";
  // A shared_ptr runs its deleter even for a null pointer, so the mount is taken away however the
  // test ends. MNT_DETACH lets that succeed even if something in it is still open.
  std::shared_ptr<void> unmount(nullptr, [&](void*) { ::umount2(partial.c_str(), MNT_DETACH); });
  EXPECT_EQ(begin(sha, content.size()), Response(Status_{0, std::nullopt}));
  const std::string text = error(Request::BackupWrite{"D", sha, 0, content.size()}, content);
  EXPECT_EQ(text.rfind("Not enough space on D: Kelvarun always leaves ", 0), 0u) << text;
  EXPECT_NE(text.find(", and it has "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" free. Free up space on it or choose another drive.")) << text;
}

TEST_F(Backups, ADamagedFileIsEmptiedAndAFailedMoveKeepsItForAnotherTry) {
  const std::string content = "the real content";
  const std::string sha = sha_of(content);
  begin(sha, content.size());
  // Both texts are 16 bytes long, so the size is right and only the hash gives the damage away.
  EXPECT_EQ(error(Request::BackupWrite{"D", sha, 0, content.size()}, "the fake content"),
            "the file didn't arrive intact; send it again");
  EXPECT_EQ(begin(sha, content.size()), Response(Status_{0, std::nullopt}));

  const auto month = folder() / "2023" / "11";
  std::filesystem::create_directories(month);
  // The flag stops new entries in the month folder even for root, which plain permission bits
  // would not, so the final move fails while the partial file can still be written.
  if (!immutable(month, true)) GTEST_SKIP() << "no immutable flag here";
  auto answer = error(Request::BackupWrite{"D", sha, 0, content.size()}, content);
  // Cleared before the checks, so that the move can succeed later and the folder can be deleted
  // again.
  immutable(month, false);
  EXPECT_EQ(answer.rfind("couldn't move the received file into Kelvarun Backups/Laptop: ", 0), 0u) << answer;
  // The verified file waits whole in its partial; the next begin stores it.
  EXPECT_EQ(std::filesystem::file_size(folder() / ".tarvolk" / "partial" / sha), content.size());
  // No further write is needed: `begin` finds all 16 bytes there and finishes the move itself.
  EXPECT_EQ(begin(sha, content.size()),
            Response(Status_{content.size(), std::string("Kelvarun Backups/Laptop/2023/11/IMG 1.jpg")}));
}

TEST_F(Backups, LinksInPlaceOfBackupFoldersAreRefused) {
  std::filesystem::create_directories(tmp.path() / "elsewhere");
  std::filesystem::create_directory_symlink(tmp.path() / "elsewhere", drive / "Kelvarun Backups");
  auto text = error(Request::BackupBegin{"D", std::string(64, 'c'), 1, "n", std::nullopt});
  EXPECT_EQ(text, "can't write to D: " + (drive / "Kelvarun Backups").string() + " isn't a plain folder");
  // The refusal comes before anything is created through the link.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path() / "elsewhere"));
}

TEST_F(Backups, OldFilesGoToTheirUtcMonthAndKeepTheirTime) {
  const std::string content = "old";
  begin(sha_of(content), 3, "scan.tif", -86'400 * 20);  // 1969-12-12
  auto r = put(sha_of(content), 0, content);
  EXPECT_EQ(*r.get_if<Status_>()->done, "Kelvarun Backups/Laptop/1969/12/scan.tif");
  struct stat st {};
  ::stat((folder() / "1969" / "12" / "scan.tif").c_str(), &st);
  // The time sent was negative; the stored file is expected to have one after 1970, unlike the
  // 2023 file, which gets exactly the time sent.
  EXPECT_GT(st.st_mtim.tv_sec, 0);
}

TEST(BackupNames, AreCleanedToOnePlainName) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"../../etc/passwd", "passwd"},
      {"C:\\Photos\\a:b?.jpg", "a-b-.jpg"},
      {"...", "file"},
      {" .hidden. ", "hidden"},
      {"", "file"},
      {"tab\there", "tab-here"},
      {std::string(296, 'x') + ".jpeg", std::string(195, 'x') + ".jpeg"},
      {std::string(289, 'x') + ".abcdefghij", std::string(200, 'x')},
      {std::string(199, 'x') + "\xC3\xA9" + "yy", std::string(199, 'x')},
  };
  // Names are cut to 200 bytes. A short extension survives: 195 + ".jpeg" is 200. The ten-letter
  // one is cut like any other text. The two-byte character after 199 letters would be split at
  // 200, so it is dropped whole and 199 remain.
  for (const auto& c : cases) EXPECT_EQ(backup::clean_name(c.in), c.out) << c.in;
  EXPECT_EQ(backup::folder_name(""), "Device");
  EXPECT_EQ(backup::unique_folder("Phone", {"Phone", "Phone (2)"}), "Phone (3)");
  // Names are compared with case, so "Phone" does not take "phone".
  EXPECT_EQ(backup::unique_folder("phone", {"Phone"}), "phone");
  EXPECT_EQ(backup::room(100'000'000'000, 7'000'000'000), 2'000'000'000u);
  // Less is free than must be kept, and the answer is 0 rather than a difference wrapped below
  // zero.
  EXPECT_EQ(backup::room(20'000'000'000, 1'000), 0u);
}

TEST(BackupGuard, OneWriterPerPartialFile) {
  auto store = std::make_shared<backup::Backups>();
  auto first = backup::WritingGuard::claim(store, "/x/partial/a");
  ASSERT_TRUE(first.ok());
  // A second claim on the same path fails at once instead of waiting for the first writer.
  EXPECT_EQ(backup::WritingGuard::claim(store, "/x/partial/a").error().to_string(), "this file is already being sent");
  // Destroys the guard held in the result, which gives the path free for the next claim.
  first->reset();
  EXPECT_TRUE(backup::WritingGuard::claim(store, "/x/partial/a").ok());
}

}  // namespace
}  // namespace kv::remote
