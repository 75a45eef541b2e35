#pragma once
// The computers this computer paired with, in computers.json in the configuration
// folder, and the mount folder each one's drives appear in.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/src/error.h"
#include "mount/src/mounts_api.h"
#include "p2p/src/endpoint.h"

namespace kv::mount::saved {

inline constexpr const char* kFile = "computers.json";
// Where a file that can't be read as a list is kept instead of being overwritten.
inline constexpr const char* kDamagedFile = "computers.json.damaged";
// What the owner loses when it is found damaged.
inline constexpr const char* kLostText = "Your saved computers were lost; pair with them again";

// The records in file order; a missing or unreadable file gives none, and so does a
// damaged one, which is kept aside (computers.json.damaged) and said.
std::vector<SavedComputer> load(const std::filesystem::path& dir);
// The same, with a read error given (the file then stays as it is).
Result<std::vector<SavedComputer>> read(const std::filesystem::path& dir);
// Writes the whole list, atomically, pretty-printed.
Status save(const std::filesystem::path& dir, const std::vector<SavedComputer>& list);
// Removes the computer with that endpoint key.
Status forget(const std::filesystem::path& dir, const std::array<uint8_t, 32>& key);
// Records a newly paired computer at the end, replacing an earlier record of it.
Status pair(const std::filesystem::path& dir, const SavedComputer& computer);

// The mount folder's name for a computer's name.
std::string folder_name(const std::string& name);
// The computer's mount folder under the mount root; none without a home folder.
std::optional<std::filesystem::path> mount_dir(const SavedComputer& computer);

p2p::EndpointAddr to_addr(const SavedComputer& computer);
SavedComputer from_addr(std::string name, const p2p::EndpointAddr& addr);

}  // namespace kv::mount::saved
