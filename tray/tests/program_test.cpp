// The programs as a user runs them: kelvarun itself, and kelvarun with fake subsystems
// where a behaviour needs one (hanging stops, an index, the Library window).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <png.h>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "account/tests/fake_service.h"
#include "core/src/format.h"
#include "core/src/process.h"
#include "core/src/settings.h"
#include "core/tests/descriptors.h"
#include "core/tests/not_a_file.h"
#include "core/tests/wakeups.h"
#include "index/src/db.h"
#include "index/src/embed.h"
#include "index/tests/test_util.h"
#include "mount/src/saved.h"
#include "platform/src/keychain/keychain.h"
#include "p2p/src/addr_json.h"
#include "p2p/src/key.h"
#include "p2p/tests/half_open.h"
#include "p2p/tests/test_runtime.h"
#include "platform/src/ui/control_socket.h"
#include "remote/src/protocol/message_io.h"
#include "remote/src/quic_stream.h"
#include "remote/src/server/file_server.h"
#include "remote/src/share/server.h"
#include "remote/src/share/store.h"
#include "remote/src/share/ticket.h"
#include "remote/tests/other_device.h"
#include "preview/src/raster.h"
#include "tray/src/flows/flows.h"
#include "semantic/src/model.h"
#include "semantic/src/tags.h"
#include "semantic/tests/weights.h"

extern char** environ;

namespace kv::shell {
namespace KV_UNITY_ID {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kKelvarun = std::string(KV_BINARY_DIR) + "/tray/kelvarun";
const std::string kWithFakes = std::string(KV_BINARY_DIR) + "/tray/kelvarun_with_fakes";
const std::string kKvtool = std::string(KV_BINARY_DIR) + "/tools/kvtool";

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kvprog-XXXXXX";
    root = ::mkdtemp(tmpl);
    config = root / "config";  // does not exist yet
    fake_log = root / "fakes.log";
  }
  void TearDown() override {
    // A program on a drive of its own quits first, so that its drive goes with it.
    if (drive_shell) {
      std::ofstream(root / "done") << "done";
      wait_exit(*drive_shell);
    }
    for (pid_t pid : running) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    // A failed run shows what the program said, since its folder goes away now.
    if (HasFailure()) {
      for (const auto& entry : std::filesystem::directory_iterator(root)) {
        auto name = entry.path().filename().string();
        if (name.find("stderr") != std::string::npos && entry.is_regular_file())
          std::cerr << "---- " << name << " ----\n" << read_all(entry.path()) << "\n";
      }
    }
    std::filesystem::remove_all(root);
  }

  std::vector<std::string> env_for(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (v.rfind("TARVOLK_", 0) == 0 || v.rfind("KV_FAKE_", 0) == 0) continue;
      if (v.rfind("XDG_DATA_HOME=", 0) == 0 || v.rfind("XDG_CONFIG_HOME=", 0) == 0) continue;
      // What `extra` sets replaces what this process has.
      std::string name = v.substr(0, v.find('=') + 1);
      if (std::any_of(extra.begin(), extra.end(), [&](const std::string& x) { return x.rfind(name, 0) == 0; })) continue;
      env.push_back(v);
    }
    env.push_back("TARVOLK_CONFIG_DIR=" + config.string());
    env.push_back("KV_FAKE_LOG=" + fake_log.string());
    // The program's endpoint keys stay in this test's folder; no relay is dialled.
    env.push_back("KV_KEYCHAIN_DIR=" + (root / "keychain").string());
    env.push_back("KV_P2P_RELAYS=");
    for (const auto& e : extra) env.push_back(e);
    // What the program writes for the desktop (its link handler) stays in this test's folder.
    for (const char* name : {"XDG_DATA_HOME=", "XDG_CONFIG_HOME="}) {
      bool given = std::any_of(extra.begin(), extra.end(), [&](const std::string& e) { return e.rfind(name, 0) == 0; });
      if (!given) {
        env.push_back(name + (root / "xdg" / (std::string(name) == "XDG_DATA_HOME=" ? "data" : "config")).string());
      }
    }
    return env;
  }

  // Starts a program with its standard error in a file; returns its process id.
  pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& extra,
              const std::string& err_name = "stderr") {
    auto env = env_for(extra);
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string err = (root / err_name).string();
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The program inherits nothing of the test's, so that what its children hold is its own.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    running.push_back(pid);
    return pid;
  }

  // The exit status once the process has ended (-2 when a signal ended it). How long a
  // program takes to end on a busy machine is no part of any test: the limit only guards
  // against a hang (-1).
  int wait_exit(pid_t pid) {
    for (auto end = Clock::now() + 180s; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
      if (int status = exit_status_now(pid); status != -1) return status;
    }
    return -1;
  }

  // The exit status when the process has ended already, else -1.
  int exit_status_now(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) return -1;
    running.erase(std::remove(running.begin(), running.end(), pid), running.end());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  }

  // Waits until the running copy shows its status item (a minute at most: start-up waits
  // for remote access, which is slow under the sanitizers on a busy machine).
  bool wait_ready(std::chrono::milliseconds limit = 60000ms) {
    auto path = platform::ui::control_socket_path(config);
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      auto answer = platform::ui::control_request(path, {{"op", "menu"}}, system_clock(), 2s);
      if (answer && (*answer)["ok"] == true) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  process::Output kvtool(std::vector<std::string> args) {
    auto out = process::run({.program = kKvtool, .args = std::move(args), .time_limit = 20000ms,
                             .extra_env = {"TARVOLK_CONFIG_DIR=" + config.string()}});
    EXPECT_TRUE(out.ok()) << out.error().to_string();
    return out.ok() ? *out : process::Output{};
  }

  // Whether this machine lets the tests make mount namespaces.
  static bool mount_namespaces() {
    auto probe = process::run({.program = "/usr/bin/unshare", .args = {"-m", "--propagation", "private", "/bin/true"},
                               .time_limit = 5000ms});
    return probe.ok() && probe->exit_code == 0;
  }

  // Starts kelvarun with its indexer in a mount namespace of its own, on a small tmpfs
  // drive under /mnt that the shell commands `fill` fill first ("$drive" names it), and
  // waits until it shows its status item. It runs until `quit_drive`. The test is skipped
  // where no mount namespace can be made.
  void run_on_drive(const std::string& fill, std::vector<std::string> extra = {}) {
    if (!mount_namespaces()) GTEST_SKIP() << "no mount namespace here";
    // The program quits when the test writes "done", or after five minutes, a test's
    // longest, should the test itself be gone.
    std::string script = R"(set -e
drive=/mnt/kvtest-$$
mkdir -p "$drive" && mount -t tmpfs -o size=32m tmpfs "$drive"
trap 'umount "$drive"; rmdir "$drive"' EXIT
)" + fill + R"(
"$1" 2>"$3" & pid=$!
for i in $(seq 1 1500); do
  test -e "$2" && break
  sleep 0.2
done
"$4" ctl quit >/dev/null 2>&1 || kill $pid
wait $pid
)";
    drive_shell = spawn("/usr/bin/unshare",
                        {"-m", "--propagation", "private", "/bin/sh", "-c", script, "sh", kKelvarun,
                         (root / "done").string(), (root / "stderr").string(), kKvtool},
                        [&] {
                          extra.push_back("TARVOLK_NO_INDEXER=");
                          return extra;
                        }(),
                        "script-stderr");
    EXPECT_TRUE(wait_ready(60000ms)) << read_all(root / "script-stderr") << read_all(root / "stderr");
  }

  // Quits the program started by `run_on_drive`; its drive goes with it.
  void quit_drive() {
    std::ofstream(root / "done") << "done";
    EXPECT_EQ(wait_exit(*drive_shell), 0) << read_all(root / "script-stderr");
    drive_shell.reset();
  }

  // Polls the menu (every 200 ms, four minutes at most: the real engines are slow under
  // the sanitizers on a busy machine) until its index line is `line`.
  bool wait_index_line(const std::string& line) {
    // Asked here rather than through kvtool: a process started five times a second under the
    // sanitizers costs more than the program being waited on.
    auto path = platform::ui::control_socket_path(config);
    std::string menu;
    for (auto end = Clock::now() + 240s; Clock::now() < end; std::this_thread::sleep_for(200ms)) {
      auto answer = platform::ui::control_request(path, {{"op", "menu"}}, system_clock(), 5s);
      menu = answer ? json::compact(*answer) : answer.error().to_string();
      if (menu.find("\"" + line + "\"") != std::string::npos) return true;
    }
    ADD_FAILURE() << menu << read_all(root / "stderr");
    return false;
  }

  // Runs `kvtool remote` as a device of its own ("{root}/device").
  process::Output remote(std::vector<std::string> args) {
    args.insert(args.begin() + 1, {"--config", (root / "device").string()});
    args.insert(args.begin(), "remote");
    auto out = process::run({.program = kKvtool, .args = args, .time_limit = 60000ms, .extra_env = {"KV_P2P_RELAYS="}});
    EXPECT_TRUE(out.ok());
    return out.ok() ? *out : process::Output{};
  }

  // Pairs `remote` with the running copy; its endpoint id.
  std::string pair_device() {
    std::string ticket = json::Json::parse(kvtool({"ctl", "invite"}).out)["ticket"];
    auto paired = remote({"pair", ticket});
    EXPECT_EQ(paired.exit_code, 0) << paired.err;
    return paired.exit_code == 0 ? std::string(json::Json::parse(paired.out)["id"]) : std::string();
  }

  std::filesystem::path root, config, fake_log;
  std::vector<pid_t> running;
  std::optional<pid_t> drive_shell;
};

