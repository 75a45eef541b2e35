// The recipient's download: answer texts, names, resume records, back-off, resuming a
// partial file against a real share server, and saving the finished item.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "core/src/fs.h"
#include "core/src/process.h"
#include "core/tests/temp_dir.h"
#include "p2p/src/relay_server.h"
#include "p2p/tests/network_namespace.h"
#include "remote/src/protocol/message_io.h"
#include "remote/src/quic_stream.h"
#include "remote/src/server/folder_listing.h"
#include "remote/src/server/listings.h"
#include "remote/src/server/server.h"
#include "remote/src/share/clock_wait.h"
#include "remote/src/share/download.h"
#include "remote/src/share/server.h"
#include "remote/src/share/store.h"
#include "remote/tests/other_device.h"
#include "remote/tests/run_util.h"

namespace KV_UNITY_ID {

using namespace kv;
using namespace kv::remote::share;
using kv::remote::DriveRoot;
using kv::remote::LocalServer;
using kv::remote::RootsProvider;
using kv::remote::ServerOptions;
namespace protocol = kv::remote::protocol;
using namespace std::chrono_literals;

TEST(ShareWait, OnTheSystemClockAWaitWithNothingToWatchSleepsUntilItsDeadline) {
  asio::io_context io;
  bool ended = false;
  auto wait = [&ended]() -> asio::awaitable<void> {
    co_await wait_on_clock(system_clock(), system_clock().now() + 200ms);
    ended = true;
  };
  asio::co_spawn(io, wait(), asio::detached);
  const auto start = std::chrono::steady_clock::now();
  const size_t handlers = io.run();
  EXPECT_TRUE(ended);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  // A handful of steps in all, not one every few milliseconds.
  EXPECT_LE(handlers, 4u);
}

TEST(ShareDownload, SenderAnswersDecideWhatHappensNext) {
  struct Case {
    Error error;
    Failure::Kind kind;
    std::string text;
  } cases[] = {
      {Error("this link has expired or been turned off"), Failure::Kind::Final, "The link has expired or been turned off."},
      {Error(kOtherEmailText), Failure::Kind::Final, "It isn't shared with your email address any more."},
      {Error("this file changed while it was being downloaded"), Failure::Kind::Changed, ""},
      {Error("your email address couldn't be confirmed; sign in again"), Failure::Kind::Unconfirmed, ""},
      {Error("this link has expired or been turned off").context("reading"), Failure::Kind::Other,
       "reading: this link has expired or been turned off"},
      {Error("connection lost"), Failure::Kind::Other, "connection lost"},
  };
  for (const auto& c : cases) {
    Failure f = Failure::from(c.error);
    EXPECT_EQ(f.kind, c.kind) << c.error.to_string();
    EXPECT_EQ(f.text, c.text);
  }
}

TEST(ShareDownload, NamesAreCheckedAndFreeNamesCounted) {
  for (const char* good : {"a", "holiday.jpg", "Ünïcode ✓", "x.y.z"}) EXPECT_TRUE(safe_name(good)) << good;
  for (std::string bad : {std::string(""), std::string(".hidden"), std::string("a:b"), std::string("a\\b"),
                          std::string("a/b"), std::string("a\0b", 3), std::string("tab\t"), std::string("\u202Etxt"),
                          std::string("\u2066x"), std::string("\xc2\x85"), std::string(256, 'a')}) {
    EXPECT_FALSE(safe_name(bad)) << bad;
  }
  struct Case {
    std::string name;
    bool dir;
    uint64_t n;
    std::string want;
  } cases[] = {{"holiday.jpg", false, 1, "holiday.jpg"}, {"holiday.jpg", false, 3, "holiday 3.jpg"},
               {"archive.tar.gz", false, 2, "archive.tar 2.gz"}, {"Photos", true, 2, "Photos 2"},
               {"v1.0", true, 2, "v1.0 2"}, {"README", false, 2, "README 2"}, {"notes.", false, 2, "notes 2."},
               {".profile", false, 2, ".profile 2"}};
  for (const auto& c : cases) EXPECT_EQ(candidate_name(c.name, c.dir, c.n), c.want);
}

TEST(ShareDownload, ResumeRecordIsCompactPrivateAndForgiving) {
  kv::testing::TempDir tmp;
  Resume r{100, 200, Partial{"a/b", protocol::FileStamp{5, std::nullopt}}};
  EXPECT_EQ(resume_to_text(r),
            R"({"started":100,"expires":200,"partial":{"path":"a/b","stamp":{"size":5,"modified":null}}})");
  EXPECT_EQ(resume_from_text(resume_to_text(r)).value(), r);
  EXPECT_EQ(resume_from_text(R"({"started":7,"extra":1})").value(), (Resume{7, std::nullopt, std::nullopt}));
  // Missing: made and written with started = now; damaged: a fresh record, not written.
  auto work = tmp / "work";
  EXPECT_EQ(load_resume(work, 42).value(), (Resume{42, std::nullopt, std::nullopt}));
  struct stat st {};
  ASSERT_EQ(::stat((work / "resume.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(kv::fs::write_atomic(work / "resume.json", "{").ok());
  EXPECT_EQ(load_resume(work, 43).value(), (Resume{43, std::nullopt, std::nullopt}));
  EXPECT_EQ(*kv::fs::read_file(work / "resume.json"), "{");
}

TEST(ShareDownload, SavingNeverOverwritesAndMarksEveryFile) {
  kv::testing::TempDir tmp;
  auto work = tmp / "work";
  std::filesystem::create_directories(work / "item" / "inner");
  std::ofstream(work / "item" / "inner" / "f.txt") << "data";
  std::ofstream(work / "resume.json") << "{}";
  std::filesystem::create_directories(tmp / "dest" / "Photos");
  std::filesystem::create_symlink("nowhere", tmp / "dest" / "Photos 2");  // dangling: taken
  Downloaded d{work / "item", "Photos", true, {}};
  auto saved = save_into(d, work, tmp / "dest", "https://share.kelvarun.net/s#origin");
  ASSERT_TRUE(saved.ok()) << saved.error().to_string();
  EXPECT_EQ(*saved, tmp / "dest" / "Photos 3");
  EXPECT_FALSE(std::filesystem::exists(work));
  char buf[256];
  for (auto p : {*saved, *saved / "inner", *saved / "inner" / "f.txt"}) {
    ssize_t n = ::getxattr(p.c_str(), kOriginAttribute, buf, sizeof buf);
    ASSERT_GT(n, 0) << p;
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "https://share.kelvarun.net/s#origin");
  }
  // Copying (as across file systems) refuses a target that exists.
  std::ofstream(tmp / "taken") << "keep";
  EXPECT_FALSE(copy_tree(*saved / "inner" / "f.txt", tmp / "taken").ok());
  EXPECT_EQ(*kv::fs::read_file(tmp / "taken"), "keep");
  ASSERT_TRUE(copy_tree(*saved, tmp / "copy").ok());
  EXPECT_EQ(*kv::fs::read_file(tmp / "copy" / "inner" / "f.txt"), "data");
}

// A folder on another file system than the temporary folder: /dev/shm, a memory file
// system; none when there is no such second file system here.
std::optional<std::filesystem::path> other_file_system(const std::filesystem::path& than) {
  struct stat a {}, b {};
  if (::stat(than.c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) return std::nullopt;
  std::string pattern = "/dev/shm/kvtest-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return std::filesystem::path(pattern);
}

// Saving onto another file system copies, since nothing can be moved there: the copy is
// whole under a free name, never partial or empty under any name.
TEST(ShareDownload, SavingOntoAnotherFileSystemCopiesWholeOrNothing) {
  kv::testing::TempDir tmp;
  auto other = other_file_system(tmp.path());
  if (!other) GTEST_SKIP() << "no second file system here";
  std::shared_ptr<void> cleanup(nullptr, [&](void*) { std::filesystem::remove_all(*other); });
  const std::string big(3 * 1024 * 1024 + 5, 'x');
  struct Case {
    std::string name;
    bool is_dir;
    std::string taken;  // already in the destination
    std::string want;
  } cases[] = {{"clip.bin", false, "clip.bin", "clip 2.bin"}, {"Photos", true, "Photos", "Photos 2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto work = tmp / ("work-" + c.name), dest = *other / ("dest-" + c.name);
    std::filesystem::create_directories(dest / c.taken);
    if (c.is_dir) {
      std::filesystem::create_directories(work / "item" / "inner");
      ASSERT_TRUE(kv::fs::write_atomic(work / "item" / "inner" / "big.bin", big).ok());
      ASSERT_TRUE(kv::fs::write_atomic(work / "item" / "small.txt", "small").ok());
    } else {
      ASSERT_TRUE(kv::fs::write_atomic(work / "item", big).ok());
    }
    Downloaded d{work / "item", c.name, c.is_dir, {}};
    auto saved = save_into(d, work, dest, "origin");
    ASSERT_TRUE(saved.ok()) << saved.error().to_string();
    EXPECT_EQ(*saved, dest / c.want);
    EXPECT_EQ(*kv::fs::read_file(c.is_dir ? *saved / "inner" / "big.bin" : *saved), big);
    if (c.is_dir) {
      EXPECT_EQ(*kv::fs::read_file(*saved / "small.txt"), "small");
    }
    EXPECT_FALSE(std::filesystem::exists(work));
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dest)) names.insert(e.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{c.taken, c.want}));
  }

  // A copy that fails part way (here, a file larger than this process may write) leaves
  // nothing in the destination and the staged item in the work folder, to be saved again.
  const auto work = tmp / "work-broken", dest = *other / "dest-broken";
  std::filesystem::create_directories(work / "item");
  ASSERT_TRUE(kv::fs::write_atomic(work / "item" / "a.txt", "a").ok());
  ASSERT_TRUE(kv::fs::write_atomic(work / "item" / "big.bin", big).ok());
  Downloaded d{work / "item", "Broken", true, {}};
  rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto old_signal = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 1024 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto saved = save_into(d, work, dest, "origin");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_signal);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().to_string().rfind("couldn't save to " + (dest / "Broken").string() + ": ", 0), 0u)
      << saved.error().to_string();
  EXPECT_TRUE(std::filesystem::is_empty(dest));
  EXPECT_TRUE(std::filesystem::exists(work / "item" / "a.txt"));
}

// An access whose sender is never reachable.
// The download folder named in user-dirs.dirs, its shell escapes undone; ~/Downloads when
// it names none. GLib keeps a folder it once read when a later file names none, so the
// rows without one come first.
TEST(ShareDownload, DownloadFolderIsTheUsersOwnWithItsEscapesUndone) {
  kv::testing::TempDir tmp;
  const char* home_env = std::getenv("HOME");
  ASSERT_TRUE(home_env && *home_env);
  const std::string home = home_env;
  const char* before = std::getenv("XDG_CONFIG_HOME");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  struct Row {
    const char* dirs;  // user-dirs.dirs, or none
    std::string folder;
  } rows[] = {
      {nullptr, home + "/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"Incoming\"\n", home + "/Downloads"},
      {"# written by hand\nXDG_MUSIC_DIR=\"/srv/music\"\nXDG_DOWNLOAD_DIR=\"/srv/a \\\"b\\\" \\\\c \\$d \\`e\"\n",
       "/srv/a \"b\" \\c $d `e"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/My \\$Files\"\n", home + "/My $Files"},
  };
  int n = 0;
  for (const auto& row : rows) {
    const auto config = tmp.path() / ("config" + std::to_string(n++));
    std::filesystem::create_directories(config);
    if (row.dirs) {
      ASSERT_TRUE(kv::fs::write_atomic(config / "user-dirs.dirs", row.dirs).ok());
    }
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    EXPECT_EQ(downloads_folder(), std::filesystem::path(row.folder)) << (row.dirs ? row.dirs : "no file");
  }
  if (saved) ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
}

class Offline : public ShareAccess {
 public:
  asio::awaitable<Status> prepare(const std::shared_ptr<p2p::Endpoint>&) override { co_return ok(); }
  asio::awaitable<Result<ShareClient>> connect(const std::shared_ptr<p2p::Endpoint>&) override {
    co_return Error("no route");
  }
  std::string origin() const override { return "o"; }
};

// A whole item whose saving failed waits in the work folder with its record; the next
// task saves it without reaching the sender, who may be gone by then. A task that finds
// the work folder locked by another ends at once and leaves it as it is.
TEST(ShareDownload, AnItemWhoseSavingFailedIsSavedAgainWithoutFetching) {
  ::setenv("KV_P2P_RELAYS", "", 1);
  kv::testing::TempDir tmp;
  const auto work = tmp / "work";
  std::filesystem::create_directories(work / "item");
  ASSERT_TRUE(kv::fs::write_atomic(work / "item" / "a.txt", "a").ok());
  ASSERT_TRUE(kv::fs::write_atomic(work / kStagedFile,
                                   staged_to_text(Downloaded{work / "item", "Photos", true, {"bad\x01name"}}))
                  .ok());
  ASSERT_TRUE(kv::fs::write_atomic(tmp / "blocked", "a file, not a folder").ok());
  FakeClock clock;
  auto run = [&](const std::filesystem::path& destination) -> std::optional<Result<Downloaded>> {
    asio::io_context io;
    std::optional<Result<Downloaded>> outcome;
    DownloadTask task;
    task.access = std::make_shared<Offline>();
    task.cell = std::make_shared<EndpointCell>();
    task.cell->bind_addr = p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
    task.work = work;
    task.destination = destination;
    task.report = [](const DownloadStatus&) {};
    task.clock = &clock;
    task.ended = [&](Result<Downloaded> r) { outcome.emplace(std::move(r)); };
    asio::co_spawn(io, run_download(std::move(task)), asio::detached);
    io.run_for(std::chrono::seconds(20));
    return outcome;
  };

  auto failed = run(tmp / "blocked" / "Downloads");
  ASSERT_TRUE(failed.has_value());
  ASSERT_FALSE(failed->ok());
  EXPECT_TRUE(load_staged(work).has_value());
  {
    auto lock = WorkLock::take(work);
    ASSERT_TRUE(lock.ok()) << lock.error().to_string();
    auto locked = run(tmp / "Downloads");
    ASSERT_TRUE(locked.has_value());
    ASSERT_FALSE(locked->ok());
    EXPECT_EQ(locked->error().to_string(), kAlreadyDownloadingText);
    EXPECT_FALSE(std::filesystem::exists(tmp / "Downloads"));
  }
  auto saved = run(tmp / "Downloads");
  ASSERT_TRUE(saved.has_value());
  ASSERT_TRUE(saved->ok()) << saved->error().to_string();
  EXPECT_EQ((*saved)->path, tmp / "Downloads" / "Photos");
  EXPECT_EQ((*saved)->skipped, std::vector<std::string>{"bad\x01name"});
  EXPECT_EQ(*kv::fs::read_file(tmp / "Downloads" / "Photos" / "a.txt"), "a");
  EXPECT_FALSE(std::filesystem::exists(work));

  // A record that doesn't match what is staged counts for nothing.
  std::filesystem::create_directories(work);
  ASSERT_TRUE(kv::fs::write_atomic(work / "item", "a file").ok());
  for (const std::string& record : {staged_to_text(Downloaded{work / "item", "Photos", true, {}}),
                                   staged_to_text(Downloaded{work / "item", ".hidden", false, {}}), std::string("{")}) {
    ASSERT_TRUE(kv::fs::write_atomic(work / kStagedFile, record).ok());
    EXPECT_FALSE(load_staged(work).has_value()) << record;
  }
}

// A sender that answers each request, on the stream it came on, with what `answer` gives
// for it; when it gives nothing, the sender closes the connection.
using Answer = std::optional<protocol::Response> (*)(const protocol::ShareRequest&);
asio::awaitable<void> serve_requests(p2p::Connection connection, Answer answer) {
  for (;;) {
    auto bi = co_await connection.accept_bi();
    if (!bi) co_return;
    kv::remote::QuicStream stream(std::move(*bi));
    auto request = co_await protocol::read_message<protocol::ShareRequest>(stream);
    if (!request) continue;
    std::optional<protocol::Response> reply = answer(*request);
    if (!reply) {
      connection.close(0, "gone");
      co_return;
    }
    if (co_await protocol::write_message(stream, *reply)) (void)co_await stream.finish();
  }
}

// A sender that describes a file and then closes the connection at its first read,
// before a byte of it has gone out.
std::optional<protocol::Response> describe_then_close(const protocol::ShareRequest& request) {
  if (!request.get_if<protocol::ShareRequest::Info>()) return std::nullopt;
  return protocol::Response::Shared{protocol::SharedItem{"clip.bin", false, 1000, std::nullopt, kNever}};
}

// Tries that fail at connecting, and tries that get as far as the item and report its
// progress at 0 but receive no byte: neither shortens the next wait.
TEST(ShareDownload, WaitsGrowToFiveMinutesAndEndAfterThirtyDays) {
  ::setenv("KV_P2P_RELAYS", "", 1);
  for (const bool reaches_sender : {false, true}) {
    SCOPED_TRACE(reaches_sender ? "described, then closed before any byte" : "no route");
    kv::testing::TempDir tmp;
    FakeClock clock;
    asio::io_context io;
    std::shared_ptr<ShareAccess> access = std::make_shared<Offline>();
    std::shared_ptr<p2p::Endpoint> sender, endpoint;
    EndpointCell cell;
    if (reaches_sender) {
      auto builder = p2p::Endpoint::builder();
      builder.secret_key(p2p::SecretKey::generate())
          .alpn(kShareAlpn, [](p2p::Connection c) -> asio::awaitable<void> { co_await serve_requests(std::move(c), describe_then_close); })
          .bind_addr(p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
      auto bound = builder.bind(io.get_executor());
      ASSERT_TRUE(bound.ok()) << bound.error().to_string();
      sender = *bound;
      cell.bind_addr = p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
      auto own = ShareClient::bind(cell, io.get_executor());
      ASSERT_TRUE(own.ok()) << own.error().to_string();
      endpoint = *own;
      access = std::make_shared<LinkAccess>(ShareTicket{sender->addr(), "0123456789abcdef", "secret"});
    }
    std::mutex mu;
    std::vector<DownloadStatus> seen;
    std::optional<Result<Downloaded>> out;
    DownloadContext ctx{access, endpoint, tmp / "work",
                        [&](const DownloadStatus& s) {
                          std::lock_guard lock(mu);
                          seen.push_back(s);
                        },
                        &clock};
    auto task = [&]() -> asio::awaitable<void> {
      auto got = co_await download_share(ctx);
      std::lock_guard lock(mu);
      out.emplace(std::move(got));
    };
    asio::co_spawn(io, task, asio::detached);
    std::thread runner([&] { io.run(); });
    auto waiting = [&] {
      std::lock_guard lock(mu);
      return !seen.empty() && seen.back().kind == DownloadStatus::Kind::Waiting;
    };
    // Polls for at most a minute of real time.
    auto eventually = [](const std::function<bool()>& done) {
      for (int i = 0; i < 60'000 && !done(); ++i) std::this_thread::sleep_for(1ms);
      return done();
    };
    auto reports = [&] {
      std::lock_guard lock(mu);
      return seen.size();
    };
    // Each wait ends exactly at its delay: a second short of it no new try has begun.
    for (int64_t delay : {2, 4, 8, 16, 32, 64, 128, 256, 300, 300}) {
      ASSERT_TRUE(eventually(waiting)) << delay;
      const size_t n = reports();
      if (!reaches_sender) {
        EXPECT_EQ(seen.back().text, kWaitingForSender);
      }
      clock.advance(std::chrono::seconds(delay - 1));
      std::this_thread::sleep_for(60ms);
      EXPECT_EQ(reports(), n) << delay;
      clock.advance(1s);
      ASSERT_TRUE(eventually([&] { return reports() > n; })) << delay;
    }
    // Thirty days on from inside a wait (a wait begun after the jump would outlast it).
    ASSERT_TRUE(eventually(waiting));
    clock.advance(std::chrono::seconds(kGiveUpAfter));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mu);
      return out.has_value();
    }));
    if (endpoint) endpoint->close();
    if (sender) sender->close();
    io.stop();
    runner.join();
    EXPECT_EQ(out->error().message(), kGaveUpText);
    // The second kind of try did reach the item: its progress was reported, at 0.
    const bool described = std::any_of(seen.begin(), seen.end(), [](const DownloadStatus& s) {
      return s.kind == DownloadStatus::Kind::Progress && s.text == "clip.bin" && s.done == 0;
    });
    EXPECT_EQ(described, reaches_sender);
  }
}

