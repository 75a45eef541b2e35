// The program downloads a share link handed to it, from a sharing process over loopback,
// once the user agreed to open it and to download what it offers.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/src/fs.h"
#include "core/src/process.h"
#include "core/tests/temp_dir.h"
#include "p2p/src/addr_json.h"
#include "remote/src/share/store.h"
#include "remote/src/share/ticket.h"
#include "tray/tests/two_programs.h"

namespace KV_UNITY_ID {

using namespace kv::shell::testing;
using namespace std::chrono_literals;

// A sharing process serving one item beside a running copy of the program, both ended
// with the test however it ends (left running, they would hold the test's output open).
// The program is driven through its control socket, as the user would answer it.
class SharerAndProgram {
 public:
  // Without `item` the sharer serves the shares its folder "owner" holds.
  SharerAndProgram(const std::filesystem::path& tmp, const std::optional<std::filesystem::path>& item,
                   const std::vector<std::string>& env)
      : tmp_(tmp), ctl_env_{"TARVOLK_CONFIG_DIR=" + (tmp / "config").string()} {
    std::vector<std::string> args = {"share", "serve", "--config", (tmp / "owner").string(),
                                     "--drive", "D=" + (tmp / "drive").string()};
    if (item) args.insert(args.end(), {"--item", item->string()});
    sharer_ = spawn(kKvtool, args, {"KV_P2P_RELAYS="}, tmp / "serve.out");
    program_ = spawn(kKelvarun, {}, env, tmp / "program.out");
  }
  ~SharerAndProgram() {
    // A failed start leaves -1, which kill would take for every process there is.
    for (pid_t pid : {program_, sharer_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (::testing::Test::HasFailure()) {
      std::cerr << "sharer's output:\n" << kv::fs::read_file(tmp_ / "serve.out").value_or("")
                << "\nprogram's output:\n" << kv::fs::read_file(tmp_ / "program.out").value_or("") << "\n";
    }
  }
  // Hands the sharer's link to the running copy, which takes it once it shows its menu:
  // the link it made, else the one to its share `id` with the secret "secret".
  bool open_link(const std::optional<std::string>& id = std::nullopt) {
    std::string link;
    if (!eventually([&] {
          auto text = kv::fs::read_file(tmp_ / "serve.out");
          if (!text || text->find('\n') == std::string::npos) return false;
          auto first = nlohmann::json::parse(text->substr(0, text->find('\n')));
          if (!id) {
            link = first["link"];
            return true;
          }
          auto addr = kv::p2p::addr_from_json(first["addr"]);
          EXPECT_TRUE(addr.ok());
          if (addr.ok()) link = kv::remote::share::ShareTicket{*addr, *id, "secret"}.link();
          return addr.ok();
        }))
      return false;
    if (!eventually([&] { return program_ready(tmp_ / "config"); })) return false;
    auto r = kv::process::run({.program = kKvtool,
                               .args = {"ctl", "open-url", "kelvarun://open#" + link.substr(link.find('#') + 1)},
                               .time_limit = 20s, .extra_env = ctl_env_});
    return r.ok() && r->exit_code == 0;
  }
  // The dialog with this title, answered with the button; gives its message.
  std::string answer(const std::string& title, const std::string& button) {
    nlohmann::json shown;
    EXPECT_TRUE(eventually([&] {
      shown = ask_program(tmp_ / "config", {{"op", "dialog"}});
      return shown.is_object() && shown["dialog"].is_object() && shown["dialog"]["title"] == title;
    })) << shown << kv::fs::read_file(tmp_ / "program.out").value_or("");
    const std::string id = shown.is_object() && shown["dialog"].is_object() ? shown["dialog"]["id"].dump() : "none";
    auto r = kv::process::run(
        {.program = kKvtool, .args = {"ctl", "answer", button, "--dialog", id}, .time_limit = 20s, .extra_env = ctl_env_});
    EXPECT_TRUE(r.ok() && r->exit_code == 0);
    return shown["dialog"].is_object() ? shown["dialog"].value("message", std::string()) : std::string();
  }

 private:
  std::filesystem::path tmp_;
  std::vector<std::string> ctl_env_;
  pid_t sharer_ = -1, program_ = -1;
};

TEST(ShareProgram, DownloadsALinkHandedToTheRunningCopy) {
  if (!std::filesystem::exists(kKelvarun)) GTEST_SKIP() << "kelvarun is not built";
  kv::testing::TempDir tmp;
  std::filesystem::create_directories(tmp / "drive");
  ASSERT_TRUE(kv::fs::write_atomic(tmp / "drive" / "clip.mov", std::string(3'000'000, 'c')).ok());
  const std::vector<std::string> env = {"KV_P2P_RELAYS=", "HOME=" + (tmp / "home").string(),
                                        "KV_KEYCHAIN_DIR=" + (tmp / "keychain").string(),
                                        "TARVOLK_CONFIG_DIR=" + (tmp / "config").string(), "TARVOLK_NO_INDEXER=1",
                                        "TARVOLK_DIALOGS=automation"};
  SharerAndProgram run(tmp.path(), tmp / "drive" / "clip.mov", env);
  ASSERT_TRUE(run.open_link());
  // Nobody is contacted before the user agrees; then the program asks about the item.
  run.answer("Open this share link?", "Open");
  run.answer("Download \u201c\u2068clip.mov\u2069\u201d (3.0 MB)?", "Download");
  const auto saved = tmp / "home" / "Downloads" / "clip.mov";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(saved); }));
  EXPECT_EQ(std::filesystem::file_size(saved), 3'000'000u);
}

