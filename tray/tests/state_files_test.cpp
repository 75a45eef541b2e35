// Every file the programs keep state in, damaged: the damaged copy is kept beside it,
// standard error names it, the program's menu hears what was lost, and the next save
// doesn't write over it. And every one that can't be read: it stays as it is, is said,
// and nothing is written over it until it can be read.

#include <gtest/gtest.h>

#include <cerrno>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/src/fs.h"
#include "core/src/keep_aside.h"
#include "core/src/settings.h"
#include "core/tests/not_a_file.h"
#include "core/tests/temp_dir.h"
#include "library/src/window_model.h"
#include "mount/src/saved.h"
#include "p2p/src/key.h"
#include "p2p/tests/test_runtime.h"
#include "remote/src/keys.h"
#include "remote/src/known_addrs.h"
#include "remote/src/server/server.h"
#include "remote/src/server/state.h"
#include "tray/src/flows/records.h"

namespace kv::shell::testing {
namespace KV_UNITY_ID {

namespace fsys = std::filesystem;

// Starts the remote server on the folder, as the program does, and stops it; it starts
// only when its files can be read.
void start_server(const fsys::path& dir, bool readable) {
  p2p::test_support::Runtime rt;
  remote::ServerOptions options;
  options.bind_addr = p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
  auto server = rt.run(remote::LocalServer::start(dir, "Studio", {}, options));
  ASSERT_EQ(server.ok(), readable) << (server.ok() ? "started" : server.error().to_string());
  if (!server.ok()) return;
  auto stop = [](std::shared_ptr<remote::LocalServer> s) -> asio::awaitable<bool> {
    co_await s->shutdown();
    co_return true;
  };
  rt.run(stop(*server));
}

struct File {
  std::string name;
  std::string lost;         // what the menu shows when it is damaged; empty: nothing to redo
  std::string wrong_types;  // reads as JSON, but not as this file
  // The program's reading of the file, then a change that saves it (which succeeds
  // when the file could be read).
  std::function<void(const fsys::path&, bool readable)> use;
};

std::vector<File> state_files() {
  const auto key = p2p::SecretKey::generate().public_key();
  return {
      {"settings.json", settings::kSettingsLostText, R"({"relay": 5})",
       [](const fsys::path& dir, bool readable) {
         EXPECT_EQ(settings::Settings::load_from(dir), settings::Settings{});
         EXPECT_EQ(settings::Settings::save_to(dir, settings::Settings{.relay = "n0"}).ok(), readable);
       }},
      {"account.json", kAccountLostText, R"({"service": 1, "session": {}, "certificate": "c"})",
       [](const fsys::path& dir, bool readable) {
         EXPECT_FALSE(account::load(dir));
         EXPECT_EQ(account::save(dir, {"acct", std::nullopt, "tok", "https://svc", "cert"}).ok(), readable);
         if (!readable) {
           EXPECT_FALSE(account::remove(dir).ok());
         }
       }},
      {"share-sign-in.json", kSignInLostText, R"({"service": "s", "email": 7})",
       [](const fsys::path& dir, bool readable) {
         EXPECT_FALSE(account::load_download_sign_in(dir));
         EXPECT_EQ(account::save_download_sign_in(dir, {"a@example.com", "https://svc", "tok", "acct"}).ok(), readable);
       }},
      {"share-downloads.json", kDownloadsLostText, R"([{"link": 42}])",
       [](const fsys::path& dir, bool readable) {
         EXPECT_TRUE(links::load(dir).empty());
         EXPECT_EQ(links::save(dir, {{"https://k/s#KVSHARE1a", std::nullopt}}).ok(), readable);
         if (!readable) {
           EXPECT_FALSE(links::save(dir, {}).ok());
         }
       }},
      {"share-owners.json", kOwnersLostText, "[1, 2]",
       [](const fsys::path& dir, bool readable) {
         EXPECT_EQ(links::remember_owner(dir, "owner", "a@example.com").ok(), readable);
       }},
      {"computers.json", mount::saved::kLostText, R"([{"name": 5, "addr": {}}])",
       [key](const fsys::path& dir, bool readable) {
         EXPECT_TRUE(mount::saved::load(dir).empty());
         EXPECT_EQ(mount::saved::pair(dir, mount::SavedComputer{"Studio", key.bytes(), {}}).ok(), readable);
       }},
      {"known-addresses.json", remote::kKnownAddrsLostText, R"([{"id": 5, "addrs": []}])",
       [key](const fsys::path& dir, bool) {
         remote::KnownAddrs known(dir / remote::kKnownAddrsFile,
                                  remote::known_addrs::read_file(dir / remote::kKnownAddrsFile));
         known.change(p2p::EndpointAddr{key, {"https://relay.example/"}, {}}, true);
       }},
      {"device.key", remote::kNewDeviceKeyText, R"({"key": 1})",
       [](const fsys::path& dir, bool readable) {
         EXPECT_EQ(remote::load_or_create_key_file(dir / "device.key").ok(), readable);
       }},
      {"share.key", remote::kNewShareKeyText, R"({"key": 1})",
       [](const fsys::path& dir, bool readable) {
         EXPECT_EQ(remote::load_or_create_key_file(dir / "share.key").ok(), readable);
       }},
      {"library-window.json", "", R"({"x": "left", "y": 1, "width": 800, "height": 600})",
       [](const fsys::path& dir, bool readable) {
         EXPECT_FALSE(library::read_geometry_file(dir));
         EXPECT_EQ(library::save_geometry_file(dir, {1, 2, 800, 600}).ok(), readable);
       }},
      {"server.key", remote::kNewIdentityText, R"({"key": 1})", start_server},
      {"paired-devices.json", remote::kPairedLostText, R"({"x": {"name": 5, "paired_at": "y"}})", start_server},
      {"removed-devices.json", remote::kRemovedLostText, "[1]", start_server},
      {"shares.json", remote::kSharesLostText, R"({"x": 1})", start_server},
  };
}

TEST(StateFiles, EachDamagedOneIsKeptAsideSaidAndNeverWrittenOver) {
  const auto files = state_files();
  for (const auto& file : files) {
    const std::vector<std::pair<std::string, std::string>> damages = {
        {"cut short", R"([{"link": 42,)"},
        {"wrong types", file.wrong_types},
        {"empty", ""},
        {"binary", std::string("\x89PNG\r\n\x1a\n\0\xff\xfe", 11)},
    };
    for (const auto& [how, bytes] : damages) {
      SCOPED_TRACE(file.name + ", " + how);
      kv::testing::TempDir dir;
      std::ofstream(dir / file.name, std::ios::binary) << bytes;
      std::vector<fs::SetAside> heard;
      fs::SetAsideListener menu([&](const fs::SetAside& a) { heard.push_back(a); });
      ::testing::internal::CaptureStderr();
      file.use(dir.path(), true);
      const std::string said = ::testing::internal::GetCapturedStderr();

      const auto kept = dir / (file.name + ".damaged");
      EXPECT_EQ(fs::read_file(kept).value_or("(not kept)"), bytes);
      EXPECT_NE(said.find("Kelvarun: " + file.name + " is damaged: "), std::string::npos) << said;
      EXPECT_NE(said.find("; kept it as " + file.name + ".damaged and "), std::string::npos) << said;
      std::vector<fs::SetAside> told;
      if (!file.lost.empty()) told.push_back({file.lost, kept});
      EXPECT_EQ(heard, told);
      EXPECT_FALSE(fsys::exists(dir / (file.name + ".damaged-2")));
    }
  }
}

// A file that can't be read may still be whole: it stays where it is, standard error
// names it and says why, once, and the menu hears of it; no save or removal reaches it.
// Once it reads again the menu hears that too, and the program goes on as before.
TEST(StateFiles, EachUnreadableOneIsLeftAloneSaidAndNeverWrittenOver) {
  struct Unread {
    std::string kind;
    std::function<void(const fsys::path&)> put;
    std::function<std::string(const fsys::path&)> said;
    std::function<bool(const fsys::path&)> left;  // still as it was put
    std::function<void(const fsys::path&)> mend;  // it reads "whole" from now on
  };
  std::optional<fs::StateReaderForTests> failing;
  std::vector<Unread> kinds;
  for (int err : {EACCES, EIO}) {
    const std::string why = Error::from_errno(err).to_string();
    kinds.push_back({why,
                     [&failing, err](const fsys::path& path) {
                       std::ofstream(path, std::ios::binary) << "whole";
                       failing.emplace([path, err](const fsys::path& p) -> Result<std::string> {
                         if (p == path) return Error::from_errno(err);
                         return fs::read_file(p);
                       });
                     },
                     [why](const fsys::path&) { return why; },
                     [](const fsys::path& path) { return fs::read_file(path).value_or("(gone)") == "whole"; },
                     [&failing](const fsys::path&) { failing.reset(); }});
  }
  for (const auto& odd : kv::testing::not_plain_files()) {
    kinds.push_back({odd.kind, [odd](const fsys::path& path) { ASSERT_TRUE(odd.put(path)); }, odd.said,
                     odd.still_there, [](const fsys::path& path) {
                       // The drive a link leads to comes back; anything else is put right.
                       fsys::path file = path;
                       if (fsys::is_symlink(path)) {
                         file = kv::testing::away(path);
                         fsys::create_directories(file.parent_path());
                       } else {
                         fsys::remove(path);
                       }
                       std::ofstream(file, std::ios::binary) << "whole";
                     }});
  }
  for (const auto& file : state_files()) {
    for (const auto& kind : kinds) {
      SCOPED_TRACE(file.name + ", " + kind.kind);
      kv::testing::TempDir dir;
      const auto path = dir / file.name;
      std::vector<fs::SetAside> heard;
      std::vector<fsys::path> read_again;
      fs::SetAsideListener menu([&](const fs::SetAside& a) { heard.push_back(a); },
                                [&](const fsys::path& p) { read_again.push_back(p); });
      kind.put(path);
      ::testing::internal::CaptureStderr();
      file.use(dir.path(), false);
      file.use(dir.path(), false);
      const std::string said = ::testing::internal::GetCapturedStderr();
      const std::string line = "Kelvarun: couldn't read " + file.name + ": " + kind.said(path) +
                               "; left it as it is, and nothing is written over it until it can be read\n";
      EXPECT_NE(said.find(line), std::string::npos) << said;
      EXPECT_EQ(said.find(line), said.rfind(line)) << said;
      EXPECT_EQ(heard, (std::vector<fs::SetAside>{{fs::unread_text(path), path, true}}));
      EXPECT_TRUE(kind.left(path));
      EXPECT_FALSE(fsys::exists(dir / (file.name + ".damaged")));
      EXPECT_TRUE(read_again.empty());
      // Read again: "whole" is no state at all, so it is set aside, and the save goes on.
      kind.mend(path);
      ::testing::internal::CaptureStderr();
      file.use(dir.path(), true);
      (void)::testing::internal::GetCapturedStderr();
      EXPECT_EQ(fs::read_file(dir / (file.name + ".damaged")).value_or("(not kept)"), "whole");
      EXPECT_EQ(read_again, std::vector<fsys::path>{path});
    }
  }
}

}  // namespace KV_UNITY_ID
}  // namespace kv::shell::testing