TEST(ShareDownload, SavedEndEndsTheDownloadBeforeAnyTry) {
  kv::testing::TempDir tmp;
  FakeClock clock;
  ASSERT_TRUE(save_resume(tmp / "work", Resume{clock.unix_seconds() - 10, clock.unix_seconds(), std::nullopt}).ok());
  int reports = 0;
  DownloadContext ctx{std::make_shared<Offline>(), nullptr, tmp / "work", [&](const DownloadStatus&) { ++reports; },
                      &clock};
  asio::io_context io;
  auto out = kv::remote::testing::run(io, download_share(ctx));
  EXPECT_EQ(out.error().message(), "The link has expired.");
  EXPECT_EQ(reports, 0);
}

TEST(ShareDownload, EmailStatementIsReusedForSixDaysAndPerKey) {
  FakeClock clock;
  asio::io_context io;
  auto bind = [&] {
    auto b = p2p::Endpoint::builder();
    b.bind_addr(p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
    return *b.bind(io.get_executor());
  };
  auto first = bind(), second = bind();
  int asked = 0;
  bool refuse = false;
  StatementSource source = [&](const p2p::SecretKey& key) -> asio::awaitable<Result<std::string>> {
    ++asked;
    if (refuse) co_return Error("The Kelvarun account service stopped answering");
    co_return "TARVOLKEMAIL1." + key.public_key().to_hex();
  };
  EmailAccess access(EmailShareTicket{first->addr(), "ABCDEFGHIJKLMNOP"}, source, clock);
  EXPECT_EQ(kv::remote::testing::run(io, access.connect(first)).error().message(), "no email statement yet");
  auto prepare = [&](std::shared_ptr<p2p::Endpoint> e) { return kv::remote::testing::run(io, access.prepare(e)); };
  ASSERT_TRUE(prepare(first).ok());
  ASSERT_TRUE(prepare(first).ok());
  EXPECT_EQ(asked, 1);
  clock.advance(kStatementReuse - 1s);
  ASSERT_TRUE(prepare(first).ok());
  EXPECT_EQ(asked, 1);
  clock.advance(1s);
  ASSERT_TRUE(prepare(first).ok());
  EXPECT_EQ(asked, 2);
  ASSERT_TRUE(prepare(second).ok());
  EXPECT_EQ(asked, 3);
  access.forget_statement();
  refuse = true;
  auto failed = prepare(second);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            "Couldn't confirm your email address with Kelvarun: The Kelvarun account service stopped answering");
  first->close();
  second->close();
}

