#pragma once
// Change events of a watched folder tree, as the change stream hands them out: the
// folder that changed, what kind of change, and a growing event id.

#include <cstdint>
#include <string>

namespace kv::platform::watch {

// Flag bits of an event.
inline constexpr uint32_t kMustScanSubDirs = 0x01;  // the folder's whole subtree changed
inline constexpr uint32_t kUserDropped = 0x02;
inline constexpr uint32_t kKernelDropped = 0x04;    // events were lost (queue overflow)
inline constexpr uint32_t kEventIdsWrapped = 0x08;
inline constexpr uint32_t kHistoryDone = 0x10;
inline constexpr uint32_t kRootChanged = 0x20;      // the watched root moved, vanished or was unmounted
inline constexpr uint32_t kMount = 0x40;
inline constexpr uint32_t kUnmount = 0x80;

struct Event {
  std::string path;  // absolute path of the changed folder
  uint32_t flags = 0;
  uint64_t id = 0;
};

// The process's event-id counter: every event gets the next id. Ids start above 0
// and are not kept across runs, so there is no change history to resume from.
uint64_t current_event_id();
uint64_t next_event_id();

// The identity of the change history of a device: unique to this run of the
// program, so a bookmark written by an earlier run never matches.
std::string history_uuid(uint64_t device);

}  // namespace kv::platform::watch
