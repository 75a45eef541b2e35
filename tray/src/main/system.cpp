/*
 * Answers the shell's System interface by passing each call on to the platform and settings
 * layers, keeping no state between calls. Keep-awake alone hands out something with a lifetime:
 * the hold is moved into a heap object that the caller owns, and it lasts as long as that object.
 */
#include "tray/src/main/system.h"

#include "platform/src/autostart/xdg_autostart.h"
#include "platform/src/drives/linux_volumes.h"
#include "platform/src/host/computer_name.h"
#include "platform/src/keep_awake/keep_awake.h"
#include "platform/src/links/xdg_links.h"
#include "platform/src/sharing/usershare.h"
#include "tray/src/icon/icon.h"

namespace kv::shell {

namespace {

class RealKeepAwake final : public KeepAwake {
 public:
  explicit RealKeepAwake(platform::KeepAwake held) : held_(std::move(held)) {}

 private:
  platform::KeepAwake held_;
};

class RealSystem final : public System {
 public:
  std::vector<Drive> list_drives() override { return drives::list_drives(); }
  ShareStatus sharing_status() override { return sharing::status(); }
  std::optional<std::string> sharing_address() override { return sharing::address(); }
  std::string computer_name() override { return host::computer_name(); }
  Result<std::unique_ptr<KeepAwake>> start_keep_awake() override {
    // A failed start returns its error from here, so success always carries a real object.
    KV_TRY(auto held, platform::KeepAwake::start());
    return std::unique_ptr<KeepAwake>(std::make_unique<RealKeepAwake>(std::move(held)));
  }
  Status migrate_autostart(const std::filesystem::path& program) override {
    return autostart::migrate_from_old_name(program);
  }
  Status register_links(const std::filesystem::path& program) override {
    return links_handler::register_program(program, icon::app_icon_files());
  }
  Status change_sharing(const std::filesystem::path& path, const std::string& name, bool share) override {
    // The name matters only when sharing; stopping goes by the path alone.
    return share ? sharing::share(path, name) : sharing::unshare(path);
  }
};

}  // namespace

std::shared_ptr<System> real_system() { return std::make_shared<RealSystem>(); }

}  // namespace kv::shell
