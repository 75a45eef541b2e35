// kvtool remote serve and the kvtool clients as separate processes over loopback QUIC.

#include <signal.h>
#include <sodium.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "core/src/fs.h"
#include "core/src/process.h"
#include "core/tests/not_a_file.h"
#include "core/tests/temp_dir.h"
#include "core/tests/tool_process.h"
#include "remote/src/ticket.h"
#include "remote/tests/other_device.h"

namespace KV_UNITY_ID {

using namespace std::chrono_literals;
const std::string kKvtool = std::string(KV_BINARY_DIR) + "/tools/kvtool";

using Child = kv::testing::ToolProcess;
// A limit on real time, so that a server that never starts fails the test instead of holding it.
constexpr auto kStartLimit = 60s;

struct Ran {
  int status;
  std::string out, err;
};

Ran kvtool(std::vector<std::string> args, std::chrono::seconds limit = 60s) {
  auto r = kv::process::run({.program = kKvtool, .args = args, .time_limit = limit, .extra_env = {"KV_P2P_RELAYS="}});
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  if (!r.ok()) return {-1, "", ""};
  return {r->exit_code, r->out, r->err};
}

std::string sha256(const std::string& bytes) {
  unsigned char d[32];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, d, sizeof d);
  return hex;
}

class RemoteProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kKvtool)) GTEST_SKIP() << "kvtool is not built";
    drive = tmp.path() / "drive";
    std::filesystem::create_directories(drive / "sub");
    std::filesystem::create_directories(tmp.path() / "outside");
  }
  void write(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // Starts the server; its first line is its id, address and an invite.
  void serve(std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
    std::vector<std::string> args = {"remote", "serve", "--config", (tmp.path() / "server").string(), "--name",
                                     "Studio", "--drive", "D=" + drive.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    env.push_back("KV_P2P_RELAYS=");
    server = std::make_unique<Child>(kKvtool, args, std::nullopt, env);
    ASSERT_EQ(server->failure(), "");
    const std::string line = server->line(kStartLimit);
    auto first = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(first.is_object()) << (server->timed_out() ? "the server printed nothing within a minute: " : "")
                                   << line;
    id = first["id"];
    addr = first["addr"].dump();
    ticket = first["ticket"];
  }
  Ran client(const std::string& name, std::vector<std::string> args, std::chrono::seconds limit = 60s) {
    std::vector<std::string> all = {"remote", args[0], "--config", (tmp.path() / name).string()};
    all.insert(all.end(), args.begin() + 1, args.end());
    return kvtool(all, limit);
  }

  kv::testing::TempDir tmp;
  std::filesystem::path drive;
  std::unique_ptr<Child> server;
  std::string id, addr, ticket;
};

TEST_F(RemoteProcesses, PairsOnceByTicketAndRefusesStrangers) {
  serve();
  auto paired = client("laptop", {"pair", ticket});
  ASSERT_EQ(paired.status, 0) << paired.err;
  EXPECT_EQ(nlohmann::json::parse(paired.out), nlohmann::json::parse(R"({"paired":true,"id":")" + id +
                                                                   R"(","name":"Studio"})"));
  auto again = client("other", {"pair", ticket});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "kvtool: this invite has expired or was already used\n");
  // A client that never paired, dialling by address, is refused everything.
  for (auto args : std::vector<std::vector<std::string>>{
           {"drives", addr}, {"ls", addr, "D", ""}, {"cat", addr, "D", "x"}}) {
    auto r = client("other", args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kvtool: this device isn't paired with this computer\n") << args[0];
  }
  auto drives = client("laptop", {"drives", id});
  ASSERT_EQ(drives.status, 0) << drives.err;
  EXPECT_EQ(nlohmann::json::parse(drives.out)["drives"][0]["name"], "D");
}