// A real share server on loopback, in this process.
class ShareLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KV_P2P_RELAYS", "", 1);
    std::filesystem::create_directories(tmp / "disk");
    ServerOptions options;
    options.clock = &clock;
    options.bind_addr = options.share_bind_addr = p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
    if (bounds) options.listing_bounds = *bounds;
    options.share.on_read = [this](const std::string&, const std::string& peer, const std::string& path,
                                   uint64_t offset) {
      std::lock_guard lock(mu);
      reads.push_back(offset);
      read_paths.emplace_back(peer, path);
      if (on_read) on_read(path);
    };
    RootsProvider roots = [this] { return std::vector<DriveRoot>{{"Disk", tmp / "disk", std::nullopt, 0, 0}}; };
    auto started = kv::remote::testing::run(io, LocalServer::start(tmp / "owner", "Owner", roots, options));
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    server = *started;
    ASSERT_TRUE(kv::remote::testing::run(io, server->start_sharing(tmp / "owner")).ok());
    cell.bind_addr = p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
    runner = std::thread([this] {
      auto guard = asio::make_work_guard(io);
      io.run();
    });
  }
  void TearDown() override {
    if (cell.endpoint) cell.endpoint->close();
    for (auto& e : others) e->close();
    if (server) server->file_endpoint()->close();
    if (server) server->share_endpoint()->close();
    io.stop();
    if (runner.joinable()) runner.join();
  }
  template <class T>
  T block(asio::awaitable<T> task) {
    std::promise<T> done;
    auto wrap = [&done](asio::awaitable<T> t) -> asio::awaitable<void> { done.set_value(co_await std::move(t)); };
    asio::co_spawn(io, wrap(std::move(task)), asio::detached);
    return done.get_future().get();
  }
  Result<Downloaded> download(const ShareTicket& ticket) {
    auto endpoint = ShareClient::bind(cell, io.get_executor());
    EXPECT_TRUE(endpoint.ok());
    DownloadContext ctx{std::make_shared<LinkAccess>(ticket), *endpoint, tmp / "work",
                        [](const DownloadStatus&) {}, &system_clock()};
    return block(download_share(ctx));
  }

  // An endpoint of a recipient on 127.0.0.`host`: a source of its own.
  std::shared_ptr<p2p::Endpoint> recipient_at(int host) { return recipient_at("127.0.0." + std::to_string(host)); }
  std::shared_ptr<p2p::Endpoint> recipient_at(const std::string& address) {
    EndpointCell at;
    at.bind_addr = p2p::SocketAddr(asio::ip::make_address(address), 0);
    auto endpoint = ShareClient::bind(at, io.get_executor());
    EXPECT_TRUE(endpoint.ok()) << endpoint.error().to_string();
    others.push_back(*endpoint);
    return *endpoint;
  }
  // A file shared by link and answered by a share server of the test's own on the
  // server's state (on `address`), so that its places can be counted: that server, and
  // the link's ticket pointed at it.
  struct OwnServer {
    std::shared_ptr<ShareServer> served;
    ShareTicket ticket;
  };
  OwnServer own_share_server(const std::string& address = "127.0.0.1") {
    std::ofstream(tmp / "disk" / "f.txt") << "hello";
    auto made = server->create_share_at(tmp / "disk" / "f.txt", 60s);
    EXPECT_TRUE(made.ok());
    auto served = std::make_shared<ShareServer>(server->state());
    auto builder = p2p::Endpoint::builder();
    builder.public_preset();
    builder.bind_addr(p2p::SocketAddr(asio::ip::make_address(address), 0));
    builder.alpn(kShareAlpn, [served](p2p::Connection c) -> asio::awaitable<void> { co_await served->accept(c); });
    auto endpoint = builder.bind(io.get_executor());
    EXPECT_TRUE(endpoint.ok()) << endpoint.error().to_string();
    if (!made.ok() || !endpoint.ok()) return {};
    others.push_back(*endpoint);
    ShareTicket ticket = made->second;
    ticket.addr = (*endpoint)->addr();
    return {served, ticket};
  }

  kv::testing::TempDir tmp;
  FakeClock clock;
  asio::io_context io;
  std::vector<std::shared_ptr<p2p::Endpoint>> others;
  std::thread runner;
  std::shared_ptr<LocalServer> server;
  EndpointCell cell;
  std::mutex mu;
  std::vector<uint64_t> reads;
  std::vector<std::pair<std::string, std::string>> read_paths;  // by the reader's key
  std::function<void(const std::string&)> on_read;
  std::optional<kv::remote::ListingBounds> bounds;
};

