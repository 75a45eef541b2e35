// One kvrelay process holding 10,000 published endpoints' lookup records: the p99 time
// of resolving a published id on loopback against resolving an id it doesn't keep
// ("ratio": kept / not kept, both asked over one kept connection), the server's memory
// with the records against its memory at start, and publishes of new ids past its bound
// of 10,000 records, which it must refuse.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/src/fs.h"
#include "core/src/process.h"
#include "p2p/src/lookup_client.h"
#include "p2p/src/lookup_record.h"

extern char** environ;

namespace {

using namespace kv::p2p;
constexpr size_t kRecords = 10'000;
constexpr size_t kPastBound = 200;
constexpr size_t kResolves = 10'000;

// The server's resident memory in KiB, from /proc.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

struct Relay {
  std::filesystem::path dir;
  pid_t pid = -1;
  std::string url;

  bool start() {
    dir = std::filesystem::temp_directory_path() / ("lookup-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto made = kv::process::run({.program = "/usr/bin/openssl",
                                  .args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                           "-nodes", "-keyout", (dir / "key.pem").string(), "-out",
                                           (dir / "cert.pem").string(), "-days", "1", "-subj", "/CN=localhost",
                                           "-addext", "subjectAltName=IP:127.0.0.1"},
                                  .time_limit = std::chrono::seconds(20)});
    if (!made.ok() || !made->success()) return false;
    ::setenv("KV_P2P_RELAY_CA", (dir / "cert.pem").c_str(), 1);
    const std::string out = (dir / "out").string();
    std::vector<std::string> args = {KV_KVRELAY, "--listen", "127.0.0.1:0", "--cert", (dir / "cert.pem").string(),
                                     "--key", (dir / "key.pem").string(), "--max-records", std::to_string(kRecords),
                                     // Every publish here comes from one address.
                                     "--publish-burst", std::to_string(2 * (kRecords + kPastBound))};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rv = posix_spawn(&pid, KV_KVRELAY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rv != 0) return false;
    for (int i = 0; i < 500; ++i) {
      auto text = kv::fs::read_file(out);
      if (text && text->find('\n') != std::string::npos) {
        url = "https://127.0.0.1:" + text->substr(text->rfind(' ') + 1, text->size() - text->rfind(' ') - 2) + "/";
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  ~Relay() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(dir);
  }
};

double p99_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

void BM_ResolveAmongTenThousand(benchmark::State& state) {
  Relay relay;
  if (!relay.start()) {
    state.SkipWithError("couldn't start kvrelay");
    return;
  }
  for (auto _ : state) {
    const long idle_kib = rss_kib(relay.pid);
    LookupConn conn(relay.url, std::chrono::milliseconds(5000));
    std::vector<EndpointId> ids;
    const uint64_t expires = static_cast<uint64_t>(std::time(nullptr)) + 3600;
    const auto direct = std::vector<SocketAddr>{SocketAddr(asio::ip::make_address("192.0.2.10"), 40000),
                                                SocketAddr(asio::ip::make_address("2001:db8::10"), 40000)};
    size_t refused = 0;
    for (size_t i = 0; i < kRecords + kPastBound; ++i) {
      auto key = SecretKey::generate();
      auto record = LookupRecord::make(key, 1, expires, "https://relay.example.org/", direct);
      auto st = conn.publish(record.encode());
      if (i < kRecords) {
        if (!st) {
          state.SkipWithError(("publish refused within the bound: " + st.error().to_string()).c_str());
          return;
        }
        ids.push_back(key.public_key());
      } else if (!st && st.error().to_string().find("the lookup table is full") != std::string::npos) {
        ++refused;
      }
    }
    const long loaded_kib = rss_kib(relay.pid);

    std::mt19937 random(7);
    std::vector<double> kept, missing;
    auto time_one = [&](const EndpointId& id, std::vector<double>& into, bool expect) {
      auto t0 = std::chrono::steady_clock::now();
      auto r = conn.resolve(id);
      into.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      return r.ok() && r->has_value() == expect;
    };
    for (size_t i = 0; i < kResolves; ++i) {
      // Interleaved, so that both see the same machine.
      if (!time_one(ids[random() % ids.size()], kept, true) ||
          !time_one(SecretKey::generate().public_key(), missing, false)) {
        state.SkipWithError("a resolve failed");
        return;
      }
    }
    state.counters["resolve_p99_ms"] = p99_ms(kept);
    state.counters["missing_p99_ms"] = p99_ms(missing);
    state.counters["ratio"] = p99_ms(kept) / p99_ms(missing);
    state.counters["server_MiB"] = static_cast<double>(loaded_kib) / 1024.0;
    state.counters["idle_MiB"] = static_cast<double>(idle_kib) / 1024.0;
    state.counters["memory_ratio"] = static_cast<double>(loaded_kib) / static_cast<double>(idle_kib);
    state.counters["refused_past_bound"] = static_cast<double>(refused);
    state.counters["past_bound"] = static_cast<double>(kPastBound);
    state.SetIterationTime(0.001);
  }
}
BENCHMARK(BM_ResolveAmongTenThousand)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
