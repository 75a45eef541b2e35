// kvtool share serve and kvtool share get as separate processes over loopback QUIC.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "account/tests/fake_service.h"
#include "core/src/fs.h"
#include "core/src/json.h"
#include "core/src/process.h"
#include "core/tests/temp_dir.h"
#include "p2p/src/addr_json.h"
#include "p2p/tests/test_runtime.h"
#include "remote/src/server/folder_listing.h"
#include "remote/src/share/client.h"
#include "remote/src/share/server.h"
#include "remote/src/share/store.h"
#include "remote/src/share/ticket.h"
#include "core/tests/tool_process.h"
#include "remote/tests/other_device.h"

namespace KV_UNITY_ID {

using namespace std::chrono_literals;
using nlohmann::json;
// Runs the command-line tool as an owner serving a file or folder and as a recipient downloading
// it, then checks what lands on disk, what each side prints and what stays in their config
// folders. A test lays out files on the drive, calls serve(), and passes what the server's first
// JSON line holds to get() or get_all(). To act in the middle of a transfer, it polls the server's
// log for a read at a known offset and freezes the downloader with SIGSTOP. serve() has to come
// first, because the link or address comes from that line.
const std::string kKvtool = std::string(KV_BINARY_DIR) + "/tools/kvtool";

using Child = kv::testing::ToolProcess;
// Limits on real time, so that a process that hangs fails the test with what it said.
constexpr auto kStartLimit = 60s;
// Covers the wait for the end of a download's output; kExitLimit then covers its exit, so a hung
// download costs a test at most 2 minutes 20 seconds.
constexpr auto kRunLimit = std::chrono::minutes(2);
constexpr auto kExitLimit = 20s;

// A missing or unreadable file reads as empty text, so a log can be polled before it exists and a
// file that never arrived fails a comparison with its expected bytes.
std::string read_text(const std::filesystem::path& p) {
  auto t = kv::fs::read_file(p);
  return t ? *t : std::string();
}

// Makes the parent folders as needed and truncates a file that is already there, rewriting it in
// place instead of swapping in a new one.
void write(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The same size and seed give the same bytes, so a test can generate its expected content again
// instead of keeping it.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  // Fills whole groups of 8 bytes; a remainder stays zero. With n = 20 the loop runs for i = 0 and
  // 8, and the last 4 bytes are left as '\0'.
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = gen();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

// The JSON lines of a log file.
std::vector<json> lines_of(const std::filesystem::path& p) {
  std::vector<json> out;
  std::istringstream in(read_text(p));
  for (std::string l; std::getline(in, l);) {
    // With exceptions turned off, a line that isn't JSON comes back discarded. The log also holds
    // plain messages, and its last line may be only half written when it is read.
    auto j = json::parse(l, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

// Waits (at most a minute of real time) until the log holds a line matching `want`.
bool wait_for(const std::filesystem::path& log, const std::function<bool(const json&)>& want) {
  // Reads the whole log again on each round, so a line that was incomplete the first time is seen
  // once it is finished. Callers have to check the result, as running out of time just gives
  // false.
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    for (const auto& j : lines_of(log))
      if (want(j)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The test for "read" comes first so that other log lines, including JSON that isn't an object,
// are turned down before "offset" is looked up.
std::function<bool(const json&)> read_at(uint64_t offset) {
  return [offset](const json& j) { return j.contains("read") && j["offset"] == offset; };
}

class ShareProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips instead of failing, so the suite still passes in a build that left the tool out.
    if (!std::filesystem::exists(kKvtool)) GTEST_SKIP() << "kvtool is not built";
    drive = tmp / "drive";
    std::filesystem::create_directories(drive);
  }
  // Starts serving the owner's folder; with `item` the first line carries the link.
  void serve(std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
    std::vector<std::string> args = {"share", "serve", "--config", (tmp / "owner").string(), "--drive",
                                     "D=" + drive.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    env.push_back("KV_P2P_RELAYS=");
    server = std::make_unique<Child>(kKvtool, args, server_log, env);
    ASSERT_EQ(server->failure(), "");
    // Waits for the first line, which also shows that the server is up. Text that isn't JSON
    // becomes a discarded value, fails the is_object() check below and brings the server's log
    // into the failure message.
    first = json::parse(server->line(kStartLimit), nullptr, false);
    ASSERT_TRUE(first.is_object()) << (server->timed_out() ? "the server printed no link within a minute: " : "")
                                   << read_text(server_log);
  }
  // Returns while the download is still running, so that a test can stop, continue or kill it. The
  // recipient's config folder is the same on each call, which is what lets a later download find
  // an earlier one's partial file.
  std::unique_ptr<Child> get(const std::string& link, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"share", "get", "--config", (tmp / "recipient").string(), link, "--into",
                                     (tmp / "Downloads").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto c = std::make_unique<Child>(kKvtool, args, get_log, std::vector<std::string>{"KV_P2P_RELAYS="});
    // Has to be EXPECT: a fatal ASSERT can't be used in a function that returns a value.
    EXPECT_EQ(c->failure(), "");
    return c;
  }
  // Runs a download to its end: (exit status, standard output, standard error). One still
  // running after two minutes is stopped, so that the test fails with what it said.
  std::tuple<int, std::string, std::string> get_all(const std::string& link, std::vector<std::string> extra = {}) {
    auto c = get(link, std::move(extra));
    // Reads the output to its end before waiting for the exit, so the long limit applies to the
    // transfer and the short one only to the process closing down.
    std::string out = c->rest(kRunLimit);
    int status = c->wait(kExitLimit);
    EXPECT_FALSE(c->timed_out()) << "the download didn't end in time and was stopped; it printed " << out << "\n"
                                 << read_text(get_log);
    EXPECT_NE(status, -1) << "the download was stopped or crashed: " << read_text(get_log);
    return {status, out, read_text(get_log)};
  }
  std::string origin_of(const std::filesystem::path& p) {
    char buf[4096];
    // Reads the attribute of the path itself and doesn't follow a symbolic link. The value has no
    // terminating zero, so its length comes from n; a missing attribute or one over 4096 bytes
    // gives an empty string.
    ssize_t n = ::lgetxattr(p.c_str(), "user.xdg.origin.url", buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
  }

  // Declared first because the log paths below are built from it. Members are destroyed in reverse
  // order, so the server's handle goes before the folder it works in.
  kv::testing::TempDir tmp;
  std::filesystem::path drive;
  std::filesystem::path server_log = tmp / "serve.log";
  std::filesystem::path get_log = tmp / "get.log";
  std::unique_ptr<Child> server;
  // The server's first line, set by serve(). The tests take "link", "id", "addr" and "invite" from
  // it.
  json first;
};

TEST_F(ShareProcesses, FileArrivesWholeWithItsOriginAndWithoutTheSecret) {
  // Just over one piece of 8,388,608 bytes, so the file needs a second read for its last 611,392
  // bytes.
  const std::string bytes = random_bytes(9'000'000, 1);
  write(drive / "trip" / "holiday.jpg", bytes);
  // Takes the name the download would use. The new file must become "holiday 2.jpg" and leave this
  // one untouched, while the printed "name" stays the one the owner gave.
  write(tmp / "Downloads" / "holiday.jpg", "mine");
  serve({"--item", (drive / "trip" / "holiday.jpg").string()});
  const std::string link = first["link"];
  ASSERT_EQ(link.rfind("https://share.kelvarun.net/s#KVSHARE1", 0), 0u);

  auto [status, out, err] = get_all(link);
  ASSERT_EQ(status, 0) << err;
  const auto saved = tmp / "Downloads" / "holiday 2.jpg";
  EXPECT_EQ(json::parse(out), json({{"saved", saved.string()}, {"name", "holiday.jpg"}, {"is_dir", false}}));
  EXPECT_EQ(read_text(saved), bytes);
  EXPECT_EQ(read_text(tmp / "Downloads" / "holiday.jpg"), "mine");
  // The origin names the share but doesn't carry its secret.
  auto ticket = kv::remote::share::ShareTicket::from_str(link);
  ASSERT_TRUE(ticket.ok());
  EXPECT_EQ(origin_of(saved), ticket->origin());
  EXPECT_EQ(origin_of(saved).find(ticket->secret), std::string::npos);
  // The origin is still recognised as a share link but can't be used as one: parsing it reports
  // damage, not a foreign text.
  EXPECT_EQ(kv::remote::share::ShareTicket::from_str(origin_of(saved)).error().to_string().rfind("share link is damaged", 0), 0u);
  // The recipient's working folder for this share must be gone after a finished download; it is
  // kept only for one that can be resumed.
  EXPECT_FALSE(std::filesystem::exists(tmp / "recipient" / "Share Downloads" / first["id"].get<std::string>()));
  // The owner's store keeps the secret only as its digest, in a private file.
  const std::string store = read_text(tmp / "owner" / "shares.json");
  EXPECT_EQ(store.find(ticket->secret), std::string::npos);
  EXPECT_NE(store.find(kv::remote::share::sha256_hex(ticket->secret)), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "owner" / "shares.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ShareProcesses, FolderOfSixThousandEntriesArrivesWholeAndSkipsWhatCantBeNamed) {
  const auto folder = drive / "Photos";
  for (int i = 0; i < 6000; ++i) write(folder / ("f" + std::to_string(i)), "");
  write(folder / "deep" / "a.txt", "alpha");
  write(folder / "deep" / "er" / "b.txt", random_bytes(100'000, 2));
  write(folder / ".hidden", "no");
  // The byte 0xff can't occur in UTF-8. The file is left out and reported with U+FFFD in its
  // place, while the hidden file and the symbolic link are left out without appearing under
  // "skipped".
  write(folder / std::string("bad\xff.txt"), "x");
  std::filesystem::create_symlink("deep/a.txt", folder / "link");
  serve({"--item", folder.string()});

  auto [status, out, err] = get_all(first["link"]);
  ASSERT_EQ(status, 0) << err;
  auto result = json::parse(out);
  const auto saved = tmp / "Downloads" / "Photos";
  EXPECT_EQ(result["saved"], saved.string());
  EXPECT_EQ(result["skipped"], json::array({"bad\xef\xbf\xbd.txt"}));
  EXPECT_EQ(result["message"], "1 item wasn't downloaded because its name isn't valid text.");
  size_t files = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(saved)) files += e.is_regular_file() ? 1 : 0;
  // The 6000 empty files plus a.txt and b.txt; the hidden file, the badly named one and the link
  // don't count.
  EXPECT_EQ(files, 6002u);
  EXPECT_EQ(read_text(saved / "deep" / "er" / "b.txt"), random_bytes(100'000, 2));
  EXPECT_FALSE(std::filesystem::exists(saved / ".hidden"));
  EXPECT_FALSE(std::filesystem::exists(saved / "link"));
  // The origin is set on subfolders as well as files. Two missing attributes would also compare
  // equal, so the next check asks for one that isn't empty.
  EXPECT_EQ(origin_of(saved / "deep" / "er"), origin_of(saved / "f5999"));
  EXPECT_FALSE(origin_of(saved).empty());
}

TEST_F(ShareProcesses, KilledDownloadResumesAtThePartialLength) {
  // Three pieces, starting at 0, 8,388,608 and 16,777,216, so the kill comes with much of the file
  // still to fetch.
  const std::string bytes = random_bytes(24'000'000, 3);
  write(drive / "big.bin", bytes);
  serve({"--item", (drive / "big.bin").string()});
  std::string killed;
  uint64_t partial = 0;
  {
    auto c = get(first["link"]);
    // Once the second piece is asked for, the first is on the recipient's disk.
    ASSERT_TRUE(wait_for(server_log, read_at(8'388'608)));
    // Freezes the download at once, then kills it; SIGKILL also works on a stopped process, which
    // gets no chance to tidy up.
    c->signal(SIGSTOP);
    c->signal(SIGKILL);
    // The process must be gone before the partial file is measured, or its length could still
    // change.
    c->wait(kExitLimit);
    killed = lines_of(server_log).back()["peer"];
    partial = std::filesystem::file_size(tmp / "recipient" / "Share Downloads" / first["id"].get<std::string>() / "partial");
  }
  // The length may lie inside the second piece, so the test compares the resumed offset with the
  // real length and not with a multiple of the piece size.
  ASSERT_GE(partial, 8'388'608u);
  auto [status, out, err] = get_all(first["link"]);
  ASSERT_EQ(status, 0) << err;
  // The new process (a new key) asks first for what the partial file lacks.
  std::optional<json> resumed;
  // The first log line from another peer belongs to the second run, as each process has a key of
  // its own.
  for (const auto& j : lines_of(server_log)) {
    if (j["peer"] != killed) {
      resumed = j;
      break;
    }
  }
  ASSERT_TRUE(resumed.has_value());
  EXPECT_EQ((*resumed)["offset"], partial);
  EXPECT_EQ(read_text(tmp / "Downloads" / "big.bin"), bytes);
}

TEST_F(ShareProcesses, FileChangedDuringTheTransferIsFetchedAgainAsItIsNow) {
  write(drive / "notes.bin", random_bytes(20'000'000, 4));
  serve({"--item", (drive / "notes.bin").string()});
  auto c = get(first["link"]);
  ASSERT_TRUE(wait_for(server_log, read_at(8'388'608)));
  c->signal(SIGSTOP);
  // The new content is shorter than the old but still reaches past offset 8,388,608, so a read
  // there can succeed. Joining it to the first piece already fetched would give a mix of both
  // versions, which the final comparison would catch.
  const std::string changed = random_bytes(12'000'000, 5);
  write(drive / "notes.bin", changed);
  c->signal(SIGCONT);
  std::string out = c->rest(kRunLimit);
  ASSERT_EQ(c->wait(kExitLimit), 0) << (c->timed_out() ? "stopped after two minutes: " : "") << read_text(get_log);
  EXPECT_EQ(read_text(tmp / "Downloads" / "notes.bin"), changed);
}

TEST_F(ShareProcesses, RevokedMidDownloadEndsWithTheTurnedOffText) {
  // Five pieces, so reads are still to come after the second one and meet the revoked share.
  write(drive / "film.mov", random_bytes(40'000'000, 6));
  serve({"--item", (drive / "film.mov").string()});
  auto c = get(first["link"]);
  ASSERT_TRUE(wait_for(server_log, read_at(8'388'608)));
  c->signal(SIGSTOP);
  // Revokes from a third process on the owner's config folder while the server keeps running, so
  // the server has to notice a change it didn't make itself.
  auto revoke = kv::process::run({.program = kKvtool,
                                  .args = {"share", "revoke", "--config", (tmp / "owner").string(), first["id"]},
                                  .time_limit = 60s});
  ASSERT_TRUE(revoke.ok());
  EXPECT_EQ(revoke->exit_code, 0) << revoke->err;
  c->signal(SIGCONT);
  c->rest(kRunLimit);
  EXPECT_EQ(c->wait(kExitLimit), 1) << (c->timed_out() ? "stopped after two minutes: " : "") << read_text(get_log);
  const std::string err = read_text(get_log);
  EXPECT_NE(err.find("kvtool: The link has expired or been turned off.\n"), std::string::npos) << err;
  // Unlike a killed download, a refused one leaves no partial data behind, since there is nothing
  // left to resume.
  EXPECT_FALSE(std::filesystem::exists(tmp / "recipient" / "Share Downloads" / first["id"].get<std::string>()));
  EXPECT_EQ(read_text(tmp / "owner" / "shares.json"), "{}");
}

TEST_F(ShareProcesses, ExpiredLinkIsRefused) {
  // The file does exist, so the refusal can only come from the share's end and not from a missing
  // item.
  write(drive / "old.txt", "old");
  // A share whose end has passed, with a secret this test knows.
  kv::remote::share::Share s;
  s.id = "AAAAAAAAAAAAAAAA";
  s.drive = "D";
  s.path = "old.txt";
  s.created = 1'000;
  s.expires = 2'000;
  std::map<std::string, kv::remote::share::Record> records{
      {s.id, kv::remote::share::Record{s, kv::remote::share::sha256_hex("secret")}}};
  // Written before serve(), so the server finds the share when it starts. The record holds the
  // digest of the secret, while the ticket below carries the secret itself.
  write(tmp / "owner" / "shares.json", kv::remote::share::to_text(records));
  serve();
  auto addr = kv::p2p::addr_from_json(first["addr"]);
  ASSERT_TRUE(addr.ok());
  kv::remote::share::ShareTicket ticket{*addr, s.id, "secret"};
  auto [status, out, err] = get_all(ticket.link());
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("kvtool: The link has expired or been turned off.\n"), std::string::npos) << err;
}

// A shares file that can't be read is set aside and the owner is told on standard error
// what was kept where and why: every share in it stops working, and that is said.
TEST_F(ShareProcesses, ADamagedSharesFileIsSetAsideAndSaidSo) {
  write(drive / "a.txt", "a");
  write(tmp / "owner" / "shares.json", "[{");
  serve({"--item", (drive / "a.txt").string()});
  // The server has started and shared a new item by now, and the old bytes must have survived that
  // unchanged.
  EXPECT_EQ(read_text(tmp / "owner" / "shares.json.damaged"), "[{");
  const std::string said = read_text(server_log);
  EXPECT_NE(said.find("Kelvarun: shares.json is damaged: "), std::string::npos) << said;
  EXPECT_NE(said.find("; kept it as shares.json.damaged and started without it\n"), std::string::npos) << said;
}

TEST_F(ShareProcesses, PeopleShareServesOnlyTheConfirmedAddress) {
  kv::account::testing::TestPki pki;
  kv::account::testing::FakeService service(pki, false);
  const std::string key = kv::account::key_text(service.service_pub);
  write(drive / "plan.txt", "the plan");
  // The owner types the address in mixed case and the service later confirms it in lower case; the
  // two must match. The server is given the fake service's public key to check confirmations with.
  serve({"--item", (drive / "plan.txt").string(), "--people", "Bob@Example.com"}, {"TARVOLK_SERVICE_KEY=" + key});
  const std::string link = first["link"];
  ASSERT_NE(link.find("#KVEMAIL1"), std::string::npos);
  // The fake service confirms anna@example.com, who isn't on the share.
  auto [status, out, err] = get_all(link, {"--service", service.base, "--token", service.token});
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("kvtool: It isn't shared with your email address any more.\n"), std::string::npos) << err;

  // Link and token stay the same; only the confirmed address changes, so that alone decides
  // between refusal and download.
  service.email = "bob@example.com";
  auto [status2, out2, err2] = get_all(link, {"--service", service.base, "--token", service.token});
  ASSERT_EQ(status2, 0) << err2;
  EXPECT_EQ(read_text(tmp / "Downloads" / "plan.txt"), "the plan");
}

// The program that serves (a process of its own, its listing bounds scaled down so that
// link holders' listings held one each would fill them) answers a paired device's first
// page and its paging of a large folder beside 32 link holders, each from a loopback
// address of its own, that took first pages one after another and keep them.
TEST_F(ShareProcesses, LinkHoldersFrom32AddressesHoldOutNoPairedDevice) {
  namespace remote = kv::remote;
  // More files than one listing may hold, so each link holder gets a full listing of exactly
  // kMaxListing entries.
  constexpr size_t kHolders = 32, kShared = remote::share::kMaxListing + 1'000;
  // Three full pages and 10 entries more, so the device has to page several times to reach the
  // end.
  constexpr size_t kOwn = 3 * remote::protocol::kListPage + 10;
  remote::testing::make_files(drive / "shared", "s", 0, kShared);
  remote::testing::make_files(drive / "own", "o", 0, kOwn);
  auto own = remote::server::FolderListing::read(drive / "own", false, [](size_t) { return true; });
  ASSERT_TRUE(own.ok());
  // Measured from a real listing of the device's folder, so the bound keeps its proportion if the
  // size of an entry changes.
  const size_t bound = 3 * (*own)->bytes();
  serve({"--item", (drive / "shared").string()},
        {"KV_TEST_LISTING_BOUNDS=" + std::to_string(bound) + "," + std::to_string(bound) + ",4"});
  // An ASSERT inside serve() ends only serve() itself; without this check the test would go on
  // with no invite or link.
  if (HasFatalFailure()) return;
  auto invite = remote::Ticket::from_str(first["invite"].get<std::string>());
  auto link = remote::share::ShareTicket::from_str(first["link"].get<std::string>());
  ASSERT_TRUE(invite.ok() && link.ok());
  remote::testing::OtherDevice device(tmp / "laptop", *invite);
  ASSERT_TRUE(device.client);
  auto page = device.rt.run(device.client->list_page("D", "own", 0));
  ASSERT_TRUE(page.ok()) << page.error().to_string();
  // Passing this back asks for further pages of the same listing; leaving it out, as in the call
  // above, starts a new one.
  std::optional<std::string> listing = page->listing;
  size_t listed = page->entries.size();

  kv::p2p::test_support::Runtime rt;
  std::vector<std::unique_ptr<remote::share::EndpointCell>> cells;
  std::vector<remote::share::ShareClient> holders;
  for (size_t i = 0; i < kHolders; ++i) {
    // Each cell lives on the heap, so growing the vector moves the pointers and not the cells that
    // were handed to bind().
    cells.push_back(std::make_unique<remote::share::EndpointCell>());
    cells.back()->bind_addr = kv::p2p::SocketAddr(asio::ip::make_address("127.0.0." + std::to_string(10 + i)), 0);
    auto endpoint = remote::share::ShareClient::bind(*cells.back(), rt.ex());
    ASSERT_TRUE(endpoint.ok()) << endpoint.error().to_string();
    auto c = rt.run(remote::share::ShareClient::connect(*endpoint, *link));
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    // Kept until the end of the test so that the connections stay open and the listings stay held
    // while the device pages.
    holders.push_back(std::move(*c));
    auto got = rt.run(holders.back().list("", 0, std::nullopt));
    ASSERT_TRUE(got.ok()) << i << ": " << got.error().to_string();
    EXPECT_EQ(got->entries.size(), remote::share::kMaxListing);
    // The device keeps reading its listing meanwhile: its second page, again.
    auto second = device.rt.run(device.client->list_page("D", "own", listed, listing));
    ASSERT_TRUE(second.ok()) << i << ": " << second.error().to_string();
  }
  // The device pages on through the listing its first page named, then lists afresh.
  for (;;) {
    auto next = device.rt.run(device.client->list_page("D", "own", listed, listing));
    ASSERT_TRUE(next.ok()) << next.error().to_string();
    // Starts at one page, as the repeated second page above wasn't counted, and so ends at exactly
    // kOwn if no entry is lost or sent twice.
    listed += next->entries.size();
    if (next->entries.size() < remote::protocol::kListPage) break;
  }
  EXPECT_EQ(listed, kOwn);
  // Needs room for a new listing while all 32 holders are still connected.
  auto again = device.rt.run(device.client->list_page("D", "own", 0));
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(again->entries.size(), remote::protocol::kListPage);
  // Connections are closed before their endpoints, and both while the runtime they were made on
  // still exists.
  for (auto& h : holders) h.connection().close(0, "done");
  for (auto& c : cells)
    if (c->endpoint) c->endpoint->close();
}

}  // namespace