TEST_F(ShareLoopback, PartialFileResumesWhereItStoppedOrStartsAgain) {
  std::string bytes(12 << 20, 'x');
  for (size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(i / 4096);
  std::ofstream(tmp / "disk" / "f.bin", std::ios::binary) << bytes;
  auto made = server->create_share_at(tmp / "disk" / "f.bin", 60s);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "disk" / "f.bin").c_str(), &st), 0);
  const protocol::FileStamp stamp{bytes.size(), static_cast<uint64_t>(st.st_mtim.tv_sec)};
  struct Case {
    Partial recorded;
    size_t partial_len;
    uint64_t first_read;
  } cases[] = {
      {Partial{"", stamp}, 5 << 20, 5 << 20},
      {Partial{"", protocol::FileStamp{stamp.size, 1}}, 5 << 20, 0},
      {Partial{"other", stamp}, 5 << 20, 0},
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(tmp / "work");
    std::ofstream(tmp / "work" / "partial", std::ios::binary) << bytes.substr(0, c.partial_len);
    ASSERT_TRUE(save_resume(tmp / "work", Resume{system_clock().unix_seconds(), std::nullopt, c.recorded}).ok());
    {
      std::lock_guard lock(mu);
      reads.clear();
    }
    auto got = download(made->second);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(*kv::fs::read_file(got->path), bytes);
    std::lock_guard lock(mu);
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads.front(), c.first_read);
    std::filesystem::remove_all(tmp / "work");
  }
}

TEST_F(ShareLoopback, DiskThatRefusesBytesIsALocalFailureAndWhatReachedItIsKept) {
  std::string bytes(12 << 20, 'y');
  for (size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(i / 4096);
  std::ofstream(tmp / "disk" / "f.bin", std::ios::binary) << bytes;
  auto made = server->create_share_at(tmp / "disk" / "f.bin", 60s);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  auto endpoint = ShareClient::bind(cell, io.get_executor());
  ASSERT_TRUE(endpoint.ok());
  DownloadContext ctx{std::make_shared<LinkAccess>(made->second), *endpoint, tmp / "work",
                      [](const DownloadStatus&) {}, &system_clock()};
  auto resume = load_resume(ctx.work, system_clock().unix_seconds());
  ASSERT_TRUE(resume.ok());
  // Files of this process may grow to 3 MiB only: the write past it fails (EFBIG).
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto old_signal = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 3 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool progress = false;
  auto outcome = block(attempt(ctx, *resume, progress));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_signal);
  ASSERT_TRUE(std::holds_alternative<Failure>(outcome));
  const Failure failure = std::get<Failure>(outcome);
  EXPECT_EQ(failure.kind, Failure::Kind::Other);
  EXPECT_EQ(failure.text.rfind("Couldn't save the download: ", 0), 0u) << failure.text;
  EXPECT_TRUE(progress);
  EXPECT_EQ(std::filesystem::file_size(tmp / "work" / "partial"), 3u << 20);
  {
    std::lock_guard lock(mu);
    reads.clear();
  }
  auto again = block(attempt(ctx, *resume, progress));
  ASSERT_TRUE(std::holds_alternative<Downloaded>(again));
  EXPECT_EQ(*kv::fs::read_file(std::get<Downloaded>(again).path), bytes);
  std::lock_guard lock(mu);
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.front(), 3u << 20);
}