TEST_F(Program, StartsOnAnEmptyConfigFolderAndShowsItsMenu) {
  pid_t pid = spawn(kKelvarun, {}, {});
  ASSERT_TRUE(wait_ready());
  auto menu = kvtool({"ctl", "menu"});
  EXPECT_EQ(menu.exit_code, 0) << menu.err;
  auto j = json::Json::parse(menu.out);
  EXPECT_EQ(j["tooltip"], "Kelvarun");
  std::string title = j["menu"][0]["text"];
  EXPECT_EQ(title.rfind("Kelvarun \u2014 ", 0), 0u) << title;
  // The media index is opened in the configuration folder, and its line shows it.
  EXPECT_TRUE(std::filesystem::exists(config / "index" / "catalog.sqlite"));
  EXPECT_EQ(menu.out.find("Search index couldn't start"), std::string::npos) << menu.out;
  EXPECT_TRUE(menu.out.find("\"Search index: ") != std::string::npos ||
              menu.out.find("\"\tIndexing ") != std::string::npos)
      << menu.out;
  EXPECT_EQ(kvtool({"ctl", "choose", "Update Search Index Now"}).exit_code, 0);
  // The socket is the user's alone.
  struct stat st{};
  ASSERT_EQ(::stat(platform::ui::control_socket_path(config).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Choosing an item takes the menu's road: Refresh answers, Quit ends the program.
  EXPECT_EQ(kvtool({"ctl", "choose", "Refresh"}).exit_code, 0);
  auto missing = kvtool({"ctl", "choose", "No Such Item"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.out.find("no menu item"), std::string::npos);
  EXPECT_EQ(kvtool({"ctl", "choose", "Quit Kelvarun"}).exit_code, 0);
  EXPECT_EQ(wait_exit(pid), 0);
  std::string err = read_all(root / "stderr");
  EXPECT_EQ(err.find("quitting took too long"), std::string::npos) << err;
}

// Damaged state files stop nothing: each is kept aside, remote access starts and a new
// index is made, and the menu says what was lost and where the damaged copy is.
TEST_F(Program, DamagedStateFilesAreKeptAsideAndNamedInTheMenu) {
  std::filesystem::create_directories(config / "index");
  for (const char* name : {"settings.json", "paired-devices.json", "removed-devices.json", "shares.json"})
    std::ofstream(config / name) << "[{";
  std::ofstream(config / "index" / "catalog.sqlite") << std::string(8192, 'x');
  pid_t pid = spawn(kKelvarun, {}, {});
  ASSERT_TRUE(wait_ready()) << read_all(root / "stderr");
  std::string menu = kvtool({"ctl", "menu"}).out;
  EXPECT_EQ(menu.find("Remote access couldn't start"), std::string::npos) << menu;
  EXPECT_EQ(menu.find("Search index couldn't start"), std::string::npos) << menu;
  const std::pair<const char*, std::filesystem::path> lost[] = {
      {"Your settings were lost; they're back to their defaults", config / "settings.json.damaged"},
      {"Your paired devices were lost; add them again with new invites", config / "paired-devices.json.damaged"},
      {"The list of removed devices was lost, so new computers of your account and new companions are kept out",
       config / "removed-devices.json.damaged"},
      {"Your shares were lost; share the items again", config / "shares.json.damaged"},
      {"The search index was damaged; a new one is being built from your drives",
       config / "index" / "catalog.sqlite.damaged"},
  };
  for (const auto& [text, kept] : lost) {
    EXPECT_NE(menu.find(std::string("\"") + text + "\""), std::string::npos) << text << "\n" << menu;
    EXPECT_NE(menu.find("\"The damaged copy is kept as " + kept.string() + "\""), std::string::npos) << kept;
    EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
  }
  EXPECT_EQ(read_all(config / "shares.json.damaged"), "[{");
  // The owner lets new devices in again, and dismisses each line.
  EXPECT_NE(menu.find("\"New account computers and companions are kept out\""), std::string::npos);
  EXPECT_EQ(kvtool({"ctl", "choose", "Let Them In Again"}).exit_code, 0);
  for (size_t i = 0; i < std::size(lost); ++i) EXPECT_EQ(kvtool({"ctl", "choose", "Dismiss"}).exit_code, 0);
  menu = kvtool({"ctl", "menu"}).out;
  EXPECT_EQ(menu.find("kept out"), std::string::npos) << menu;
  EXPECT_EQ(menu.find("The damaged copy"), std::string::npos) << menu;
  EXPECT_FALSE(std::filesystem::exists(config / "removed-devices.lost"));
  EXPECT_EQ(kvtool({"ctl", "choose", "Quit Kelvarun"}).exit_code, 0);
  EXPECT_EQ(wait_exit(pid), 0);
}

// This computer's keys are never replaced behind the owner's back. A damaged key file,
// or key store item (the server's, or the device's found when the program dials a
// computer it saved), is kept aside before a new key is made, and the menu says what
// follows: a new identity, or computers to pair again.
TEST_F(Program, ADamagedKeyIsKeptAndTheMenuSaysWhatFollows) {
  // The default configuration folder, where the key store names the key "server.key".
  config = root / "xdg" / "config" / "Kelvarun";
  std::filesystem::create_directories(config);
  std::ofstream(config / "server.key") << "short";
  pid_t pid = spawn(kKelvarun, {}, {});
  ASSERT_TRUE(wait_ready()) << read_all(root / "stderr");
  std::string menu = kvtool({"ctl", "menu"}).out;
  EXPECT_EQ(menu.find("Remote access couldn't start"), std::string::npos) << menu;
  EXPECT_NE(menu.find("\"This computer has a new identity; pair your devices again\""), std::string::npos) << menu;
  EXPECT_NE(menu.find("\"The damaged copy is kept as " + (config / "server.key.damaged").string() + "\""),
            std::string::npos)
      << menu;
  EXPECT_EQ(read_all(config / "server.key.damaged"), "short");
  EXPECT_FALSE(std::filesystem::exists(config / "server.key"));  // the new key is in the key store
  EXPECT_EQ(kvtool({"ctl", "choose", "Quit Kelvarun"}).exit_code, 0);
  EXPECT_EQ(wait_exit(pid), 0);

  platform::keychain::Store store(root / "keychain");
  ASSERT_EQ(store.update("Kelvarun device key", "server.key", false, "short"), platform::keychain::errSecSuccess);
  const auto server_item = store.item_path("Kelvarun device key", "server.key", false);
  const auto device_item = store.item_path("Kelvarun device key", "device.key", false);
  const std::string server_item_text = read_all(server_item);
  std::ofstream{device_item};  // emptied
  // A computer that isn't there: the program dials it with the device key at start.
  ASSERT_TRUE(mount::saved::save(config, {{"Studio", p2p::SecretKey::generate().public_key().bytes(), {"127.0.0.1:9"}}})
                  .ok());
  pid = spawn(kKelvarun, {}, {"HOME=" + (root / "home").string()}, "stderr-2");
  ASSERT_TRUE(wait_ready()) << read_all(root / "stderr-2");
  const std::pair<const char*, std::filesystem::path> told[] = {
      {"This computer has a new identity; pair your devices again", server_item.string() + ".damaged"},
      {"This computer has a new device key; pair again with the computers you added", device_item.string() + ".damaged"},
  };
  for (auto end = Clock::now() + 60s; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
    menu = kvtool({"ctl", "menu"}).out;
    if (menu.find(told[1].first) != std::string::npos) break;
  }
  EXPECT_EQ(menu.find("Remote access couldn't start"), std::string::npos) << menu;
  for (const auto& [text, kept] : told) {
    EXPECT_NE(menu.find(std::string("\"") + text + "\""), std::string::npos) << text << "\n" << menu;
    EXPECT_NE(menu.find("\"The damaged copy is kept as " + kept.string() + "\""), std::string::npos) << menu;
  }
  EXPECT_EQ(read_all(server_item.string() + ".damaged"), server_item_text);
  EXPECT_EQ(read_all(device_item.string() + ".damaged"), "");
  EXPECT_EQ(kvtool({"ctl", "choose", "Quit Kelvarun"}).exit_code, 0);
  EXPECT_EQ(wait_exit(pid), 0);
  const std::string said = read_all(root / "stderr-2");
  EXPECT_NE(said.find("Kelvarun: the key store item for device.key is damaged: it can't be decoded; kept it as " +
                      device_item.string() +
                      ".damaged and made a new one, so the computers this one paired with must be paired again\n"),
            std::string::npos)
      << said;
}

// Whether the check item with this text is checked, in a menu's items and submenus.
std::optional<bool> checked(const json::Json& items, const std::string& text) {
  for (const auto& item : items) {
    if (item.value("text", "") == text && item.contains("checked")) return item["checked"].get<bool>();
    if (item.contains("items")) {
      if (auto found = checked(item["items"], text)) return found;
    }
  }
  return std::nullopt;
}

// A settings file the program can't read (another owner's, here) stays as it is: the
// menu and standard error say so, and a change of setting is refused with its reason and
// shows unchanged. Once the owner gives the file back, the next change is made on what
// it holds, and its menu line goes.
TEST_F(Program, AnUnreadableSettingsFileIsNeverWrittenOverAndTakenUpOnceItReads) {
  std::filesystem::create_directories(config);
  const auto file = config / "settings.json";
  const std::string whole = R"({"keep_awake_while_sharing": true, "relay": "none"})";
  std::ofstream(file) << whole;
  std::filesystem::permissions(file, std::filesystem::perms::none);
  // Without its capabilities, root reads no file that denies its owner.
  pid_t pid = spawn("/usr/bin/setpriv", {"--bounding-set", "-all", "--inh-caps", "-all", "--", kKelvarun}, {});
  ASSERT_TRUE(wait_ready()) << read_all(root / "stderr");
  const std::string unread_line = "\"Kelvarun can't read settings.json; it is left as it is until it can be read\"";
  auto menu = [&] { return json::Json::parse(kvtool({"ctl", "menu"}).out); };
  const std::string shown = json::compact(menu());
  EXPECT_NE(shown.find(unread_line), std::string::npos) << shown;
  EXPECT_NE(shown.find("\"It stays unchanged at " + file.string() + "\""), std::string::npos) << shown;
  const std::string item = "Keep Computer Awake While Sharing";
  EXPECT_EQ(checked(menu()["menu"], item), true);
  auto refused = kvtool({"ctl", "choose", item});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.out.find("couldn't save settings: couldn't read settings.json: Permission denied"),
            std::string::npos)
      << refused.out;
  EXPECT_EQ(checked(menu()["menu"], item), true);
  EXPECT_EQ(read_all(file), whole);
  EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms::none);

  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(kvtool({"ctl", "choose", item}).exit_code, 0);
  EXPECT_EQ(checked(menu()["menu"], item), false);
  EXPECT_EQ(json::compact(menu()).find(unread_line), std::string::npos) << json::compact(menu());
  EXPECT_EQ(settings::Settings::from_text(read_all(file)), (settings::Settings{false, "none"}));
  EXPECT_EQ(kvtool({"ctl", "choose", "Quit Kelvarun"}).exit_code, 0);
  EXPECT_EQ(wait_exit(pid), 0);
  const std::string said = read_all(root / "stderr");
  EXPECT_NE(said.find("Kelvarun: couldn't read settings.json: Permission denied (os error 13); left it as it is, and "
                      "nothing is written over it until it can be read\n"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("Kelvarun: couldn't save settings: couldn't read settings.json: Permission denied (os error "
                      "13)\n"),
            std::string::npos)
      << said;
}

// In the place of a state file, a named pipe or a link to a missing file (one kept on a
// drive that is away): the program starts as it always does, names the file and says
// what is there, on standard error and in its menu, and leaves it as it is.
TEST_F(Program, StateFilesThatArentPlainFilesAreSaidAndLeftAsTheyAre) {
  const auto server_key = (config / "server.key").string();
  const auto key_item = platform::keychain::Store(root / "keychain").item_path("Kelvarun device key", server_key, false);
  // The files the program reads, and the one its server stops at; then a key store item.
  const std::vector<std::vector<std::filesystem::path>> groups = {
      {config / "settings.json", config / "account.json", config / "share-downloads.json", config / "computers.json",
       config / "known-addresses.json", config / "shares.json"},
      {key_item},
  };
  int run = 0;
  for (const auto& odd : kv::testing::not_plain_files()) {
    // A socket takes the road a pipe takes (tray/tests/state_files_test.cpp).
    if (odd.kind == "socket") continue;
    for (const auto& files : groups) {
      SCOPED_TRACE(odd.kind + ", " + files.front().filename().string());
      std::filesystem::remove_all(config);
      std::filesystem::remove_all(root / "keychain");
      std::filesystem::create_directories(config);
      std::filesystem::create_directories(root / "keychain");
      for (const auto& file : files) ASSERT_TRUE(odd.put(file)) << file;
      const std::string err = "stderr-" + std::to_string(++run);
      pid_t pid = spawn(kKelvarun, {}, {"TARVOLK_NO_INDEXER=1"}, err);
      ASSERT_TRUE(wait_ready()) << read_all(root / err);
      const std::string menu = kvtool({"ctl", "menu"}).out;
      // What counts here is that it ends as it always does.
      (void)kvtool({"ctl", "choose", "Quit Kelvarun"});
      EXPECT_EQ(wait_exit(pid), 0);
      const std::string said = read_all(root / err);
      std::string stopped_at;
      for (const auto& file : files) {
        const std::string name = file.filename().string();
        EXPECT_TRUE(odd.still_there(file)) << file;
        if (file == key_item) {
          stopped_at = "couldn't read " + server_key + " from the key store: " + file.string() + ": " + odd.said(file);
          continue;
        }
        EXPECT_NE(said.find("Kelvarun: couldn't read " + name + ": " + odd.said(file) + "; left it as it is"),
                  std::string::npos)
            << said;
        EXPECT_NE(menu.find("\"Kelvarun can't read " + name + "; it is left as it is until it can be read\""),
                  std::string::npos)
            << menu;
        if (name == "shares.json") stopped_at = "couldn't read shares.json: " + odd.said(file);
      }
      EXPECT_NE(said.find("Kelvarun: couldn't start remote access: " + stopped_at + "\n"), std::string::npos) << said;
      EXPECT_NE(menu.find("\"notice\":\"Remote access couldn't start: couldn't read "), std::string::npos) << menu;
    }
  }
}

// The list of unfinished downloads, damaged, is kept aside rather than read as empty and
// written over: standard error says what was kept where, and the menu what was lost.
TEST_F(Program, ADamagedDownloadListIsKeptAsideSaidAndShownInTheMenu) {
  std::filesystem::create_directories(config);
  std::ofstream(config / "share-downloads.json") << R"([{"link": 42,)";
  pid_t pid = spawn(kKelvarun, {}, {});
  ASSERT_TRUE(wait_ready()) << read_all(root / "stderr");
  const std::string menu = kvtool({"ctl", "menu"}).out;
  EXPECT_NE(menu.find("\"Your unfinished downloads were lost; open their links again\""), std::string::npos) << menu;
  EXPECT_NE(menu.find("\"The damaged copy is kept as " + (config / "share-downloads.json.damaged").string() + "\""),
            std::string::npos)
      << menu;
  EXPECT_EQ(read_all(config / "share-downloads.json.damaged"), R"([{"link": 42,)");
  EXPECT_EQ(kvtool({"ctl", "choose", "Quit Kelvarun"}).exit_code, 0);
  EXPECT_EQ(wait_exit(pid), 0);
  const std::string said = read_all(root / "stderr");
  EXPECT_NE(said.find("Kelvarun: share-downloads.json is damaged: "), std::string::npos) << said;
  EXPECT_NE(said.find("; kept it as share-downloads.json.damaged and started without it\n"), std::string::npos)
      << said;
}

// The endpoint address inside an invite: "TARVOLK1", then the unpadded base32 of its JSON.
std::string invite_address(const std::string& ticket) {
  std::string bytes;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : ticket.substr(8)) {
    acc = (acc << 5) | static_cast<uint32_t>(c >= 'A' ? c - 'A' : c - '2' + 26);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return json::compact(json::Json::parse(bytes)["addr"]);
}

// A device in the removed list (a removal cut short between its two writes, or a file
// restored from an older copy) is neither listed nor served, whatever the paired list says.
TEST_F(Program, ADeviceInTheRemovedListIsRefusedWhateverThePairedListSays) {
  auto id = process::run({.program = kKvtool,
                          .args = {"p2p", "id", "--key", (root / "device" / "device.key").string()},
                          .time_limit = 20000ms});
  ASSERT_TRUE(id.ok() && id->exit_code == 0);
  const std::string hex = id->out.substr(0, 64);
  std::filesystem::create_directories(config);
  std::ofstream(config / "paired-devices.json") << "{\"" + hex + "\":{\"name\":\"Old Phone\",\"paired_at\":1}}";
  std::ofstream(config / "removed-devices.json") << "[\"" + hex + "\"]";
  pid_t pid = spawn(kKelvarun, {}, {});
  ASSERT_TRUE(wait_ready()) << read_all(root / "stderr");
  std::string menu = kvtool({"ctl", "menu"}).out;
  EXPECT_EQ(menu.find("Old Phone"), std::string::npos) << menu;
  std::string ticket = json::Json::parse(kvtool({"ctl", "invite"}).out)["ticket"];
  auto drives = remote({"drives", invite_address(ticket)});
  EXPECT_EQ(drives.exit_code, 1) << drives.out;
  EXPECT_EQ(drives.err, "kvtool: this device isn't paired with this computer\n");
  EXPECT_EQ(kvtool({"ctl", "choose", "Quit Kelvarun"}).exit_code, 0);
  EXPECT_EQ(wait_exit(pid), 0);
}

// The program's endpoint serves its paired device while strangers on many addresses hold
// handshakes with it that they never finish: each of the device's requests gets through.
TEST_F(Program, ServesItsPairedDeviceWhileStrangersHoldItsHandshakes) {
  pid_t pid = spawn(kKelvarun, {}, {});
  ASSERT_TRUE(wait_ready()) << read_all(root / "stderr");
  const std::string id = pair_device();
  ASSERT_FALSE(id.empty());
  std::string ticket = json::Json::parse(kvtool({"ctl", "invite"}).out)["ticket"];
  auto addr = p2p::addr_from_json_text(invite_address(ticket));
  ASSERT_TRUE(addr.ok()) << addr.error().to_string();

  p2p::test_support::Runtime rt;
  std::vector<std::shared_ptr<p2p::Endpoint>> strangers;
  std::vector<std::shared_ptr<std::atomic<uint64_t>>> answers;
  for (int i = 1; i <= 16; ++i) {
    strangers.push_back(p2p::test_support::stranger_endpoint(
        rt.ex(), p2p::SocketAddr(asio::ip::make_address("127.0.5." + std::to_string(i)), 0)));
    ASSERT_TRUE(strangers.back());
    answers.push_back(p2p::test_support::start_half_open(*strangers.back(), *addr, remote::server::kFilesAlpn, 20));
  }
  // The strangers have had as many answers as the endpoint has places: all are taken.
  const auto until = Clock::now() + 60s;
  uint64_t answered = 0;
  while (Clock::now() < until) {
    answered = 0;
    for (auto& a : answers) answered += *a;
    if (answered >= p2p::EndpointCore::kHandshakeLimits.total) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(answered, p2p::EndpointCore::kHandshakeLimits.total);
  for (int i = 0; i < 3; ++i) {
    auto drives = remote({"drives", id});
    EXPECT_EQ(drives.exit_code, 0) << i << ": " << drives.err;
  }
  for (auto& s : strangers) s->close();
  EXPECT_EQ(kvtool({"ctl", "choose", "Quit Kelvarun"}).exit_code, 0);
  EXPECT_EQ(wait_exit(pid), 0);
}

// Damage in pages that nothing reads (here the vectors of searches by meaning) is found
// once the program is quiet after its start, and shown on the index line. The catalogue
// is the running program's: `kvtool index status` reports the damage and moves nothing.
// The program's next start sets it aside and says so.
TEST_F(Program, FindsUnreadDamageWhenQuietAndOnlyItSetsTheCatalogueAside) {
  std::filesystem::create_directories(config / "index");
  const auto db = config / "index" / "catalog.sqlite";
  ASSERT_TRUE(index::testing::catalogue_with_garbage_in_vectors(db));
  pid_t pid = spawn(kKelvarun, {}, {});
  ASSERT_TRUE(wait_ready()) << read_all(root / "stderr");
  ASSERT_TRUE(wait_index_line("Search index is damaged; a new one is built when Kelvarun starts again"));
  struct stat before {};
  ASSERT_EQ(::stat(db.c_str(), &before), 0);
  for (int i = 0; i < 2; ++i) {
    auto status = kvtool({"index", "status"});
    EXPECT_EQ(status.exit_code, 1);
    EXPECT_NE(status.err.find("another Kelvarun process is using it"), std::string::npos) << status.err;
  }
  struct stat after {};
  ASSERT_EQ(::stat(db.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_FALSE(std::filesystem::exists(config / "index" / "catalog.sqlite.damaged"));
  EXPECT_EQ(kvtool({"ctl", "choose", "Quit Kelvarun"}).exit_code, 0);
  EXPECT_EQ(wait_exit(pid), 0);

  pid = spawn(kKelvarun, {}, {}, "stderr-2");
  ASSERT_TRUE(wait_ready()) << read_all(root / "stderr-2");
  std::string menu = kvtool({"ctl", "menu"}).out;
  EXPECT_NE(menu.find("\"The search index was damaged; a new one is being built from your drives\""),
            std::string::npos)
      << menu;
  EXPECT_TRUE(std::filesystem::exists(config / "index" / "catalog.sqlite.damaged"));
  EXPECT_EQ(kvtool({"ctl", "choose", "Quit Kelvarun"}).exit_code, 0);
  EXPECT_EQ(wait_exit(pid), 0);
}

// Remote access runs in the program: an invite asked for over the control socket pairs
// another device, which then lists this computer's drives.
TEST_F(Program, AnswersPairedDevicesOnItsFileEndpoint) {
  pid_t pid = spawn(kKelvarun, {}, {});
  ASSERT_TRUE(wait_ready());
  auto invite = kvtool({"ctl", "invite"});
  ASSERT_EQ(invite.exit_code, 0) << invite.err << read_all(root / "stderr");
  std::string ticket = json::Json::parse(invite.out)["ticket"];
  EXPECT_EQ(ticket.rfind("TARVOLK1", 0), 0u);
  auto paired = remote({"pair", ticket, "--name", "Test Phone"});
  ASSERT_EQ(paired.exit_code, 0) << paired.err;
  auto j = json::Json::parse(paired.out);
  EXPECT_EQ(j["paired"], true);
  auto drives = remote({"drives", j["id"]});
  EXPECT_EQ(drives.exit_code, 0) << drives.err;
  EXPECT_EQ(json::Json::parse(drives.out)["kind"], "drives");
  EXPECT_EQ(remote({"pair", ticket}).err, "kvtool: this invite has expired or was already used\n");
  // The server's key is kept in the key store, not in a file.
  EXPECT_FALSE(std::filesystem::exists(config / "server.key"));
  EXPECT_FALSE(std::filesystem::is_empty(root / "keychain"));
  EXPECT_NE(read_all(config / "paired-devices.json").find("\"Test Phone\""), std::string::npos);
  EXPECT_EQ(kvtool({"ctl", "choose", "Quit Kelvarun"}).exit_code, 0);
  EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_EQ(read_all(root / "stderr").find("remote access"), std::string::npos) << read_all(root / "stderr");
}

// The program serves paged listings: readers of one large folder on one paired device,
// each a kvtool of its own started at once while entries of the folder come and go,
// each list every entry that stayed throughout, and none twice: readers that take part in
// one reading hold it once. (How a reading that finds no room waits for it is shown with
// the server's bounds scaled down, in the remote tests.)
TEST_F(Program, ReadersOfOneLargeFolderOnOneDeviceEachListItWhole) {
  // Two pages: 6,000 entries that stay, and twins of the first 1,000 that go.
  run_on_drive(R"(mkdir "$drive/big"
(cd "$drive/big" && seq -f "s%06g" 0 5999 | xargs touch && seq -f "s%06g-x" 0 999 | xargs touch))");
  if (IsSkipped() || HasFailure()) return;
  const std::string id = pair_device();
  ASSERT_FALSE(id.empty());
  auto drives = remote({"drives", id});
  ASSERT_EQ(drives.exit_code, 0) << drives.err;
  const std::string drive = json::Json::parse(drives.out)["drives"][0]["name"];
  // The drive as this test's mount namespace sees it, through the script's.
  const auto big = std::filesystem::path("/proc") / std::to_string(*drive_shell) / "root" / "mnt" /
                   ("kvtest-" + std::to_string(*drive_shell)) / "big";
  ASSERT_TRUE(std::filesystem::exists(big / "s000000"));
  std::atomic<bool> done{false};
  std::thread changes([&] {
    // Entries that sort first come, and the twins go, until the readers end.
    char name[16];
    for (int i = 0; i < 1000 && !done; ++i) {
      std::snprintf(name, sizeof name, "s%06d-x", i);
      std::filesystem::remove(big / name);
      std::snprintf(name, sizeof name, "a%06d", i);
      std::ofstream(big / name).put('a');
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<std::future<process::Output>> readers;
  for (int i = 0; i < 4; ++i)
    readers.push_back(std::async(std::launch::async, [&] { return remote({"ls", id, drive, "big"}); }));
  for (auto& r : readers) {
    const auto listed = r.get();
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    if (listed.exit_code != 0) continue;
    const auto answer = json::Json::parse(listed.out);
    std::vector<std::string> names;
    for (const auto& e : answer["entries"]) names.push_back(e["name"].get<std::string>());
    EXPECT_EQ(remote::testing::missing_and_repeated(names, 6000), (std::pair<size_t, size_t>(0, 0)));
  }
  done = true;
  changes.join();
  quit_drive();
}

// In a mount namespace of its own, a drive under /mnt is found and catalogued, and the
// index line counts its files: a drive of two files, and one large enough that its first
// scan loads it in bulk and makes the catalogue's indexes at the end. The script reads the
// menu once a second (a kvtool under the sanitizers takes a good part of a second of the
// processor the scan waits for) until that line shows or the program ends; only the run's
// time limit bounds the wait.
TEST_F(Program, CataloguesAnExternalDriveAndCountsItsFiles) {
  if (!mount_namespaces()) GTEST_SKIP() << "no mount namespace here";
  struct Case {
    const char* name;
    int more_files;  // empty files made beside the two
    const char* menu;
  };
  for (const Case& k : {Case{"two files", 0, "\"Search index: 2 files on 1 drive\""},
                        Case{"bulk load", 6000, "\"Search index: 6,002 files on 1 drive\""}}) {
    SCOPED_TRACE(k.name);
    auto run = root / k.name;
    auto config_dir = run / "config";
    std::filesystem::create_directories(config_dir);
    std::string script = R"(set -e
drive=/mnt/kvtest-$$
mkdir -p "$drive" && mount -t tmpfs -o size=8m tmpfs "$drive"
mkdir "$drive/photos" && echo one > "$drive/photos/a.txt" && echo two > "$drive/b.txt"
if [ "$5" -gt 0 ]; then mkdir "$drive/many"; (cd "$drive/many" && seq "$5" | sed 's/$/.jpg/' | xargs touch); fi
"$1" 2>"$4" & pid=$!
line=
while kill -0 $pid 2>/dev/null; do
  if "$2" ctl menu >"$3" 2>/dev/null && grep -qF "$6" "$3"; then line=1; break; fi
  sleep 1
done
"$2" ctl choose "Quit Kelvarun" >/dev/null || true
wait $pid
umount "$drive"; rmdir "$drive"
test -n "$line"
)";
    auto menu_file = run / "menu";
    auto out = process::run({.program = "/usr/bin/unshare",
                             .args = {"-m", "--propagation", "private", "/bin/sh", "-c", script, "sh", kKelvarun,
                                      kKvtool, menu_file.string(), (run / "stderr").string(),
                                      std::to_string(k.more_files), k.menu},
                             .time_limit = 600000ms,  // minutes on a busy machine under the sanitizers
                             .extra_env = {"TARVOLK_CONFIG_DIR=" + config_dir.string(), "TARVOLK_NO_INDEXER=",
                                           "KV_KEYCHAIN_DIR=" + (run / "keychain").string(), "KV_P2P_RELAYS=",
                                           "XDG_DATA_HOME=" + (run / "xdg" / "data").string(),
                                           "XDG_CONFIG_HOME=" + (run / "xdg" / "config").string()}});
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    std::string menu = read_all(menu_file);
    EXPECT_EQ(out->exit_code, 0) << out->err << menu << read_all(run / "stderr");
    EXPECT_NE(menu.find(k.menu), std::string::npos) << menu;
    EXPECT_TRUE(std::filesystem::exists(config_dir / "index" / "catalog.sqlite"));
    EXPECT_NE(read_all(run / "stderr").find("Kelvarun: search by meaning is off: no model is installed\n"),
              std::string::npos);
    // Every index of the files a catalogue is made with is there after the scan.
    auto conn = index::db::open(config_dir / "index" / "catalog.sqlite");
    ASSERT_TRUE(conn.ok()) << conn.error().to_string();
    auto st = index::db::Stmt::prepare(*conn,
                                       "SELECT count(*) FROM sqlite_schema WHERE type = 'index' AND name IN "
                                       "('files_kind', 'files_taken', 'files_ext', 'files_kind_taken', "
                                       "'files_ext_taken', 'files_kind_size')");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->i64(0), 6);
  }
}

// Previews are rendered on demand in the program: a paired device asks for a picture
// larger than the stored thumbnails, and for a moment of a video, and each answer
// decodes as a JPEG of the size it states.
TEST_F(Program, RendersPreviewsOnDemandForAPairedDevice) {
  run_on_drive(R"(mkdir "$drive/photos"
/usr/bin/convert -size 1600x1200 gradient:red-blue "$drive/photos/big.jpg"
ffmpeg -loglevel error -f lavfi -i testsrc=size=640x360:rate=25:duration=4 -c:v libx264 -pix_fmt yuv420p "$drive/clip.mp4")");
  if (IsSkipped() || HasFailure()) return;
  // The pictures are read by the real engines.
  ASSERT_TRUE(wait_index_line("Search index: 2 files on 1 drive"));
  std::string id = pair_device();
  ASSERT_FALSE(id.empty());
  struct Case {
    std::string query;
    std::vector<std::string> extra;
    uint32_t width, height;
  } cases[] = {
      {"big", {"--max", "1024"}, 1024, 768},
      {"clip", {"--max", "600", "--at", "2500"}, 600, 338},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto found = remote({"search", id, c.query});
    ASSERT_EQ(found.exit_code, 0) << found.err;
    auto items = json::Json::parse(found.out)["items"];
    ASSERT_EQ(items.size(), 1u) << found.out;
    auto out = root / (c.query + ".jpg");
    std::vector<std::string> args = {"thumb", id, items[0]["drive"], items[0]["path"], "--out", out.string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto thumb = remote(args);
    ASSERT_EQ(thumb.exit_code, 0) << thumb.err << read_all(root / "stderr");
    auto stated = json::Json::parse(thumb.out);
    EXPECT_EQ(stated["width"], c.width);
    EXPECT_EQ(stated["height"], c.height);
    std::string bytes = read_all(out);
    EXPECT_EQ(stated["bytes"], bytes.size());
    auto picture = preview::decode_jpeg(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
    ASSERT_TRUE(picture.ok()) << picture.error().to_string();
    EXPECT_EQ(picture->width, c.width);
    EXPECT_EQ(picture->height, c.height);
  }
  quit_drive();
}

// The running kelvarun among the children of `parent` (a shell that started it), or -1.
pid_t kelvarun_under(pid_t parent) {
  const auto program = std::filesystem::canonical(kKelvarun).string();
  for (pid_t child : kv::testing::children_of(parent))
    if (kv::testing::program_of(child) == program) return child;
  return -1;
}

// Each child of `program` as "its program: what it shares with the program", for those
// that share anything; the programs of all its children in `seen`.
std::string children_sharing(pid_t program, std::set<std::string>& seen) {
  std::string out;
  for (pid_t child : kv::testing::children_of(program)) {
    const std::string name = std::filesystem::path(kv::testing::program_of(child)).filename().string();
    seen.insert(name);
    for (const auto& shared : kv::testing::shared_descriptors(program, child)) out += name + ": " + shared + "\n";
  }
  return out;
}

// The program's children hold none of its descriptors: while it has its network sockets
// (the file endpoint, a paired device's link), its catalogue and its control socket open,
// the preview helpers that render the drive's thumbnails and a device's larger preview
// start with their own streams only.
TEST_F(Program, ItsHelpersHoldNoneOfItsDescriptors) {
  run_on_drive(R"(mkdir "$drive/photos"
/usr/bin/convert -size 1600x1200 gradient:red-blue "$drive/photos/big.jpg"
/usr/bin/convert -size 640x480 gradient:green-white "$drive/photos/small.jpg")");
  if (IsSkipped() || HasFailure()) return;
  ASSERT_TRUE(wait_index_line("Search index: 2 files on 1 drive"));
  std::string id = pair_device();
  ASSERT_FALSE(id.empty());
  auto found = remote({"search", id, "big"});
  ASSERT_EQ(found.exit_code, 0) << found.err;
  auto items = json::Json::parse(found.out)["items"];
  ASSERT_EQ(items.size(), 1u) << found.out;
  auto thumb = remote({"thumb", id, items[0]["drive"], items[0]["path"], "--out", (root / "big.jpg").string(),
                       "--max", "1024"});
  ASSERT_EQ(thumb.exit_code, 0) << thumb.err;

  const pid_t program = kelvarun_under(*drive_shell);
  ASSERT_GT(program, 0);
  size_t sockets = 0;
  for (const auto& [fd, what] : kv::testing::open_descriptors(program)) sockets += what.rfind("socket:[", 0) == 0;
  EXPECT_GE(sockets, 2u);
  std::set<std::string> seen;
  EXPECT_EQ(children_sharing(program, seen), "");
  EXPECT_TRUE(seen.count("kelvarun-preview")) << ::testing::PrintToString(seen);
  quit_drive();
}

// The Library window's web view runs in processes of the web engine's own; they hold
// nothing of the program's either.
TEST_F(Program, ItsWebViewProcessesHoldNoneOfItsDescriptors) {
  const std::string x_server = std::string(KV_TEST_DATA) + "/own_x_server.sh";
  pid_t shell = spawn("/bin/sh", {x_server, "-screen 0 1280x900x24", kKelvarun},
                      {"TARVOLK_OPEN_LIBRARY=1", "TARVOLK_NO_INDEXER=1", "NO_AT_BRIDGE=1",
                       "WEBKIT_DISABLE_COMPOSITING_MODE=1", "XDG_CACHE_HOME=" + (root / "cache").string()});
  ASSERT_TRUE(wait_ready());
  const pid_t program = kelvarun_under(shell);
  ASSERT_GT(program, 0);
  std::set<std::string> seen;
  std::string shared;
  for (auto end = Clock::now() + 60s; Clock::now() < end; std::this_thread::sleep_for(200ms)) {
    seen.clear();
    shared = children_sharing(program, seen);
    if (seen.count("WebKitWebProcess") && seen.count("WebKitNetworkProcess")) break;
  }
  EXPECT_TRUE(seen.count("WebKitWebProcess")) << ::testing::PrintToString(seen);
  EXPECT_EQ(shared, "");
  EXPECT_EQ(kvtool({"ctl", "quit"}).exit_code, 0);
  EXPECT_EQ(wait_exit(shell), 0);
}

// The real program's Library window under Xvfb follows a drive with no click: plugged in
// while the window says "Nothing indexed yet", changed while a folder of it shows, and
// plugged in again without one of its folders while All Files shows (the pictures stay
// in tray/screenshots). Each view is right within seconds: the page reads the index's
// changes with its status, every 4 s while idle and 1.5 s while indexing.
TEST_F(Program, TheLibrarysOpenViewFollowsADrivePluggedChangedAndPluggedBack) {
  if (::geteuid() != 0 || !mount_namespaces()) GTEST_SKIP() << "no mounts here";
  const std::filesystem::path drive = "/mnt/kvlibrary-" + std::to_string(::getpid());
  auto sh = [](const std::string& script) {
    auto out = process::run({.program = "/bin/sh", .args = {"-ec", script}, .time_limit = 20000ms});
    ASSERT_TRUE(out.ok() && out->exit_code == 0) << (out.ok() ? out->err : out.error().to_string());
  };
  // Mounted in this test's own mount namespace, which the program shares.
  auto plug = [&](const std::string& fill) {
    sh("mkdir -p " + drive.string() + " && mount -t tmpfs -o size=8m tmpfs " + drive.string() + " && cd " +
       drive.string() + " && " + fill);
  };
  auto unplug = [&] { sh("umount " + drive.string()); };
  struct Unmount {
    std::filesystem::path drive;
    ~Unmount() { ::umount2(drive.c_str(), MNT_DETACH); ::rmdir(drive.c_str()); }
  } unmount{drive};

  const auto shots = std::filesystem::path(KV_BINARY_DIR) / "tray" / "screenshots";
  std::filesystem::create_directories(shots);
  const std::string x_server = std::string(KV_TEST_DATA) + "/own_x_server.sh";
  const auto display = root / "display";
  // The page is read and driven through the tests' GTK module, which the program loads.
  const auto probe = root / "probe.sock";
  pid_t shell = spawn("/bin/sh", {x_server, "-screen 0 1280x800x24", "/bin/sh", "-c",
                                  "echo \"$DISPLAY\" > \"$1\"; exec \"$2\"", "sh", display.string(), kKelvarun},
                      {"TARVOLK_OPEN_LIBRARY=1", "TARVOLK_NO_INDEXER=", "NO_AT_BRIDGE=1",
                       "WEBKIT_DISABLE_COMPOSITING_MODE=1", "XDG_CACHE_HOME=" + (root / "cache").string(),
                       std::string("GTK_MODULES=") + KV_LIBRARY_PROBE, "KV_LIBRARY_PROBE=" + probe.string()});
  ASSERT_TRUE(wait_ready());
  // The open view as the page holds it: the names of its items, its title and empty state.
  auto view = [&]() -> json::Json {
    auto answer = platform::ui::control_request(
        probe,
        {{"script",
          "window.library ? JSON.stringify({names: window.library.state.items.map((it) => it.name).sort(),"
          " title: document.querySelector('#title').textContent, loading: window.library.state.loading,"
          " empty: document.querySelector('#empty').hidden ? '' : document.querySelector('#empty h3').textContent,"
          " drive: (window.library.state.drives[0] || {}).name || ''}) : 'null'"}},
        system_clock(), 30s);
    if (!answer || (*answer)["ok"] != true) return nullptr;
    auto j = json::Json::parse((*answer)["value"].get<std::string>(), nullptr, false);
    return j.is_discarded() ? json::Json(nullptr) : j;
  };
  auto run = [&](const std::string& script) {
    auto answer = platform::ui::control_request(probe, {{"script", script + "; 1"}}, system_clock(), 30s);
    ASSERT_TRUE(answer && (*answer)["ok"] == true) << (answer ? json::compact(*answer) : answer.error().to_string());
  };
  // Waits (two minutes at most, for a busy machine under the sanitizers) until the view
  // shows `names` under `title`; gives how long that took.
  auto shows = [&](const std::vector<std::string>& names, const std::string& title, const char* shot) {
    auto start = Clock::now();
    json::Json seen;
    for (auto end = start + 120s; Clock::now() < end; std::this_thread::sleep_for(100ms)) {
      seen = view();
      if (seen.is_object() && seen["title"] == title && seen["names"] == json::Json(names) && !seen["loading"]) break;
    }
    auto took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(seen["names"], json::Json(names)) << seen;
    EXPECT_EQ(seen["title"], title) << seen;
    std::cerr << "[   INFO   ] " << shot << ": " << took << " s\n";
    (void)process::run({.program = "/usr/bin/import",
                  .args = {"-display", read_lines(display).empty() ? "" : read_lines(display)[0], "-window", "root",
                           (shots / shot).string()},
                  .time_limit = 20000ms});
    return took;
  };

  // No drive yet.
  shows({}, "All Files", "library-nothing-indexed.png");
  EXPECT_EQ(view()["empty"], "Nothing indexed yet");
  // 1. A drive plugged in while All Files shows.
  plug("mkdir Music Photos && touch Music/a.mp3 Music/b.mp3 Music/c.mp3 Photos/p.jpg Photos/q.jpg");
  shows({"a.mp3", "b.mp3", "c.mp3", "p.jpg", "q.jpg"}, "All Files", "library-drive-plugged.png");
  std::string name;
  for (auto end = Clock::now() + 30s; name.empty() && Clock::now() < end; std::this_thread::sleep_for(100ms)) {
    auto seen = view();
    if (seen.is_object()) name = seen["drive"];
  }
  ASSERT_FALSE(name.empty());
  // 2. Changed while its folder Music shows.
  run("window.library.browse(" + json::Json(name).dump() + ", 'Music')");
  shows({"a.mp3", "b.mp3", "c.mp3"}, name + "\u203aMusic", "library-folder.png");
  sh("cd " + drive.string() + " && touch Music/d.mp3 && rm Music/a.mp3");
  shows({"b.mp3", "c.mp3", "d.mp3"}, name + "\u203aMusic", "library-folder-changed.png");
  // 3. Taken away and plugged in again without Photos, while All Files shows.
  run("window.library.section('all')");
  shows({"b.mp3", "c.mp3", "d.mp3", "p.jpg", "q.jpg"}, "All Files", "library-all-files.png");
  unplug();
  plug("mkdir Music && touch Music/b.mp3 Music/c.mp3 Music/d.mp3");
  shows({"b.mp3", "c.mp3", "d.mp3"}, "All Files", "library-plugged-back.png");

  EXPECT_EQ(kvtool({"ctl", "quit"}).exit_code, 0);
  EXPECT_EQ(wait_exit(shell), 0);
}

// Installs the image-text model the program looks for, as a user would: SigLIP base
// patch16-224 with random 16-bit weights in "{config}/models/siglip-b16-224". The heads
// of both towers lean to one shared direction, so every text lies near every picture and
// a search by meaning is bound to find the pictures, whatever the random weights.
// The label vectors are cached beside it as an earlier run leaves them (the 556 prompts
// take minutes at full size under the sanitizers): `tag`'s vector is that shared
// direction, every other one is orthogonal to it, so `tag` is every picture's one tag.
void install_model(const std::filesystem::path& config, std::string_view tag) {
  auto dir = config / "models" / "siglip-b16-224";
  std::filesystem::create_directories(dir);
  auto specs = semantic::testing::layout(semantic::Shape::siglip_base(), "BF16");
  for (auto& t : specs) {
    if (t.name == "text_model.head.weight" || t.name == "vision_model.head.attention.out_proj.weight" ||
        t.name == "vision_model.head.mlp.fc2.weight")
      t.scale = 0.001f;
    if (t.name == "text_model.head.bias" || t.name == "vision_model.head.attention.out_proj.bias") t.offset = 1;
  }
  ASSERT_TRUE(semantic::testing::write_weights(dir / "model.safetensors", specs));
  std::ofstream(dir / "config.json") << R"({"model_type": "siglip"})";
  std::filesystem::copy_file(std::filesystem::path(KV_TEST_DATA) / "../../../semantic/tests/data/unigram_tokenizer.json",
                             dir / "tokenizer.json");

  auto model = semantic::Model::load(dir);
  ASSERT_TRUE(model.ok()) << model.error().to_string();
  namespace tags = semantic::tags;
  const uint32_t dim = (*model)->dim(), count = tags::kLabelCount;
  std::vector<float> values(size_t{count} * dim);
  const float unit = 1.0f / std::sqrt(static_cast<float>(dim));
  for (uint32_t i = 0; i < count; ++i)
    for (uint32_t j = 0; j < dim; ++j) values[size_t{i} * dim + j] = tags::LABELS[i] == tag || j % 2 ? unit : -unit;
  std::vector<std::string_view> labels(tags::LABELS.begin(), tags::LABELS.end());
  auto key = tags::cache_key((*model)->id(), (*model)->weights_digest(), labels, tags::kPromptTemplate);
  auto cached = tags::write_cache(config / "models" / ("labels-" + (*model)->id() + ".bin"), key, count, dim, values);
  ASSERT_TRUE(cached.ok()) << cached.error().to_string();
}

// What the index holds of a file's vector: the model that made it, the vector, and the
// file's tags from the same model.
struct Stored {
  std::string model;
  index::Vector vector;
  std::string tags;
};

// Runs `sql` on the index file the program wrote and hands each row to `row`.
void each_row(const std::filesystem::path& config, const char* sql, const std::function<void(index::db::Stmt&)>& row) {
  auto conn = index::db::open(config / "index" / "catalog.sqlite");
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  auto st = index::db::Stmt::prepare(*conn, sql);
  ASSERT_TRUE(st.ok()) << st.error().to_string();
  for (;;) {
    auto more = st->step();
    ASSERT_TRUE(more.ok()) << more.error().to_string();
    if (!*more) break;
    row(*st);
  }
}

// The stored vectors by file name.
std::map<std::string, Stored> stored_vectors(const std::filesystem::path& config) {
  std::map<std::string, Stored> out;
  each_row(config,
           "SELECT f.name, e.model_id, e.vector, (SELECT group_concat(tag, ' ') FROM tags t "
           "WHERE t.file_id = f.id AND t.source = 'clip') "
           "FROM embeddings e JOIN files f ON f.id = e.file_id",
           [&](index::db::Stmt& st) {
             out[st.text(0)] = {st.text(1), index::embed::from_blob(st.blob(2)), st.is_null(3) ? "" : st.text(3)};
           });
  return out;
}

// The program with an installed model: it loads it at start, the index's embed stage
// stores a unit vector of the model's length and the model's tags for each picture (and
// nothing for other files), and a paired device's search finds the pictures by meaning.
TEST_F(Program, EmbedsPicturesWithTheInstalledModelAndFindsThemByMeaning) {
  install_model(config, "lighthouse");
  if (HasFailure()) return;
  run_on_drive(R"(mkdir "$drive/photos"
/usr/bin/convert -size 640x480 gradient:orange-navy "$drive/photos/img_0001.jpg"
/usr/bin/convert -size 300x500 plasma:fractal -seed 7 "$drive/photos/img_0002.png"
echo "remember the milk" > "$drive/notes.txt")");
  if (IsSkipped() || HasFailure()) return;
  // The whole pass, the pictures' vectors with it (the model runs full size).
  ASSERT_TRUE(wait_index_line("Search index: 3 files on 1 drive"));
  auto vectors = stored_vectors(config);
  ASSERT_EQ(vectors.size(), 2u) << read_all(root / "stderr");
  for (const char* name : {"img_0001.jpg", "img_0002.png"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(vectors.count(name), 1u);
    const Stored& s = vectors[name];
    EXPECT_EQ(s.model.rfind("siglip-b16-224-v1", 0), 0u) << s.model;
    ASSERT_EQ(s.vector.size(), 768u);
    double sum = 0;
    for (float x : s.vector) sum += double{x} * x;
    EXPECT_NEAR(std::sqrt(sum), 1.0, 2e-3);
    EXPECT_EQ(s.tags, "lighthouse");
  }

  // No word of the query is in a name, a tag or a text: only its meaning finds the pictures.
  std::string id = pair_device();
  ASSERT_FALSE(id.empty());
  auto found = remote({"search", id, "quiet velvet umbrella"});
  ASSERT_EQ(found.exit_code, 0) << found.err << read_all(root / "stderr");
  auto answer = json::Json::parse(found.out);
  std::set<std::string> names;
  for (const auto& item : answer["items"]) names.insert(std::string(item["name"]));
  EXPECT_EQ(names, (std::set<std::string>{"img_0001.jpg", "img_0002.png"})) << found.out;
  quit_drive();
  std::string err = read_all(root / "stderr");
  EXPECT_EQ(err.find("search by meaning is off"), std::string::npos) << err;
}

// What the index holds of a file's reading and hearing: its vision and speech states, the
// error that says why a stage ended, the transcript's locale, the lines read in the
// picture and the words heard, each one a line, in order.
struct Analysed {
  int64_t vision = -1, speech = -1;
  std::string error, language, lines, heard;
};

std::map<std::string, Analysed> analysed_files(const std::filesystem::path& config) {
  std::map<std::string, Analysed> out;
  each_row(config,
           "SELECT f.name, f.vision_state, f.speech_state, coalesce(f.error, ''), coalesce(f.speech_language, ''), "
           "(SELECT coalesce(group_concat(text, char(10)), '') FROM (SELECT text FROM texts t WHERE t.file_id = f.id "
           "AND t.source <> 'speech' ORDER BY t.id)), "
           "(SELECT coalesce(group_concat(text, char(10)), '') FROM (SELECT text FROM texts t WHERE t.file_id = f.id "
           "AND t.source = 'speech' ORDER BY t.t_ms, t.id)) FROM files f",
           [&](index::db::Stmt& st) {
             out[st.text(0)] = {st.i64(1), st.i64(2), st.text(3), st.text(4), st.text(5), st.text(6)};
           });
  return out;
}

// The program reads and hears what its drive holds with the real engines: a picture of
// printed words gets its lines, a spoken recording an "en-US" transcript, and silence, a
// tune and hiss end as no speech with the reason stored and no words.
TEST_F(Program, ReadsPrintedWordsAndTranscribesSpeechOnItsDrive) {
  run_on_drive(R"(/usr/bin/convert -size 1400x500 xc:white -font DejaVu-Sans -pointsize 64 -fill black \
  -annotate +80+180 'STORAGE SERVER
PHOTO LIBRARY' "$drive/sign.png"
/usr/bin/espeak-ng -v en-us -s 130 -w "$drive/said.wav" "go forward ten meters"
ffmpeg -loglevel error -i "$drive/said.wav" -af adelay=1000:all=1,apad=pad_dur=1 -ar 16000 "$drive/spoken.wav"
rm "$drive/said.wav"
ffmpeg -loglevel error -f lavfi -i anullsrc=r=16000:cl=mono -t 3 "$drive/quiet.wav"
ffmpeg -loglevel error -f lavfi -i 'aevalsrc=0.5*sin(2*PI*t*262*pow(2\,mod(floor(t/0.3)\,8)/6)):s=22050:d=9' \
  "$drive/tune.wav"
ffmpeg -loglevel error -f lavfi -i anoisesrc=color=pink:duration=6:amplitude=0.4:seed=7 "$drive/hiss.wav")");
  if (IsSkipped() || HasFailure()) return;
  ASSERT_TRUE(wait_index_line("Search index: 5 files on 1 drive"));
  auto files = analysed_files(config);
  ASSERT_EQ(files.size(), 5u) << read_all(root / "stderr");
  const Analysed& sign = files["sign.png"];
  EXPECT_EQ(sign.vision, 1) << sign.error;
  EXPECT_NE(sign.lines.find("STORAGE SERVER\nPHOTO LIBRARY"), std::string::npos) << sign.lines;
  EXPECT_EQ(sign.heard, "");
  const Analysed& spoken = files["spoken.wav"];
  EXPECT_EQ(spoken.speech, 1) << spoken.error;
  EXPECT_EQ(spoken.language, "en-US");
  EXPECT_NE(spoken.heard.find("forward"), std::string::npos) << spoken.heard;
  const Analysed& quiet = files["quiet.wav"];
  EXPECT_EQ(quiet.speech, 3);
  EXPECT_EQ(quiet.error, "speech: no speech in the first 3 s (silence)");
  EXPECT_EQ(quiet.heard, "");
  for (const auto& [name, error] : std::map<std::string, std::string>{
           {"tune.wav", "speech: no speech in the first 9 s (sound)"},
           {"hiss.wav", "speech: no speech in the first 6 s (sound)"}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(files[name].speech, 3);
    EXPECT_EQ(files[name].error, error);
    EXPECT_EQ(files[name].heard, "");
  }
  quit_drive();
}

// A user whose language has no speech model gets no transcript made with another
// language's model: the spoken file stays waiting for one, while the rest is indexed.
TEST_F(Program, LeavesSpeechUntranscribedInALanguageWithoutAModel) {
  run_on_drive(R"(/usr/bin/espeak-ng -v de -s 130 -w "$drive/said.wav" "wir gehen zehn Meter vorwärts"
ffmpeg -loglevel error -i "$drive/said.wav" -af adelay=1000:all=1,apad=pad_dur=1 -ar 16000 "$drive/gesagt.wav"
rm "$drive/said.wav"
echo "Einkaufsliste: Milch" > "$drive/notiz.txt")",
               {"LANGUAGE=de_DE", "LC_ALL=de_DE.UTF-8", "LANG=de_DE.UTF-8"});
  if (IsSkipped() || HasFailure()) return;
  ASSERT_TRUE(wait_index_line("Search index: 2 files on 1 drive"));
  auto files = analysed_files(config);
  ASSERT_EQ(files.size(), 2u) << read_all(root / "stderr");
  const Analysed& said = files["gesagt.wav"];
  EXPECT_EQ(said.speech, 0) << said.error;
  EXPECT_EQ(said.language, "");
  EXPECT_EQ(said.heard, "");
  quit_drive();
}

// How long a second copy may take to start, hand over and end: the sanitized program
// loads some 340 libraries and checks its heap at exit, about 2.5 s of processor time,
// which a busy machine stretches several times over.
constexpr auto kCopyStartsAndEnds = 60000ms;

TEST_F(Program, ASecondCopySaysSoAndHandsItsLinkOverOrShowsTheLibrary) {
  pid_t first = spawn(kWithFakes, {}, {});
  ASSERT_TRUE(wait_ready());
  pid_t second = spawn(kKelvarun, {"kelvarun://x#KVSHARE1abc"}, {}, "second-stderr");
  EXPECT_EQ(wait_exit(second), 0);
  EXPECT_EQ(read_all(root / "second-stderr"), "Kelvarun is already running; the link was opened in the running copy.\n");
  auto lines = read_lines(fake_log);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "open link kelvarun://x#KVSHARE1abc"), lines.end());
  // A second copy without a link (from the desktop entry or the app menu) has the running
  // one bring its Library window to the screen.
  auto library_opened = [&] {
    auto lines = read_lines(fake_log);
    return std::count(lines.begin(), lines.end(), "library open");
  };
  EXPECT_EQ(library_opened(), 0);
  pid_t third = spawn(kKelvarun, {}, {}, "third-stderr");
  EXPECT_EQ(wait_exit(third), 0);
  EXPECT_EQ(read_all(root / "third-stderr"), "Kelvarun is already running.\n");
  for (auto end = Clock::now() + 10s; library_opened() == 0 && Clock::now() < end;) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(library_opened(), 1);
  ::kill(first, SIGTERM);
  EXPECT_EQ(wait_exit(first), 0);
}

// Two copies started together: whichever gets the lock runs, the other hands its link over
// even when the running copy is not listening yet; the link is opened once.
TEST_F(Program, ALinkGivenWhileTheFirstCopyStartsIsNotLost) {
  pid_t a = spawn(kWithFakes, {}, {}, "a-stderr");
  pid_t b = spawn(kWithFakes, {"kelvarun://race#KVSHARE1r"}, {}, "b-stderr");
  ASSERT_TRUE(wait_ready());
  auto end = Clock::now() + kCopyStartsAndEnds;
  int opened = 0;
  while (Clock::now() < end) {
    auto lines = read_lines(fake_log);
    opened = std::count(lines.begin(), lines.end(), "open link kelvarun://race#KVSHARE1r");
    if (opened) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(opened, 1);
  // One of them said it was already running and ended.
  int a_status = -1, b_status = -1;
  for (auto stop = Clock::now() + kCopyStartsAndEnds; a_status == -1 && b_status == -1 && Clock::now() < stop;) {
    a_status = exit_status_now(a);
    if (a_status == -1) b_status = exit_status_now(b);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(a_status == 0 || b_status == 0);
  std::string said = read_all(root / (a_status == 0 ? "a-stderr" : "b-stderr"));
  // The copy with the link says where it was opened; the other, that one runs already.
  EXPECT_NE(said.find(a_status == 0 ? "Kelvarun is already running.\n"
                                    : "Kelvarun is already running; the link was opened in the running copy.\n"),
            std::string::npos)
      << said;
}

// SIGTERM and SIGINT stop the program in order. Its clock stands still, so no limit of the
// stop nor its watchdog can pass: it ends because every step of the stop ended.
TEST_F(Program, SigtermAndSigintEndItInOrderWithStatusZero) {
  const auto steps = root / "clock";
  ASSERT_EQ(::mkfifo(steps.c_str(), 0600), 0);
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    pid_t pid = spawn(kWithFakes, {}, {"KV_FAKE_COMPUTERS=2", "KV_FAKE_CLOCK=" + steps.string()});
    ASSERT_TRUE(wait_ready());
    ::kill(pid, sig);
    EXPECT_EQ(wait_exit(pid), 0);
    EXPECT_EQ(read_all(root / "stderr").find("quitting took too long"), std::string::npos);
  }
}

TEST_F(Program, StaysAsleepWhenNothingHappens) {
  pid_t pid = spawn(kKelvarun, {}, {});
  ASSERT_TRUE(wait_ready());
  // Its start-up work done (the first look at the drives, the menu's first refresh).
  std::this_thread::sleep_for(5s);
  const long before = kv::testing::voluntary_switches(pid);
  std::this_thread::sleep_for(20s);
  const long woke = kv::testing::voluntary_switches(pid) - before;
  EXPECT_LE(woke, 40) << "woke " << woke << " times in 20 s";
  std::cerr << "idle kelvarun: " << woke << " voluntary context switches in 20 s\n";
}

// A port free on 127.0.0.1 a moment ago.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A socket connected to 127.0.0.1:port that has said nothing yet; its reads end after 30 s.
int silent_socket(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  timeval deadline{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the server answers to `request` on `fd`, read until it closes (empty if it had closed).
std::string answer_on(int fd, const std::string& request) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return "";
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  return answer;
}

TEST_F(Program, TheLibraryTestServerAnswersPastSilentSocketsAndLateFirstRequestsAndRoutesJsonBodies) {
  const int port = free_port();
  spawn(kKvtool, {"library", "serve", "--config", config.string(), "--port", std::to_string(port), "--token", "T"}, {});
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(10s);
  client.set_read_timeout(30s);
  const httplib::Headers cookie = {{"Cookie", "kvtoken=T"}};
  bool up = false;
  for (auto end = Clock::now() + 60s; Clock::now() < end && !up; std::this_thread::sleep_for(50ms)) {
    up = static_cast<bool>(client.Get("/api/status", cookie));
  }
  ASSERT_TRUE(up);
  // More sockets than the server has workers connect and say nothing, as the sockets a
  // browser opens ahead of need do.
  std::vector<int> silent;
  for (int i = 0; i < 100; ++i) {
    silent.push_back(silent_socket(port));
    ASSERT_GE(silent.back(), 0) << "socket " << i << ": " << std::strerror(errno);
  }
  // An action given as a JSON body, as the web app sends it, reaches the data API while they
  // wait: the file is looked up (and isn't there) rather than the body found missing.
  httplib::Client other("127.0.0.1", port);
  other.set_read_timeout(30s);
  auto action = other.Post("/api/action", cookie, R"({"action":"open","id":999999})", "application/json");
  ASSERT_TRUE(action) << "not answered while the silent sockets wait";
  EXPECT_EQ(action->status, 400);
  EXPECT_EQ(action->body, R"({"error":"file 999999 isn't in the index"})");
  // Past the wait a used connection is given, each asks at last and is answered: a browser
  // sends a request again only on a connection it has used before.
  std::this_thread::sleep_for(2s);
  int answered = 0;
  for (int fd : silent) {
    const std::string answer =
        answer_on(fd, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: kvtoken=T\r\nConnection: close\r\n\r\n");
    if (answer.rfind("HTTP/1.1 200 ", 0) == 0) ++answered;
    ::close(fd);
  }
  EXPECT_EQ(answered, 100);
}

// Stops that hang are ended by the watchdog, 6 s after the signal on the program's clock,
// with its message and status 0: not when the mounts' 5 s have passed and the server's
// stop has begun, but at the next second.
TEST_F(Program, HangingStopsStillEndAtTheWatchdog) {
  const auto steps = root / "clock";
  ASSERT_EQ(::mkfifo(steps.c_str(), 0600), 0);
  pid_t pid =
      spawn(kWithFakes, {}, {"KV_FAKE_COMPUTERS=1", "KV_FAKE_HANG=mounts,server", "KV_FAKE_CLOCK=" + steps.string()});
  ASSERT_TRUE(wait_ready());
  std::ofstream clock(steps);  // the program holds it open for reading
  ASSERT_TRUE(clock.is_open());
  int ended = -1;  // the program's exit status, once it has ended
  // Logged before the program ended, in a minute at most (a limit that only guards against a hang).
  auto logged = [&](const std::string& line) {
    for (auto end = Clock::now() + 60s; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
      auto lines = read_lines(fake_log);
      if (std::find(lines.begin(), lines.end(), line) != lines.end()) return true;
      if (ended == -1) ended = exit_status_now(pid);
      if (ended != -1) return false;
    }
    return false;
  };
  // The computer is mounted, so that its stop is tried.
  ASSERT_TRUE(logged("event 3"));
  ::kill(pid, SIGTERM);
  ASSERT_TRUE(logged("unmount begins Computer 1"));
  // The mounts' 5 s pass and the server's stop begins; the watchdog's 6 s haven't passed.
  ASSERT_TRUE(clock << "5" << std::endl);
  EXPECT_TRUE(logged("server shutdown begins"));
  if (ended == -1) ended = exit_status_now(pid);
  ASSERT_EQ(ended, -1) << "ended before its clock passed 6 s";
  ASSERT_TRUE(clock << "1" << std::endl);
  EXPECT_EQ(wait_exit(pid), 0);
  std::string err = read_all(root / "stderr");
  EXPECT_NE(err.find("Kelvarun: quitting took too long; exiting anyway\n"), std::string::npos) << err;
  auto lines = read_lines(fake_log);
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "server shutdown ends"), lines.end());
}

// Links handed over while start-up is still running are opened once the status item
// exists, in the order they came.
TEST_F(Program, LinksFromBeforeTheStatusItemAreOpenedAfterStartUpInOrder) {
  spawn(kWithFakes, {"kelvarun://one"}, {"KV_FAKE_START_MS=1500"});
  // The control socket answers before start-up ends.
  auto path = platform::ui::control_socket_path(config);
  auto end = Clock::now() + 10s;
  while (!std::filesystem::exists(path) && Clock::now() < end) std::this_thread::sleep_for(5ms);
  for (const char* link : {"kelvarun://two", "kelvarun://three"}) {
    pid_t pid = spawn(kKelvarun, {link}, {}, "handover-stderr");
    EXPECT_EQ(wait_exit(pid), 0);
  }
  ASSERT_TRUE(wait_ready());
  auto lines = read_lines(fake_log);
  auto at = [&](const std::string& line) {
    auto it = std::find(lines.begin(), lines.end(), line);
    EXPECT_NE(it, lines.end()) << line;
    return it - lines.begin();
  };
  // The saved download restarts right after the status item appears.
  auto start_done = at("start download https://k/s#KVSHARE1saved Film");
  auto one = at("open link kelvarun://one");
  auto two = at("open link kelvarun://two");
  auto three = at("open link kelvarun://three");
  EXPECT_LT(start_done, one);
  EXPECT_LT(one, two);
  EXPECT_LT(two, three);
}

// Requests from several clients at once reach the loop whole, each client's in its order.
TEST_F(Program, EventsFromSeveralSendersKeepTheirOrder) {
  spawn(kWithFakes, {}, {});
  ASSERT_TRUE(wait_ready());
  auto path = platform::ui::control_socket_path(config);
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto r = platform::ui::control_request(
            path, {{"op", "open-url"}, {"url", "kelvarun://t" + std::to_string(t) + "/" + std::to_string(i)}},
            system_clock(), 5s);
        EXPECT_TRUE(r.ok());
      }
    });
  }
  for (auto& s : senders) s.join();
  auto end = Clock::now() + 10s;
  std::vector<std::vector<int>> seen(3);
  while (Clock::now() < end) {
    seen.assign(3, {});
    for (const auto& line : read_lines(fake_log)) {
      if (line.rfind("open link kelvarun://t", 0) != 0) continue;
      int t = line[22] - '0';
      seen[t].push_back(std::stoi(line.substr(24)));
    }
    if (seen[0].size() + seen[1].size() + seen[2].size() == 60) break;
    std::this_thread::sleep_for(10ms);
  }
  for (int t = 0; t < 3; ++t) {
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[i] = i;
    EXPECT_EQ(seen[t], expected);
  }
}

struct EnvCase {
  std::string value;
  bool acts;
};

TEST_F(Program, OpenLibraryAndNoIndexerActExactlyOnOne) {
  for (const auto& c : std::vector<EnvCase>{{"1", true}, {"true", false}, {"01", false}, {"", false}}) {
    SCOPED_TRACE(c.value);
    std::filesystem::remove(fake_log);
    pid_t pid = spawn(kWithFakes, {}, {"TARVOLK_OPEN_LIBRARY=" + c.value, "TARVOLK_NO_INDEXER=" + c.value});
    ASSERT_TRUE(wait_ready());
    auto menu = kvtool({"ctl", "menu"});
    EXPECT_NE(menu.out.find("Search index: 1,234 files on 1 drive"), std::string::npos) << menu.out;
    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid), 0);
    auto lines = read_lines(fake_log);
    auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    EXPECT_EQ(has("library open"), c.acts);
    EXPECT_TRUE(has("embedder installed"));
    EXPECT_EQ(has("indexer started"), !c.acts);
    std::string err = read_all(root / "stderr");
    EXPECT_EQ(err.find("Kelvarun: TARVOLK_NO_INDEXER=1, so the index isn't updated") != std::string::npos, c.acts);
  }
}

TEST_F(Program, KvtoolCtlNeedsARunningCopyAndKnowsItsWords) {
  auto none = kvtool({"ctl", "menu"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("kvtool: couldn't reach the running copy at "), std::string::npos) << none.err;
  auto bad = kvtool({"ctl", "fly"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err.rfind("kvtool: unknown ctl command: fly\nkvtool: usage:\nkvtool ctl menu ", 0), 0u) << bad.err;
  pid_t pid = spawn(kWithFakes, {}, {});
  ASSERT_TRUE(wait_ready());
  EXPECT_EQ(kvtool({"ctl", "quit"}).out, "{\"ok\":true}\n");
  EXPECT_EQ(wait_exit(pid), 0);
}

}  // namespace
}  // namespace kv::shell

namespace kv::shell {
namespace KV_UNITY_ID {

// The request answered over the control socket, polled until `done` holds (60 s at
// most: the program can be slow to start under a loaded sanitizer run).
json::Json poll_control(const std::filesystem::path& config, const json::Json& request,
                        const std::function<bool(const json::Json&)>& done) {
  auto end = Clock::now() + 60s;
  json::Json last;
  while (Clock::now() < end) {
    auto answer = platform::ui::control_request(platform::ui::control_socket_path(config), request, system_clock(), 2s);
    if (answer) {
      last = *answer;
      if (done(last)) return last;
    }
    std::this_thread::sleep_for(20ms);
  }
  return last;
}

// The id of the dialog that the answer to a "dialog" request shows, as `ctl answer --dialog`
// takes it.
std::string dialog_id(const json::Json& shown) {
  const bool waits = shown.contains("dialog") && shown["dialog"].is_object();
  return waits ? json::compact(shown["dialog"].value("id", json::Json())) : "none";
}

// A user at the running copy, seen only through `kvtool ctl`: adding a device shows
// an invite whose QR picture reads back as the copied text, and signing in by e-mail
// code against the account service answers the program's dialogs.
TEST_F(Program, AddsADeviceAndSignsInByEmailDrivenFromOutside) {
  kv::account::testing::TestPki pki;
  kv::account::testing::FakeService service(pki, false);
  pid_t pid = spawn(kKelvarun, {},
                    {"TARVOLK_DIALOGS=automation", "TARVOLK_NO_INDEXER=1", "TARVOLK_ACCOUNT_SERVICE=" + service.base,
                     "TARVOLK_SERVICE_KEY=" + kv::account::key_text(service.service_pub)});
  ASSERT_TRUE(wait_ready());

  ASSERT_EQ(kvtool({"ctl", "choose", "Add a Device\u2026"}).exit_code, 0);
  auto clip = poll_control(config, {{"op", "clipboard"}},
                           [](const json::Json& j) { return j.value("text", "").rfind("TARVOLK1", 0) == 0; });
  std::string ticket = clip.value("text", "");
  ASSERT_EQ(ticket.rfind("TARVOLK1", 0), 0u) << clip;
  auto scan = process::run({.program = "/usr/bin/zbarimg", .args = {"--raw", "-q", (config / "invite.png").string()},
                            .time_limit = 60000ms});
  ASSERT_TRUE(scan.ok());
  EXPECT_EQ(scan->out, ticket + "\n");
  auto desktop = json::Json::parse(kvtool({"ctl", "desktop"}).out);
  EXPECT_EQ(desktop["requests"], json::Json::array({"picture " + (config / "invite.png").string()}));

  auto waiting = [](const json::Json& j) { return j.contains("dialog") && !j["dialog"].is_null(); };
  ASSERT_EQ(kvtool({"ctl", "choose", "Sign In with Email\u2026"}).exit_code, 0);
  auto dialog = poll_control(config, {{"op", "dialog"}}, waiting);
  ASSERT_EQ(dialog["dialog"]["title"], "Sign in with your email") << dialog;
  EXPECT_EQ(kvtool({"ctl", "answer", "Send Code", "--dialog", dialog_id(dialog), "--text", "Anna@example.com"}).exit_code,
            0);
  dialog = poll_control(config, {{"op", "dialog"}}, waiting);
  ASSERT_EQ(dialog["dialog"]["title"], "Type the code from the email") << dialog;
  EXPECT_EQ(kvtool({"ctl", "answer", "Sign In", "--dialog", dialog_id(dialog), "--text", "123456"}).exit_code, 0);
  auto menu = poll_control(config, {{"op", "menu"}}, [](const json::Json& j) {
    return json::compact(j).find("Account: anna@example.com") != std::string::npos;
  });
  EXPECT_NE(json::compact(menu).find("Account: anna@example.com"), std::string::npos) << menu;
  struct stat st{};
  ASSERT_EQ(::stat((config / "account.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(kvtool({"ctl", "choose", "Sign Out"}).exit_code, 0);
  menu = poll_control(config, {{"op", "menu"}},
                      [](const json::Json& j) { return j.value("notice", json::Json()).is_string() && j["notice"] == "Signed out"; });
  EXPECT_EQ(menu["notice"], "Signed out");
  EXPECT_FALSE(std::filesystem::exists(config / "account.json"));
  EXPECT_EQ(kvtool({"ctl", "quit"}).exit_code, 0);
  EXPECT_EQ(wait_exit(pid), 0);
  // Its pairing code ended with the run, and so did the picture of it.
  EXPECT_FALSE(std::filesystem::exists(config / "invite.png"));
}

// Two saved computers the program can't reach: each stays in its menu with "Remove".
void save_two_computers(const std::filesystem::path& config) {
  std::filesystem::create_directories(config);
  json::Json list = json::Json::array();
  for (uint8_t n : {1, 2}) {
    std::array<uint8_t, 32> key{};
    key[0] = n;
    list.push_back({{"name", n == 1 ? "Attic" : "Studio"}, {"addr", p2p::addr_to_json(p2p::EndpointAddr{p2p::EndpointId(key), {}, {}})}});
  }
  std::ofstream(config / "computers.json") << list.dump(2);
}

// The menu as `kvtool ctl menu` gives it: each item's id by the texts of the submenus that
// lead to it and its own.
std::map<std::string, std::string> ids_by_place(const json::Json& items, const std::string& in = "") {
  std::map<std::string, std::string> out;
  for (const auto& item : items) {
    if (item["kind"] == "separator") continue;
    const std::string place = in + "/" + item["text"].get<std::string>();
    out[place] = item["id"];
    if (item["kind"] == "submenu") out.merge(ids_by_place(item["items"], place));
  }
  return out;
}

// A script that reads the menu and chooses by id: an item keeps its id over refreshes,
// an id that no item has any more is refused and reaches no other, and an invite the
// program can't use (not one, or its own) is refused where it answered "ok".
TEST_F(Program, ControlSocketIdsStayAndWhatItCantUseIsRefused) {
  save_two_computers(config);
  pid_t pid = spawn(kKelvarun, {},
                    {"TARVOLK_DIALOGS=automation", "TARVOLK_NO_INDEXER=1", "HOME=" + (root / "home").string()});
  ASSERT_TRUE(wait_ready()) << read_all(root / "stderr");
  auto menu = [&] { return ids_by_place(json::Json::parse(kvtool({"ctl", "menu"}).out)["menu"]); };
  const auto before = menu();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(kvtool({"ctl", "choose", "Refresh"}).exit_code, 0);
  const auto after = menu();
  size_t compared = 0;
  for (const auto& [place, id] : before) {
    // Lines whose text changed meanwhile (a drive's free space) are other places.
    if (!after.count(place)) continue;
    EXPECT_EQ(after.at(place), id) << place;
    ++compared;
  }
  EXPECT_GT(compared, 10u);

  auto find = [](const std::map<std::string, std::string>& ids, const std::string& start, const std::string& end)
      -> std::optional<std::string> {
    for (const auto& [place, id] : ids)
      if (place.rfind(start, 0) == 0 && place.size() >= end.size() && place.ends_with(end)) return id;
    return std::nullopt;
  };
  // An offline computer's error names it, not by the network layer's short id of its key.
  const auto offline = poll_control(config, {{"op", "menu"}}, [](const json::Json& j) {
    const std::string text = json::compact(j);
    return text.find("\u2068Attic\u2069 \u2014 Offline") != std::string::npos &&
           text.find("\u2068Studio\u2069 \u2014 Offline") != std::string::npos;
  });
  for (const auto& [place, id] : ids_by_place(offline["menu"])) {
    EXPECT_EQ(place.find("0100000000"), std::string::npos) << place;
    EXPECT_EQ(place.find("0200000000"), std::string::npos) << place;
  }
  const auto attic = find(after, "/\u2068Attic\u2069 \u2014 ", "/Remove");
  ASSERT_TRUE(attic) << json::Json(after).dump();
  EXPECT_EQ(kvtool({"ctl", "choose", *attic}).exit_code, 0);
  auto gone = poll_control(config, {{"op", "menu"}},
                           [](const json::Json& j) { return json::compact(j).find("\u2068Attic\u2069 \u2014") == std::string::npos; });
  ASSERT_EQ(json::compact(gone).find("\u2068Attic\u2069 \u2014"), std::string::npos) << gone;
  auto stale = kvtool({"ctl", "choose", *attic});
  EXPECT_EQ(stale.exit_code, 1);
  EXPECT_NE(stale.out.find("no menu item"), std::string::npos) << stale.out;

  const std::string own = json::Json::parse(kvtool({"ctl", "invite"}).out)["ticket"];
  const std::pair<std::string, std::string> refused[] = {
      {"garbage", "not a Kelvarun invite"}, {"", "not a Kelvarun invite"}, {own, kOwnInviteText},
      {own.substr(0, own.size() - 9), kDamagedInviteText}};
  for (const auto& [ticket, why] : refused) {
    SCOPED_TRACE(ticket);
    auto added = kvtool({"ctl", "add-computer", ticket});
    EXPECT_EQ(added.exit_code, 1);
    EXPECT_EQ(added.out, json::compact(json::Json{{"ok", false}, {"error", why}}) + "\n");
  }
  EXPECT_EQ(kvtool({"ctl", "choose", "Refresh"}).exit_code, 0);
  const auto left = menu();
  EXPECT_TRUE(find(left, "/\u2068Studio\u2069 \u2014 ", "/Remove")) << json::Json(left).dump();
  EXPECT_FALSE(find(left, "/\u2068Attic\u2069 \u2014 ", "")) << json::Json(left).dump();
  EXPECT_EQ(std::count_if(left.begin(), left.end(), [](const auto& e) { return e.first.ends_with("/Remove"); }), 1);
  EXPECT_EQ(kvtool({"ctl", "quit"}).exit_code, 0);
  EXPECT_EQ(wait_exit(pid), 0);
}

// "Connect to a Computer…" with no invite on the clipboard, or one cut short, opens its
// dialog, which says what is wrong and takes an invite pasted there (it opened nothing:
// only the menu's notice said so).
TEST_F(Program, ConnectToAComputerSaysInItsDialogWhatIsWrongWithTheInvite) {
  pid_t pid = spawn(kKelvarun, {}, {"TARVOLK_DIALOGS=automation", "TARVOLK_NO_INDEXER=1"});
  ASSERT_TRUE(wait_ready()) << read_all(root / "stderr");
  const std::string own = json::Json::parse(kvtool({"ctl", "invite"}).out)["ticket"];
  auto dialog_saying = [&](const std::string& start) {
    return poll_control(config, {{"op", "dialog"}}, [&](const json::Json& j) {
      return j.contains("dialog") && j["dialog"].is_object() && j["dialog"].value("message", "").rfind(start, 0) == 0;
    });
  };
  ASSERT_EQ(kvtool({"ctl", "choose", "Connect to a Computer\u2026"}).exit_code, 0);
  const std::pair<std::string, std::vector<std::string>> steps[] = {
      {"There's no invite on the clipboard.", {"Connect", "--text", own.substr(0, own.size() - 9)}},
      {"That invite is incomplete or changed.", {"Cancel"}},
  };
  for (const auto& [said, answer] : steps) {
    SCOPED_TRACE(said);
    auto shown = dialog_saying(said);
    ASSERT_TRUE(shown.contains("dialog") && shown["dialog"].is_object()) << shown;
    EXPECT_EQ(shown["dialog"]["title"], "Connect to a Computer");
    EXPECT_EQ(shown["dialog"]["message"], said + " Copy the invite from \u201cAdd a Device\u2026\u201d on the other "
                                                 "computer, then paste it here.");
    std::vector<std::string> args = {"ctl", "answer"};
    args.insert(args.end(), answer.begin(), answer.end());
    args.insert(args.end(), {"--dialog", dialog_id(shown)});
    EXPECT_EQ(kvtool(args).exit_code, 0);
  }
  auto menu = poll_control(config, {{"op", "dialog"}}, [](const json::Json& j) { return j.contains("dialog") && j["dialog"].is_null(); });
  EXPECT_TRUE(menu["dialog"].is_null()) << menu;
  const auto quit = kvtool({"ctl", "quit"});
  EXPECT_EQ(quit.exit_code, 0) << quit.out << quit.err;
  EXPECT_EQ(wait_exit(pid), 0);
}

// Where Samba's user shares can't be used, a drive's "Share on Home Network" is off with the
// reason below it, and choosing it is refused: it was offered, and its choice answered ok
// while nothing was shared and a notice cut short said why.
TEST_F(Program, HomeNetworkSharingIsOffWithItsReasonWhereItCantWork) {
  // Samba's tool, should this machine have one, is out of the program's reach.
  run_on_drive("if [ -e /usr/bin/net ]; then mount --bind /dev/null /usr/bin/net; fi");
  json::Json drive;
  poll_control(config, {{"op", "menu"}}, [&](const json::Json& j) {
    for (const auto& item : j["menu"]) {
      if (item["kind"] == "submenu" && item["text"].get<std::string>().rfind("kvtest-", 0) == 0) drive = item;
    }
    return drive.is_object();
  });
  ASSERT_TRUE(drive.is_object());
  const auto& items = drive["items"];
  size_t at = 0;
  while (at < items.size() && items[at].value("text", "") != "Share on Home Network") ++at;
  ASSERT_LT(at + 1, items.size()) << drive;
  EXPECT_EQ(items[at]["enabled"], false) << drive;
  EXPECT_EQ(items[at + 1]["text"], "Sharing on the home network needs Samba (the samba package)") << drive;
  auto chosen = kvtool({"ctl", "choose", items[at]["id"].get<std::string>()});
  EXPECT_EQ(chosen.exit_code, 1);
  EXPECT_NE(chosen.out.find("is disabled"), std::string::npos) << chosen.out;
  quit_drive();
}

// Started from wherever it was built, the program is the user's handler of kelvarun:
// links: the desktop's tools name it, and a link opened through them reaches this copy.
TEST_F(Program, StartingMakesItTheLinkHandlerThatGioOpenReaches) {
  const std::vector<std::string> xdg = {"XDG_DATA_HOME=" + (root / "data").string(),
                                        "XDG_CONFIG_HOME=" + (root / "xdg-config").string(),
                                        "XDG_DATA_DIRS=" + (root / "none").string(),
                                        "XDG_CONFIG_DIRS=" + (root / "none").string(), "XDG_CURRENT_DESKTOP="};
  std::vector<std::string> extra = {"TARVOLK_DIALOGS=automation", "TARVOLK_NO_INDEXER=1"};
  extra.insert(extra.end(), xdg.begin(), xdg.end());
  pid_t pid = spawn(kKelvarun, {}, extra);
  ASSERT_TRUE(wait_ready());
  // The entry names this very program, and its icon, which the icon theme finds among the
  // user's own (the system's hicolor theme gives their folders) at each size a menu or a
  // dock asks for.
  std::string entry = read_all(root / "data" / "applications" / "kelvarun.desktop");
  EXPECT_NE(entry.find("Exec=\"" + kKelvarun + "\" %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=kelvarun\n"), std::string::npos) << entry;
  GtkIconTheme* theme = gtk_icon_theme_new();
  const std::string user_icons = (root / "data" / "icons").string();
  const gchar* search[] = {user_icons.c_str(), "/usr/share/icons"};
  gtk_icon_theme_set_search_path(theme, search, 2);
  const std::map<int, std::string> exact = {{48, "48x48/apps/kelvarun.png"}, {256, "256x256/apps/kelvarun.png"}};
  for (int size : {16, 48, 128, 256, -1}) {
    SCOPED_TRACE(size);
    // -1: the drawing, as a dock that scales its icons asks for it.
    GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, "kelvarun", size < 0 ? 64 : size,
                                                   size < 0 ? GTK_ICON_LOOKUP_FORCE_SVG : GtkIconLookupFlags(0));
    ASSERT_NE(info, nullptr);
    std::string file = gtk_icon_info_get_filename(info);
    EXPECT_EQ(file.rfind(user_icons + "/hicolor/", 0), 0u) << file;
    if (exact.count(size)) {
      EXPECT_EQ(file, user_icons + "/hicolor/" + exact.at(size));
    } else if (size < 0) {
      EXPECT_EQ(file, user_icons + "/hicolor/scalable/apps/kelvarun.svg");
    }
    GError* error = nullptr;
    GdkPixbuf* picture = gtk_icon_info_load_icon(info, &error);
    ASSERT_NE(picture, nullptr) << error->message;
    EXPECT_EQ(gdk_pixbuf_get_width(picture), size < 0 ? 64 : size);
    g_object_unref(picture);
    g_object_unref(info);
  }
  g_object_unref(theme);
  auto query = process::run({.program = "/usr/bin/xdg-mime", .args = {"query", "default", "x-scheme-handler/kelvarun"},
                             .time_limit = 20000ms, .extra_env = xdg});
  ASSERT_TRUE(query.ok());
  EXPECT_EQ(query->out, "kelvarun.desktop\n") << query->err;

  // `gio open` starts a second copy through the entry, which hands the link over; this copy
  // then reads it, finds no share in it and says so.
  auto opened = process::run({.program = "/usr/bin/gio", .args = {"open", "kelvarun://x#KVSHARE1abc"},
                              .time_limit = 60000ms, .extra_env = env_for(extra)});
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->exit_code, 0) << opened->err;
  auto dialog = poll_control(config, {{"op", "dialog"}},
                             [](const json::Json& j) { return j.contains("dialog") && !j["dialog"].is_null(); });
  EXPECT_EQ(dialog["dialog"]["title"], "This link couldn't be read") << dialog;
  EXPECT_EQ(dialog["dialog"]["message"].get<std::string>().find("choose"), std::string::npos) << dialog;
  EXPECT_EQ(kvtool({"ctl", "answer", "OK", "--dialog", dialog_id(dialog)}).exit_code, 0);
  EXPECT_EQ(kvtool({"ctl", "quit"}).exit_code, 0);
  EXPECT_EQ(wait_exit(pid), 0);
}

}  // namespace
}  // namespace kv::shell

namespace kv::shell {
namespace KV_UNITY_ID {

// How often `what` occurs in `text`.
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The real tray icon on a session bus and an X server of the test's own: its menu is
// read and clicked over D-Bus, and each kind of GTK dialog is shown and photographed
// (the pictures stay in the build folder, tray/screenshots, for people to look at).
// Runs tray_session.py in a session bus and an X server of its own, with `args` after
// its first three, in a mount namespace and on a root folder of its own (own_root.sh): the
// program finds none of the machine's drives, only those the script mounts. Gives the
// folder it wrote to; the caller skips the test where no mount namespace can be made.
std::filesystem::path tray_session(const std::filesystem::path& root, const std::string& name,
                                   const std::vector<std::string>& args, const std::string& theme = "Adwaita",
                                   const std::vector<std::string>& env = {}, const std::string& screen = "1024x768") {
  const std::string script = std::string(KV_TEST_DATA) + "/tray_session.py";
  auto out = root / name;
  std::filesystem::create_directories(out);
  // own_x_server.sh chooses the display under a lock: servers started at once never share one.
  std::vector<std::string> words = {"--", "/bin/sh", std::string(KV_TEST_DATA) + "/own_x_server.sh",
                                    "-screen 0 " + screen + "x24", "/usr/bin/python3",
                                    script, kKelvarun, kKvtool, out.string()};
  words.insert(words.end(), args.begin(), args.end());
  words.insert(words.begin(), {"-m", "--propagation", "private", "/bin/sh", std::string(KV_TEST_DATA) + "/own_root.sh",
                               "/usr/bin/dbus-run-session"});
  const std::string program = "/usr/bin/unshare";
  std::filesystem::create_directories(root / "home");
  // No accessibility bus, unless the session reads the program through it.
  const bool accessible = std::count(env.begin(), env.end(), "NO_AT_BRIDGE=0") > 0;
  std::vector<std::string> extra = {"TARVOLK_CONFIG_DIR=" + (root / (name + "-config")).string(),
                                    "HOME=" + (root / "home").string(),
                                    "KV_KEYCHAIN_DIR=" + (root / "keychain").string(), "KV_P2P_RELAYS=",
                                    "TARVOLK_NO_INDEXER=1", accessible ? "NO_AT_BRIDGE=0" : "NO_AT_BRIDGE=1",
                                    "GTK_THEME=" + theme,
                                    "XDG_CACHE_HOME=" + (root / "cache").string(),
                                    "XDG_DATA_HOME=" + (root / "data").string(),
                                    "XDG_CONFIG_HOME=" + (root / "xdg-config").string()};
  extra.insert(extra.end(), env.begin(), env.end());
  auto run = process::run({.program = program, .args = words, .time_limit = 180000ms, .extra_env = extra});
  EXPECT_TRUE(run.ok() && run->success()) << (run.ok() ? run->err : run.error().to_string()) << "\nthe script's steps:\n"
                                          << read_all(out / "steps.txt") << "the program said:\n"
                                          << read_all(out / "stderr");
  return out;
}

TEST_F(Program, TheTrayMenuWorksOverDBusAndTheDialogsShowOnTheDesktop) {
  if (!mount_namespaces()) GTEST_SKIP() << "no mount namespace here";
  auto shots = std::filesystem::path(KV_BINARY_DIR) / "tray" / "screenshots";
  std::filesystem::create_directories(shots);
  auto session = [&](const std::string& name, std::optional<std::string> item) {
    return tray_session(root, name, item ? std::vector<std::string>{*item} : std::vector<std::string>{});
  };

  auto quit = session("quit", std::nullopt);
  std::string layout = read_all(quit / "layout.txt");
  for (const char* label : {"Library\u2026", "Sign In with Email\u2026", "Add a Device\u2026", "Quit Kelvarun"}) {
    EXPECT_NE(layout.find(std::string("'") + label + "'"), std::string::npos) << label << "\n" << layout;
  }
  // No panel took the icon: the program says so, once, and GTK has nothing to warn of. Its
  // Library window came up, so that the user sees it runs (the script waited for it).
  const std::string said = read_all(quit / "stderr");
  EXPECT_EQ(count_of(said, "Kelvarun: no tray shows the icon here"), 1u) << said;
  EXPECT_EQ(said.find("CRITICAL"), std::string::npos) << said;
  EXPECT_EQ(said.find("WARNING"), std::string::npos) << said;
  // "Library…" carries its shortcut, which panels show beside it.
  std::smatch library;
  ASSERT_TRUE(std::regex_search(layout, library, std::regex("\\{[^{}]*'label': <'Library\u2026'>[^{}]*\\}")));
  EXPECT_NE(library.str().find("'shortcut': <[['Control', 'l']]>"), std::string::npos) << library.str();

  const std::vector<std::pair<std::string, std::string>> dialogs = {
      {"ask_text", "Sign In with Email\u2026"}, {"alert", "Share with\u2026"}, {"open_panel", "Share a Link\u2026"}};
  for (const auto& [name, item] : dialogs) {
    SCOPED_TRACE(name);
    auto out = session(name, item);
    ASSERT_TRUE(std::filesystem::exists(out / "dialog.png"));
    std::filesystem::copy_file(out / "dialog.png", shots / (name + ".png"),
                               std::filesystem::copy_options::overwrite_existing);
  }
}

// On a 1,280 by 800 screen beside a 32-pixel panel along its top, under a window manager,
// the share panel opens inside the work area, its buttons included (the picture stays in
// tray/screenshots).
TEST_F(Program, TheSharePanelFitsTheWorkAreaBesideADesktopPanel) {
  if (::geteuid() != 0 || !mount_namespaces()) GTEST_SKIP() << "no mounts here";
  auto out = tray_session(root, "share-panel", {"--share-panel"}, "Adwaita", {}, "1280x800");
  auto shots = std::filesystem::path(KV_BINARY_DIR) / "tray" / "screenshots";
  std::filesystem::create_directories(shots);
  if (std::filesystem::exists(out / "panel.png"))
    std::filesystem::copy_file(out / "panel.png", shots / "share-panel-beside-a-desktop-panel.png",
                               std::filesystem::copy_options::overwrite_existing);
}

// A panel clicks the tray menu's items by the numbers they have on the bus: an item that
// stays keeps its number when a refresh changes a label or adds a drive, so a click sent
// with the number read earlier is not lost.
TEST_F(Program, TheTrayMenusItemsKeepTheirNumbersAcrossRefreshes) {
  if (!mount_namespaces()) GTEST_SKIP() << "no mount namespace here";
  auto out = tray_session(root, "ids", {"--ids"});
  EXPECT_TRUE(std::filesystem::exists(out / "ids-grown.txt"));
}

// A panel clicks by the numbers of the layout it read last. When an item goes, its number
// goes with it: a click sent with it (a panel that read the layout before) reaches no
// other item, where the neighbour that took the item's place used to get it.
TEST_F(Program, AClickWithTheNumberOfAnItemThatWentReachesNoOtherOverDBus) {
  if (!mount_namespaces()) GTEST_SKIP() << "no mount namespace here";
  save_two_computers(root / "neighbours-config");
  tray_session(root, "neighbours", {"--neighbours"});
}

// A socket on the loopback that never answers: the computer of a share link that is
// still being asked while a test looks.
struct SilentComputer {
  SilentComputer() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len), 0);
  }
  ~SilentComputer() { ::close(fd); }
  SilentComputer(const SilentComputer&) = delete;
  SilentComputer& operator=(const SilentComputer&) = delete;
  // A link to share `id` on it.
  std::string link(const std::string& id) const {
    std::array<uint8_t, 32> key{};
    key[0] = 7;
    return remote::share::ShareTicket{
        p2p::EndpointAddr{p2p::EndpointId(key), {},
                          {p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), ntohs(at.sin_port))}},
        id, "secret"}
        .link();
  }
  int fd = -1;
  sockaddr_in at{};
};

// A sharing computer on the loopback that answers every question about its link with an
// error in its own words, as a sender that can't share the item now does.
class SayingComputer {
 public:
  explicit SayingComputer(std::string words) : words_(std::move(words)) {
    auto builder = p2p::Endpoint::builder();
    builder.secret_key(p2p::SecretKey::generate())
        .alpn(remote::share::kShareAlpn,
              [this](p2p::Connection c) -> asio::awaitable<void> { co_await answer(std::move(c)); })
        .bind_addr(p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
    auto bound = builder.bind(runtime_.ex());
    EXPECT_TRUE(bound.ok()) << bound.error().to_string();
    if (bound.ok()) endpoint_ = *bound;
  }
  ~SayingComputer() {
    if (endpoint_) endpoint_->close();
  }
  SayingComputer(const SayingComputer&) = delete;
  SayingComputer& operator=(const SayingComputer&) = delete;
  std::string link() const {
    return endpoint_ ? remote::share::ShareTicket{endpoint_->addr(), "AAAAAAAAAAAAAAAA", "secret"}.link() : "";
  }

 private:
  asio::awaitable<void> answer(p2p::Connection connection) {
    for (;;) {
      auto bi = co_await connection.accept_bi();
      if (!bi) co_return;
      remote::QuicStream stream(std::move(*bi));
      if (!co_await remote::protocol::read_message<remote::protocol::ShareRequest>(stream)) continue;
      const remote::protocol::Response said = remote::protocol::Response::Error{words_};
      if (co_await remote::protocol::write_message(stream, said)) (void)co_await stream.finish();
    }
  }

  p2p::test_support::Runtime runtime_;
  std::shared_ptr<p2p::Endpoint> endpoint_;
  std::string words_;
};

// A sender whose words hold an override, a NUL, markup and a word of 10,000 characters:
// the alert that gives them, on a 1,280 by 800 desktop with a window manager and a panel
// and on a 1,024 by 768 one with neither, keeps every button and itself inside the work
// area, wraps the words, and shows the program's own sentence after them whole and
// readable. The alert used to run past the screen's edge, its sentence hidden by the NUL
// or turned around by the override (the pictures stay in tray/screenshots).
TEST_F(Program, ASendersWordsStayInTheirAlertAndTheAlertOnTheScreen) {
  if (!mount_namespaces()) GTEST_SKIP() << "no mount namespace here";
  SayingComputer sender(std::string("\u202Enot now <b>sorry</b>\0 ", 25) + std::string(10'000, 'w'));
  auto shots = std::filesystem::path(KV_BINARY_DIR) / "tray" / "screenshots";
  std::filesystem::create_directories(shots);
  // Cut at 200 characters with the ellipsis.
  const std::string said = "\u2068Not now <b>sorry</b> " + std::string(178, 'w') + "\u2026\u2069 Kelvarun can wait "
                           "and download as soon as it can.";
  for (const auto& [name, screen, desk] : {std::tuple{"sender-says-beside-a-panel", "1280x800", true},
                                           std::tuple{"sender-says-small", "1024x768", false}}) {
    SCOPED_TRACE(name);
    std::vector<std::string> args = {"--sender-says", sender.link()};
    if (desk) args.push_back("--desk-panel");
    auto out = tray_session(root, name, args, "Adwaita", {"NO_AT_BRIDGE=0"}, screen);
    ASSERT_TRUE(std::filesystem::exists(out / "sender-says.json"));
    std::filesystem::copy_file(out / "sender-says.png", shots / (std::string(name) + ".png"),
                               std::filesystem::copy_options::overwrite_existing);
    const auto shown = json::Json::parse(read_all(out / "sender-says.json"));
    const auto labels = shown["labels"].get<std::vector<std::string>>();
    for (const std::string& text : {std::string("The sender's computer can't share it right now"), said})
      EXPECT_NE(std::find(labels.begin(), labels.end(), text), labels.end()) << shown;
    std::set<std::string> buttons;
    for (const auto& b : shown["buttons"]) buttons.insert(b[0].get<std::string>());
    EXPECT_EQ(buttons, (std::set<std::string>{"Cancel", "Download When It's Back"})) << shown;
    // Told to quit while the alert waits (on the small screen), it stops in order: the alert
    // is dismissed rather than holding the main thread until the watchdog ends the process.
    EXPECT_EQ(read_all(out / "stderr").find("took too long"), std::string::npos) << read_all(out / "stderr");
  }
}

// Every form of a share link the program copies, and the kelvarun: links that carry its
// ticket, given to a second `kelvarun`, open in the running copy: it asks whether to open
// the link. The link "Share a Link…" copies used to end the second copy with status 2, and
// "kelvarun:" with the bare ticket was a link that couldn't be read; a cut one still is.
TEST_F(Program, EveryFormOfAShareLinkOpensInTheRunningCopy) {
  SilentComputer sender;
  const std::string link = sender.link("AAAAAAAAAAAAAAAA");
  const std::string ticket = link.substr(link.find('#') + 1);
  pid_t pid = spawn(kKelvarun, {}, {"TARVOLK_DIALOGS=automation", "TARVOLK_NO_INDEXER=1"});
  ASSERT_TRUE(wait_ready()) << read_all(root / "stderr");
  const std::pair<std::string, std::string> forms[] = {
      {link, "Open this share link?"},
      {"kelvarun://share#" + ticket, "Open this share link?"},
      {"kelvarun:" + ticket, "Open this share link?"},
      {"kelvarun://share/" + ticket, "Open this share link?"},
      {"kelvarun:" + ticket.substr(0, ticket.size() - 9), "This link couldn't be read"},
  };
  for (const auto& [form, title] : forms) {
    SCOPED_TRACE(form);
    pid_t second = spawn(kKelvarun, {form}, {}, "second-stderr");
    EXPECT_EQ(wait_exit(second), 0);
    EXPECT_EQ(read_all(root / "second-stderr"), "Kelvarun is already running; the link was opened in the running copy.\n");
    auto shown = poll_control(config, {{"op", "dialog"}},
                              [](const json::Json& j) { return j.contains("dialog") && !j["dialog"].is_null(); });
    ASSERT_TRUE(shown.contains("dialog") && shown["dialog"].is_object()) << shown;
    EXPECT_EQ(shown["dialog"]["title"], title);
    // Not opened: the sender is never asked.
    const std::string last = shown["dialog"]["buttons"].back().get<std::string>();
    EXPECT_EQ(kvtool({"ctl", "answer", last, "--dialog", dialog_id(shown)}).exit_code, 0);
    poll_control(config, {{"op", "dialog"}}, [](const json::Json& j) { return j.contains("dialog") && j["dialog"].is_null(); });
  }
  EXPECT_EQ(kvtool({"ctl", "quit"}).exit_code, 0);
  EXPECT_EQ(wait_exit(pid), 0);
}

// Every kind of target an item names (a drive, a share, a download, a notice of a damaged
// file) keeps its item's id and number while it stays, and takes them along when it goes:
// the old id through kvtool and the old number over the bus are refused, and the item of
// the same kind that stays is untouched. Menu items used to be numbered by their place
// among items that do the same, so the old id of the first reached the second.
TEST_F(Program, AnItemThatWentIsReachedByItsOldIdOrNumberNoMore) {
  if (::geteuid() != 0 || !mount_namespaces()) GTEST_SKIP() << "no mounts here";
  const auto config_dir = root / "stale-config";
  std::filesystem::create_directories(config_dir);
  std::map<std::string, remote::share::Record> shares;
  for (const char* name : {"Alpha", "Beta"}) {
    remote::share::Share share;
    share.id = std::string(16, name[0]);
    share.drive = "Photos";
    share.path = std::string("Trips/") + name;
    share.is_dir = true;
    share.created = static_cast<uint64_t>(::time(nullptr));
    share.expires = share.created + 7 * 86'400;
    shares[share.id] = remote::share::Record{share, remote::share::sha256_hex("secret")};
  }
  std::ofstream(config_dir / "shares.json") << remote::share::to_text(shares);
  SilentComputer sender;
  json::Json downloads = json::Json::array();
  downloads.push_back({{"link", sender.link("CCCCCCCCCCCCCCCC")}, {"name", "First film"}});
  downloads.push_back({{"link", sender.link("DDDDDDDDDDDDDDDD")}, {"name", "Second film"}});
  std::ofstream(config_dir / "share-downloads.json") << downloads.dump(2);
  for (const char* name : {"paired-devices.json", "removed-devices.json"}) std::ofstream(config_dir / name) << "[{";
  tray_session(root, "stale", {"--stale"});
}

// The invite's QR code shows in a window of the program's own with words that say what it
// is, that the invite is on the clipboard and lasts 15 minutes, and what to do with it (it
// had none; pictures of it at two screen widths stay in tray/screenshots, and are read back
// here as a user reads them). Hand-offs to the desktop that fail say so: with no file
// manager "Open in Files" chosen through kvtool answers that it failed, and the menu's
// notice says why.
TEST_F(Program, AHandOffToTheDesktopThatFailsSaysSo) {
  if (::geteuid() != 0 || !mount_namespaces()) GTEST_SKIP() << "no mounts here";
  auto shots = std::filesystem::path(KV_BINARY_DIR) / "tray" / "screenshots";
  std::filesystem::create_directories(shots);
  // The system's data without its applications.
  std::filesystem::create_directories(root / "no-applications");
  for (const char* kept : {"glib-2.0", "icons", "mime", "themes"})
    std::filesystem::create_directory_symlink(std::filesystem::path("/usr/share") / kept, root / "no-applications" / kept);
  for (const char* width : {"1280", "760"}) {
    SCOPED_TRACE(width);
    auto out = tray_session(root, std::string("qr-") + width, {"--qr"}, "Adwaita",
                            {"XDG_DATA_DIRS=" + (root / "no-applications").string(), "XDG_CURRENT_DESKTOP="},
                            std::string(width) + "x768");
    ASSERT_TRUE(std::filesystem::exists(out / "qr.png"));
    std::filesystem::copy_file(out / "qr.png", shots / (std::string("invite-qr-") + width + ".png"),
                               std::filesystem::copy_options::overwrite_existing);
    const std::string said = read_all(out / "stderr");
    // Read as printed words, from the picture made larger, as the reader of printed words
    // reads a screen's small type best.
    const auto larger = out / "qr-larger.png";
    auto made = process::run({.program = "/usr/bin/env", .args = {"convert", (out / "qr.png").string(), "-colorspace",
                                                                  "gray", "-resize", "300%", larger.string()},
                              .time_limit = 60000ms});
    ASSERT_TRUE(made.ok() && made->success()) << (made.ok() ? made->err : made.error().to_string());
    auto read = process::run({.program = kKvtool, .args = {"vision", "analyze", larger.string(), "--text", "accurate"},
                              .time_limit = 120000ms});
    ASSERT_TRUE(read.ok() && read->success()) << (read.ok() ? read->err : read.error().to_string());
    const auto lines = json::Json::parse(read->out);
    std::string words;
    for (const auto& line : lines["text"]) words += line["text"].get<std::string>() + " ";
    for (const char* wanted : {"Invite ready", "scan the QR code", "on the clipboard", "for 15 minutes",
                               "Connect to a Computer", "paste the invite there"})
      EXPECT_NE(words.find(wanted), std::string::npos) << wanted << " in\n" << words;
    const std::string opened = read_all(out / "open.txt");
    EXPECT_EQ(opened.rfind("1\n{\"ok\":false,\"error\":\"couldn't open \u201ckvtray-", 0), 0u) << opened;
    EXPECT_NE(said.find("Kelvarun: couldn't open \u201ckvtray-"), std::string::npos) << said;
    EXPECT_NE(opened.find("\nnotice: Couldn't open \u201ckvtray-"), std::string::npos) << opened;
  }
}

// "Show in Files" where no file manager answers on the session bus opens the folder that
// holds the item, with whatever opens folders (a stand-in here); where nothing does, the
// answer and the notice say so in plain words. It used to answer the bus's error text.
TEST_F(Program, ShowInFilesOpensTheFolderOrSaysPlainlyWhyNot) {
  // The system's data without its applications, and the same with one that opens folders.
  const auto opened = root / "opened.txt";
  for (const char* data : {"no-applications", "folder-opener"}) {
    std::filesystem::create_directories(root / data);
    for (const char* kept : {"glib-2.0", "icons", "mime", "themes"})
      std::filesystem::create_directory_symlink(std::filesystem::path("/usr/share") / kept, root / data / kept);
  }
  std::filesystem::create_directories(root / "folder-opener" / "applications");
  const auto opener = root / "open-folder";
  std::ofstream(opener) << "#!/bin/sh\necho \"$@\" >> '" << opened.string() << "'\n";
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  std::ofstream(root / "folder-opener" / "applications" / "folders.desktop")
      << "[Desktop Entry]\nType=Application\nName=Folders\nExec=" << opener.string()
      << " %U\nMimeType=inode/directory;\n";
  std::ofstream(root / "folder-opener" / "applications" / "mimeinfo.cache")
      << "[MIME Cache]\ninode/directory=folders.desktop;\n";
  struct Case {
    std::string name;
    std::string answer;  // what kvtool printed
  };
  const Case cases[] = {
      {"folder-opener", "0\n{\"ok\":true,\"id\":\""},
      {"no-applications", "1\n{\"ok\":false,\"error\":\"couldn't show \u201cpaired-devices.json."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config_dir = root / (c.name + "-config");
    std::filesystem::create_directories(config_dir);
    std::ofstream(config_dir / "paired-devices.json") << "[{";
    auto out = tray_session(root, c.name, {"--reveal"}, "Adwaita",
                            {"XDG_DATA_DIRS=" + (root / c.name).string(), "XDG_CURRENT_DESKTOP="});
    const std::string said = read_all(out / "reveal.txt");
    EXPECT_EQ(said.rfind(c.answer, 0), 0u) << said;
    EXPECT_EQ(said.find("GDBus"), std::string::npos) << said;
    if (c.name == "no-applications") {
      EXPECT_NE(said.find("in Files: no file manager is set up\"}\nnotice: Couldn't show \u201c"), std::string::npos) << said;
      EXPECT_NE(said.find("in Files: no file manager is set up.\n"), std::string::npos) << said;
    } else {
      for (auto end = Clock::now() + 30s; !std::filesystem::exists(opened) && Clock::now() < end;)
        std::this_thread::sleep_for(20ms);
      EXPECT_NE(read_all(opened).find(config_dir.string() + "\n"), std::string::npos) << read_all(opened);
    }
  }
}

// A link put on the program's clipboard from outside is the one "Download from a Share
// Link…" reads from the desktop's clipboard, when the click comes after it.
TEST_F(Program, ALinkPutOnItsClipboardFromOutsideIsOpenedFromTheTrayMenu) {
  if (!mount_namespaces()) GTEST_SKIP() << "no mount namespace here";
  // The sharing computer is a socket that never answers: the program is still asking it
  // while the script looks.
  int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&at), &len), 0);
  std::array<uint8_t, 32> key{};
  key[0] = 7;
  remote::share::ShareTicket ticket{
      p2p::EndpointAddr{p2p::EndpointId(key), {}, {p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), ntohs(at.sin_port))}},
      "AAAAAAAAAAAAAAAA", "secret"};
  tray_session(root, "clipboard", {"--clipboard", ticket.link()});
  ::close(silent);
}

