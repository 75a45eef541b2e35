#pragma once
// The flows' object: the shell's Flows for the real program. Its methods are spread
// over the files of tray/src/flows by subject (menu and actions, devices and computers,
// account, downloads).

#include <set>
#include <vector>

#include "tray/src/flows/flows.h"
#include "tray/src/main/app.h"

namespace kv::shell {

class MenuFlows final : public Flows, public std::enable_shared_from_this<MenuFlows> {
 public:
  explicit MenuFlows(FlowOptions options) : o_(std::move(options)) {}
  ~MenuFlows() override;

  // Flows.
  platform::ui::Menu build_menu(App& app) override;
  bool handle_menu(App& app, const std::string& id) override;
  void handle_event(App& app, UserEvent&& event) override;
  std::vector<std::string> download_lines(const App& app) override;
  std::optional<account::SavedAccount> load_account(const std::filesystem::path& config_dir) override;
  std::optional<account::DownloadSignIn> load_download_sign_in(const std::filesystem::path& config_dir) override;
  std::vector<links::SavedDownload> load_downloads(const std::filesystem::path& config_dir) override;
  void activate_account(App& app, account::SavedAccount saved) override;
  void spawn_mount(App& app, const mount::SavedComputer& computer, bool open_after) override;
  void start_share_links(App& app, bool wait) override;
  void start_download(App& app, remote::ShareLink link, std::optional<std::string> name) override;
  void open_link(App& app, const std::string& text) override;
  platform::ui::Icon icon() override;
  void refreshed(App& app) override;
  void stop_tasks(App& app) override;

  void perform(App& app, const Action& action);

  // Devices and other computers.
  void add_device(App& app);
  void remove_device(App& app, const act::Key& key, const std::string& name);
  void reconnect(App& app, const act::Key& key);
  void remove_computer(App& app, const act::Key& key);
  void mounted(App& app, ev::Mounted&& event);
  void account_computers_changed(App& app, std::vector<kv::account::AccountComputer> list);
  void stop_mount_later(App& app, RemoteComputer& computer);
  void forget_invite_picture(App& app);

  // The account.
  void sign_in(App& app);
  void signin_code(App& app, const std::string& code);
  void signed_in(App& app, Result<account::SavedAccount> result);
  void certificate_renewed(App& app, const ev::CertificateRenewed& renewed);
  void sign_out(App& app);
  void sign_in_with_email(App& app);
  void sign_in_to_download(App& app, remote::EmailShareTicket ticket, bool explained);
  std::optional<std::string> ask_for_email(App& app, const std::string& title, const std::string& message);
  void send_email_code(App& app, const std::string& address, std::optional<remote::EmailShareTicket> ticket);
  void email_code_sent(App& app, ev::EmailCodeSent&& event);
  void ask_for_email_code(App& app, account::EmailAttempt attempt, std::optional<std::string> note);
  void download_signed_in(App& app, remote::EmailShareTicket ticket, account::DownloadSignIn sign_in);
  // The address a download opens people shares with.
  std::optional<account::DownloadSignIn> download_identity(const App& app) const;

  // Downloads.
  void download_status(App& app, const std::string& id, links::State state);
  void download_ended(App& app, const std::string& id, Result<remote::Downloaded> result);
  void stop_download(App& app, const std::string& id);
  void remove_download(App& app, const std::string& id);
  void save_downloads(App& app);
  void sign_out_of_downloads(App& app);

  // Sharing: the account that invites people (none after explaining why), and the
  // folder the share panels open in.
  std::optional<account::SavedAccount> account_for_inviting(App& app);
  std::optional<std::filesystem::path> start_folder(const App& app) const;

  // Things every flow uses.
  std::optional<std::filesystem::path> config_dir(App& app) const { return app.services().config_dir(); }
  platform::ui::Dialogs& dialogs(App& app);
  platform::ui::Desktop& desktop() { return *o_.desktop; }
  void open_with_system(App& app, const std::string& target);
  void copy_to_clipboard(App& app, const std::string& text);
  kv::account::ClientOptions client_options(App& app) const;

  const FlowOptions& options() const { return o_; }

 private:
  FlowOptions o_;
  std::map<std::string, Action> actions_;
  std::shared_ptr<Stopper> account_task_;
  std::shared_ptr<Stopper> sign_in_stopper_;
  // The invite picture: when it stops being good, and the devices paired before it.
  std::optional<Clock::TimePoint> invite_until_;
  std::set<remote::EndpointKey> devices_at_invite_;
};

}  // namespace kv::shell