TEST_F(ShareLoopback, FolderOfSmallFilesFailingPartWayResumesWithNothingLostOrFetchedTwice) {
  // Small files of many sizes (empty ones too), some in a subfolder, and one file too
  // large to be read ahead in the middle of the list.
  std::map<std::string, std::string> want;
  std::filesystem::create_directories(tmp / "disk" / "many" / "sub");
  for (int i = 0; i < 300; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d", i);
    const std::string path = (i % 50 == 7 ? "sub/" : "") + std::string(name);
    const size_t size = i == 200 ? (9u << 20) : static_cast<size_t>(i * 37) % 9000;
    want[path] = std::string(size, static_cast<char>('a' + i % 26));
    std::ofstream(tmp / "disk" / "many" / path, std::ios::binary) << want[path];
  }
  auto made = server->create_share_at(tmp / "disk" / "many", 60s);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  uint64_t total = 0, before_failing = 0;
  for (const auto& [path, bytes] : want) {
    total += bytes.size();
    if (path < "f150") before_failing += bytes.size();
  }
  // Once the listing is done, one file in the middle stops being a file.
  const auto failing = tmp / "disk" / "many" / "f150";
  on_read = [&](const std::string&) {
    if (std::filesystem::is_regular_file(failing)) {
      std::filesystem::remove(failing);
      std::filesystem::create_directory(failing);
    }
  };
  auto endpoint = ShareClient::bind(cell, io.get_executor());
  ASSERT_TRUE(endpoint.ok());
  std::vector<DownloadStatus> seen;
  DownloadContext ctx{std::make_shared<LinkAccess>(made->second), *endpoint, tmp / "work",
                      [&seen](const DownloadStatus& s) { seen.push_back(s); }, &system_clock()};
  auto resume = load_resume(ctx.work, system_clock().unix_seconds());
  ASSERT_TRUE(resume.ok());
  auto try_once = [&]() {
    seen.clear();
    bool progress = false;
    auto outcome = block(attempt(ctx, *resume, progress));
    // Progress only grows within a try.
    uint64_t last = 0;
    for (const auto& s : seen) {
      if (s.kind != DownloadStatus::Kind::Progress) continue;
      EXPECT_EQ(s.total, total);
      EXPECT_GE(s.done, last);
      last = s.done;
    }
    return std::make_pair(std::move(outcome), last);
  };

  auto [failed, reached] = try_once();
  ASSERT_TRUE(std::holds_alternative<Failure>(failed));
  EXPECT_EQ(std::get<Failure>(failed).kind, Failure::Kind::Other);
  EXPECT_EQ(reached, before_failing);
  // Written in list order: everything before the failed file, nothing after it.
  for (const auto& [path, bytes] : want) {
    const auto local = tmp / "work" / "item" / path;
    if (path < "f150") {
      auto saved = kv::fs::read_file(local);
      EXPECT_TRUE(saved.ok() && *saved == bytes) << path;
    } else {
      EXPECT_FALSE(std::filesystem::exists(local)) << path;
    }
  }

  on_read = nullptr;
  std::filesystem::remove(failing);
  std::ofstream(failing, std::ios::binary) << want["f150"];
  // The second try from another key, so that reads of the first still on their way
  // aren't counted as this one's.
  EndpointCell second;
  second.bind_addr = cell.bind_addr;
  auto second_endpoint = ShareClient::bind(second, io.get_executor());
  ASSERT_TRUE(second_endpoint.ok());
  ctx.endpoint = *second_endpoint;
  auto [done, finished] = try_once();
  (*second_endpoint)->close();
  ASSERT_TRUE(std::holds_alternative<Downloaded>(done));
  EXPECT_EQ(finished, total);
  std::map<std::string, std::string> got;
  const auto item = std::get<Downloaded>(done).path;
  for (const auto& e : std::filesystem::recursive_directory_iterator(item)) {
    if (e.is_regular_file()) got[e.path().lexically_relative(item).string()] = *kv::fs::read_file(e.path());
  }
  EXPECT_TRUE(got == want);
  // The files saved by the first try were not asked for again; every other one was.
  std::lock_guard lock(mu);
  std::map<std::string, int> read;
  for (const auto& [peer, path] : read_paths)
    if (peer == (*second_endpoint)->id().to_hex()) ++read[path];
  for (const auto& [path, bytes] : want) {
    const int reads_needed = path < "f150" || bytes.empty() ? 0 : path == "f200" ? 2 : 1;
    EXPECT_EQ(read[path], reads_needed) << path;
  }
}

// Sixteen holders of a link (from two addresses) list a large shared folder at once while a paired device
// lists a folder of its own, and entries that sort first come into the shared folder
// between their first and second pages: each holder's pages come from the one listing
// its first page was cut from, so each gets every entry of the folder as it was, once;
// the paired device's listing comes whole meanwhile.
TEST_F(ShareLoopback, LinkHoldersPageAKeptListingBesideAPairedDevice) {
  constexpr size_t kShared = kMaxListing + 1'000, kOwn = kMaxListing + 1'000, kHolders = 16;
  const auto shared = tmp / "disk" / "shared";
  kv::remote::testing::make_files(shared, "s", 0, kShared);
  kv::remote::testing::make_files(tmp / "disk" / "own", "o", 0, kOwn);
  auto made = server->create_share_at(shared, 600s);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  // From two addresses, as many from each as one source may hold.
  const std::shared_ptr<p2p::Endpoint> sources[] = {recipient_at(1), recipient_at(2)};
  std::vector<ShareClient> holders;
  for (size_t i = 0; i < kHolders; ++i) {
    auto c = block(ShareClient::connect(sources[i % 2], made->second));
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    holders.push_back(std::move(*c));
  }
  kv::remote::testing::OtherDevice paired(tmp / "laptop", server->invite());
  ASSERT_TRUE(paired.client);
  auto own = std::async(std::launch::async, [&] { return paired.rt.run(paired.client->list_dir("Disk", "own")); });

  // Each holder's page from `offset` (of the listing `names` gives, when it does), all at once.
  using Paged = Result<kv::remote::ListedPage>;
  auto pages = [&](uint64_t offset, const std::vector<std::optional<std::string>>& names) {
    std::vector<std::promise<Paged>> asked(kHolders);
    for (size_t i = 0; i < kHolders; ++i) {
      auto ask = [](ShareClient& c, uint64_t offset, std::optional<std::string> name,
                    std::promise<Paged>& p) -> asio::awaitable<void> {
        p.set_value(co_await c.list("", offset, std::move(name)));
      };
      asio::co_spawn(io, ask(holders[i], offset, names.empty() ? std::nullopt : names[i], asked[i]),
                     asio::detached);
    }
    std::vector<Paged> out;
    for (auto& a : asked) out.push_back(a.get_future().get());
    return out;
  };
  auto firsts = pages(0, {});
  std::vector<std::optional<std::string>> names;
  for (const auto& f : firsts) {
    ASSERT_TRUE(f.ok()) << f.error().to_string();
    EXPECT_EQ(f->entries.size(), kMaxListing);
    names.push_back(f->listing);
  }
  kv::remote::testing::make_files(shared, "a", 0, 200);
  auto rests = pages(kMaxListing, names);
  for (size_t i = 0; i < kHolders; ++i) {
    ASSERT_TRUE(rests[i].ok()) << rests[i].error().to_string();
    std::vector<std::string> listed;
    for (const auto* page : {&*firsts[i], &*rests[i]})
      for (const auto& e : page->entries) listed.push_back(e.name);
    EXPECT_EQ(listed.size(), kShared) << i;
    EXPECT_EQ(kv::remote::testing::missing_and_repeated(listed, kShared), (std::pair<size_t, size_t>(0, 0))) << i;
  }
  auto listed_own = own.get();
  ASSERT_TRUE(listed_own.ok()) << listed_own.error().to_string();
  EXPECT_EQ(listed_own->size(), kOwn);
}

// 32 link holders, each from a loopback address of its own, take first pages of one
// shared folder, one after another, and keep their listings read, while a paired device
// pages through a larger folder of its own, and then lists another. What listings may
// hold is scaled down so that the link holders' listings, held one each, would fill it.
class LinkHoldersBesideADevice : public ShareLoopback {
 protected:
  static constexpr size_t kHolders = 32, kShared = kMaxListing + 1'000, kOwn = 3 * kMaxListing + 10;
  void SetUp() override {
    kv::remote::testing::make_files(tmp / "disk" / "shared", "s", 0, kShared);
    kv::remote::testing::make_files(tmp / "disk" / "own", "o", 0, kOwn);
    kv::remote::testing::make_files(tmp / "disk" / "own2", "p", 0, kOwn);
    auto bytes = [](const std::filesystem::path& folder, bool skip_links) {
      auto read = kv::remote::server::FolderListing::read(folder, skip_links, [](size_t) { return true; });
      return read.ok() ? (*read)->bytes() : 0;
    };
    shared_bytes = bytes(tmp / "disk" / "shared", true);
    own_bytes = bytes(tmp / "disk" / "own", false);
    ASSERT_GT(own_bytes, 2 * shared_bytes);
    // A device may hold three of its folders; in all, three such and no more.
    bounds = kv::remote::ListingBounds{3 * own_bytes, 3 * own_bytes, 4};
    ShareLoopback::SetUp();
  }
  size_t shared_bytes = 0, own_bytes = 0;
};

