// Texts read from the system: the kernel's mount table and `net usershare info`; and a
// drive's own words as the system passes them on: its file system's serial, which becomes
// the drive's id (the text up to its first line break is the file system's type).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/src/drives.h"
#include "platform/src/drives/mountinfo.h"
#include "platform/src/drives/volume_id.h"
#include "platform/src/sharing/usershare.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& m : kv::platform::parse_mountinfo(text)) {
    (void)kv::drives::is_user_visible(m.mount_point, "ann");
    (void)m.read_only();
  }
  (void)kv::platform::parse_usershare_info(text);
  (void)kv::platform::usershare_name(text);
  const size_t line = text.find('\n');
  if (line != std::string_view::npos) {
    const std::string_view type = text.substr(0, line), serial = text.substr(line + 1);
    if (auto id = kv::platform::volume_id_for(type, serial)) {
      // The upper-case 8-4-4-4-12 form.
      if (id->size() != 36) std::abort();
      for (size_t i = 0; i < id->size(); ++i) {
        const char c = (*id)[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) std::abort();
      }
    }
  }
  return 0;
}