// The sender answers at once that the drive its share is on isn't plugged in: the
// recipient reads that, and may wait for it, never that the computer couldn't be reached.
TEST(ShareProgram, WhatTheSenderAnsweredIsWhatTheRecipientReads) {
  if (!std::filesystem::exists(kKelvarun)) GTEST_SKIP() << "kelvarun is not built";
  kv::testing::TempDir tmp;
  std::filesystem::create_directories(tmp / "drive");
  kv::remote::share::Share away;
  away.id = "UNPLUGGEDSHAREAB";
  away.drive = "Elsewhere";
  away.path = "clip.mov";
  away.created = static_cast<uint64_t>(::time(nullptr));
  away.expires = away.created + 86'400;
  ASSERT_TRUE(kv::fs::write_atomic(tmp / "owner" / "shares.json",
                                   kv::remote::share::to_text(
                                       {{away.id, kv::remote::share::Record{away, kv::remote::share::sha256_hex("secret")}}}))
                  .ok());
  const std::vector<std::string> env = {"KV_P2P_RELAYS=", "HOME=" + (tmp / "home").string(),
                                        "KV_KEYCHAIN_DIR=" + (tmp / "keychain").string(),
                                        "TARVOLK_CONFIG_DIR=" + (tmp / "config").string(), "TARVOLK_NO_INDEXER=1",
                                        "TARVOLK_DIALOGS=automation"};
  SharerAndProgram run(tmp.path(), std::nullopt, env);
  ASSERT_TRUE(run.open_link(away.id));
  run.answer("Open this share link?", "Open");
  EXPECT_EQ(run.answer("The sender's computer can't share it right now", "Cancel"),
            "\u2068The drive this is on isn't connected right now\u2069. Kelvarun can wait and download as soon as it "
            "can.");
}

