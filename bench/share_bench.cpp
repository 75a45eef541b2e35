// Share-link downloads on loopback, against the file protocol between the same two
// endpoints' keys, measured in the same run:
//   - a 1 GiB shared file downloaded (resumable download into a work folder) against
//     reading the same file with the file protocol's ranged read (what `kvtool remote
//     cat` does), written to a file as well; "ratio" is share rate / file-protocol rate
//     (target: at least 0.8);
//   - a shared folder of 10,000 files of 4 KiB: files per second (target: 1,500), and
//     the same download fetching one file after another, for comparison.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "remote/src/client/client.h"
#include "remote/src/server/server.h"
#include "remote/src/share/download.h"

namespace {

using namespace kv;
using namespace kv::remote;
namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kBigFile = 1ull << 30;
constexpr int kSmallFiles = 10'000;
constexpr size_t kSmallSize = 4096;

struct World {
  fsys::path dir;
  asio::io_context io;
  std::thread runner[2];
  std::shared_ptr<LocalServer> server;
  std::shared_ptr<p2p::Endpoint> client_endpoint;
  share::EndpointCell cell;
  std::optional<Client> file_client;
  share::ShareTicket file_link, folder_link;

  template <class T>
  T block(asio::awaitable<T> task) {
    std::promise<T> done;
    auto wrap = [&done](asio::awaitable<T> t) -> asio::awaitable<void> { done.set_value(co_await std::move(t)); };
    asio::co_spawn(io, wrap(std::move(task)), asio::detached);
    return done.get_future().get();
  }

  World() {
    ::setenv("KV_P2P_RELAYS", "", 1);
    char pattern[] = "/tmp/kv-share-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    fsys::create_directories(dir / "disk" / "many");
    {
      std::vector<char> block(1 << 20, 'k');
      std::ofstream big(dir / "disk" / "big.bin", std::ios::binary);
      for (uint64_t i = 0; i < kBigFile / block.size(); ++i) big.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    const std::string small(kSmallSize, 's');
    for (int i = 0; i < kSmallFiles; ++i) std::ofstream(dir / "disk" / "many" / ("f" + std::to_string(i))) << small;
    for (auto& r : runner) r = std::thread([this] {
      auto guard = asio::make_work_guard(io);
      io.run();
    });
    const p2p::SocketAddr loopback(asio::ip::make_address("127.0.0.1"), 0);
    ServerOptions options;
    options.bind_addr = options.share_bind_addr = loopback;
    const fsys::path disk = dir / "disk";
    RootsProvider roots = [disk] { return std::vector<DriveRoot>{{"Disk", disk, std::nullopt, 0, 0}}; };
    server = *block(LocalServer::start(dir / "owner", "Owner", roots, options));
    if (!block(server->start_sharing(dir / "owner"))) std::abort();
    file_link = server->create_share_at(dir / "disk" / "big.bin", std::chrono::hours(1))->second;
    folder_link = server->create_share_at(dir / "disk" / "many", std::chrono::hours(1))->second;
    // The same client key dials both protocols: a paired device for the file protocol.
    cell.bind_addr = loopback;
    client_endpoint = *share::ShareClient::bind(cell, io.get_executor());
    auto paired = block(Client::pair(client_endpoint, server->invite(), "bench", protocol::DeviceKind::Computer));
    if (!paired) std::abort();
    file_client.emplace(std::move(paired->first));
  }
  ~World() {
    file_client.reset();
    client_endpoint->close();
    server->file_endpoint()->close();
    server->share_endpoint()->close();
    io.stop();
    for (auto& r : runner) r.join();
    fsys::remove_all(dir);
  }

  // Seconds for one share download into a fresh work folder.
  double share_download(const share::ShareTicket& link, size_t reads_ahead = share::kReadsAhead) {
    fsys::remove_all(dir / "work");
    share::DownloadContext ctx{std::make_shared<share::LinkAccess>(link), client_endpoint, dir / "work",
                               [](const share::DownloadStatus&) {}, &system_clock(), reads_ahead};
    const auto start = Clock::now();
    auto got = block(share::download_share(ctx));
    if (!got) {
      std::fprintf(stderr, "share download failed: %s\n", got.error().to_string().c_str());
      std::abort();
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
  // Seconds for the file protocol's read of the whole big file into a file.
  double remote_cat() {
    int fd = ::open((dir / "cat.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ByteSink sink = [fd](std::span<const uint8_t> b) -> Status {
      if (::write(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size())) return Error::from_errno(errno);
      return ok();
    };
    const auto start = Clock::now();
    auto read = block(file_client->read_sized_to("Disk", "big.bin", 0, kBigFile, sink));
    ::fsync(fd);
    ::close(fd);
    if (!read) {
      std::fprintf(stderr, "remote cat failed: %s\n", read.error().to_string().c_str());
      std::abort();
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
};

World* g_world = nullptr;

void BM_ShareFileVsRemoteCat(benchmark::State& state) {
  double share_s = 0, cat_s = 0;
  for (auto _ : state) {
    cat_s += g_world->remote_cat();
    share_s += g_world->share_download(g_world->file_link);
  }
  const double gib = static_cast<double>(kBigFile) / (1 << 30) * static_cast<double>(state.iterations());
  state.counters["share_GiB_s"] = gib / share_s;
  state.counters["cat_GiB_s"] = gib / cat_s;
  state.counters["ratio"] = cat_s / share_s;
}
BENCHMARK(BM_ShareFileVsRemoteCat)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ShareFolderOfSmallFiles(benchmark::State& state) {
  double seconds = 0, one_by_one = 0;
  for (auto _ : state) {
    one_by_one += g_world->share_download(g_world->folder_link, 1);
    seconds += g_world->share_download(g_world->folder_link);
  }
  state.counters["files_per_s"] = kSmallFiles * static_cast<double>(state.iterations()) / seconds;
  // Against the same download fetching one file after another.
  state.counters["one_by_one_files_per_s"] = kSmallFiles * static_cast<double>(state.iterations()) / one_by_one;
  state.counters["ratio"] = one_by_one / seconds;
}
BENCHMARK(BM_ShareFolderOfSmallFiles)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  World world;
  g_world = &world;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
