#pragma once
// How often a process has slept and woken: its threads' voluntary context switches so
// far, read from /proc. Tests of programs that should stay asleep compare two readings.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace kv::testing {

inline long voluntary_switches(pid_t pid) {
  long total = 0;
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

}  // namespace kv::testing
