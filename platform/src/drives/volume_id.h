#pragma once
// A volume's identity in the drive list's UUID form. File systems with a real UUID
// (ext4, btrfs, XFS...) give it as it is; those with only a short serial (FAT and
// exFAT "0896-9BEB", NTFS "1A2B3C4D5E6F7A8B", ISO 9660 dates) get a name-based UUID
// made from the file-system family and the serial, so two cards with the same label
// and size stay apart and a card keeps its identity across mounts.

#include <optional>
#include <string>
#include <string_view>

namespace kv::platform {

// The file-system family a serial belongs to: "vfat" for every FAT mount name, "ntfs"
// for both NTFS drivers, and for a FUSE block mount the family the serial's shape says
// (16 hex digits: NTFS; otherwise exFAT, the other FUSE driver for removable media);
// other names lower-cased as they are.
std::string fs_family(std::string_view fs_type, std::string_view serial);

// The volume id for a volume of `fs_type` whose file system reports `serial` (as
// libblkid or udev spell it): the upper-case 8-4-4-4-12 UUID, none for an empty serial.
std::optional<std::string> volume_id_for(std::string_view fs_type, std::string_view serial);

}  // namespace kv::platform
