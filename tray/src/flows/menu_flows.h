#pragma once
// The flows' object: the shell's Flows for the real program. Its methods are spread
// over the files of tray/src/flows by subject (menu and actions, devices and computers,
// account, downloads).

#include <map>
#include <set>
#include <vector>

#include "tray/src/flows/flows.h"
#include "tray/src/flows/records.h"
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
  void starting(App& app) override;
  void refreshed(App& app) override;
  void stop_tasks(App& app) override;

  void perform(App& app, const Action& action);

  // Devices and other computers.
  void add_device(App& app);
  void connect_computer(App& app);
  void paired_with(App& app, Result<mount::SavedComputer> result);
  void remove_device(App& app, const act::Key& key, const std::string& name);
  void reconnect(App& app, const act::Key& key);
  void remove_computer(App& app, const act::Key& key);
  void mounted(App& app, ev::Mounted&& event);
  void account_computers_changed(App& app, std::vector<kv::account::AccountComputer> list);
  void stop_mount_later(App& app, RemoteComputer& computer);
  void forget_invite_picture(App& app);
  void remove_invite_picture(App& app);

  // The account.
  void sign_in(App& app);
  void signin_code(App& app, const std::string& code);
  void signed_in(App& app, Result<account::SavedAccount> result);
  void certificate_renewed(App& app, const ev::CertificateRenewed& renewed);
  void sign_out(App& app);
  // A sign-out goes on only once its saved sign-in is removed: one that stays would sign
  // this computer in again at the next start. False when it stays, which is said (standard
  // error, the notice) and answered, naming the file.
  bool signed_out(App& app, const Status& removed, const std::string& failed);
  void sign_in_with_email(App& app);
  void sign_in_to_download(App& app, remote::EmailShareTicket ticket, bool explained);
  std::optional<std::string> ask_for_email(App& app, const std::string& title, const std::string& message);
  void send_email_code(App& app, const std::string& address, std::optional<remote::EmailShareTicket> ticket);
  void email_code_sent(App& app, ev::EmailCodeSent&& event);
  void ask_for_email_code(App& app, account::EmailAttempt attempt, std::optional<std::string> note);
  void download_signed_in(App& app, remote::EmailShareTicket ticket, account::DownloadSignIn sign_in);
  // The address a download opens people shares with.
  std::optional<account::DownloadSignIn> download_identity(const App& app) const;

  // Received links. `agreed`: the user chose to open this text (the menu's item), so
  // the sharing computer may be contacted without asking first.
  void open_text(App& app, const std::string& text, bool agreed);
  void open_email_link(App& app, remote::EmailShareTicket ticket, bool agreed);
  bool agree_to_contact(App& app);
  void share_offered(App& app, const remote::ShareTicket& ticket, const Result<ItemDetails>& outcome);
  void email_share_offered(App& app, const remote::EmailShareTicket& ticket, const std::string& email,
                           const Result<ItemDetails>& outcome);
  void access_asked(App& app, const std::optional<std::string>& error);

  // Downloads.
  void download_status(App& app, const std::string& id, links::State state);
  void download_ended(App& app, const std::string& id, Result<remote::Downloaded> result, bool kept = false);
  // Starts the download of an entry whose saving failed again; its task saves the item
  // kept in the work folder without fetching it.
  void save_download_again(App& app, const std::string& id);
  void stop_download(App& app, const std::string& id);
  void remove_download(App& app, const std::string& id);
  void save_downloads(App& app);
  // Starts a download found in the saved list, unless one of the same id is in the list.
  void take_up_download(App& app, const links::Saved& saved);
  void sign_out_of_downloads(App& app);

  // Sharing.
  void reload_shares(App& app);
  void new_share_link(App& app);
  void turn_off_share(App& app, const std::string& id, const std::string& name);
  void share_with_people(App& app);
  void add_people(App& app, const std::string& id, const std::string& name);
  void allow_access(App& app, const std::string& id, const std::string& email);
  void ignore_request(App& app, const std::string& id, const std::string& email);
  void remove_person(App& app, const std::string& id, const std::string& email, const std::string& name);
  void copy_people_link(App& app, const std::string& id);
  void stop_sharing(App& app, const std::string& id, const std::string& name);
  void send_invitations(App& app, const account::SavedAccount& account, const remote::Share& share,
                        const std::string& link, const std::vector<std::string>& emails);
  void invited(App& app, const std::string& name, const std::string& link,
               const Result<kv::account::InviteOutcome>& result);
  // Home-network sharing of a drive.
  void start_share(App& app, const std::filesystem::path& path, const std::string& name, bool share);
  void share_finished(App& app, const std::string& name, const std::optional<std::string>& error);

  // The account that invites people (none after explaining why), and the folder the
  // share panels open in.
  std::optional<account::SavedAccount> account_for_inviting(App& app);
  std::optional<std::filesystem::path> start_folder(const App& app) const;

  // Things every flow uses.
  std::optional<std::filesystem::path> config_dir(App& app) const { return app.services().config_dir(); }
  platform::ui::Dialogs& dialogs(App& app);
  platform::ui::Desktop& desktop() { return *o_.desktop; }
  // Hand-offs to the desktop: one that fails says so in the menu's notice, and to whoever
  // chose it from outside.
  void open_with_system(App& app, const std::string& target);
  void copy_to_clipboard(App& app, const std::string& text);
  void handed_off(App& app, const Status& done, const std::string& failed);
  kv::account::ClientOptions client_options(App& app) const;

  const FlowOptions& options() const { return o_; }

 private:
  FlowOptions o_;
  // The actions of the menu shown now, by item id. An id names what its item does, so a
  // choice made on an older menu does that, or nothing once no item does it any more.
  std::map<std::string, Action> actions_;
  std::shared_ptr<Stopper> account_task_;
  std::shared_ptr<Stopper> sign_in_stopper_;
  // The invite picture: when it stops being good, and the devices paired before it.
  std::optional<Clock::TimePoint> invite_until_;
  std::set<remote::EndpointKey> devices_at_invite_;
  // Whether the list of unfinished downloads has been read; one that couldn't be read at
  // start is taken up before it is first saved, and meanwhile no save writes it.
  bool downloads_read_ = false;
  bool taking_up_downloads_ = false;
};

}  // namespace kv::shell
