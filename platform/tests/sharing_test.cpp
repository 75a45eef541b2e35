/*
 * These tests check how Usershares drives Samba's net tool without running it. FakeNet takes the
 * place of the command runner: it records each command, answers the info query from a text and
 * leaves other commands to a replaceable function. A change first looks up the existing shares and
 * then adds or deletes, so tests check both the recorded calls and the error text that comes back.
 * The rest cover parsing, share names and a probe of a real local port.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/src/sharing/usershare.h"

namespace kv::platform {
namespace KV_UNITY_ID {

// Records every command and answers from a script of outputs.
struct FakeNet {
  std::vector<process::Command> calls;
  std::string info = "";
  // Unless a test replaces it, a change succeeds and prints nothing.
  std::function<Result<process::Output>(const process::Command&)> change = [](const process::Command&) {
    return Result<process::Output>(process::Output{.exit_code = 0});
  };
  CommandRunner runner() {
    // The returned function holds a pointer to this object, so the FakeNet must outlive the
    // Usershares that uses it.
    return [this](const process::Command& c) -> Result<process::Output> {
      calls.push_back(c);
      // The look-up is answered apart from changes, so a test can make a change fail while the
      // look-up before it still works.
      if (c.args.size() >= 2 && c.args[1] == "info") return process::Output{.exit_code = 0, .out = info};
      return change(c);
    };
  }
};

// Any executable stands in for net: the fake runner answers in its place.
constexpr const char* kPresent = "/bin/true";

// The second share has Windows line ends and an apostrophe in its name, and must still be read
// without stray characters.
const char* kInfo =
    "[photos]\npath=/media/ann/Photos\ncomment=\nusershare_acl=Everyone:R,\nguest_ok=n\n\n"
    "[Bob's Drive]\r\npath=/mnt/Bob's Drive\r\ncomment=\r\n";

TEST(Usershares, ReadsTheSharesOfNet) {
  auto records = parse_usershare_info(kInfo);
  ASSERT_EQ(records.size(), 2u);
  // Bob's Drive comes second in the text but first in the result, so the records don't keep the
  // tool's order.
  EXPECT_EQ(records[0].first, "Bob's Drive");
  EXPECT_EQ(records[0].second, (sharing::ShareRecord{"/mnt/Bob's Drive", 1}));
  EXPECT_EQ(records[1].second.path, "/media/ann/Photos");
  EXPECT_TRUE(parse_usershare_info("").empty());
  // A path that stands before any share name belongs to no share and is dropped.
  EXPECT_TRUE(parse_usershare_info("path=/orphan\n").empty());
}

TEST(Usershares, ChangesRunNetWithArgumentListsUnderATimeLimit) {
  FakeNet net;
  net.info = kInfo;
  Usershares shares(net.runner(), kPresent);

  ASSERT_TRUE(shares.share("/mnt/New Drive", "New: Drive").ok());
  // The first call looks for an existing share of this folder, the second adds one. The colon
  // isn't allowed in a share name and becomes an underscore.
  ASSERT_EQ(net.calls.size(), 2u);
  EXPECT_EQ(net.calls[0].args, (std::vector<std::string>{"usershare", "info"}));
  EXPECT_EQ(net.calls[1].program, kPresent);
  EXPECT_EQ(net.calls[1].args, (std::vector<std::string>{"usershare", "add", "New_ Drive", "/mnt/New Drive", "",
                                                         "Everyone:R", "guest_ok=n"}));
  for (const auto& c : net.calls) EXPECT_EQ(c.time_limit, kToolTimeLimit);

  net.calls.clear();
  // The slash at the end doesn't stop the path from matching the record. The share keeps the name
  // it has, so "Other name" is ignored, while the path is passed on as given.
  ASSERT_TRUE(shares.share("/mnt/Bob's Drive/", "Other name").ok());  // edits the existing record
  EXPECT_EQ(net.calls.back().args, (std::vector<std::string>{"usershare", "add", "Bob's Drive", "/mnt/Bob's Drive/",
                                                             "", "Everyone:R", "guest_ok=n"}));

  net.calls.clear();
  ASSERT_TRUE(shares.unshare("/mnt/Nothing").ok());
  EXPECT_EQ(net.calls.size(), 1u);  // only the look-up
  ASSERT_TRUE(shares.unshare("/media/ann/Photos").ok());
  // A share is deleted by its name, which the look-up found from the path.
  EXPECT_EQ(net.calls.back().args, (std::vector<std::string>{"usershare", "delete", "photos"}));
}

TEST(Usershares, FailuresOfTheTool) {
  struct Case {
    const char* what;
    Result<process::Output> answer;
    std::string text;
  };
  // The message is the tool's error output, then its standard output if there is no error output,
  // and the exit status when both are empty. White space around it is trimmed, and an error from
  // the runner passes through unchanged.
  const Case cases[] = {
      {"error output", process::Output{.exit_code = 255, .err = "net usershare add: cannot open directory\n"},
       "net usershare add: cannot open directory"},
      {"complaint on standard output", process::Output{.exit_code = 255, .out = " path does not exist \n"},
       "path does not exist"},
      {"no text", process::Output{.exit_code = 3}, "net usershare failed with exit status 3"},
      {"hung tool", Error("/bin/true didn't finish within 5 s", ErrorKind::TimedOut), "/bin/true didn't finish within 5 s"},
  };
  for (const auto& c : cases) {
    FakeNet net;
    net.change = [&](const process::Command&) { return c.answer; };
    // The look-up finds no shares here, so the failure can only come from the add that follows.
    Status s = Usershares(net.runner(), kPresent).share("/mnt/X", "X");
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_EQ(s.error().to_string(), c.text) << c.what;
    EXPECT_FALSE(sharing::is_cancelled(s.error())) << c.what;
  }
  // Without Samba's tool nothing runs and a change says so.
  FakeNet net;
  Usershares missing(net.runner(), "/nonexistent/net");
  Status s = missing.share("/mnt/X", "X");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().to_string(), "sharing isn't available on this system yet");
  EXPECT_TRUE(missing.records().empty());
  // Without the tool there is no record of a share to remove, so this succeeds, while sharing has
  // to fail.
  EXPECT_TRUE(missing.unshare("/mnt/X").ok());
  EXPECT_TRUE(net.calls.empty());
}

// Where no share can be made, the listing says why in words a user acts on; the tool's own
// text follows as the cause.
TEST(Usershares, AListingThatCantBeMadeSaysWhy) {
  struct Case {
    const char* net;
    Result<process::Output> info;
    std::string why;
  };
  const Case cases[] = {
      {"/nonexistent/net", process::Output{.exit_code = 0}, "Sharing on the home network needs Samba (the samba package)"},
      {kPresent, process::Output{.exit_code = 255, .err = "net usershare: usershares are currently disabled\n"},
       "Sharing on the home network needs Samba's user shares switched on: net usershare: usershares are currently "
       "disabled"},
      {kPresent, Error("/bin/true didn't finish within 5 s", ErrorKind::TimedOut),
       "Sharing on the home network needs Samba's user shares switched on: /bin/true didn't finish within 5 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Every command gets the same answer, the look-up included, which is what makes the listing
    // itself fail.
    Usershares shares([&](const process::Command&) { return c.info; }, c.net);
    auto listed = shares.list();
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().to_string(), c.why);
    // records() gives an empty list where list() gives the reason, so a caller who needs to tell
    // "none" from "not possible" has to use list().
    EXPECT_TRUE(shares.records().empty());
  }
}

TEST(Usershares, ShareNamesSambaAccepts) {
  EXPECT_EQ(usershare_name("Photos 1"), "Photos 1");
  // Each of the 14 characters that aren't allowed is replaced by one underscore, so the length
  // stays the same.
  EXPECT_EQ(usershare_name("a%b<c>d*e?f|g/h\\i+j=k;l:m\"n,o"), "a_b_c_d_e_f_g_h_i_j_k_l_m_n_o");
  EXPECT_EQ(usershare_name(""), "_");
  std::string long_name(79, 'x');
  long_name += "\xc3\xa9";  // two bytes across the 80-byte limit
  // The name is 79 + 2 = 81 bytes long. Cutting at 80 would leave half of the last character, so
  // all of it goes and 79 bytes remain.
  EXPECT_EQ(usershare_name(long_name), std::string(79, 'x'));
}

TEST(PortProbe, AnswersWhetherSomethingListens) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the system picks a free one; getsockname below tells which.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  uint16_t port = ntohs(addr.sin_port);
  // Nothing calls accept: the system completes connections to a listening socket by itself, which
  // is enough for the probe.
  EXPECT_TRUE(tcp_port_answers("127.0.0.1", port, std::chrono::milliseconds(300)));
  ::close(fd);
  // With the socket closed the same port no longer answers, so the probe reports the present state
  // and not an earlier one.
  EXPECT_FALSE(tcp_port_answers("127.0.0.1", port, std::chrono::milliseconds(300)));
  EXPECT_FALSE(tcp_port_answers("not an address", port, std::chrono::milliseconds(300)));
}

}  // namespace
}  // namespace kv::platform
