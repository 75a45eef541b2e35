// What the benchmarks that measure kvtool's servers from outside share: a kvtool
// process (the program is KV_KVTOOL, which their build defines), and a runtime of a few
// threads to drive clients on and block for their results.
#pragma once

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/run_within.h"
#include "core/tests/tool_process.h"

namespace kv::bench {

// A kvtool process with its standard output on a pipe, its standard error discarded,
// and no relays.
class Kvtool {
 public:
  explicit Kvtool(const std::vector<std::string>& args)
      : process_(KV_KVTOOL, args, std::filesystem::path("/dev/null"), {"KV_P2P_RELAYS="}) {
    if (!process_.failure().empty()) {
      std::fprintf(stderr, "%s\n", process_.failure().c_str());
      std::abort();
    }
  }
  // Its first line of output, waited for at most a minute.
  nlohmann::json first_line() {
    return nlohmann::json::parse(process_.line(std::chrono::seconds(60)), nullptr, false);
  }
  // Resident memory in MiB, now and at its peak.
  double rss_mib() const { return status_mib("VmRSS:"); }
  double peak_mib() const { return status_mib("VmHWM:"); }
  // Its peak from now on.
  void reset_peak() const { std::ofstream("/proc/" + std::to_string(process_.pid()) + "/clear_refs") << "5"; }

 private:
  double status_mib(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(process_.pid()) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) / 1024.0;
    }
    return 0;
  }

  kv::testing::ToolProcess process_;
};

// Four threads on one io_context.
struct Runtime {
  asio::io_context io;
  std::vector<std::thread> threads;
  Runtime() {
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] {
      auto guard = asio::make_work_guard(io);
      io.run();
    });
  }
  ~Runtime() {
    io.stop();
    for (auto& t : threads) t.join();
  }
  // Runs `task` and waits for its result. One that makes no end within five minutes
  // stops the run: a stall is a finding, not a figure.
  template <class T>
  T block(asio::awaitable<T> task) {
    auto result = run_within(io, std::move(task), std::chrono::minutes(5));
    if (!result) {
      std::fprintf(stderr, "a task made no end within five minutes; stopping\n");
      std::abort();
    }
    return std::move(*result);
  }
};

}  // namespace kv::bench
