// Many programs reading one mount at once: the FUSE bridge in front of an NFS server of a
// local folder (the server runs in this test), in a private mount namespace of this test.
// For a fixed number of rounds, readers on many threads read whole files and compare
// them with the source, list folders the kernel has not seen yet and look at each entry
// (ls -l), open and close files and folders in storms, and close files while their
// reads (the kernel's read-ahead) are still being answered. Every answer the kernel is
// given lets it release or forget on another thread of the bridge at once: a handle
// freed under a thread still using it shows as the bridge dying (its sanitizer stops it
// at the first report) and the readers' failures, or as its exit status.

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/fs.h"
#include "core/tests/temp_dir.h"
#include "core/tests/tool_process.h"
#include "nfs/src/local_fs.h"
#include "nfs/src/server.h"
#include "nfs/tests/test_support.h"

namespace kv::mount {
namespace KV_UNITY_ID {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRounds = 4;
constexpr int kReaders = 8;
constexpr int kFiles = 16;
constexpr int kFoldersPerRound = 12;
constexpr int kEntriesPerFolder = 24;
constexpr const char* kExport = "stress";

// What the readers met that they shouldn't have; the first few are kept for the message.
class Faults {
 public:
  void add(std::string what) {
    std::lock_guard lock(mu_);
    ++count_;
    if (kept_.size() < 20) kept_.push_back(std::move(what));
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  std::string text() {
    std::lock_guard lock(mu_);
    std::string s;
    for (auto& k : kept_) s += "  " + k + "\n";
    return s;
  }

 private:
  std::mutex mu_;
  int count_ = 0;
  std::vector<std::string> kept_;
};

void write_file(const fsys::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

class BridgeStress : public ::testing::Test {
 protected:
  void SetUp() override {
    // A mount namespace of our own: nothing mounted here is seen outside this test.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "needs root";
    ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    // The bridge goes to the background once mounted: it becomes this process's child,
    // so that its exit status can be read.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    src = tmp / "src";
    mnt = tmp / "mnt";
    fsys::create_directories(src / "files");
    fsys::create_directories(mnt);
    std::mt19937 rng(39);
    // Sizes around the bridge's reads (128 KiB) and the server's pieces (1 MiB).
    const size_t sizes[] = {0, 1, 4095, 70'000, 131'072, 131'073, 1'048'575, 1'048'576, 1'500'000, 2'621'440};
    for (int i = 0; i < kFiles; ++i) {
      std::string bytes(sizes[i % std::size(sizes)] + static_cast<size_t>(i), '\0');
      for (char& c : bytes) c = static_cast<char>(rng());
      const std::string name = "file " + std::to_string(i) + ".bin";
      write_file(src / "files" / name, bytes);
      files.emplace_back(name, std::move(bytes));
    }
    // A fresh set of folders for each round: the kernel keeps a folder's listing once
    // read whole, so only a folder it hasn't listed yet is read from the bridge.
    for (int r = 0; r < kRounds; ++r) {
      for (int d = 0; d < kFoldersPerRound; ++d) {
        const fsys::path dir = src / ("round " + std::to_string(r)) / ("folder " + std::to_string(d));
        fsys::create_directories(dir / "inner");
        for (int e = 0; e + 1 < kEntriesPerFolder; ++e) {
          write_file(dir / ("entry " + std::to_string(e)), std::string(static_cast<size_t>(e), 'x'));
        }
      }
    }
    auto opened = nfs::LocalFolderFs::open(src.string());
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    local = *opened;
    served = std::make_unique<nfs::test::Served>(local, nfs::ServerOptions{.export_name = kExport});
    // The sanitizer's reports go to files: the bridge's own output is gone once it is
    // in the background.
    auto with_log = [&](const char* name, const char* tag) {
      const char* now = std::getenv(name);
      return std::string(name) + "=" + (now ? std::string(now) + ":" : "") + "log_path=" + (tmp / tag).string();
    };
    kv::testing::ToolProcess bridge(
        KV_MOUNT_BRIDGE, {std::to_string(served->port()), kExport, mnt.string()}, tmp / "bridge.err",
        {with_log("TSAN_OPTIONS", "bridge-tsan"), with_log("ASAN_OPTIONS", "bridge-asan")});
    ASSERT_EQ(bridge.wait(60s), 0) << fs::read_file(tmp / "bridge.err").value_or("");
    bridge_pid = background_bridge();
    ASSERT_GT(bridge_pid, 0);
  }
  void TearDown() override {
    ::umount2(mnt.c_str(), MNT_DETACH);
    if (bridge_pid > 0) {
      ::kill(bridge_pid, SIGKILL);
      ::waitpid(bridge_pid, nullptr, 0);
    }
    served.reset();
  }

  // The bridge gone to the background: this process's child whose command line names the
  // mount folder.
  pid_t background_bridge() {
    for (const auto& e : fsys::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto stat = fs::read_file(e.path() / "stat");
      const auto cmd = fs::read_file(e.path() / "cmdline");
      if (!stat || !cmd || cmd->find(mnt.string()) == std::string::npos) continue;
      // "pid (comm) state ppid ..."
      const auto after = stat->rfind(')');
      if (after == std::string::npos) continue;
      int ppid = 0;
      if (std::sscanf(stat->c_str() + after + 1, " %*c %d", &ppid) == 1 && ppid == ::getpid()) return std::stoi(name);
    }
    return -1;
  }

  // What the bridge's sanitizer reported, if anything.
  std::string reports() {
    std::string out;
    for (const auto& e : fsys::directory_iterator(tmp.path())) {
      if (e.path().filename().string().rfind("bridge-", 0) == 0) out += fs::read_file(e.path()).value_or("");
    }
    return out;
  }

  // Reads the file whole in reads of `chunk` bytes and compares it with the source.
  void read_whole(const fsys::path& path, const std::string& want, size_t chunk) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return faults.add(errno_text("open " + path.string()));
    std::string got;
    std::vector<char> buf(chunk);
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) {
        faults.add(errno_text("read " + path.string()));
        break;
      }
      if (n == 0) break;
      got.append(buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    if (got != want) faults.add("read " + path.string() + ": " + std::to_string(got.size()) + " bytes unlike the source's " + std::to_string(want.size()));
  }

  // Lists the folder and looks at each entry, as ls -l does; the names and sizes must be the source's.
  void list_long(const fsys::path& rel) {
    const fsys::path path = mnt / rel;
    DIR* d = ::opendir(path.c_str());
    if (!d) return faults.add(errno_text("opendir " + path.string()));
    std::set<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      names.insert(name);
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        faults.add(errno_text("stat " + (path / name).string()));
        continue;
      }
      std::error_code ec;
      const auto size = fsys::is_directory(src / rel / name, ec) ? st.st_size : fsys::file_size(src / rel / name, ec);
      if (ec || static_cast<uintmax_t>(st.st_size) != size) faults.add("stat " + (path / name).string() + ": wrong size");
    }
    if (errno != 0) faults.add(errno_text("readdir " + path.string()));
    ::closedir(d);
    if (names.size() != static_cast<size_t>(kEntriesPerFolder))
      faults.add("listing " + path.string() + ": " + std::to_string(names.size()) + " entries");
  }