// Started again from its desktop entry on a desktop where no tray shows its icon, the
// program brings the running copy's Library window to the screen, says it runs already
// and ends with status 0 (the picture stays in tray/screenshots).
TEST_F(Program, StartedAgainWithoutATrayItShowsTheLibraryWindow) {
  if (!mount_namespaces()) GTEST_SKIP() << "no mount namespace here";
  auto out = tray_session(root, "again", {"--again"});
  EXPECT_EQ(read_all(out / "again.txt"), "0\nKelvarun is already running.\n");
  auto shots = std::filesystem::path(KV_BINARY_DIR) / "tray" / "screenshots";
  std::filesystem::create_directories(shots);
  if (std::filesystem::exists(out / "library.png")) {
    std::filesystem::copy_file(out / "library.png", shots / "library-started-again.png",
                               std::filesystem::copy_options::overwrite_existing);
  }
}

// On a desktop where no panel shows the icon, the Library window's menus, read as a user's
// assistive tools read them, hold the status menu's items (the same ids, texts and states)
// and its notice line, and show no shortcut that the window's keys wouldn't choose; "Add a
// Device…" chosen there makes the invite. The pictures of the
// window with that menu open, and with the invite's notice, stay in tray/screenshots.
TEST_F(Program, WithoutATrayTheStatusMenuIsReachedFromTheLibraryWindow) {
  if (!mount_namespaces()) GTEST_SKIP() << "no mount namespace here";
  auto out = tray_session(root, "window-menu", {"--window-menu"}, "Adwaita", {"NO_AT_BRIDGE=0"}, "1280x800");
  auto shots = std::filesystem::path(KV_BINARY_DIR) / "tray" / "screenshots";
  std::filesystem::create_directories(shots);
  for (const char* picture : {"window-menu.png", "window-notice.png"}) {
    ASSERT_TRUE(std::filesystem::exists(out / picture)) << picture;
    std::filesystem::copy_file(out / picture, shots / picture, std::filesystem::copy_options::overwrite_existing);
  }
  const std::string said = read_all(out / "stderr");
  EXPECT_EQ(count_of(said, "Kelvarun: no tray shows the icon here"), 1u) << said;
  // The one drive it found is the session's own root, a 16 MiB tmpfs: none of the machine's.
  const std::string drives = read_all(out / "drives.txt");
  EXPECT_TRUE(drives.starts_with("drive// Computer \u2014 ") && count_of(drives, "\n") == 1 &&
              drives.ends_with(" free of " + format::bytes(16 << 20) + "\n"))
      << drives;
}

