// Two kvtool processes over loopback: one serves an echo, the other dials it.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>
#include <nlohmann/json.hpp>

#include "core/src/process.h"
#include "core/tests/tool_process.h"

namespace KV_UNITY_ID {

const std::string kKvtool = std::string(KV_BINARY_DIR) + "/tools/kvtool";

// A running `kvtool p2p serve` (or another program), with the line it printed first.
// Its standard error is the test's own.
class Server {
 public:
  // Blocks until the program has printed its first line, for at most 60 s, so a test that gets
  // past the constructor can use that line at once. The checks here only record a failure: the
  // object still comes to exist, and the test goes on with whatever addr() then holds.
  explicit Server(const std::vector<std::string>& args, const std::string& program = kKvtool)
      : process_(program, args, std::nullopt) {
    EXPECT_EQ(process_.failure(), "");
    addr_ = process_.line(std::chrono::seconds(60));
    EXPECT_FALSE(process_.timed_out()) << program << " printed no first line within 60 s";
  }
  const std::string& addr() const { return addr_; }

 private:
  kv::testing::ToolProcess process_;
  std::string addr_;
};

// The endpoint id `kvtool p2p id` prints for a key file (making the key when there is none).
std::string endpoint_id(const std::string& key_file) {
  auto out = kv::process::run(
      {.program = kKvtool, .args = {"p2p", "id", "--key", key_file}, .time_limit = std::chrono::seconds(90)});
  EXPECT_TRUE(out.ok() && out->success()) << (out.ok() ? out->err : out.error().to_string());
  if (!out.ok() || out->out.empty()) return "";
  // Cuts the line break that ends the output, so the id compares equal to the one in the server's
  // JSON. Empty output has returned above, so size() - 1 can't wrap.
  return out->out.substr(0, out->out.size() - 1);
}

// Gives the standard output whatever the exit status was, because the refusal test looks for its
// error text there. Only a run without a result fails the test here; it gives "", which the
// non-throwing JSON parse in the callers turns into a discarded value.
std::string dial(const std::vector<std::string>& args, const std::string& netns = "") {
  std::vector<std::string> all = {"p2p", "dial"};
  all.insert(all.end(), args.begin(), args.end());
  std::string program = kKvtool;
  if (!netns.empty()) {
    // The command becomes `ip netns exec <netns> kvtool p2p dial ...`: the prefix goes before the
    // arguments already gathered, and ip takes kvtool's place as the program started.
    all.insert(all.begin(), {"netns", "exec", netns, kKvtool});
    program = "/usr/sbin/ip";
  }
  auto out = kv::process::run({.program = program, .args = all, .time_limit = std::chrono::seconds(90)});
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().to_string());
  return out.ok() ? out->out : "";
}

class TwoProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from this function alone, so a derived SetUp has to ask IsSkipped() itself.
    // TearDown still runs afterwards, with dir_ empty.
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
  EXPECT_EQ(addr["id"].get<std::string>(), endpoint_id(key("server.key")));  // the same key file, the same id

  // Echoed, then sent one way and counted by the server.
  for (bool one_way : {false, true}) {
    // The size is per stream: 50 streams of 1048576 bytes carry 52428800 bytes each way when
    // echoed, yet the result's "bytes" is expected to be 1048576.
    std::vector<std::string> args = {server.addr(), "--alpn", "test/echo/1", "--streams", "50", "--bytes", "1048576"};
    if (one_way) args.push_back("--one-way");
    auto out = dial(args);
    // With exceptions turned off, output that isn't JSON gives a discarded value, so the assertion
    // below can print the raw text instead of the test ending in a parse error.
    auto j = nlohmann::json::parse(out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << out;
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["streams"], 50);
    EXPECT_EQ(j["bytes"], 1048576);
    EXPECT_TRUE(j["ms"].is_number());
    // The field has to be absent on the echo pass as well as present on the one-way pass, which
    // shows that the flag reached the dialler.
    EXPECT_EQ(j.contains("one_way"), one_way);
  }
}

