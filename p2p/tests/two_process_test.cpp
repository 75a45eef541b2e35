// Two kvtool processes over loopback: one serves an echo, the other dials it.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/src/process.h"

namespace {

const std::string kKvtool = std::string(KV_BINARY_DIR) + "/tools/kvtool";

// A running `kvtool p2p serve`, with the address line it printed first.
class Server {
 public:
  explicit Server(std::vector<std::string> args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(kKvtool.c_str()));
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(kKvtool.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') addr_.push_back(c);
    ::close(fds[0]);
  }
  ~Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& addr() const { return addr_; }

 private:
  pid_t pid_ = -1;
  std::string addr_;
};

std::string dial(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"p2p", "dial"};
  all.insert(all.end(), args.begin(), args.end());
  auto out = kv::process::run({.program = kKvtool, .args = all, .time_limit = std::chrono::seconds(90)});
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().to_string());
  return out.ok() ? out->out : "";
}

class TwoProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kKvtool)) GTEST_SKIP() << "kvtool is not built";
    dir_ = std::filesystem::temp_directory_path() / ("p2p-two-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string key(const std::string& name) { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

TEST_F(TwoProcesses, FiftyConcurrentMebibyteStreamsEchoIntact) {
  Server server({"p2p", "serve", "--key", key("server.key"), "--alpn", "test/echo/1"});
  auto addr = nlohmann::json::parse(server.addr());
  auto id = kv::process::run({.program = kKvtool, .args = {"p2p", "id", "--key", key("server.key")}});
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(addr["id"].get<std::string>() + "\n", id->out);  // the same key file, the same id

  auto out = dial({server.addr(), "--alpn", "test/echo/1", "--streams", "50", "--bytes", "1048576"});
  auto j = nlohmann::json::parse(out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << out;
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["streams"], 50);
  EXPECT_EQ(j["bytes"], 1048576);
  EXPECT_TRUE(j["ms"].is_number());
}

TEST_F(TwoProcesses, HandshakeRefusalsAndCloseReasons) {
  Server server({"p2p", "serve", "--key", key("server.key"), "--alpn", "test/echo/1"});
  Server closing({"p2p", "serve", "--key", key("closing.key"), "--alpn", "test/echo/1", "--close",
                  "4:removed from this computer"});
  auto wrong_id = nlohmann::json::parse(server.addr());
  std::string other = kv::process::run({.program = kKvtool, .args = {"p2p", "id", "--key", key("other.key")}})->out;
  other.pop_back();
  wrong_id["id"] = other;
  struct Case {
    std::string addr;
    std::string alpn;
    std::string expected;
  };
  std::vector<Case> cases = {
      {wrong_id.dump(), "test/echo/1", "not the dialled " + other},
      {server.addr(), "test/none/1", "the peer does not serve protocol \"test/none/1\""},
      {closing.addr(), "test/echo/1", "closed by peer: removed from this computer (code 4)"},
  };
  for (auto& c : cases) {
    auto out = dial({c.addr, "--alpn", c.alpn});
    EXPECT_NE(out.find(c.expected), std::string::npos) << out;
  }
}

}  // namespace