TEST_F(LinkHoldersBesideADevice, ADevicesFirstPageAndPagingAreNeverHeldOutByLinkHolders) {
  auto made = server->create_share_at(tmp / "disk" / "shared", 600s);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  kv::remote::testing::OtherDevice paired(tmp / "laptop", server->invite());
  ASSERT_TRUE(paired.client);
  // The device's call, given a generous deadline: a device held out is a failure, not a hang.
  auto device = [&](auto call) {
    auto asked = std::async(std::launch::async, [&, call] { return paired.rt.run(call()); });
    if (asked.wait_for(120s) != std::future_status::ready) {
      ADD_FAILURE() << "the device was held out";
      server->file_endpoint()->close();
    }
    return asked.get();
  };
  auto first = device([&] { return paired.client->list_page("Disk", "own", 0); });
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  ASSERT_EQ(first->entries.size(), protocol::kListPage);

  // The link holders, one after another, each on a loopback address of its own.
  std::vector<std::unique_ptr<EndpointCell>> cells;
  std::vector<ShareClient> holders;
  std::vector<std::optional<std::string>> names;
  for (size_t i = 0; i < kHolders; ++i) {
    cells.push_back(std::make_unique<EndpointCell>());
    cells.back()->bind_addr = p2p::SocketAddr(asio::ip::make_address("127.0.0." + std::to_string(10 + i)), 0);
    auto endpoint = ShareClient::bind(*cells.back(), io.get_executor());
    ASSERT_TRUE(endpoint.ok()) << endpoint.error().to_string();
    auto c = block(ShareClient::connect(*endpoint, made->second));
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    holders.push_back(std::move(*c));
    auto page = block(holders.back().list("", 0, std::nullopt));
    ASSERT_TRUE(page.ok()) << i << ": " << page.error().to_string();
    EXPECT_EQ(page->entries.size(), kMaxListing);
    names.push_back(page->listing);
  }
  // They were held once, beside the device's listing.
  {
    auto state = server->state();
    std::lock_guard lock(state->mu);
    EXPECT_LE(state->listings->held.bytes(), own_bytes + 2 * shared_bytes);
  }
  // The device's next pages come from its listing, which no link holder pushed out.
  std::optional<std::string> listing = first->listing;
  size_t listed = first->entries.size();
  for (;;) {
    auto page = device([&] { return paired.client->list_page("Disk", "own", listed, listing); });
    ASSERT_TRUE(page.ok()) << page.error().to_string();
    listed += page->entries.size();
    if (page->entries.size() < protocol::kListPage) break;
  }
  EXPECT_EQ(listed, kOwn);
  // Its first page of another folder as large, beside them.
  auto other = device([&] { return paired.client->list_page("Disk", "own2", 0); });
  ASSERT_TRUE(other.ok()) << other.error().to_string();
  EXPECT_EQ(other->entries.size(), protocol::kListPage);
  // And the link holders still page theirs.
  for (size_t i = 0; i < kHolders; ++i) {
    auto page = block(holders[i].list("", kMaxListing, names[i]));
    ASSERT_TRUE(page.ok()) << i << ": " << page.error().to_string();
    EXPECT_EQ(page->entries.size(), kShared - kMaxListing) << i;
  }
}

TEST_F(ShareLoopback, TheShareEndpointIsOnlineOnceItsRelayLetsItInOrWithoutARelay) {
  // Without relays (as here) the bound endpoint answers on its own address at once.
  EXPECT_TRUE(block(server->sharing_online(clock, clock.now() + 5s)));

  // A relay on loopback with a certificate made for the test.
  auto made = kv::process::run({.program = "/usr/bin/openssl",
                                .args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                         "-nodes", "-keyout", (tmp / "key.pem").string(), "-out",
                                         (tmp / "cert.pem").string(), "-days", "1", "-subj", "/CN=localhost",
                                         "-addext", "subjectAltName=IP:127.0.0.1"},
                                .time_limit = 30s});
  ASSERT_TRUE(made.ok() && made->success()) << (made.ok() ? made->err : made.error().to_string());
  ::setenv("KV_P2P_RELAY_CA", (tmp / "cert.pem").c_str(), 1);
  auto relay = p2p::RelayServer::start("127.0.0.1:0", (tmp / "cert.pem").string(), (tmp / "key.pem").string());
  ASSERT_TRUE(relay.ok()) << relay.error().to_string();
  const std::string reachable = "https://127.0.0.1:" + std::to_string((*relay)->port()) + "/";
  // One that can't be reached keeps its endpoint offline until the deadline.
  for (const std::string& url : {reachable, std::string("https://127.0.0.1:1/")}) {
    SCOPED_TRACE(url);
    auto builder = p2p::Endpoint::builder();
    builder.relay_map({{url, std::nullopt}}).bind_addr(*cell.bind_addr);
    auto relayed = builder.bind(io.get_executor());
    ASSERT_TRUE(relayed.ok()) << relayed.error().to_string();
    std::promise<bool> online;
    const auto deadline = clock.now() + 5s;
    auto wait = [&]() -> asio::awaitable<void> { online.set_value(co_await wait_online(*relayed, clock, deadline)); };
    asio::co_spawn(io, wait(), asio::detached);
    auto answer = online.get_future();
    // The reachable relay lets the endpoint in before the fake clock moves at all.
    if (url != reachable) clock.advance(6s);
    EXPECT_EQ(answer.get(), url == reachable);
    EXPECT_EQ(endpoint_online(**relayed), url == reachable);
    (*relayed)->close();
    EXPECT_FALSE(endpoint_online(**relayed));
  }
  ::unsetenv("KV_P2P_RELAY_CA");
}

// What the share panels are told can't be shared is what sharing it refuses, in the same
// words: a whole drive, a place off the external drives, an item that isn't there.
TEST_F(ShareLoopback, WhatCantBeSharedIsToldBeforeSharingIt) {
  std::ofstream(tmp / "disk" / "f.txt") << "hello";
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {tmp / "disk" / "f.txt", ""},
      {tmp / "disk", "a whole drive can't be shared, only a file or folder on it"},
      {tmp / "disk" / ".", "a whole drive can't be shared, only a file or folder on it"},
      {tmp / "owner", "only files and folders on your external drives can be shared"},
      {tmp / "disk" / "gone.txt", "no such file or folder"},
  };
  for (const auto& [item, refused] : cases) {
    SCOPED_TRACE(item.string());
    const Status can = server->can_share(item);
    EXPECT_EQ(can ? std::string() : can.error().message(), refused);
    auto made = server->share_link(item, 60s);
    ASSERT_EQ(made.ok(), can.ok());
    if (!can) {
      EXPECT_EQ(made.error().to_string(), can.error().to_string());
    }
  }
}

TEST_F(ShareLoopback, StrangersDontTakeThePlacesOfRecipients) {
  std::ofstream(tmp / "disk" / "f.txt") << "hello";
  auto made = server->create_share_at(tmp / "disk" / "f.txt", 60s);
  ASSERT_TRUE(made.ok());
  auto endpoint = ShareClient::bind(cell, io.get_executor());
  ASSERT_TRUE(endpoint.ok());
  // Forty connections from one address that never show a credential: past its share, each
  // pushes out the one of them that has waited the longest, as does the recipient from
  // that address; those left are refused once their time for a check is over.
  std::vector<p2p::Connection> strangers;
  for (int i = 0; i < 40; ++i) {
    auto c = block((*endpoint)->connect(made->second.addr, kShareAlpn));
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    strangers.push_back(*c);
  }
  auto got = download(made->second);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  clock.advance(kCheckTime + 1s);
  for (size_t i = 0; i < strangers.size(); ++i) {
    auto reason = block(strangers[i].closed());
    EXPECT_EQ(reason.code, i + kMaxUncheckedPerSource <= strangers.size() ? kBusyCode : kRefusedCode) << i;
  }
}

