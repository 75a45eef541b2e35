#pragma once
// The drive list's rules: which mounted volumes the user sees as drives, their names,
// order and details. The volumes themselves come from a VolumeSource (the Linux layer
// in platform/src/drives reads the mount table, statvfs, libblkid and sysfs).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/json.h"

namespace kv::drives {

// One mounted, user-visible volume.
struct Drive {
  std::string name;
  std::filesystem::path mount_point;
  std::string file_system;
  std::optional<std::string> volume_id;  // upper-case 8-4-4-4-12 UUID
  std::optional<std::string> protocol;   // "USB", "Internal", ...
  uint64_t total_bytes = 0;              // never 0 for a listed drive
  uint64_t available_bytes = 0;
  bool external = false;                 // every drive but the boot volume "/"
  bool read_only = false;                // always false for the boot volume

  // Every field equal; mount points compared component by component.
  bool operator==(const Drive& other) const;
};

// The JSON form kvtool prints: every field, absent optionals as null.
json::Json to_json(const Drive& drive);

// Path comparison component by component ("/mnt/x/" equals "/mnt/x"; "a//b" equals "a/b").
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// Path order: component by component, each by its bytes, a prefix first.
int compare_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// The folders directly under which external volumes are mounted for `user`:
// /media/<user>, /run/media/<user> and /mnt (only /mnt when `user` is empty).
std::vector<std::filesystem::path> external_parents(std::string_view user);

// True for "/" and for a path whose parent is one of `external_parents(user)` and whose
// last component is not exactly "Recovery".
bool is_user_visible(const std::filesystem::path& mount_point, std::string_view user);

// One mounted file system as the volume listing gives it.
struct Volume {
  std::string name;             // the volume's label (may be empty)
  std::string file_system;
  std::filesystem::path mount_point;
  uint64_t total_bytes = 0;
  uint64_t available_bytes = 0;
  bool read_only = false;
  uint32_t dev_major = 0;       // the block device behind it, 0:0 when none
  uint32_t dev_minor = 0;
};

// What the system says about the device behind a volume.
struct DiskDescription {
  std::optional<std::string> volume_uuid;  // as the system spells it
  std::optional<std::string> protocol;     // connection ("USB", "SATA", "Disk Image", ...)
  std::optional<std::string> model;
  std::optional<bool> internal;            // built into the computer
};

// The details one probe gives: identity, connection, and whether to leave it out.
struct Probe {
  std::optional<std::string> volume_id;
  std::optional<std::string> protocol;
  bool skip = false;  // a disk image or a virtual device
};

// Connections through which a computer's built-in storage is attached; internal
// storage on one of them is shown as "Internal".
inline constexpr std::string_view kInternalBuses[] = {"PCI-Express", "SATA", "Secure Digital", "Virtio"};

// The UUID in upper-case 8-4-4-4-12 form, or none when `text` is no such UUID.
std::optional<std::string> uuid_text(std::string_view text);

// The probe's rules applied to a description (none: no details, nothing skipped).
Probe probe(const std::optional<DiskDescription>& description);

class VolumeSource {
 public:
  virtual ~VolumeSource() = default;
  // The mounted local file systems, in the system's order.
  virtual std::vector<Volume> volumes() = 0;
  // The description of the device behind `volume`, when there is one.
  virtual std::optional<DiskDescription> describe(const Volume& volume) = 0;
  // The user whose external mount folders count (see external_parents).
  virtual std::string user() = 0;
};

// The drive list: visible volumes with a capacity, less disk images and virtual
// devices; one per mount point; the boot volume first, then by lower-cased name.
std::vector<Drive> list_drives(VolumeSource& source);

}  // namespace kv::drives