TEST_F(TwoProcesses, HandshakeRefusalsAndCloseReasons) {
  Server server({"p2p", "serve", "--key", key("server.key"), "--alpn", "test/echo/1"});
  Server closing({"p2p", "serve", "--key", key("closing.key"), "--alpn", "test/echo/1", "--close",
                  "4:removed from this computer"});
  auto wrong_id = nlohmann::json::parse(server.addr());
  std::string other = endpoint_id(key("other.key"));
  // With an empty id the first case would look only for "not the dialled " and could pass without
  // naming the id that was dialled.
  ASSERT_FALSE(other.empty());
  // The addresses stay those of the running server, so the dial does reach it, but the server
  // holds the key of another id.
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

// Three network namespaces: A and B reach the relay's address 10.201.9.9 over their own
// links, and nothing routes between A and B, so the only path is the relay.
class RelayOnly : public TwoProcesses {
 protected:
  void SetUp() override {
    TwoProcesses::SetUp();
    // The base class's skip ended only its own SetUp; without this check the namespaces would be
    // built for a test that won't run.
    if (IsSkipped()) return;
    if (::geteuid() != 0 || !std::filesystem::exists("/usr/sbin/ip")) GTEST_SKIP() << "needs root and ip";
    // Linux allows an interface name 15 characters. Process id 1234567 gives the tag 34567, and
    // "kvra34567" has 9.
    std::string tag = std::to_string(::getpid() % 100000);
    relay_ns = "kvrr" + tag;
    a_ns = "kvra" + tag;
    b_ns = "kvrb" + tag;
    // Order matters: the namespaces exist before the link ends are put into them, and an interface
    // has its address and is up before a route names a gateway behind it. A and B sit in separate
    // /24 networks, and each gets just one further route, the /32 of the relay, so A has no route
    // to 10.201.2.2.
    std::vector<std::vector<std::string>> steps = {
        {"netns", "add", relay_ns},
        {"netns", "add", a_ns},
        {"netns", "add", b_ns},
        {"link", "add", "kva" + tag, "netns", a_ns, "type", "veth", "peer", "name", "kvra" + tag, "netns", relay_ns},
        {"link", "add", "kvb" + tag, "netns", b_ns, "type", "veth", "peer", "name", "kvrb" + tag, "netns", relay_ns},
        {"-n", relay_ns, "link", "set", "lo", "up"},
        {"-n", relay_ns, "addr", "add", "10.201.9.9/32", "dev", "lo"},
        {"-n", relay_ns, "addr", "add", "10.201.1.1/24", "dev", "kvra" + tag},
        {"-n", relay_ns, "addr", "add", "10.201.2.1/24", "dev", "kvrb" + tag},
        {"-n", relay_ns, "link", "set", "kvra" + tag, "up"},
        {"-n", relay_ns, "link", "set", "kvrb" + tag, "up"},
        {"-n", a_ns, "link", "set", "lo", "up"},
        {"-n", a_ns, "addr", "add", "10.201.1.2/24", "dev", "kva" + tag},
        {"-n", a_ns, "link", "set", "kva" + tag, "up"},
        {"-n", a_ns, "route", "add", "10.201.9.9/32", "via", "10.201.1.1"},
        {"-n", b_ns, "link", "set", "lo", "up"},
        {"-n", b_ns, "addr", "add", "10.201.2.2/24", "dev", "kvb" + tag},
        {"-n", b_ns, "link", "set", "kvb" + tag, "up"},
        {"-n", b_ns, "route", "add", "10.201.9.9/32", "via", "10.201.2.1"},
    };
    for (auto& args : steps) {
      auto out = kv::process::run({.program = "/usr/sbin/ip", .args = args});
      if (!out.ok() || !out->success()) {
        GTEST_SKIP() << "couldn't build the namespaces: " << (out.ok() ? out->err : out.error().to_string());
      }
    }
    // The relay's URL holds an IP address, so the certificate must list it as an IP
    // subjectAltName; the common name wouldn't match. -nodes leaves the key without a passphrase,
    // which nobody could type here.
    auto cert = kv::process::run(
        {.program = "/usr/bin/openssl",
         .args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                  key("relay-key.pem"), "-out", key("relay-cert.pem"), "-days", "1", "-subj", "/CN=relay", "-addext",
                  "subjectAltName=IP:10.201.9.9"},
         .time_limit = std::chrono::seconds(20)});
    // A fatal failure in SetUp keeps the test body from running, while TearDown still deletes the
    // namespaces made above.
    ASSERT_TRUE(cert.ok() && cert->success());
    ::setenv("KV_P2P_RELAY_CA", key("relay-cert.pem").c_str(), 1);
  }
  void TearDown() override {
    // The names are set before the first step, so a setup that stopped halfway is cleared too, and
    // deleting one that was never made is harmless as the result is ignored. The links need no
    // step of their own: a veth pair goes with its namespace.
    for (auto& ns : {relay_ns, a_ns, b_ns}) {
      if (!ns.empty()) (void)kv::process::run({.program = "/usr/sbin/ip", .args = {"netns", "del", ns}});
    }
    ::unsetenv("KV_P2P_RELAY_CA");
    TwoProcesses::TearDown();
  }
  std::string relay_ns, a_ns, b_ns;
};

