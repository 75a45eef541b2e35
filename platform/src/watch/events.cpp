/*
 * Numbers change events and names the history they belong to, both for this process alone.
 */
#include "platform/src/watch/events.h"

#include <atomic>
#include <fstream>

namespace kv::platform::watch {

namespace {
std::atomic<uint64_t> counter{1};

std::string run_id() {
  std::ifstream in("/proc/sys/kernel/random/uuid");
  std::string id;
  if (!(in >> id)) id = "run-" + std::to_string(reinterpret_cast<uintptr_t>(&counter));
  return id;
}
}  // namespace

uint64_t current_event_id() { return counter.load(); }
// fetch_add gives the old value, so the first call returns 2, which current_event_id() then reads
// too.
uint64_t next_event_id() { return counter.fetch_add(1) + 1; }

std::string history_uuid(uint64_t device) {
  // Built once, so the devices of one run share a prefix.
  static const std::string run = run_id();
  return run + ":" + std::to_string(device);
}

}  // namespace kv::platform::watch