// Until `done` holds, for a minute of real time at most: the server sees connections end
// on its own threads.
bool soon(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// Which of `connections` are closed, by their place.
std::vector<size_t> closed_of(const std::vector<p2p::Connection>& connections) {
  std::vector<size_t> out;
  for (size_t i = 0; i < connections.size(); ++i)
    if (connections[i].is_closed()) out.push_back(i);
  return out;
}

TEST_F(ShareLoopback, PlacesComeBackWhicheverWayTheirHoldersLeave) {
  const auto own = own_share_server();
  ASSERT_TRUE(own.served);
  const auto& served = own.served;
  const ShareTicket& ticket = own.ticket;
  auto holder = recipient_at(1);
  // Thirty-three that pass the check from one address: past its share, each pushes out
  // its newest, closed as busy.
  std::vector<ShareClient> checked;
  for (int i = 0; i < 33; ++i) {
    auto c = block(ShareClient::connect(holder, ticket));
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    auto item = block(c->info());
    EXPECT_TRUE(item.ok()) << i << ": " << item.error().to_string();
    checked.push_back(std::move(*c));
  }
  const auto pushed_out = [&] {
    for (size_t i = kMaxConnectionsPerSource - 1; i + 1 < checked.size(); ++i)
      if (!checked[i].connection().is_closed()) return false;
    return true;
  };
  EXPECT_TRUE(soon(pushed_out));
  for (size_t i = 0; i < checked.size(); ++i) {
    const bool out = i + 1 >= kMaxConnectionsPerSource && i + 1 < checked.size();
    const auto reason = checked[i].connection().close_reason();
    EXPECT_EQ(reason.has_value(), out) << i;
    if (out && reason) {
      EXPECT_EQ(reason->reason, "busy") << i;
    }
  }
  EXPECT_TRUE(soon([&] { return served->admitted() == kMaxConnectionsPerSource; })) << served->admitted();
  // And the other ways out: refused, never checked until the check time ends, and
  // closed before a check.
  ShareTicket wrong = ticket;
  wrong.secret = "wrong";
  {
    auto refused = block(ShareClient::connect(holder, wrong));
    ASSERT_TRUE(refused.ok());
    EXPECT_FALSE(block(refused->info()).ok());
  }
  auto silent = block(holder->connect(ticket.addr, kShareAlpn));
  ASSERT_TRUE(silent.ok());
  EXPECT_TRUE(soon([&] { return served->waiting() == 1; })) << served->waiting();
  clock.advance(kCheckTime + 1s);
  EXPECT_EQ(block(silent->closed()).reason, kRefusedReason);
  auto closed = block(holder->connect(ticket.addr, kShareAlpn));
  ASSERT_TRUE(closed.ok());
  closed->close(0, "gone");
  checked.clear();
  EXPECT_TRUE(soon([&] { return served->admitted() == 0 && served->waiting() == 0; }))
      << served->admitted() << " " << served->waiting();
  // Every place is free: a full table of recipients from four addresses is answered,
  // and none is pushed out.
  for (int host = 2; host < 6; ++host) {
    auto from = recipient_at(host);
    for (size_t i = 0; i < kMaxConnectionsPerSource; ++i) {
      auto c = block(ShareClient::connect(from, ticket));
      ASSERT_TRUE(c.ok());
      auto item = block(c->info());
      EXPECT_TRUE(item.ok()) << host << ": " << item.error().to_string();
      checked.push_back(std::move(*c));
    }
  }
  EXPECT_EQ(served->admitted(), kMaxConnections);
  for (auto& c : checked) EXPECT_FALSE(c.connection().is_closed());
}

TEST_F(ShareLoopback, OneSourceNeverTakesEveryPlace) {
  const auto own = own_share_server();
  ASSERT_TRUE(own.served);
  const auto& served = own.served;
  const ShareTicket& ticket = own.ticket;
  // Four addresses take every place, then ask for more.
  std::vector<ShareClient> hostile;
  for (int host = 10; host < 14; ++host) {
    auto from = recipient_at(host);
    for (size_t i = 0; i < kMaxConnectionsPerSource + 2; ++i) {
      auto c = block(ShareClient::connect(from, ticket));
      ASSERT_TRUE(c.ok());
      (void)block(c->info());
      hostile.push_back(std::move(*c));
    }
  }
  ASSERT_TRUE(soon([&] { return served->admitted() == kMaxConnections; })) << served->admitted();
  // A recipient from another address is answered, and keeps its place while they go on.
  auto recipient = block(ShareClient::connect(recipient_at(2), ticket));
  ASSERT_TRUE(recipient.ok());
  auto item = block(recipient->info());
  ASSERT_TRUE(item.ok()) << item.error().to_string();
  auto again = block(ShareClient::connect(recipient_at(10), ticket));
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(block(again->info()).ok());
  EXPECT_TRUE(block(recipient->info()).ok());
  EXPECT_FALSE(recipient->connection().is_closed());
}

TEST_F(ShareLoopback, BeforeItsFirstCheckAConnectionMaySendOnlySmallRequests) {
  std::ofstream(tmp / "disk" / "f.txt") << "hello";
  auto made = server->create_share_at(tmp / "disk" / "f.txt", 60s);
  ASSERT_TRUE(made.ok());
  auto endpoint = ShareClient::bind(cell, io.get_executor());
  ASSERT_TRUE(endpoint.ok());
  // A request of about 70 KB: a listing of a long path inside a file share.
  const protocol::ShareRequest big = protocol::ShareRequest::List{made->first.id, made->second.secret, std::nullopt,
                                                                  std::string(70'000, 'a'), 0};
  struct Case {
    const char* name;
    bool checked_first;
  };
  for (const Case& c : {Case{"unchecked", false}, Case{"checked", true}}) {
    SCOPED_TRACE(c.name);
    auto client = block(ShareClient::connect(*endpoint, made->second));
    ASSERT_TRUE(client.ok());
    if (c.checked_first) {
      ASSERT_TRUE(block(client->info()).ok());
    }
    auto answer = block(client->request(big));
    ASSERT_FALSE(answer.ok());
    // Once checked, the request is read and answered; before, it is dropped unread.
    if (c.checked_first) {
      EXPECT_EQ(answer.error().to_string(), "invalid path");
    } else {
      EXPECT_NE(answer.error().to_string(), "invalid path");
    }
  }
}

TEST_F(ShareLoopback, ConnectionsWaitingForACheckAreSharedAmongSources) {
  const auto own = own_share_server();
  ASSERT_TRUE(own.served);
  const auto& served = own.served;
  const ShareTicket& ticket = own.ticket;
  std::vector<p2p::Connection> strangers;
  for (int host = 10; host < 14; ++host) {
    auto from = recipient_at(host);
    for (size_t i = 0; i < kMaxUncheckedPerSource; ++i) {
      auto c = block(from->connect(ticket.addr, kShareAlpn));
      ASSERT_TRUE(c.ok()) << c.error().to_string();
      strangers.push_back(*c);
    }
  }
  ASSERT_TRUE(soon([&] { return served->waiting() == kMaxUnchecked; })) << served->waiting();
  const auto closed = [&] { return closed_of(strangers); };
  EXPECT_TRUE(closed().empty());
  // A recipient from another address is served: the connection of those sources that has
  // waited the longest makes room, as busy.
  auto got = download(ticket);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  ASSERT_TRUE(soon([&] { return !closed().empty(); }));
  const auto gone = closed();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0], 0u);
  EXPECT_EQ(strangers[gone[0]].close_reason()->code, kBusyCode);
}

TEST_F(ShareLoopback, StrangersOfOneConnectionEachNeverKeepARecipientOutAndATieForAPlaceIsBusy) {
  // Sources of one connection each: IPv4 addresses, or IPv6 /48s on the loopback of a
  // network namespace of the test's own.
  const auto faced = [this](const char* sources, const std::string& server_at,
                            const std::function<std::string(int)>& source) {
    SCOPED_TRACE(sources);
    const auto own = own_share_server(server_at);
    ASSERT_TRUE(own.served);
    const auto& served = own.served;
    const ShareTicket& ticket = own.ticket;
    std::vector<std::shared_ptr<p2p::Endpoint>> from;
    std::vector<p2p::Connection> strangers;
    for (int i = 0; i < int(kMaxUnchecked); ++i) {
      from.push_back(recipient_at(source(i)));
      auto c = block(from.back()->connect(ticket.addr, kShareAlpn));
      ASSERT_TRUE(c.ok()) << c.error().to_string();
      strangers.push_back(*c);
    }
    ASSERT_TRUE(soon([&] { return served->waiting() == kMaxUnchecked; })) << served->waiting();
    const auto closed = [&] { return closed_of(strangers); };
    // A recipient connects, and before it asks anything another stranger comes: each makes
    // room with the stranger that has waited the longest, closed as busy.
    auto recipient = block(ShareClient::connect(recipient_at(source(100)), ticket));
    ASSERT_TRUE(recipient.ok()) << recipient.error().to_string();
    ASSERT_TRUE(soon([&] { return !closed().empty(); }));
    auto later = block(recipient_at(source(int(kMaxUnchecked)))->connect(ticket.addr, kShareAlpn));
    ASSERT_TRUE(later.ok()) << later.error().to_string();
    ASSERT_TRUE(soon([&] { return closed().size() + recipient->connection().is_closed() == 2; }));
    ASSERT_EQ(closed(), (std::vector<size_t>{0, 1}));
    EXPECT_EQ(strangers[0].close_reason()->code, kBusyCode);
    auto item = block(recipient->info());
    ASSERT_TRUE(item.ok()) << item.error().to_string();
    // Recipients from 31 of the strangers' sources take every other place, one each.
    std::vector<ShareClient> holders;
    for (size_t i = 2; holders.size() + 1 < kMaxConnections; ++i) {
      auto c = block(ShareClient::connect(from[i], ticket));
      ASSERT_TRUE(c.ok()) << c.error().to_string();
      auto got = block(c->info());
      ASSERT_TRUE(got.ok()) << i << ": " << got.error().to_string();
      holders.push_back(std::move(*c));
    }
    EXPECT_EQ(served->admitted(), kMaxConnections);
    // One more from a source of its own would only tie with them: it is refused as busy,
    // and nobody served is pushed out.
    auto tied = block(ShareClient::connect(from[kMaxConnections + 1], ticket));
    ASSERT_TRUE(tied.ok()) << tied.error().to_string();
    ASSERT_FALSE(block(tied->info()).ok());
    ASSERT_TRUE(soon([&] { return tied->connection().is_closed(); }));
    EXPECT_EQ(tied->connection().close_reason()->code, kBusyCode);
    EXPECT_TRUE(block(recipient->info()).ok());
    for (auto& h : holders) EXPECT_FALSE(h.connection().is_closed());
    EXPECT_EQ(served->admitted(), kMaxConnections);
  };
  faced("IPv4 addresses", "127.0.0.1", [](int i) { return "127.0.1." + std::to_string(i + 1); });
  const auto v6 = [](int i) { return "2001:db8:" + std::to_string(i + 1) + "::1"; };
  std::vector<std::string> addresses{"2001:db8:ffff::1"};
  for (int i = 0; i <= 100; ++i) addresses.push_back(v6(i));
  if (!p2p::test_support::in_network_namespace(addresses, [&] { faced("IPv6 /48s", "2001:db8:ffff::1", v6); })) {
    GTEST_SKIP() << "no network namespace here";
  }
}

TEST_F(ShareLoopback, AFifoInASharedFolderIsRefusedWithoutHoldingTheServer) {
  std::filesystem::create_directories(tmp / "disk" / "box");
  std::ofstream(tmp / "disk" / "box" / "a.txt") << "hello";
  ASSERT_EQ(::mkfifo((tmp / "disk" / "box" / "pipe").c_str(), 0600), 0);
  auto made = server->create_share_at(tmp / "disk" / "box", 60s);
  ASSERT_TRUE(made.ok());
  auto endpoint = ShareClient::bind(cell, io.get_executor());
  ASSERT_TRUE(endpoint.ok());
  auto client = block(ShareClient::connect(*endpoint, made->second));
  ASSERT_TRUE(client.ok());
  // More reads of the FIFO than the server has pool threads, then a plain file.
  const kv::remote::ByteSink sink = [](std::span<const uint8_t>) -> Status { return ok(); };
  for (int i = 0; i < 4; ++i) {
    std::promise<Result<uint64_t>> answer;
    auto ask = [&]() -> asio::awaitable<void> {
      answer.set_value(co_await client->read_chunk_to("pipe", 0, 100, protocol::FileStamp{0, std::nullopt}, sink));
    };
    asio::co_spawn(io, ask(), asio::detached);
    auto f = answer.get_future();
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready) << "the read of a FIFO hangs";
    auto r = f.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "not a file");
  }
  std::string got;
  const kv::remote::ByteSink keep = [&got](std::span<const uint8_t> bytes) -> Status {
    got.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return ok();
  };
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "disk" / "box" / "a.txt").c_str(), &st), 0);
  const protocol::FileStamp stamp{5, static_cast<uint64_t>(st.st_mtim.tv_sec)};
  auto read = block(client->read_chunk_to("a.txt", 0, 100, stamp, keep));
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_EQ(got, "hello");
}