// On a screen of 1,024x768 with no panel for the icon, the Library window opens no larger
// than the screen. Closed, it comes up again when a notice comes ("Download from a Share
// Link…" chosen through kvtool, its computer silent), the notice in its bar and the bar's
// close button on the screen: nothing else would show it (the picture stays in
// tray/screenshots).
TEST_F(Program, WithoutATrayANoticeBringsTheClosedLibraryWindowUpOnASmallScreen) {
  if (!mount_namespaces()) GTEST_SKIP() << "no mount namespace here";
  SilentComputer sharing;
  auto out = tray_session(root, "closed-notice", {"--closed-notice", sharing.link("AAAAAAAAAAAAAAAA")}, "Adwaita",
                          {"NO_AT_BRIDGE=0"});
  auto shots = std::filesystem::path(KV_BINARY_DIR) / "tray" / "screenshots";
  std::filesystem::create_directories(shots);
  ASSERT_TRUE(std::filesystem::exists(out / "closed-notice.png"));
  std::filesystem::copy_file(out / "closed-notice.png", shots / "closed-notice.png",
                             std::filesystem::copy_options::overwrite_existing);
}

// On a desktop with no panel for the icon, what the menu says of a state file kept aside
// (the device key, damaged, replaced by a new one) is in the Library window's bar when the
// window comes up: the bar said only where the menu is, and the owner never opened "Status"
// to read it. Dismissed, it leaves the bar to that (the picture stays in tray/screenshots).
TEST_F(Program, WithoutATrayTheWindowsBarSaysWhatWasKeptAside) {
  if (!mount_namespaces()) GTEST_SKIP() << "no mount namespace here";
  const std::string key_line = "This computer has a new device key; pair again with the computers you added";
  const auto config_dir = root / "kept-aside-config";
  // Outside the default configuration folder, the key store names the key by its path.
  const std::string account = (config_dir / "device.key").string();
  platform::keychain::Store store(root / "keychain");
  ASSERT_EQ(store.add({.service = "Kelvarun device key", .account = account, .data = "short"}),
            platform::keychain::errSecSuccess);
  std::ofstream{store.item_path("Kelvarun device key", account, false)};  // emptied
  // A computer it saved, dialled at start with the device key.
  std::filesystem::create_directories(config_dir);
  ASSERT_TRUE(mount::saved::save(config_dir,
                                 {{"Studio", p2p::SecretKey::generate().public_key().bytes(), {"127.0.0.1:9"}}})
                  .ok());
  auto out = tray_session(root, "kept-aside", {"--kept-aside", key_line}, "Adwaita", {"NO_AT_BRIDGE=0"}, "1280x800");
  auto shots = std::filesystem::path(KV_BINARY_DIR) / "tray" / "screenshots";
  std::filesystem::create_directories(shots);
  ASSERT_TRUE(std::filesystem::exists(out / "kept-aside.png"));
  std::filesystem::copy_file(out / "kept-aside.png", shots / "kept-aside.png",
                             std::filesystem::copy_options::overwrite_existing);
}

