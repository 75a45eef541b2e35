// One kvrelay process holding 10,000 published endpoints' lookup records: the p99 time
// of resolving a published id on loopback against resolving an id it doesn't keep
// ("ratio": kept / not kept, both asked over one kept connection), the server's memory
// with the records against its memory at start, and publishes of new ids past its bound
// of 10,000 records, which it keeps in place of records never looked up.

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

#include "bench/kvrelay_process.h"
#include "p2p/src/lookup_client.h"
#include "p2p/src/lookup_record.h"

extern char** environ;

namespace {

using namespace kv::p2p;
constexpr size_t kRecords = 10'000;
constexpr size_t kPastBound = 200;
constexpr size_t kResolves = 10'000;

double p99_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

void BM_ResolveAmongTenThousand(benchmark::State& state) {
  kv::bench::Kvrelay relay;
  // Every publish here comes from one address.
  if (!relay.start("lookup-bench", {"--max-records", std::to_string(kRecords), "--publish-burst",
                                    std::to_string(2 * (kRecords + kPastBound)), "--records-per-source",
                                    std::to_string(kRecords + kPastBound)})) {
    state.SkipWithError("couldn't start kvrelay");
    return;
  }
  for (auto _ : state) {
    const long idle_kib = kv::bench::proc_status(relay.pid, "VmRSS");
    LookupConn conn(relay.url, std::chrono::milliseconds(5000));
    std::vector<EndpointId> ids;
    const uint64_t expires = static_cast<uint64_t>(std::time(nullptr)) + 3600;
    const auto direct = std::vector<SocketAddr>{SocketAddr(asio::ip::make_address("192.0.2.10"), 40000),
                                                SocketAddr(asio::ip::make_address("2001:db8::10"), 40000)};
    for (size_t i = 0; i < kRecords + kPastBound; ++i) {
      auto key = SecretKey::generate();
      auto record = LookupRecord::make(key, 1, expires, "https://relay.example.org/", direct);
      auto st = conn.publish(record.encode());
      if (!st) {
        state.SkipWithError(("a publish was refused: " + st.error().to_string()).c_str());
        return;
      }
      ids.push_back(key.public_key());
    }
    // Past the bound each newcomer took the place of a record never looked up (now and
    // then an earlier newcomer's): the table holds its bound and keeps newcomers.
    size_t kept_past_bound = 0;
    std::vector<EndpointId> kept_ids;
    for (size_t i = 0; i < ids.size(); ++i) {
      auto r = conn.resolve(ids[i]);
      if (r.ok() && r->has_value()) {
        kept_ids.push_back(ids[i]);
        if (i >= kRecords) ++kept_past_bound;
      }
    }
    ids = std::move(kept_ids);
    const long loaded_kib = kv::bench::proc_status(relay.pid, "VmRSS");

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
    state.counters["kept_past_bound"] = static_cast<double>(kept_past_bound);
    state.counters["kept"] = static_cast<double>(ids.size());
    state.counters["past_bound"] = static_cast<double>(kPastBound);
    state.SetIterationTime(0.001);
  }
}
BENCHMARK(BM_ResolveAmongTenThousand)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
