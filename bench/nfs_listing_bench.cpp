// Listing a folder of 30,000 files through libnfs from this NFS server (the demo
// file system, READDIRPLUS pages), against listing it locally as `ls -l` does
// (readdir, then a stat of every entry), and the same for 10,000 files to show
// how the time grows. Prints the times, the ratios and the targets: the 30,000-
// entry listing within 20x the local one, and growing at most 4.5x from 10,000
// to 30,000 entries (3x is linear; re-reading the folder for every page made it
// grow with the square).

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <nfsc/libnfs.h>
}

#include "nfs/src/local_fs.h"
#include "nfs/src/server.h"

namespace {

namespace fsys = std::filesystem;
using Seconds = std::chrono::duration<double>;

constexpr const char* kExport = "bench";
constexpr int kRounds = 3;
constexpr double kTargetRatio = 20;
constexpr double kTargetGrowth = 4.5;

void make_folder(const fsys::path& dir, int files) {
  fsys::create_directories(dir);
  for (int i = 0; i < files; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "file-%06d.jpg", i);
    int fd = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
}

// Entries listed locally, as `ls -l` does; -1 on failure.
long list_locally(const fsys::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  long n = 0;
  while (dirent* e = ::readdir(d)) {
    struct stat st;
    if (e->d_name[0] != '.' && ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) ++n;
  }
  ::closedir(d);
  return n;
}

// Entries listed through libnfs (which pages with READDIRPLUS); -1 on failure.
long list_via_nfs(std::uint16_t port, const std::string& folder) {
  std::string url = "nfs://127.0.0.1/" + std::string(kExport) + "/" + folder + "?version=3&nfsport=" +
                    std::to_string(port) + "&mountport=" + std::to_string(port);
  nfs_context* nfs = nfs_init_context();
  nfs_url* parsed = nfs_parse_url_full(nfs, url.c_str());
  long n = -1;
  nfsdir* dir = nullptr;
  if (parsed && nfs_mount(nfs, parsed->server, parsed->path) == 0 && nfs_opendir(nfs, parsed->file, &dir) == 0) {
    n = 0;
    while (nfsdirent* e = nfs_readdir(nfs, dir))
      if (e->name[0] != '.') ++n;
    nfs_closedir(nfs, dir);
  } else {
    std::fprintf(stderr, "libnfs: %s\n", nfs_get_error(nfs));
  }
  if (parsed) nfs_destroy_url(parsed);
  nfs_destroy_context(nfs);
  return n;
}

// The best time of a few rounds; negative when a round listed the wrong count.
double best_seconds(long expected, const std::function<long()>& list) {
  double best = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    long n = list();
    double took = Seconds(std::chrono::steady_clock::now() - start).count();
    if (n != expected) {
      std::fprintf(stderr, "listed %ld entries instead of %ld\n", n, expected);
      return -1;
    }
    best = std::min(best, took);
  }
  return best;
}

}  // namespace

int main() {
  char tmpl[] = "/var/tmp/kv-nfs-listing-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  fsys::path root = tmpl;
  const std::vector<int> sizes = {10000, 30000};
  for (int n : sizes) make_folder(root / std::to_string(n), n);

  asio::io_context io;
  auto fs = kv::nfs::LocalFolderFs::open(root.string());
  kv::nfs::ServerOptions options;
  options.export_name = kExport;
  auto server = fs.ok() ? kv::nfs::Server::start(io.get_executor(), *fs, options)
                        : kv::Result<std::shared_ptr<kv::nfs::Server>>(fs.error());
  if (!server.ok()) {
    std::cerr << server.error().to_string() << '\n';
    fsys::remove_all(root);
    return 1;
  }
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  std::uint16_t port = (*server)->port();

  std::vector<double> nfs_times;
  bool ok = true;
  for (int n : sizes) {
    fsys::path dir = root / std::to_string(n);
    double local = best_seconds(n, [&] { return list_locally(dir); });
    double nfs = best_seconds(n, [&] { return list_via_nfs(port, std::to_string(n)); });
    if (local < 0 || nfs < 0) {
      ok = false;
      break;
    }
    nfs_times.push_back(nfs);
    std::printf("%d entries: this server via libnfs %.3f s, local readdir and stat %.3f s, ratio %.2f\n", n, nfs,
                local, nfs / local);
    if (n == sizes.back())
      std::printf("target: the %d-entry listing within %.0fx the local one: %s\n", n, kTargetRatio,
                  nfs / local <= kTargetRatio ? "met" : "NOT met");
  }
  if (ok) {
    double growth = nfs_times[1] / nfs_times[0];
    std::printf("growth from %d to %d entries: %.2fx (target: at most %.1fx; linear is 3x): %s\n", sizes[0], sizes[1],
                growth, kTargetGrowth, growth <= kTargetGrowth ? "met" : "NOT met");
  }

  (*server)->stop();
  work.reset();
  for (auto& t : threads) t.join();
  fsys::remove_all(root);
  return ok ? 0 : 1;
}
