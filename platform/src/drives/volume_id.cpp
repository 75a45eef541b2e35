/*
 * Gives a volume a stable id in UUID form. A serial that is already a UUID is passed on in the
 * drive list's spelling; a shorter one is joined to its file-system family and hashed with a fixed
 * namespace, so the result depends on nothing but those inputs.
 */
#include "platform/src/drives/volume_id.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <cctype>

#include "core/src/drives.h"

namespace kv::platform {

namespace {

// The namespace of Kelvarun's derived volume ids (a fixed random UUID): the same family
// and serial give the same id on every computer.
const uuid_t kVolumeNamespace = {0x85, 0xc8, 0xdc, 0x85, 0xd8, 0x9e, 0x4d, 0x4f,
                                 0xb8, 0xba, 0xdc, 0xe1, 0x86, 0xbb, 0x65, 0x8e};

std::string ascii_case(std::string_view s, int (*f)(int)) {
  std::string out(s);
  // The cast to unsigned char matters: the C case functions are undefined for negative values
  // other than EOF.
  std::transform(out.begin(), out.end(), out.begin(), [f](char c) { return static_cast<char>(f(static_cast<unsigned char>(c))); });
  return out;
}

bool hex_digits(std::string_view s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

std::string fs_family(std::string_view fs_type, std::string_view serial) {
  std::string t = ascii_case(fs_type, ::tolower);
  if (t == "vfat" || t == "msdos" || t == "fat" || t == "umsdos") return "vfat";
  if (t == "ntfs" || t == "ntfs3") return "ntfs";
  // "1A2B3C4D5E6F7A8B" has 16 hex digits and gives "ntfs"; "0896-9BEB" doesn't and gives "exfat".
  if (t == "fuseblk" || t.rfind("fuseblk.", 0) == 0) return hex_digits(serial, 16) ? "ntfs" : "exfat";
  return t;
}

std::optional<std::string> volume_id_for(std::string_view fs_type, std::string_view serial) {
  if (auto real = drives::uuid_text(serial)) return real;
  if (serial.empty()) return std::nullopt;
  // Serial "0896-9beb" on msdos hashes as "vfat:0896-9BEB", the same as on vfat. Changing this
  // text or the namespace changes every derived id.
  std::string name = fs_family(fs_type, serial) + ":" + ascii_case(serial, ::toupper);
  uuid_t out;
  uuid_generate_sha1(out, kVolumeNamespace, name.data(), name.size());
  char text[37];
  uuid_unparse_upper(out, text);
  return std::string(text);
}

}  // namespace kv::platform
