// The bridge as the tests run it: kelvarun-mount's own code, with what its environment
// names for the tests:
//   KV_TEST_BRIDGE_REPORT=FAULT   the word between foreground and background fails: die,
//                                 silent, garbled, orphaned, unreadable, unprinted or stalled
//   KV_TEST_LIST_TIMEOUT_MS=MS    a folder's listing is given up after MS, not a minute

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "mount/bridge/bridge.h"

int main(int argc, char** argv) {
  using kv::mount::bridge::ReportFault;
  kv::mount::bridge::Options options;
  if (const char* fault = std::getenv("KV_TEST_BRIDGE_REPORT"); fault && *fault) {
    constexpr std::pair<std::string_view, ReportFault> kFaults[] = {
        {"die", ReportFault::Die},           {"silent", ReportFault::Silent},
        {"garbled", ReportFault::Garbled},   {"orphaned", ReportFault::Orphaned},
        {"unreadable", ReportFault::Unreadable}, {"unprinted", ReportFault::Unprinted},
        {"stalled", ReportFault::Stalled},
    };
    bool known = false;
    for (const auto& [name, value] : kFaults) {
      if (name == fault) {
        options.report_fault = value;
        known = true;
      }
    }
    if (!known) {
      std::fprintf(stderr, "test bridge: unknown KV_TEST_BRIDGE_REPORT %s\n", fault);
      return 2;
    }
  }
  if (const char* ms = std::getenv("KV_TEST_LIST_TIMEOUT_MS"); ms && *ms) {
    char* end = nullptr;
    const long value = std::strtol(ms, &end, 10);
    if (*end || value <= 0 || value > 600'000) {
      std::fprintf(stderr, "test bridge: KV_TEST_LIST_TIMEOUT_MS takes 1 to 600000\n");
      return 2;
    }
    options.list_timeout = std::chrono::milliseconds(value);
  }
  return kv::mount::bridge::run(argc, argv, options);
}