// The user's Downloads folder lies on another file system than the settings folder, so
// the finished folder is copied there, never moved: it arrives whole beside the folder
// of that name already there, under the name the dialog gives it, and the entry whose
// name isn't valid text is counted.
TEST(ShareProgram, SavesIntoDownloadsOnAnotherFileSystem) {
  if (!std::filesystem::exists(kKelvarun)) GTEST_SKIP() << "kelvarun is not built";
  kv::testing::TempDir tmp;
  struct stat here {}, shm {};
  if (::stat(tmp.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
    GTEST_SKIP() << "no second file system here";
  std::string other = "/dev/shm/kvtest-XXXXXX";
  ASSERT_NE(::mkdtemp(other.data()), nullptr);
  std::shared_ptr<void> drop_other(nullptr, [&](void*) { std::filesystem::remove_all(other); });
  const std::filesystem::path downloads = std::filesystem::path(other) / "Downloads";
  std::filesystem::create_directories(downloads / "photos");
  std::filesystem::create_directories(tmp / "home" / ".config");
  ASSERT_TRUE(kv::fs::write_atomic(tmp / "home" / ".config" / "user-dirs.dirs",
                                   "XDG_DOWNLOAD_DIR=\"" + downloads.string() + "\"\n")
                  .ok());
  std::filesystem::create_directories(tmp / "drive" / "photos" / "b");
  const std::string big(5'000'000, 'p');
  ASSERT_TRUE(kv::fs::write_atomic(tmp / "drive" / "photos" / "a.jpg", big).ok());
  ASSERT_TRUE(kv::fs::write_atomic(tmp / "drive" / "photos" / "b" / "c.txt", "two\n").ok());
  // Not UTF-8: the sender can't name it so that it could be asked for.
  ASSERT_TRUE(kv::fs::write_atomic(tmp / "drive" / "photos" / "bad\xff.txt", "left out").ok());
  const std::vector<std::string> env = {"KV_P2P_RELAYS=", "HOME=" + (tmp / "home").string(),
                                        "XDG_CONFIG_HOME=" + (tmp / "home" / ".config").string(),
                                        "KV_KEYCHAIN_DIR=" + (tmp / "keychain").string(),
                                        "TARVOLK_CONFIG_DIR=" + (tmp / "config").string(), "TARVOLK_NO_INDEXER=1",
                                        "TARVOLK_DIALOGS=automation"};
  SharerAndProgram run(tmp.path(), tmp / "drive" / "photos", env);
  ASSERT_TRUE(run.open_link());
  run.answer("Open this share link?", "Open");
  run.answer("Download the folder \u201c\u2068photos\u2069\u201d?", "Download");
  // Named, and shown, as it was saved: beside the folder of its name, as "photos 2".
  EXPECT_EQ(run.answer("\u201c\u2068photos 2\u2069\u201d downloaded", "Show in Files"),
            "It's in your Downloads folder. 1 item wasn't downloaded because its name isn't valid text.");
  const auto saved = downloads / "photos 2";
  EXPECT_TRUE(eventually([&] {
    auto asked = ask_program(tmp / "config", {{"op", "desktop"}});
    return asked.is_object() && asked["requests"] == nlohmann::json::array({"reveal " + saved.string()});
  }));
  EXPECT_EQ(kv::fs::read_file(saved / "a.jpg").value_or(""), big);
  EXPECT_EQ(kv::fs::read_file(saved / "b" / "c.txt").value_or(""), "two\n");
  std::vector<std::string> inside;
  for (const auto& e : std::filesystem::directory_iterator(saved)) inside.push_back(e.path().filename());
  std::sort(inside.begin(), inside.end());
  EXPECT_EQ(inside, (std::vector<std::string>{"a.jpg", "b"}));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(downloads)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"photos", "photos 2"}));
  EXPECT_TRUE(std::filesystem::is_empty(downloads / "photos"));
  const auto work_root = tmp / "config" / "Share Downloads";
  EXPECT_TRUE(!std::filesystem::exists(work_root) || std::filesystem::is_empty(work_root));
}

