#include "tray/src/main/system.h"

#include <unistd.h>

#include "platform/src/drives/linux_volumes.h"
#include "platform/src/sharing/usershare.h"

namespace kv::shell {

namespace {

class RealSystem final : public System {
 public:
  std::vector<Drive> list_drives() override { return drives::list_drives(); }
  ShareStatus sharing_status() override { return sharing::status(); }
  std::optional<std::string> sharing_address() override { return sharing::address(); }
  std::string computer_name() override {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return "Computer";
    return host;
  }
  Result<std::unique_ptr<KeepAwake>> start_keep_awake() override {
    return Error("keeping the computer awake isn't available", ErrorKind::Unsupported);
  }
  Status migrate_autostart(const std::filesystem::path&) override { return ok(); }
};

}  // namespace

std::shared_ptr<System> real_system() { return std::make_shared<RealSystem>(); }

}  // namespace kv::shell