// The icon on a system-tray panel, light and dark, each with the desktop style to match:
// enough of its pixels stand out from the panel to be seen (the pictures stay in
// tray/screenshots).
TEST_F(Program, TheTrayIconStandsOutOnLightAndDarkPanels) {
  if (!mount_namespaces()) GTEST_SKIP() << "no mount namespace here";
  auto shots = std::filesystem::path(KV_BINARY_DIR) / "tray" / "screenshots";
  std::filesystem::create_directories(shots);
  struct Panel {
    const char* name;
    const char* colour;
    const char* theme;
    int grey;  // the panel's own grey level
  };
  for (const Panel& p : {Panel{"tray-light", "0xf0f0f0", "Adwaita", 0xf0}, Panel{"tray-dark", "0x202020",
                                                                                 "Adwaita:dark", 0x20}}) {
    SCOPED_TRACE(p.name);
    // Read over the accessibility bus, the Library window has no status menu of its own.
    auto out = tray_session(root, p.name, {"--panel", p.colour}, p.theme, {"NO_AT_BRIDGE=0"});
    ASSERT_TRUE(std::filesystem::exists(out / "panel.png"));
    // The panel took the icon: nothing says otherwise, and GTK has nothing to warn of.
    const std::string said = read_all(out / "stderr");
    EXPECT_EQ(said.find("no tray shows the icon"), std::string::npos) << said;
    EXPECT_EQ(said.find("CRITICAL"), std::string::npos) << said;
    EXPECT_EQ(said.find("WARNING"), std::string::npos) << said;
    std::filesystem::copy_file(out / "panel.png", shots / (std::string(p.name) + ".png"),
                               std::filesystem::copy_options::overwrite_existing);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, (out / "panel.png").c_str()));
    image.format = PNG_FORMAT_GRAY;
    std::vector<uint8_t> grey(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, grey.data(), 0, nullptr));
    size_t standing_out = 0;
    for (uint8_t g : grey) standing_out += std::abs(int(g) - p.grey) > 96 ? 1 : 0;
    // A 16-pixel folder covers well over 60 pixels.
    EXPECT_GT(standing_out, 60u) << "of " << grey.size();
  }
}