  // Runs `readers`; should the bridge hang, it is killed: the readers' calls then fail and
  // the test ends.
  void watched(const std::function<void()>& readers) {
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
      const auto until = std::chrono::steady_clock::now() + 150s;
      while (!finished && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
      if (!finished) ::kill(bridge_pid, SIGKILL);
    });
    readers();
    finished = true;
    watchdog.join();
  }

  // Every reader's part of the round, on threads of their own at once.
  void run_round(int round) {
    std::vector<std::thread> readers;
    for (int who = 0; who < kReaders; ++who) readers.emplace_back([&, who] { reader(round, who); });
    for (auto& t : readers) t.join();
  }

  // The bridge lived through it, and ends well once unmounted.
  void lived_and_ends() {
    ASSERT_EQ(::kill(bridge_pid, 0), 0) << "the bridge died\n" << reports();
    ASSERT_EQ(::umount2(mnt.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 600 && !ended; ++i) {
      ended = ::waitpid(bridge_pid, &status, WNOHANG) == bridge_pid;
      if (!ended) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(ended) << "the bridge didn't end once unmounted";
    bridge_pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the bridge's status " << status;
    EXPECT_EQ(reports(), "");
  }

  // One reader's part of a round; `who` spreads the readers over files and folders.
  void reader(int round, int who) {
    std::mt19937 rng(static_cast<unsigned>(round * 1000 + who));
    const fsys::path round_dir = "round " + std::to_string(round);
    // Every folder of the round, listed by every reader at once, in orders of their own.
    std::vector<int> order(kFoldersPerRound);
    for (int i = 0; i < kFoldersPerRound; ++i) order[static_cast<size_t>(i)] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (int d : order) list_long(round_dir / ("folder " + std::to_string(d)));
    // Whole reads: in the kernel's 128 KiB and in reads of odd sizes.
    for (int i = 0; i < 2; ++i) {
      const auto& [name, bytes] = files[static_cast<size_t>((who * 2 + i + round) % kFiles)];
      read_whole(mnt / "files" / name, bytes, i == 1 ? 50'000 : 131'072);
    }
    // Open and close storms: files and folders opened and closed unread.
    for (int i = 0; i < 16; ++i) {
      const auto& [name, bytes] = files[rng() % kFiles];
      const int fd = ::open((mnt / "files" / name).c_str(), O_RDONLY);
      if (fd < 0) faults.add(errno_text("open " + name));
      else ::close(fd);
      DIR* d = ::opendir((mnt / round_dir / ("folder " + std::to_string(rng() % kFoldersPerRound))).c_str());
      if (!d) faults.add(errno_text("opendir in " + round_dir.string()));
      else ::closedir(d);
    }
    // Reads racing releases: one read sets the kernel's read-ahead going, and the file is
    // closed while its reads are still out.
    for (int i = 0; i < 6; ++i) {
      const auto& [name, bytes] = files[rng() % kFiles];
      const int fd = ::open((mnt / "files" / name).c_str(), O_RDONLY);
      if (fd < 0) {
        faults.add(errno_text("open " + name));
        continue;
      }
      const size_t at = bytes.empty() ? 0 : rng() % bytes.size();
      char buf[4096];
      const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(at));
      const size_t want = std::min(sizeof buf, bytes.size() - at);
      if (n < 0) faults.add(errno_text("pread " + name));
      else if (static_cast<size_t>(n) != want || std::memcmp(buf, bytes.data() + at, want) != 0)
        faults.add("pread " + name + " at " + std::to_string(at) + ": unlike the source");
      ::close(fd);
    }
  }

  kv::testing::TempDir tmp;
  fsys::path src, mnt;
  std::vector<std::pair<std::string, std::string>> files;
  std::shared_ptr<nfs::LocalFolderFs> local;
  std::unique_ptr<nfs::test::Served> served;
  pid_t bridge_pid = -1;
  Faults faults;
};

TEST_F(BridgeStress, ManyReadersAtOnceThroughOneMount) {
  const auto start = std::chrono::steady_clock::now();
  int rounds = 0;
  watched([&] {
    for (int round = 0; round < kRounds && faults.count() == 0; ++round, ++rounds) run_round(round);
  });
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::cerr << rounds << " rounds of " << kReaders << " readers in " << took.count() << " ms\n";
  EXPECT_EQ(faults.count(), 0) << "the readers met:\n" << faults.text();
  ASSERT_NO_FATAL_FAILURE(lived_and_ends());
}

// Many readers who start while the server is gone, and a server back at its address a
// moment later: while they wait, each of their calls tries the connection again at once
// and the bridge tries it besides; once the server is back every one reads as from the
// source.
TEST_F(BridgeStress, ManyReadersWaitForTheServerToComeBack) {
  // Nothing is on its way from the server when it goes.
  struct stat st {};
  ASSERT_EQ(::stat(mnt.c_str(), &st), 0) << std::strerror(errno);
  const auto port = served->port();
  served.reset();
  watched([&] {
    std::thread back([&] {
      std::this_thread::sleep_for(300ms);  // long enough for the readers' calls to pile up
      served = std::make_unique<nfs::test::Served>(local, nfs::ServerOptions{.export_name = kExport, .port = port});
    });
    run_round(0);
    back.join();
  });
  EXPECT_EQ(faults.count(), 0) << "the readers met:\n" << faults.text();
  ASSERT_NO_FATAL_FAILURE(lived_and_ends());
}

}  // namespace KV_UNITY_ID
}  // namespace kv::mount