TEST_F(ShareLoopback, RevokingClosesTheRecipientsOfThatShareOnly) {
  std::ofstream(tmp / "disk" / "a.txt") << "a";
  std::ofstream(tmp / "disk" / "b.txt") << "b";
  auto a = server->create_share_at(tmp / "disk" / "a.txt", 60s);
  auto b = server->create_share_at(tmp / "disk" / "b.txt", 60s);
  ASSERT_TRUE(a.ok() && b.ok());
  auto endpoint = ShareClient::bind(cell, io.get_executor());
  auto ca = block(ShareClient::connect(*endpoint, a->second));
  auto cb = block(ShareClient::connect(*endpoint, b->second));
  ASSERT_TRUE(ca.ok() && cb.ok());
  ASSERT_TRUE(block(ca->info()).ok());
  ASSERT_TRUE(block(cb->info()).ok());
  ASSERT_TRUE(server->revoke_share(a->first.id).ok());
  auto reason = block(ca->connection().closed());
  EXPECT_EQ(reason.code, kTurnedOffCode);
  EXPECT_EQ(reason.reason, "link turned off");
  EXPECT_TRUE(block(cb->info()).ok());
  EXPECT_EQ(server->revoke_share(a->first.id).error().message(), "no such share link");
}

}  // namespace

namespace KV_UNITY_ID {

using namespace kv;
using namespace kv::remote::share;
namespace protocol = kv::remote::protocol;

// A sender from before listings were paged: its reader skips fields it doesn't know, so
// a listing's "offset" is lost on it and every page starts at the folder's beginning.
std::optional<protocol::Response> answer_unpaged(const protocol::ShareRequest& request) {
  if (request.get_if<protocol::ShareRequest::Info>()) {
    return protocol::Response::Shared{protocol::SharedItem{"Big", true, 0, std::nullopt, kNever}};
  }
  if (request.get_if<protocol::ShareRequest::List>()) {
    protocol::Response::Entries page;
    for (size_t i = 0; i < kMaxListing; ++i) page.entries.push_back({"f" + std::to_string(100000 + i), false, 1, 1});
    return protocol::Response{std::move(page)};
  }
  return protocol::Response::Error{"unexpected request"};
}

TEST(ShareDownload, ASenderThatCantPageAFolderFailsItClearlyInsteadOfHalfSavingIt) {
  ::setenv("KV_P2P_RELAYS", "", 1);
  kv::testing::TempDir tmp;
  asio::io_context io;
  auto builder = p2p::Endpoint::builder();
  builder.secret_key(p2p::SecretKey::generate())
      .alpn(kShareAlpn, [](p2p::Connection c) -> asio::awaitable<void> { co_await serve_requests(std::move(c), answer_unpaged); })
      .bind_addr(p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
  auto sender = builder.bind(io.get_executor());
  ASSERT_TRUE(sender.ok()) << sender.error().to_string();
  EndpointCell cell;
  cell.bind_addr = p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
  std::thread runner([&] {
    auto guard = asio::make_work_guard(io);
    io.run();
  });
  auto endpoint = ShareClient::bind(cell, io.get_executor());
  ASSERT_TRUE(endpoint.ok());
  ShareTicket ticket{(*sender)->addr(), "0123456789abcdef", "secret"};
  DownloadContext ctx{std::make_shared<LinkAccess>(ticket), *endpoint, tmp / "work", [](const DownloadStatus&) {},
                      &system_clock()};
  std::promise<Result<Downloaded>> done;
  auto wrap = [&done](DownloadContext c) -> asio::awaitable<void> { done.set_value(co_await download_share(c)); };
  asio::co_spawn(io, wrap(ctx), asio::detached);
  auto got = done.get_future().get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), kUnpagedText);
  EXPECT_FALSE(std::filesystem::exists(tmp / "work" / "item" / "f100000"));
  (*endpoint)->close();
  (*sender)->close();
  io.stop();
  runner.join();
}

}  // namespace
