// Every file the programs keep state in, damaged: the damaged copy is kept beside it,
// standard error names it, the program's menu hears what was lost, and the next save
// doesn't write over it.

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/src/fs.h"
#include "core/src/keep_aside.h"
#include "core/src/settings.h"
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

// Starts the remote server on the folder, as the program does, and stops it.
void start_server(const fsys::path& dir) {
  p2p::test_support::Runtime rt;
  remote::ServerOptions options;
  options.bind_addr = p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
  auto server = rt.run(remote::LocalServer::start(dir, "Studio", {}, options));
  ASSERT_TRUE(server.ok()) << server.error().to_string();
  auto stop = [](std::shared_ptr<remote::LocalServer> s) -> asio::awaitable<bool> {
    co_await s->shutdown();
    co_return true;
  };
  rt.run(stop(*server));
}

TEST(StateFiles, EachDamagedOneIsKeptAsideSaidAndNeverWrittenOver) {
  const auto key = p2p::SecretKey::generate().public_key();
  struct File {
    std::string name;
    std::string lost;         // what the menu shows; empty: nothing to redo
    std::string wrong_types;  // reads as JSON, but not as this file
    // The program's reading of the file, then a change that saves it.
    std::function<void(const fsys::path&)> use;
  };
  const std::vector<File> files = {
      {"settings.json", settings::kSettingsLostText, R"({"relay": 5})",
       [](const fsys::path& dir) {
         EXPECT_EQ(settings::Settings::load_from(dir), settings::Settings{});
         ASSERT_TRUE(settings::Settings::save_to(dir, settings::Settings{.relay = "n0"}).ok());
       }},
      {"account.json", kAccountLostText, R"({"service": 1, "session": {}, "certificate": "c"})",
       [](const fsys::path& dir) {
         EXPECT_FALSE(account::load(dir));
         ASSERT_TRUE(account::save(dir, {"acct", std::nullopt, "tok", "https://svc", "cert"}).ok());
       }},
      {"share-sign-in.json", kSignInLostText, R"({"service": "s", "email": 7})",
       [](const fsys::path& dir) {
         EXPECT_FALSE(account::load_download_sign_in(dir));
         ASSERT_TRUE(account::save_download_sign_in(dir, {"a@example.com", "https://svc", "tok", "acct"}).ok());
       }},
      {"share-downloads.json", kDownloadsLostText, R"([{"link": 42}])",
       [](const fsys::path& dir) {
         EXPECT_TRUE(links::load(dir).empty());
         ASSERT_TRUE(links::save(dir, {{"https://k/s#KVSHARE1a", std::nullopt}}).ok());
       }},
      {"share-owners.json", kOwnersLostText, "[1, 2]",
       [](const fsys::path& dir) { ASSERT_TRUE(links::remember_owner(dir, "owner", "a@example.com").ok()); }},
      {"computers.json", mount::saved::kLostText, R"([{"name": 5, "addr": {}}])",
       [&](const fsys::path& dir) {
         EXPECT_TRUE(mount::saved::load(dir).empty());
         ASSERT_TRUE(mount::saved::pair(dir, mount::SavedComputer{"Studio", key.bytes(), {}}).ok());
       }},
      {"known-addresses.json", remote::kKnownAddrsLostText, R"([{"id": 5, "addrs": []}])",
       [&](const fsys::path& dir) {
         remote::KnownAddrs known(dir / remote::kKnownAddrsFile,
                                  remote::known_addrs::read_file(dir / remote::kKnownAddrsFile));
         known.change(p2p::EndpointAddr{key, {"https://relay.example/"}, {}}, true);
       }},
      {"device.key", remote::kNewDeviceKeyText, R"({"key": 1})",
       [](const fsys::path& dir) { ASSERT_TRUE(remote::load_or_create_key_file(dir / "device.key").ok()); }},
      {"share.key", remote::kNewShareKeyText, R"({"key": 1})",
       [](const fsys::path& dir) { ASSERT_TRUE(remote::load_or_create_key_file(dir / "share.key").ok()); }},
      {"library-window.json", "", R"({"x": "left", "y": 1, "width": 800, "height": 600})",
       [](const fsys::path& dir) {
         EXPECT_FALSE(library::read_geometry_file(dir));
         ASSERT_TRUE(library::save_geometry_file(dir, {1, 2, 800, 600}).ok());
       }},
      {"server.key", remote::kNewIdentityText, R"({"key": 1})", start_server},
      {"paired-devices.json", remote::kPairedLostText, R"({"x": {"name": 5, "paired_at": "y"}})", start_server},
      {"removed-devices.json", remote::kRemovedLostText, "[1]", start_server},
      {"shares.json", remote::kSharesLostText, R"({"x": 1})", start_server},
  };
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
      file.use(dir.path());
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

}  // namespace KV_UNITY_ID
}  // namespace kv::shell::testing