TEST_F(RemoteProcesses, ListsAndReadsByteExactWithinTheDrive) {
  std::string content(3'500'000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  write(drive / "sub" / "big.bin", content);
  write(drive / "b.txt", "bee");
  write(drive / ".hidden", "");
  write(tmp.path() / "outside" / "secret", "secret");
  std::filesystem::create_symlink(tmp.path() / "outside" / "secret", drive / "escape");
  std::filesystem::create_symlink("sub/big.bin", drive / "alias");
  serve();
  ASSERT_EQ(client("laptop", {"pair", ticket}).status, 0);

  auto ls = client("laptop", {"ls", id, "D", "/"});
  ASSERT_EQ(ls.status, 0) << ls.err;
  std::vector<std::string> names;
  const auto listing = nlohmann::json::parse(ls.out);
  for (auto& e : listing["entries"]) names.push_back(e["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"sub", "alias", "b.txt", "escape"}));

  struct Case {
    std::vector<std::string> range;
    size_t offset, len;
  } cases[] = {{{}, 0, content.size()},
               {{"--offset", "1000000", "--len", "1500000"}, 1'000'000, 1'500'000},
               {{"--offset", "3499999"}, 3'499'999, 1},
               {{"--offset", "3500000"}, 3'500'000, 0}};
  for (const auto& c : cases) {
    std::vector<std::string> args = {"cat", id, "D", "sub/big.bin"};
    args.insert(args.end(), c.range.begin(), c.range.end());
    auto r = client("laptop", args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sha256(r.out), sha256(content.substr(c.offset, c.len))) << c.offset;
  }
  auto past = client("laptop", {"cat", id, "D", "sub/big.bin", "--offset", "3500001"});
  EXPECT_EQ(past.err, "kvtool: offset is past the end of the file\n");
  auto inside = client("laptop", {"cat", id, "D", "alias", "--len", "10"});
  EXPECT_EQ(inside.out, content.substr(0, 10));
  auto outside = client("laptop", {"cat", id, "D", "escape"});
  EXPECT_EQ(outside.err, "kvtool: invalid path\n");
  EXPECT_EQ(client("laptop", {"ls", id, "D", "../"}).err, "kvtool: invalid path\n");
}

// Four readers of one folder on one paired device, each a kvtool of its own started at
// once, while entries of the folder come and go and each page comes a little late, so
// that the readers' pages come between each other's: each lists every entry that
// stayed throughout, and no entry twice.
TEST_F(RemoteProcesses, ReadersOfOneFolderOnOneDeviceEachListItWhole) {
  constexpr size_t kStable = 6'000, kGoing = 1'000;  // two pages
  kv::remote::testing::make_files(drive / "big", "s", 0, kStable);
  kv::remote::testing::make_files(drive / "big", "s", 0, kGoing, "-x");
  serve({}, {"KV_TEST_SLOW_LIST=big=200"});
  ASSERT_EQ(client("laptop", {"pair", ticket}).status, 0);
  std::atomic<bool> done{false};
  std::thread changes([&] {
    // Entries that sort first come, and twins of those that stay go, until the readers end.
    for (size_t i = 0; i < kGoing && !done; ++i) {
      std::filesystem::remove(drive / "big" / kv::remote::testing::numbered("s", i, "-x"));
      kv::remote::testing::make_files(drive / "big", "a", i, i + 1);
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<std::future<Ran>> readers;
  for (int i = 0; i < 4; ++i)
    readers.push_back(std::async(std::launch::async, [&] { return client("laptop", {"ls", id, "D", "big"}, 120s); }));
  for (auto& r : readers) {
    const Ran listed = r.get();
    ASSERT_EQ(listed.status, 0) << listed.err;
    const auto answer = nlohmann::json::parse(listed.out);
    std::vector<std::string> names;
    for (const auto& e : answer["entries"]) names.push_back(e["name"].get<std::string>());
    EXPECT_EQ(kv::remote::testing::missing_and_repeated(names, kStable), (std::pair<size_t, size_t>(0, 0)));
  }
  done = true;
  changes.join();
}

// One paired device asks, on four connections at once, for the first page of a large
// folder, twice over, and gives up on each: what the server holds grows by no more than
// a device may hold in listings (14 MiB here) beside what the same first pages of a
// folder of one page more than one page take, measured before in the same run. The
// readings under way count, and the readers of one reading hold it once.
TEST_F(RemoteProcesses, FirstPagesOfALargeFolderHoldNoMoreThanADevicesBound) {
  constexpr size_t kBound = size_t{14} << 20;
  kv::remote::testing::make_files(drive / "big", "IMG_", 0, 100'000, ".JPG");
  kv::remote::testing::make_files(drive / "small", "IMG_", 0, kv::remote::protocol::kListPage + 1, ".JPG");
  const auto heap_log = tmp.path() / "heap.log";
  serve({"--heap-log", heap_log.string()},
        {"KV_TEST_LISTING_BOUNDS=" + std::to_string(kBound) + "," + std::to_string(3 * kBound) + ",4"});
  if (HasFatalFailure()) return;
  auto ticket_of = kv::remote::Ticket::from_str(ticket);
  ASSERT_TRUE(ticket_of.ok());
  const auto device = tmp.path() / "device";
  std::vector<std::unique_ptr<kv::remote::testing::OtherDevice>> connections;
  connections.push_back(std::make_unique<kv::remote::testing::OtherDevice>(device, *ticket_of));
  for (int i = 1; i < 4; ++i)
    connections.push_back(std::make_unique<kv::remote::testing::OtherDevice>(device, ticket_of->addr));
  if (HasFailure()) return;
  // The server's heap now and at its most since the last time asked.
  size_t lines = 0;
  auto heap = [&]() -> std::pair<size_t, size_t> {
    server->signal(SIGUSR1);
    for (int i = 0; i < 3000; ++i) {
      std::ifstream in(heap_log);
      std::vector<std::string> all;
      for (std::string l; std::getline(in, l);) all.push_back(l);
      if (all.size() > lines) {
        lines = all.size();
        auto j = nlohmann::json::parse(all.back());
        return {j["heap"].get<size_t>(), j["peak"].get<size_t>()};
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the server told nothing of its heap";
    return {0, 0};
  };
  // How much the server's heap grows while every connection asks for the folder's first
  // page at once, twice over.
  auto growth = [&](const std::string& folder) -> size_t {
    const auto before = heap();
    for (int round = 0; round < 2; ++round) {
      std::vector<std::thread> asks;
      for (auto& c : connections)
        asks.emplace_back([&c, folder] { EXPECT_TRUE(c->first_pages({folder}).ok()); });
      for (auto& t : asks) t.join();
    }
    const auto after = heap();
    return after.second > before.first ? after.second - before.first : 0;
  };
  (void)growth("small");  // what the connections' first answers leave, once
  const size_t small = growth("small"), big = growth("big");
  EXPECT_LE(big, small + kBound) << "small " << small << ", big " << big;
}

TEST_F(RemoteProcesses, ABackupResumesAfterTheSenderIsKilled) {
  const auto backups = tmp.path() / "bk";
  std::filesystem::create_directories(backups);
  std::string content(24 * 1024 * 1024, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 40503u) >> 7);
  const auto file = tmp.path() / "clip.mov";
  write(file, content);
  serve({"--backup-root", backups.string()});
  ASSERT_EQ(client("phone", {"pair", ticket, "--kind", "phone", "--name", "My Phone"}).status, 0);

  // Sent in small pieces; killed once some of it has arrived.
  const auto partial = backups / "Kelvarun Backups" / "My Phone" / ".tarvolk" / "partial" / sha256(content);
  {
    Child sender(kKvtool,
                 {"remote", "backup", "--config", (tmp.path() / "phone").string(), id, file.string(), "--created",
                  "1700000000", "--drive", "bk", "--piece", "65536"},
                 std::nullopt, {"KV_P2P_RELAYS="});
    std::error_code ec;
    for (int i = 0; i < 6000; ++i) {
      if (std::filesystem::exists(partial, ec) && std::filesystem::file_size(partial, ec) > 1'000'000) break;
      std::this_thread::sleep_for(5ms);
    }
    sender.signal(SIGKILL);
    sender.wait(kStartLimit);
  }
  const auto held = std::filesystem::file_size(partial);
  EXPECT_GT(held, 0u);
  EXPECT_LT(held, content.size());
  // The killed sender's stream may still hold the file until the server finds its
  // connection gone (its idle time-out); the new sender waits for that, up to its patience.
  auto resumed = client("phone", {"backup", id, file.string(), "--created", "1700000000", "--drive", "bk"}, 180s);
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(nlohmann::json::parse(resumed.out),
            nlohmann::json::parse(R"({"kind":"backup_status","received":25165824,"done":"Kelvarun Backups/My Phone/2023/11/clip.mov"})"));
  auto stored = kv::fs::read_file(backups / "Kelvarun Backups" / "My Phone" / "2023" / "11" / "clip.mov");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(sha256(*stored), sha256(content));
  // The same file again is answered as done at once.
  auto repeated = client("phone", {"backup", id, file.string(), "--created", "1700000000", "--drive", "bk"});
  EXPECT_EQ(repeated.out, resumed.out);
}

// In the place of a state file, a named pipe, a socket or a link to a missing file: the
// command that reads it says at once which file and what is there, and leaves it. A server
// stops; a client dialling by address goes on without what it couldn't read, and writes
// none of it.
TEST_F(RemoteProcesses, StateFilesThatArentPlainFilesAreSaidAndLeft) {
  serve();
  ASSERT_EQ(client("laptop", {"pair", ticket}).status, 0);
  const auto owner = (tmp.path() / "owner").string(), laptop = (tmp.path() / "laptop").string();
  const std::string on_drive = "D=" + drive.string();
  const std::vector<std::string> serve_drives = {"remote", "serve", "--config", owner, "--name", "N", "--drive", on_drive};
  const std::vector<std::string> list_drive = {"remote", "ls", "--config", laptop, addr, "D", "/"};
  struct Case {
    std::filesystem::path file;
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {tmp.path() / "owner" / "server.key", serve_drives, 1},
      {tmp.path() / "owner" / "paired-devices.json", serve_drives, 1},
      {tmp.path() / "owner" / "shares.json", serve_drives, 1},
      {tmp.path() / "owner" / "share.key", {"share", "serve", "--config", owner, "--drive", on_drive}, 1},
      {tmp.path() / "laptop" / "device.key", list_drive, 1},
      {tmp.path() / "laptop" / "known-addresses.json", list_drive, 0},
  };
  for (const auto& odd : kv::testing::not_plain_files()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(odd.kind + ", " + c.file.filename().string());
      std::filesystem::create_directories(c.file.parent_path());
      const auto kept = kv::fs::read_file(c.file);
      std::filesystem::remove(c.file);
      ASSERT_TRUE(odd.put(c.file));
      auto r = kvtool(c.args);
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_NE(r.err.find("couldn't read " + c.file.filename().string() + ": " + odd.said(c.file)), std::string::npos)
          << r.err;
      EXPECT_TRUE(odd.still_there(c.file));
      std::filesystem::remove(c.file);
      if (kept) write(c.file, *kept);
    }
  }
}

TEST_F(RemoteProcesses, ASmallDriveHasNoRoomForBackups) {
  const auto small = tmp.path() / "small";
  std::filesystem::create_directories(small);
  if (::mount("kvtest", small.c_str(), "tmpfs", 0, "size=8m") != 0) GTEST_SKIP() << "can't mount a tmpfs";
  write(tmp.path() / "photo.jpg", std::string(1000, 'p'));
  serve({"--backup-root", small.string()});
  ASSERT_EQ(client("phone", {"pair", ticket, "--kind", "phone"}).status, 0);
  auto r = client("phone", {"backup", id, (tmp.path() / "photo.jpg").string(), "--created", "1700000000", "--drive",
                            "small"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("kvtool: Not enough space on small: Kelvarun always leaves 2.1 GB of a drive free, and it has ",
                        0),
            0u)
      << r.err;
  server.reset();
  ::umount2(small.c_str(), MNT_DETACH);
}

}  // namespace