TEST_F(RelayOnly, StreamsEchoThroughTheRelayBetweenNamespaces) {
  const std::string kvrelay = std::string(KV_BINARY_DIR) + "/p2p/kvrelay";
  Server relay({"netns", "exec", relay_ns, kvrelay, "--listen", "10.201.9.9:4433", "--cert", key("relay-cert.pem"),
                "--key", key("relay-key.pem")},
               "/usr/sbin/ip");
  // Waiting for this line puts the relay in place before A starts and is told to use it.
  ASSERT_EQ(relay.addr(), "listening on port 4433");
  Server server({"netns", "exec", a_ns, kKvtool, "p2p", "serve", "--key", key("a.key"), "--alpn", "test/echo/1",
                 "--relay", "https://10.201.9.9:4433/", "--bind", "10.201.1.2:0"},
                "/usr/sbin/ip");
  auto addr = nlohmann::json::parse(server.addr());
  ASSERT_EQ(addr["addrs"].size(), 2u) << server.addr();  // the relay URL and A's own address
  // B can't reach A's address: only the relay carries the connection.
  auto out = dial({server.addr(), "--alpn", "test/echo/1", "--streams", "4", "--bytes", "200000"}, b_ns);
  // B was given no --relay option: the relay's URL came to it inside the address that A printed.
  auto j = nlohmann::json::parse(out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << out;
  EXPECT_EQ(j["ok"], true) << out;
  EXPECT_EQ(j["streams"], 4);
}

// B knows A by id alone and has no relay of its own: the lookup server (also the relay)
// tells it where A is homed.
TEST_F(RelayOnly, AnIdAloneIsFoundThroughTheLookupAcrossNamespaces) {
  const std::string kvrelay = std::string(KV_BINARY_DIR) + "/p2p/kvrelay";
  const std::string url = "https://10.201.9.9:4433/";
  Server relay({"netns", "exec", relay_ns, kvrelay, "--listen", "10.201.9.9:4433", "--cert", key("relay-cert.pem"),
                "--key", key("relay-key.pem")},
               "/usr/sbin/ip");
  ASSERT_EQ(relay.addr(), "listening on port 4433");
  Server server({"netns", "exec", a_ns, kKvtool, "p2p", "serve", "--key", key("a.key"), "--alpn", "test/echo/1",
                 "--relay", url, "--lookup", url, "--bind", "10.201.1.2:0"},
                "/usr/sbin/ip");
  const std::string id = nlohmann::json::parse(server.addr())["id"];

  // What the server keeps for A, as kvtool shows it, once A has published.
  nlohmann::json found;
  // False for the initial null, for output that didn't parse and for an answer without "found", so
  // the loop below treats all three as not yet published.
  auto kept = [&] { return found.is_object() && found.value("found", false); };
  // A may print its address before the lookup server holds it. The pauses alone allow 500 * 20 ms
  // = 10 s, and the time of each lookup comes on top.
  for (int i = 0; i < 500 && !kept(); ++i) {
    auto out = kv::process::run({.program = "/usr/sbin/ip",
                                 .args = {"netns", "exec", b_ns, kKvtool, "p2p", "lookup", id, "--server", url},
                                 .time_limit = std::chrono::seconds(20)});
    ASSERT_TRUE(out.ok());
    found = nlohmann::json::parse(out->out, nullptr, false);
    if (!kept()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(kept()) << found;
  EXPECT_EQ(found["addr"], nlohmann::json::parse(server.addr()));

  // The empty "addrs" leaves the dialler nothing but the id, so it has to ask the lookup server.
  // The loop above has already seen the entry there, so a failure here isn't a matter of dialling
  // too early.
  auto out = dial({nlohmann::json{{"id", id}, {"addrs", nlohmann::json::array()}}.dump(), "--alpn", "test/echo/1",
                   "--lookup", url, "--bytes", "100000"},
                  b_ns);
  auto j = nlohmann::json::parse(out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << out;
  EXPECT_EQ(j["ok"], true) << out;
}

}  // namespace