// Two computers, each a real program with its own settings folder, on loopback: the
// second pairs with the first by its invite and shows its drives, then downloads a
// folder the first shares by link. Everything is done as a user would, through the menus
// and dialogs over the control socket.
TEST(ShareProgram, TwoComputersPairMountShareAndDownload) {
  if (!std::filesystem::exists(kKelvarun)) GTEST_SKIP() << "kelvarun is not built";
  if (!mount_namespaces()) GTEST_SKIP() << "no mount namespace here";
  kv::testing::TempDir tmp;
  const Copy owner{tmp / "owner"}, friend_copy{tmp / "friend"};
  auto env_of = [&](const std::string& who) {
    return std::vector<std::string>{"KV_P2P_RELAYS=", "HOME=" + (tmp / who / "home").string(),
                                    "KV_KEYCHAIN_DIR=" + (tmp / who / "keychain").string(),
                                    "TARVOLK_CONFIG_DIR=" + (tmp / who).string(), "TARVOLK_NO_INDEXER=1",
                                    "TARVOLK_DIALOGS=automation"};
  };
  // The owner's computer has an external drive: a small file system under /mnt, seen only
  // in the owner's mount namespace. It runs until the stop file appears.
  const auto stop = tmp / "stop";
  std::string script = R"(set -e
drive=/mnt/kvtwo-$$
mkdir -p "$drive" && mount -t tmpfs -o size=8m tmpfs "$drive"
mkdir "$drive/photos" && echo one > "$drive/photos/a.txt" && mkdir "$drive/photos/b" && echo two > "$drive/photos/b/c.txt"
echo "$drive" > "$3.drive"
)" + kRunUntilStop;
  pid_t owner_ns = spawn("/usr/bin/unshare",
                         {"-m", "--propagation", "private", "/bin/sh", "-c", script, "sh", kKelvarun,
                          (tmp / "owner.err").string(), stop.string()},
                         env_of("owner"), tmp / "owner.out");
  pid_t friend_pid = spawn(kKelvarun, {}, env_of("friend"), tmp / "friend.out");
  // Both end with the test, however it ends: the friend quits (its mount goes with it),
  // the owner's namespace stops its program and removes the drive.
  std::shared_ptr<void> reap(nullptr, [&](void*) {
    end_both(friend_copy, friend_pid, stop, owner_ns);
    if (::testing::Test::HasFailure()) {
      std::cerr << "owner's output:\n" << kv::fs::read_file(tmp / "owner.err").value_or("") << "\n";
    }
  });
  ASSERT_TRUE(eventually([&] { return owner.ready() && friend_copy.ready(); })) << kv::fs::read_file(tmp / "owner.err").value_or("");
  const std::string drive = drive_made(stop);
  ASSERT_FALSE(drive.empty());

  // Pairing: the owner's invite goes to the friend's clipboard, and the friend connects.
  owner.ctl({"ctl", "choose", "Add a Device\u2026"});
  // The menu's choice is handled after the answer; the invite reaches the clipboard soon after.
  std::string invite;
  EXPECT_TRUE(eventually([&] {
    auto clipboard = owner.ask("clipboard");
    invite = clipboard.is_object() ? clipboard.value("text", std::string()) : std::string();
    return invite.rfind("TARVOLK1", 0) == 0;
  }));
  ASSERT_EQ(invite.rfind("TARVOLK1", 0), 0u) << invite;
  friend_copy.ctl({"ctl", "set-clipboard", invite});
  friend_copy.ctl({"ctl", "choose", "Connect to a Computer\u2026"});
  nlohmann::json mounts;
  EXPECT_TRUE(eventually([&] {
    mounts = friend_copy.ask("mounts");
    return mounts.is_object() && mounts["mounts"].is_array() && !mounts["mounts"].empty();
  })) << mounts << kv::fs::read_file(tmp / "friend.out").value_or("");
  EXPECT_TRUE(eventually([&] {
    auto menu = friend_copy.ask("menu").dump();
    return menu.find("\u2014 Connected") != std::string::npos;
  }));

  // Sharing: the owner makes a link to the folder; the friend opens it and downloads.
  owner.ctl({"ctl", "choose", "Share a Link\u2026"});
  owner.answer("", {"Create Link", "--path", drive + "/photos", "--row", "1"});
  owner.answer("Link to \u201cphotos\u201d copied", {"OK"});
  std::string link = owner.ctl({"ctl", "clipboard"})["text"];
  ASSERT_NE(link.find("#KVSHARE1"), std::string::npos) << link;
  friend_copy.ctl({"ctl", "open-url", "kelvarun://open#" + link.substr(link.find('#') + 1)});
  friend_copy.answer("Open this share link?", {"Open"});
  friend_copy.answer("Download the folder \u201c\u2068photos\u2069\u201d?", {"Download"});
  const auto saved = tmp / "friend" / "home" / "Downloads" / "photos";
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(saved / "b" / "c.txt"); }));
  EXPECT_EQ(kv::fs::read_file(saved / "a.txt").value_or(""), "one\n");
  friend_copy.answer("\u201c\u2068photos\u2069\u201d downloaded", {"OK"});
  // Seven days from the moment of sharing: the menu counts whole days left. The count is
  // redrawn when the menu is, so the owner refreshes it until a second has passed.
  std::string menu;
  EXPECT_TRUE(eventually([&] {
    ask_program(owner.config, {{"op", "choose"}, {"item", "Refresh"}});
    menu = owner.ask("menu").dump();
    return menu.find("photos \u2014 6 days left") != std::string::npos;
  })) << menu;
}

}  // namespace
