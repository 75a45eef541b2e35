// A backup drive carries the server's notes beside the files: the ledger of what is stored
// where, and what each unfinished file was announced as. A drive may have been written
// anywhere, so both are read as a stranger's bytes. Each stored path must normalise or be
// passed over, and each announcement must write back to one that reads the same.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "remote/src/backup/backup.h"
#include "remote/src/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace backup = kv::remote::backup;
  static const int fd = ::memfd_create("ledger", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != ssize_t(size)) std::abort();
  for (const auto& [sha256, stored] : backup::read_ledger("/proc/self/fd/" + std::to_string(fd))) {
    (void)kv::remote::paths::normalize(stored.path);
  }
  if (auto pending = backup::pending_from_json(std::string_view(reinterpret_cast<const char*>(data), size));
      pending.ok()) {
    auto again = backup::pending_from_json(backup::pending_to_json(*pending));
    if (!again.ok() || again->name != pending->name || again->size != pending->size ||
        again->created != pending->created) {
      std::abort();
    }
  }
  return 0;
}
