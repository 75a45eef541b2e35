// Texts read from the system: the kernel's mount table and `net usershare info`.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/src/drives.h"
#include "platform/src/drives/mountinfo.h"
#include "platform/src/sharing/usershare.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& m : kv::platform::parse_mountinfo(text)) {
    (void)kv::drives::is_user_visible(m.mount_point, "ann");
    (void)m.read_only();
  }
  (void)kv::platform::parse_usershare_info(text);
  (void)kv::platform::usershare_name(text);
  return 0;
}