// A request on a connection of its own to the running copy's control socket, whose answer
// is read when the test wants it.
class Asked {
 public:
  Asked(const std::filesystem::path& config, const json::Json& request) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = platform::ui::control_socket_path(config).string();
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    const std::string line = json::compact(request) + "\n";
    EXPECT_EQ(::send(fd_, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  }
  ~Asked() { ::close(fd_); }
  Asked(const Asked&) = delete;
  Asked& operator=(const Asked&) = delete;

  // Whether the program has read the request: nothing of it is left in the socket.
  bool read_by_program() const {
    int queued = -1;
    return ::ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued == 0;
  }
  // The answer, once it has come; null when none came within `limit`.
  json::Json answer(std::chrono::milliseconds limit) {
    for (auto end = Clock::now() + limit;;) {
      if (auto nl = got_.find('\n'); nl != std::string::npos) return json::Json::parse(got_.substr(0, nl));
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left < 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return json::Json();
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return json::Json();
      got_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string got_;
};

// Whether the dialog waiting in the running copy comes to have this title (null: none waits).
bool dialog_comes(const std::filesystem::path& config, const json::Json& title) {
  auto shown = poll_control(config, {{"op", "dialog"}}, [&](const json::Json& j) {
    return j.contains("dialog") && (title.is_null() ? j["dialog"].is_null() : j["dialog"].value("title", "") == title);
  });
  return shown.contains("dialog") && (title.is_null() ? shown["dialog"].is_null() : shown["dialog"]["title"] == title);
}

// The id of the dialog waiting now.
std::string waiting_dialog(const std::filesystem::path& config) {
  return dialog_id(poll_control(config, {{"op", "dialog"}},
                                [](const json::Json& j) { return j.contains("dialog") && j["dialog"].is_object(); }));
}

const std::string kConnect = "Connect to a Computer\u2026";

// A dialog holds the main thread for as long as its user takes. An answer to it isn't held
// up behind a choice that waits for the main thread meanwhile: it is given at once, and then
// the choice is taken and carried out. (The control socket served one request at a time, so
// the waiting choice held the answer back until kvtool gave up on it, and the dialog was
// answered after kvtool had said it wasn't.)
TEST_F(Program, AnAnswerToADialogIsNotHeldUpBehindAChoiceWaitingForIt) {
  spawn(kWithFakes, {}, {"KV_FAKE_FLOWS=menu", "TARVOLK_DIALOGS=automation"});
  ASSERT_TRUE(wait_ready());
  ASSERT_EQ(kvtool({"ctl", "choose", kConnect}).exit_code, 0);
  ASSERT_TRUE(dialog_comes(config, "Connect to a Computer"));
  Asked choice(config, {{"op", "choose"}, {"item", kConnect}});
  for (auto end = Clock::now() + 60s; !choice.read_by_program() && Clock::now() < end;) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(choice.read_by_program());
  auto answered = kvtool({"ctl", "answer", "Cancel", "--dialog", waiting_dialog(config)});
  EXPECT_EQ(answered.exit_code, 0) << answered.err;
  EXPECT_EQ(answered.out, "{\"ok\":true}\n");
  auto chosen = choice.answer(60s);
  EXPECT_EQ(chosen.value("ok", false), true) << chosen;
  // Said ok, it was carried out: its own dialog waits now.
  EXPECT_TRUE(dialog_comes(config, "Connect to a Computer"));
}

// Requests that a dialog holds up are given up on the program's clock: each is said not to
// be carried out and never is, not even once the dialog is answered; said ok, each is
// carried out. A share turned off from outside used to be turned off all the same after its
// error, so that trying again failed with "no such share"; a second copy said it handed its
// link over when it hadn't.
TEST_F(Program, RequestsADialogHoldsUpAreDroppedWhenGivenUpAndCarriedOutWhenSaidOk) {
  const auto steps = root / "clock";
  ASSERT_EQ(::mkfifo(steps.c_str(), 0600), 0);
  spawn(kWithFakes, {},
        {"KV_FAKE_FLOWS=menu", "TARVOLK_DIALOGS=automation", "KV_FAKE_CLOCK=" + steps.string(), "KV_FAKE_SHARE=s1"});
  ASSERT_TRUE(wait_ready());
  // Remote access has started: the share is in the menu.
  auto menu = poll_control(config, {{"op", "menu"}}, [](const json::Json& j) {
    return json::compact(j).find("Film.mkv") != std::string::npos;
  });
  ASSERT_NE(json::compact(menu).find("Film.mkv"), std::string::npos) << menu;
  ASSERT_EQ(kvtool({"ctl", "choose", kConnect}).exit_code, 0);
  ASSERT_TRUE(dialog_comes(config, "Connect to a Computer"));

  Asked choice(config, {{"op", "choose"}, {"item", kConnect}});
  Asked revoke(config, {{"op", "revoke-share"}, {"id", "s1"}});
  pid_t second = spawn(kKelvarun, {"kelvarun://nothing"}, {}, "second-stderr");
  for (auto end = Clock::now() + 60s; !(choice.read_by_program() && revoke.read_by_program()) && Clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  // The program's clock moves past the limit, again until all are answered: a request that
  // came meanwhile reads its deadline after a step.
  const int clock = ::open(steps.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(clock, 0);
  json::Json chosen, revoked;
  int handed = -1;
  for (auto end = Clock::now() + 120s; (chosen.is_null() || revoked.is_null() || handed == -1) && Clock::now() < end;) {
    ASSERT_EQ(::write(clock, "21\n", 3), 3);
    // A step at most every 100 ms of real time, so that a client doesn't sit idle for 30 s
    // of the program's time between its connecting and its request.
    if (chosen.is_null()) chosen = choice.answer(100ms);
    if (revoked.is_null()) revoked = revoke.answer(chosen.is_null() ? 0ms : 100ms);
    if (!chosen.is_null() && !revoked.is_null()) std::this_thread::sleep_for(100ms);
    if (handed == -1) handed = exit_status_now(second);
  }
  ::close(clock);
  const std::string held = " within 20 s (a dialog may be waiting for an answer), so it was dropped";
  EXPECT_EQ(chosen, json::Json({{"ok", false}, {"error", "the program didn't take the choice" + held}}));
  EXPECT_EQ(revoked,
            json::Json({{"ok", false}, {"error", "the program didn't take the request to turn the share off" + held}}));
  EXPECT_EQ(handed, 1);
  EXPECT_EQ(read_all(root / "second-stderr"),
            "Kelvarun: couldn't open the link in the running copy: the program didn't take the link" + held + "\n");

  // Once the dialog is answered, the main thread comes to the dropped requests first: none
  // is carried out (no dialog of the choice, nor the link's).
  EXPECT_EQ(kvtool({"ctl", "answer", "Cancel", "--dialog", waiting_dialog(config)}).exit_code, 0);
  EXPECT_EQ(kvtool({"ctl", "choose", "Refresh"}).exit_code, 0);
  EXPECT_TRUE(dialog_comes(config, nullptr));
  auto off = kvtool({"share", "revoke", "--config", config.string(), "s1"});
  EXPECT_EQ(off.exit_code, 0) << off.err;
  EXPECT_EQ(off.out, "{\"revoked\":\"s1\"}\n");
  auto again = kvtool({"share", "revoke", "--config", config.string(), "s1"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("no such share"), std::string::npos) << again.err;
  second = spawn(kKelvarun, {"kelvarun://nothing"}, {}, "second-stderr");
  EXPECT_EQ(wait_exit(second), 0);
  EXPECT_EQ(read_all(root / "second-stderr"), "Kelvarun is already running; the link was opened in the running copy.\n");
  EXPECT_TRUE(dialog_comes(config, "This link couldn't be read"));
}

// Waits for the folder's lock to be held by process `pid`.
bool held_by(const std::filesystem::path& config, pid_t pid) {
  for (auto end = Clock::now() + 60s; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
    auto holder = settings::InstanceLock::holder_in(config);
    if (holder && *holder && (*holder)->pid == pid) return true;
  }
  return false;
}

// Started while a kvtool command holds its folder, the program doesn't take it for a
// running copy: it names what holds the folder and ends with a failure, and so does a
// second kvtool command. (It said "Kelvarun is already running." and ended with status 0,
// its link dropped; kvtool said Kelvarun was running.)
TEST_F(Program, StartedWhileAKvtoolCommandHoldsItsFolderItNamesTheHolder) {
  pid_t serve = spawn(kKvtool, {"share", "serve", "--config", config.string()}, {}, "serve-stderr");
  ASSERT_TRUE(held_by(config, serve)) << read_all(root / "serve-stderr");
  const std::string holder = "\u201ckvtool share serve\u201d (process " + std::to_string(serve) + ")";
  pid_t pid = spawn(kKelvarun, {"kelvarun://x#KVSHARE1abc"}, {});
  EXPECT_EQ(wait_exit(pid), 1);
  EXPECT_EQ(read_all(root / "stderr"), "Kelvarun: couldn't start: " + holder + " holds the settings folder " +
                                           config.string() +
                                           " and doesn't answer as a running copy of Kelvarun; start Kelvarun "
                                           "again once it has ended\n");
  auto refused = kvtool({"settings", "--keep-awake", "false"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "kvtool: " + holder + " holds " + config.string() + ": try again once it has ended\n");
}

// What opens the lock file, seen through inotify.
class LockOpens {
 public:
  explicit LockOpens(const std::filesystem::path& config) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    EXPECT_GE(::inotify_add_watch(fd_, (config / settings::kLockFile).c_str(), IN_OPEN), 0) << std::strerror(errno);
  }
  ~LockOpens() { ::close(fd_); }
  // Whether the file was opened (waiting `limit` for it).
  bool opened(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }

 private:
  int fd_;
};

// A program starting while something holds its folder a moment tries again, and runs once
// the lock is free: a command that held it an instant (kvtool's check that a copy runs took
// the lock so) made it say it was already running and end.
TEST_F(Program, AStartingCopyWaitsOutAHolderOfAMoment) {
  auto lock = settings::InstanceLock::acquire_in(config);
  ASSERT_TRUE(lock.ok() && lock->has_value());
  LockOpens opens(config);
  pid_t pid = spawn(kWithFakes, {}, {});
  ASSERT_TRUE(opens.opened(60000ms));  // it found the lock held
  lock->reset();
  EXPECT_TRUE(wait_ready()) << read_all(root / "stderr");
  EXPECT_EQ(exit_status_now(pid), -1);
}

// kvtool's commands that only read look at who holds the folder without taking its lock,
// or even opening its file.
TEST_F(Program, KvtoolCommandsThatOnlyReadLeaveTheLockAlone) {
  ASSERT_TRUE(settings::InstanceLock::acquire_in(config).ok());
  LockOpens opens(config);
  // A computer that can't be reached: the command looks at the folder, then fails.
  auto asked = process::run({.program = kKvtool,
                             .args = {"remote", "drives", "--config", config.string(),
                                      p2p::SecretKey::generate().public_key().to_hex()},
                             .time_limit = 60000ms,
                             .extra_env = {"KV_P2P_RELAYS="}});
  ASSERT_TRUE(asked.ok()) << asked.error().to_string();
  EXPECT_NE(asked->exit_code, 0);
  EXPECT_FALSE(opens.opened(0ms)) << asked->err;
}

}  // namespace
}  // namespace kv::shell
