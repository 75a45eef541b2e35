// Two programs on loopback: one serves a folder as the drive "Photos", the other pairs
// with it and mounts its drives through the bridge. Everything read through the mount
// matches the source; a killed mounter leaves no mount behind, and a mount left stale
// is cleaned by the next start. kelvarun itself pairs by invite and, started again,
// shows the saved computer to plain programs. All of it in a private mount namespace
// of this test.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/src/fs.h"
#include "core/src/process.h"
#include "core/tests/drive_places.h"
#include "core/tests/temp_dir.h"
#include "core/tests/wakeups.h"
#include "mount/src/lifecycle.h"
#include "mount/tests/support.h"

extern char** environ;

namespace kv::mount {
namespace KV_UNITY_ID {

namespace fsys = std::filesystem;
const std::string kKvtool = std::string(KV_BINARY_DIR) + "/tools/kvtool";
const std::string kKelvarun = std::string(KV_BINARY_DIR) + "/tray/kelvarun";

// A child with its output in a file; killed when dropped.
struct Proc {
  pid_t pid = -1;
  fsys::path out;
  ~Proc() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Its exit status; one still running after two minutes is killed, and what it said
  // is shown.
  int wait() {
    int status = 0;
    for (int i = 0; ::waitpid(pid, &status, WNOHANG) != pid; ++i) {
      if (i == 2400) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "still running after 120 s; it said:\n"
                      << text() << fs::read_file(out.string() + ".err").value_or("");
        break;
      }
      ::usleep(50'000);
    }
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string text() { return fs::read_file(out).value_or(""); }
  // The first JSON line it printed.
  nlohmann::json line() {
    for (int i = 0; i < 1200; ++i) {
      auto t = text();
      if (auto nl = t.find('\n'); nl != std::string::npos) return nlohmann::json::parse(t.substr(0, nl), nullptr, false);
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return nullptr;
      }
      ::usleep(50'000);
    }
    return nullptr;
  }
};

std::unique_ptr<Proc> spawn(std::vector<std::string> args, fsys::path out, const std::string& program = kKvtool) {
  auto p = std::make_unique<Proc>();
  p->out = out;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (out.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  EXPECT_EQ(::posix_spawn(&p->pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  return p;
}

void write_pattern(const fsys::path& p, uint64_t size, uint32_t seed) {
  std::ofstream f(p, std::ios::binary);
  std::vector<uint32_t> block(1 << 18);
  uint32_t x = seed * 2654435761u + 1;
  for (uint64_t done = 0; done < size;) {
    for (auto& w : block) w = (x = x * 1664525u + 1013904223u);
    const uint64_t n = std::min<uint64_t>(size - done, block.size() * 4);
    f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

// Compares two files in 1 MiB reads.
bool same_bytes(const fsys::path& a, const fsys::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0) return false;
    if (fa.gcount() == 0) return true;
  }
}

// Waits, in real time, for a program's work to show; generous, as programs start slowly
// under a loaded machine.
template <class F>
bool within_minutes(F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    ::usleep(100'000);
  }
  return done();
}

// The process of a mount folder whose command line holds `program`; -1 when none.
pid_t process_of(const fsys::path& dir, std::string_view program) {
  const auto found = test::processes_of(dir, program);
  return found.empty() ? -1 : found.front();
}

class MountE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // A mount namespace of our own: nothing mounted here is seen outside this test.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "needs root";
    ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    // kelvarun offers no drive of the machine's own.
    ASSERT_TRUE(kv::testing::own_drive_places());
    // The mount root follows the home folder.
    ::setenv("HOME", (tmp / "home").c_str(), 1);
    ::setenv("KV_P2P_RELAYS", "", 1);
    src = tmp / "src";
    fsys::create_directories(src / "with space" / "ünï cödé");
    ASSERT_TRUE(fs::write_atomic(src / "small.txt", "hello"));
    ASSERT_TRUE(fs::write_atomic(src / "with space" / "empty", ""));
    write_pattern(src / "with space" / "ünï cödé" / "photo 1.jpg", 300 * 1024, 1);
    write_pattern(src / "with space" / "ünï cödé" / "photo 2.jpg", 3 * 1024 * 1024 + 17, 2);
    server = spawn({"remote", "serve", "--config", (tmp / "a").string(), "--name", "Alpha", "--drive",
                    "Photos=" + src.string(), "--log", (tmp / "requests.log").string()},
                   tmp / "serve.out");
    auto served = server->line();
    ASSERT_TRUE(served.is_object()) << server->text() << fs::read_file(tmp / "serve.out.err").value_or("");
    id = served["id"];
    ticket = served["ticket"];
    mnt = tmp / "home" / "Kelvarun" / "Alpha";
  }
  // kvtool, as the computer B, pairs with A by the invite.
  void pair() {
    process::Command pair{kKvtool, {"remote", "pair", "--config", (tmp / "b").string(), ticket}};
    pair.time_limit = std::chrono::seconds(120);
    auto paired = process::run(pair);
    ASSERT_TRUE(paired && paired->success()) << (paired ? paired->err : paired.error().to_string());
  }
  void TearDown() override {
    if (is_mounted(mnt)) {
      process::Command c{kFusermount, {"-u", "-z", mnt.string()}};
      (void)process::run(c);
    }
  }
  // Mounts through the bridge program `bridge`; the installed one when none is given.
  std::unique_ptr<Proc> start_mount(const std::string& name, const std::string& bridge = "") {
    std::vector<std::string> args = {"mount", "start", "--config", (tmp / "b").string(), id, mnt.string()};
    if (!bridge.empty()) args.insert(args.begin() + 2, {"--bridge", bridge});
    auto p = spawn(args, tmp / name);
    auto line = p->line();
    EXPECT_TRUE(line.is_object()) << p->text() << fs::read_file(tmp / (name + ".err")).value_or("");
    return p;
  }

  // Mounts the computer, reads everything through the mount (with a file of `big` bytes
  // when it isn't 0), and kills and restarts the mounter.
  void everything(uint64_t big) {
    if (big) write_pattern(src / "big.bin", big, 3);
    ASSERT_NO_FATAL_FAILURE(pair());
    auto mounter = start_mount("mount1.out");
    ASSERT_TRUE(is_mounted(mnt));
    EXPECT_EQ(fsys::status(mnt.parent_path()).permissions() & fsys::perms::all, fsys::perms::owner_all);

    // The tree, the kinds, the sizes and the bytes.
    size_t files = 0;
    for (const auto& e : fsys::recursive_directory_iterator(src)) {
      const auto rel = fsys::relative(e.path(), src);
      const auto there = mnt / "Photos" / rel;
      SCOPED_TRACE(rel.string());
      ASSERT_TRUE(fsys::exists(there));
      EXPECT_EQ(fsys::is_directory(there), e.is_directory());
      if (e.is_regular_file()) {
        ++files;
        EXPECT_EQ(fsys::file_size(there), e.file_size());
        EXPECT_TRUE(same_bytes(e.path(), there));
      }
    }
    EXPECT_EQ(files, big ? 5u : 4u);
    std::vector<std::string> top;
    for (const auto& e : fsys::directory_iterator(mnt)) top.push_back(e.path().filename().string());
    EXPECT_EQ(top, std::vector<std::string>{"Photos"});
    // Read-only.
    EXPECT_FALSE(std::ofstream(mnt / "Photos" / "new.txt"));
    // A listing kept by the kernel gives way once the folder's attributes age and show
    // that it changed: a file added on the computer comes into the listing.
    if (!big) {
      const auto listed = [&] {
        for (const auto& e : fsys::directory_iterator(mnt / "Photos"))
          if (e.path().filename() == "later.txt") return true;
        return false;
      };
      ASSERT_FALSE(listed());
      ASSERT_TRUE(fs::write_atomic(src / "later.txt", "later"));
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!listed() && std::chrono::steady_clock::now() < give_up) ::usleep(250'000);
      EXPECT_TRUE(listed());
      fsys::remove(src / "later.txt");
    }
    // Reads that jump about one open file (back, forward, overlapping what was read
    // ahead, across the end, across several of the bridge's reads at once, behind what
    // it keeps), its cached pages dropped before each, give the source's bytes.
    {
      const auto rel = fsys::path("with space") / "ünï cödé" / "photo 2.jpg";
      const std::string want = fs::read_file(src / rel).value();
      const int fd = ::open((mnt / "Photos" / rel).c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      const std::pair<uint64_t, uint64_t> spans[] = {{2'500'000, 4096},   {0, 200'000},         {200'000, 1'000'000},
                                                     {150'000, 100'000},  {3'145'000, 100'000}, {1'048'570, 20},
                                                     {3'145'745, 1},      {3'145'745, 10},      {1'000'000, 2'145'746},
                                                     {1'200'000, 300'000}};
      for (const auto& [at, len] : spans) {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        std::string got(len, '\0');
        const ssize_t n = ::pread(fd, got.data(), len, static_cast<off_t>(at));
        got.resize(n > 0 ? static_cast<size_t>(n) : 0);
        EXPECT_EQ(got, want.substr(at, len)) << at << "+" << len;
      }
      ::close(fd);
    }

    // What the computer was asked: a head piece for the start of small files, pieces of
    // 1 MiB chunks for the rest.
    const std::string photo = "with space/ünï cödé/photo 2.jpg";
    bool small_head = false;
    std::map<std::string, size_t> pieces, odd;
    std::ifstream log(tmp / "requests.log");
    for (std::string l; std::getline(log, l);) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (!j.is_object() || j.value("op", "") != "read") continue;
      const std::string path = j["path"];
      const uint64_t offset = j["offset"], len = j["len"];
      if (path == "small.txt") small_head |= offset == 0 && len == 262144;
      if ((path == "big.bin" || path == photo) && !(offset == 0 && len == 262144)) {
        ++pieces[path];
        // Each piece ends on a chunk bound (the last one is asked whole too) and stays
        // inside its chunk; chunk 0 after a head piece asks for the rest only.
        const uint64_t MiB = 1048576;
        odd[path] += len == 0 || len > MiB || (offset + len) % MiB != 0 || offset / MiB != (offset + len - 1) / MiB;
      }
    }
    EXPECT_TRUE(small_head);
    EXPECT_GE(pieces[photo], 4u);
    EXPECT_EQ(odd[photo], 0u);
    if (big) {
      EXPECT_GE(pieces["big.bin"], (big + 1048575) / 1048576);
      EXPECT_EQ(odd["big.bin"], 0u);
    }

    // A mounter killed outright: its guard unmounts the folder and removes it.
    ::kill(mounter->pid, SIGKILL);
    mounter->wait();
    EXPECT_TRUE(test::eventually([&] { return !is_mounted(mnt); }));
    EXPECT_TRUE(test::eventually([&] { return !fsys::exists(mnt); }));

    // A mount left behind (its guard gone too) is cleaned by the next start.
    auto second = start_mount("mount2.out");
    ASSERT_TRUE(is_mounted(mnt));
    const pid_t guard = process_of(mnt, kGuardScript);
    ASSERT_GT(guard, 0);
    ::kill(guard, SIGKILL);
    ::kill(second->pid, SIGKILL);
    second->wait();
    ASSERT_TRUE(is_mounted(mnt));
    auto third = start_mount("mount3.out");
    EXPECT_TRUE(fsys::exists(mnt / "Photos" / "small.txt"));

    // Stopped from outside: the program stops its mount and ends.
    process::Command stop{kKvtool, {"mount", "stop", mnt.string()}};
    stop.time_limit = std::chrono::seconds(60);
    auto stopped = process::run(stop);
    ASSERT_TRUE(stopped && stopped->success()) << (stopped ? stopped->err : stopped.error().to_string());
    EXPECT_EQ(third->wait(), 0);
    EXPECT_FALSE(is_mounted(mnt));
    EXPECT_FALSE(fsys::exists(mnt));  // the empty folder is removed
  }

  // A folder of n empty files, IMG_000000.JPG on.
  static void make_files(const fsys::path& dir, size_t n) {
    fsys::create_directories(dir);
    char name[32];
    for (size_t i = 0; i < n; ++i) {
      std::snprintf(name, sizeof name, "IMG_%06zu.JPG", i);
      const int fd = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }

  kv::testing::TempDir tmp;
  fsys::path src, mnt;
  std::string id;
  std::string ticket;
  std::unique_ptr<Proc> server;
};

TEST_F(MountE2E, EverythingReadsAsOnTheSourceAndNoMountOutlivesItsProgram) { everything(0); }

// A file far larger than the chunk cache and the read-ahead, read whole.
TEST_F(MountE2E, AFileOf300MiBReadsWholeInChunks) { everything(300ull * 1024 * 1024 + 5); }

// A folder too large for one answer is listed whole, by kvtool and through the mount: its
// 64,000 entries take some 4.7 MB written out, more than the largest message (4 MiB), and
// come in 13 pages.
TEST_F(MountE2E, AFolderOf64000EntriesListsWhole) {
  constexpr size_t kEntries = 64'000;
  ASSERT_NO_FATAL_FAILURE(make_files(src / "many", kEntries));
  ASSERT_NO_FATAL_FAILURE(pair());
  process::Command ls{kKvtool, {"remote", "ls", "--config", (tmp / "b").string(), id, "Photos", "many"}};
  // Each step may take minutes on a busy machine under the sanitizers.
  ls.time_limit = std::chrono::seconds(600);
  auto listed = process::run(ls);
  ASSERT_TRUE(listed && listed->success()) << (listed ? listed->err : listed.error().to_string());
  auto answer = nlohmann::json::parse(listed->out, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << listed->out.substr(0, 300);
  EXPECT_EQ(answer["kind"], "entries");
  ASSERT_EQ(answer["entries"].size(), kEntries);
  EXPECT_EQ(answer["entries"].front()["name"], "IMG_000000.JPG");
  EXPECT_EQ(answer["entries"].back()["name"], "IMG_063999.JPG");

  auto mounter = start_mount("mount.out");
  ASSERT_TRUE(is_mounted(mnt));
  process::Command count{"/bin/sh", {"-c", "ls \"$0\" | wc -l", (mnt / "Photos" / "many").string()}};
  count.time_limit = std::chrono::seconds(600);
  auto counted = process::run(count);
  ASSERT_TRUE(counted && counted->success()) << (counted ? counted->err : counted.error().to_string());
  EXPECT_EQ(counted->out, std::to_string(kEntries) + "\n") << counted->err;
}

// The computer answers each page of a large folder's listing late, so that the whole
// listing takes far longer than the bridge waits for any one answer (here cut from a
// minute to 15 s in the tests' bridge, and tried 4 times): every answer still comes in
// time, as each waits for the page or two it needs, never for the whole folder, and the
// folder lists whole.
// Each answer has 10 s besides its page's delay: the first one waits for the computer to
// read and sort the whole folder, which takes seconds on a busy machine.
class MountE2ESlowListing : public MountE2E {
 protected:
  static constexpr size_t kEntries = 72'000;  // 15 pages
  static constexpr std::chrono::milliseconds kDelay{5'000};
  void SetUp() override {
    ::setenv("KV_TEST_SLOW_LIST", ("many=" + std::to_string(kDelay.count())).c_str(), 1);
    MountE2E::SetUp();
    ::unsetenv("KV_TEST_SLOW_LIST");
  }
};

TEST_F(MountE2ESlowListing, EachAnswerComesInTimeWhileTheListingGoesOn) {
  ASSERT_NO_FATAL_FAILURE(make_files(src / "many", kEntries));
  ASSERT_NO_FATAL_FAILURE(pair());
  ::setenv("KV_TEST_LIST_TIMEOUT_MS", "15000", 1);
  auto mounter = start_mount("mount.out", KV_TEST_BRIDGE);
  ::unsetenv("KV_TEST_LIST_TIMEOUT_MS");
  ASSERT_TRUE(is_mounted(mnt));
  const auto started = std::chrono::steady_clock::now();
  process::Command count{"/bin/sh", {"-c", "ls \"$0\" | wc -l", (mnt / "Photos" / "many").string()}};
  // Minutes on a busy machine under the sanitizers, as for the larger folder.
  count.time_limit = std::chrono::seconds(600);
  auto counted = process::run(count);
  ASSERT_TRUE(counted && counted->success()) << (counted ? counted->err : counted.error().to_string());
  EXPECT_EQ(counted->out, std::to_string(kEntries) + "\n") << counted->err;
  // The listing took longer than the bridge's 4 tries at an answer would allow.
  EXPECT_GT(std::chrono::steady_clock::now() - started, 15 * kDelay);
}

// Four programs list four large folders through one mount at once, while the computer
// answers each page of them late and lets a device hold fewer listings than that in
// memory (scaled down here from 64 MiB, with folders of 12,000 entries): each lists its
// folder whole. A listing still being read is never pushed out by the device's next; the
// next listing waits for room instead.
class MountE2EFourFolders : public MountE2E {
 protected:
  static constexpr size_t kEntries = 12'000;  // three pages
  void SetUp() override {
    ::setenv("KV_TEST_SLOW_LIST", "f1=300;f2=300;f3=300;f4=300", 1);
    ::setenv("KV_TEST_LISTING_BOUNDS", "1400000,4200000,4", 1);
    MountE2E::SetUp();
    ::unsetenv("KV_TEST_SLOW_LIST");
    ::unsetenv("KV_TEST_LISTING_BOUNDS");
  }
};

TEST_F(MountE2EFourFolders, EachListsWholeThroughOneMount) {
  const std::vector<std::string> folders = {"f1", "f2", "f3", "f4"};
  for (const auto& f : folders) ASSERT_NO_FATAL_FAILURE(make_files(src / f, kEntries));
  ASSERT_NO_FATAL_FAILURE(pair());
  auto mounter = start_mount("mount.out");
  ASSERT_TRUE(is_mounted(mnt));
  std::vector<std::future<Result<process::Output>>> counts;
  for (const auto& f : folders) {
    counts.push_back(std::async(std::launch::async, [&, f] {
      process::Command count{"/bin/sh", {"-c", "ls -f \"$0\" | wc -l", (mnt / "Photos" / f).string()}};
      count.time_limit = std::chrono::seconds(600);
      return process::run(count);
    }));
  }
  for (auto& c : counts) {
    auto counted = c.get();
    ASSERT_TRUE(counted && counted->success()) << (counted ? counted->err : counted.error().to_string());
    EXPECT_EQ(counted->out, std::to_string(kEntries) + "\n") << counted->err;
  }
}

// The computer's answers for one file come late: while a program waits on that file,
// other programs list folders and read other files through the same mount as quickly
// as ever, and the slow read ends with the right bytes.
class MountE2ESlowFile : public MountE2E {
 protected:
  static constexpr const char* kSlow = "with space/ünï cödé/photo 1.jpg";
  static constexpr std::chrono::milliseconds kDelay{12'000};
  void SetUp() override {
    ::setenv("KV_TEST_SLOW_READ", (std::string(kSlow) + "=" + std::to_string(kDelay.count())).c_str(), 1);
    MountE2E::SetUp();
    ::unsetenv("KV_TEST_SLOW_READ");
  }
  // Whether the computer was asked for the slow file yet.
  bool slow_asked() {
    std::ifstream log(tmp / "requests.log");
    for (std::string l; std::getline(log, l);) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (j.is_object() && j.value("op", "") == "read" && j.value("path", "") == kSlow) return true;
    }
    return false;
  }
};

TEST_F(MountE2ESlowFile, OneSlowFileHoldsUpNoOtherProgram) {
  ASSERT_NO_FATAL_FAILURE(pair());
  auto mounter = start_mount("mount.out");
  ASSERT_TRUE(is_mounted(mnt));
  const auto photos = mnt / "Photos";
  auto slow = std::async(std::launch::async, [&] { return same_bytes(src / kSlow, photos / kSlow); });
  ASSERT_TRUE(test::eventually([&] { return slow_asked(); }));

  // The others are done before the slow read's answer comes: that order, not how long they
  // took on a busy machine, says that they weren't held up behind it.
  process::Command ls{"/bin/ls", {"-l", (photos / "with space" / "ünï cödé").string()}};
  ls.time_limit = std::chrono::seconds(120);
  auto listed = process::run(ls);
  ASSERT_TRUE(listed && listed->success()) << (listed ? listed->err : listed.error().to_string());
  EXPECT_NE(listed->out.find("photo 2.jpg"), std::string::npos) << listed->out;
  const auto other = fsys::path("with space") / "ünï cödé" / "photo 2.jpg";
  EXPECT_TRUE(same_bytes(src / other, photos / other));
  EXPECT_TRUE(same_bytes(src / "small.txt", photos / "small.txt"));
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the slow read ended first";
  EXPECT_TRUE(slow.get());
}

// A mount nobody reads lets the processor sleep: once its reads are over, its bridge
// wakes no more than twice a second.
TEST_F(MountE2E, AMountNobodyReadsStaysAsleep) {
  ASSERT_NO_FATAL_FAILURE(pair());
  auto mounter = start_mount("mount.out");
  ASSERT_TRUE(is_mounted(mnt));
  const auto other = fsys::path("with space") / "ünï cödé" / "photo 2.jpg";
  EXPECT_TRUE(same_bytes(src / other, mnt / "Photos" / other));
  const pid_t bridge = process_of(mnt, bridge_path().string());
  ASSERT_GT(bridge, 0);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // past the reads' own time-out checks
  const long before = kv::testing::voluntary_switches(bridge);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const long woke = kv::testing::voluntary_switches(bridge) - before;
  std::cerr << "idle bridge: " << woke << " voluntary context switches in 10 s\n";
  EXPECT_LE(woke, 20);
}

// kelvarun, started as a user starts it, pairs with the computer by its invite and
// remembers it; started again, it shows the computer's drives in ~/Kelvarun/<computer>,
// where ls, cat and cmp read them; quitting unmounts.
// kelvarun as a user starts it, with its settings under the test's folder and no
// display, reached through `kvtool ctl`.
struct Kelvarun {
  fsys::path tmp, config = tmp / "k";
  explicit Kelvarun(fsys::path dir) : tmp(std::move(dir)) {
    ::setenv("TARVOLK_CONFIG_DIR", config.c_str(), 1);
    ::setenv("KV_KEYCHAIN_DIR", (tmp / "keys").c_str(), 1);
    ::setenv("TARVOLK_NO_INDEXER", "1", 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
  }
  process::Output ctl(std::vector<std::string> args) const {
    args.insert(args.begin(), "ctl");
    process::Command c{kKvtool, args};
    c.time_limit = std::chrono::seconds(60);
    auto r = process::run(c);
    return r ? *r : process::Output{};
  }
  std::string errors() const { return fs::read_file(tmp / "kelvarun.out.err").value_or(""); }
  std::unique_ptr<Proc> start() const {
    auto p = spawn({}, tmp / "kelvarun.out", kKelvarun);
    EXPECT_TRUE(within_minutes([&] { return ctl({"menu"}).success(); })) << errors();
    return p;
  }
  // Pairs with the computer of the invite and waits until it is saved.
  void add_computer(const std::string& ticket) const {
    auto added = ctl({"add-computer", ticket});
    ASSERT_TRUE(added.success()) << added.out << added.err;
    ASSERT_TRUE(within_minutes([&] {
      return fs::read_file(config / "computers.json").value_or("").find("\"Alpha\"") != std::string::npos;
    })) << ctl({"menu"}).out << errors();
  }
};

TEST_F(MountE2E, KelvarunShowsASavedComputerToPlainPrograms) {
  if (!fsys::exists(kKelvarun)) GTEST_SKIP() << "kelvarun is not built";
  const Kelvarun k(tmp.path());
  auto ctl = [&](std::vector<std::string> args) { return k.ctl(std::move(args)); };
  auto errors = [&] { return k.errors(); };

  // A folder of more entries than one message can carry (some 54,000), in pages of
  // fewer: read to its end through the mount.
  constexpr size_t kMany = 60'000;
  fsys::create_directories(src / "many");
  char name[32];
  for (size_t i = 0; i < kMany; ++i) {
    std::snprintf(name, sizeof name, "IMG_%06zu.JPG", i);
    const int fd = ::open((src / "many" / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }

  auto first = k.start();
  ASSERT_NO_FATAL_FAILURE(k.add_computer(ticket));
  ASSERT_TRUE(ctl({"quit"}).success());
  EXPECT_EQ(first->wait(), 0) << errors();

  auto program = k.start();
  const auto folder = tmp / "home" / "Kelvarun" / "Alpha";
  ASSERT_TRUE(within_minutes([&] { return is_mounted(folder); })) << ctl({"menu"}).out << errors();
  auto mounts = nlohmann::json::parse(ctl({"mounts"}).out, nullptr, false);
  ASSERT_TRUE(mounts.is_object()) << mounts.dump();
  EXPECT_NE(mounts.dump().find(folder.string()), std::string::npos) << mounts.dump();

  auto run = [](std::string program, std::vector<std::string> args) {
    process::Command c{std::move(program), std::move(args)};
    c.time_limit = std::chrono::seconds(120);
    auto r = process::run(c);
    return r ? *r : process::Output{.exit_code = -1};
  };
  const auto photos = folder / "Photos";
  // Everything but the large folder, which is read whole once, below.
  auto listed = run("/bin/ls", {"-R", "--ignore=many", photos.string()});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  for (const char* name : {"small.txt", "with space", "ünï cödé", "photo 1.jpg", "photo 2.jpg", "empty"})
    EXPECT_NE(listed.out.find(name), std::string::npos) << name << " in " << listed.out;
  auto many = run("/bin/sh", {"-c", "ls \"$0\" | wc -l", (photos / "many").string()});
  EXPECT_EQ(many.out, std::to_string(kMany) + "\n") << many.err;
  auto small = run("/bin/cat", {(photos / "small.txt").string()});
  EXPECT_EQ(small.out, "hello");
  for (const char* rel : {"with space/empty", "with space/ünï cödé/photo 1.jpg", "with space/ünï cödé/photo 2.jpg"}) {
    auto same = run("/usr/bin/cmp", {(src / rel).string(), (photos / rel).string()});
    EXPECT_EQ(same.exit_code, 0) << rel << ": " << same.out << same.err;
  }
  // Nothing can be written there.
  auto touched = run("/usr/bin/touch", {(photos / "new.txt").string()});
  EXPECT_NE(touched.exit_code, 0);

  // Quitting stops the mount and removes its folder.
  EXPECT_TRUE(ctl({"quit"}).success());
  EXPECT_EQ(program->wait(), 0) << errors();
  EXPECT_FALSE(is_mounted(folder));
  EXPECT_FALSE(fsys::exists(folder));
}

// Quitting while programs still use the mount, one reading a big file and one working in
// a folder there, with the bridge or the serving computer stopped dead: the quit takes
// about as long as one without a mount, nothing is left mounted, the folder and the
// bridge are gone, and the programs end with errors instead of waiting on the mount.
TEST_F(MountE2E, QuittingWhileProgramsUseTheMountIsPromptAndLeavesNothing) {
  if (!fsys::exists(kKelvarun)) GTEST_SKIP() << "kelvarun is not built";
  {
    std::ofstream big(src / "big.bin");
  }
  fsys::resize_file(src / "big.bin", 4ull << 30);
  const Kelvarun k(tmp.path());
  using Steady = std::chrono::steady_clock;
  auto quit = [&](Proc& program) {
    const auto begun = Steady::now();
    EXPECT_TRUE(k.ctl({"quit"}).success());
    EXPECT_EQ(program.wait(), 0) << k.errors();
    return Steady::now() - begun;
  };
  // The exit status of a process that ends within 20 s; none for one still waiting.
  auto ended = [](Proc& p) -> std::optional<int> {
    int status = 0;
    for (int i = 0; i < 400; ++i, ::usleep(50'000)) {
      if (::waitpid(p.pid, &status, WNOHANG) != p.pid) continue;
      p.pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return std::nullopt;
  };

  // The quit of the program without a mount is the measure.
  auto first = k.start();
  const auto plain = quit(*first);
  auto adding = k.start();
  ASSERT_NO_FATAL_FAILURE(k.add_computer(ticket));
  quit(*adding);

  const auto folder = tmp / "home" / "Kelvarun" / "Alpha";
  const auto photos = folder / "Photos";
  for (const std::string stopped : {"bridge", "computer"}) {
    SCOPED_TRACE(stopped + " stopped");
    auto program = k.start();
    // The saved computer comes back at each start. A look that the computer is too slow to
    // answer on a loaded machine fails (an input/output error) and is made again.
    ASSERT_TRUE(within_minutes([&] {
      std::error_code ec;
      return is_mounted(folder) && fsys::exists(photos / "big.bin", ec);
    }))
        << k.ctl({"menu"}).out << k.errors();
    auto reader = spawn({(photos / "big.bin").string()}, tmp / "reader.out", "/usr/bin/sha256sum");
    auto inside = spawn({"-c", "cd \"$0\" || exit 9; while ls >/dev/null; do sleep 0.1; done; exit 3", photos.string()},
                        tmp / "inside.out", "/bin/sh");
    // Both are under way: the one in its folder there, the reader past its first bytes.
    ASSERT_TRUE(within_minutes([&] {
      std::error_code ec;
      const fsys::path proc = "/proc/" + std::to_string(reader->pid);
      bool reading = false;
      for (const auto& fd : fsys::directory_iterator(proc / "fd", ec)) {
        if (fsys::read_symlink(fd.path(), ec) != photos / "big.bin") continue;
        auto info = fs::read_file(proc / "fdinfo" / fd.path().filename()).value_or("");
        reading = info.rfind("pos:", 0) == 0 && std::strtoull(info.c_str() + 4, nullptr, 10) > 0;
      }
      return reading && fsys::read_symlink("/proc/" + std::to_string(inside->pid) + "/cwd", ec) == photos;
    }));
    const pid_t bridge = process_of(folder, "kelvarun-mount");
    ASSERT_GT(bridge, 0);
    ::kill(stopped == "bridge" ? bridge : server->pid, SIGSTOP);

    const auto took = quit(*program);
    auto read_ended = ended(*reader);
    auto inside_ended = ended(*inside);
    EXPECT_FALSE(is_mounted(folder));
    EXPECT_FALSE(fsys::exists(folder));
    EXPECT_EQ(process_of(folder, "kelvarun-mount"), -1) << "the bridge outlived the program";
    EXPECT_TRUE(read_ended && *read_ended != 0) << "the reading program still waits on the mount";
    EXPECT_TRUE(inside_ended && *inside_ended != 0) << "the program in the mount's folder still waits on it";
    // A quit that waited on the mount waits out the bridge's 5 s limit at least; on a busy
    // machine one quit of half a second can take three times that without any such wait.
    const auto bound = std::max<Steady::duration>(3 * plain, plain + std::chrono::seconds(2));
    EXPECT_LT(took, bound) << std::chrono::duration<double>(took).count() << " s against "
                           << std::chrono::duration<double>(plain).count() << " s without a mount";

    ::kill(server->pid, SIGCONT);
    if (process_of(folder, "kelvarun-mount") == bridge) ::kill(bridge, SIGKILL);
    if (is_mounted(folder)) (void)process::run({kFusermount, {"-u", "-z", folder.string()}});
  }
}

}  // namespace
}  // namespace kv::mount
