// Invites, pairing, companions, account devices and the device files.

#include <sodium.h>
#include <sys/stat.h>

#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "account/src/token.h"
#include "core/src/fs.h"
#include "core/src/json.h"
#include "p2p/src/endpoint_internal.h"
#include "remote/src/keys.h"
#include "remote/src/server/server.h"
#include "remote/src/ticket.h"
#include "remote/tests/server_fixture.h"

namespace kv::remote {
namespace KV_UNITY_ID {

using namespace std::chrono_literals;
using protocol::DeviceKind;
using protocol::Request;

// Helpers that look into the server's state under its lock. They take state->mu themselves, and
// the tests call pair, authenticate, add_companion and the like without holding it, so a test that
// locks the state by hand does so in a small block of its own.
class Pairing : public testing::ServerFixture {
 protected:
  // Puts the invite straight into the state, so the test picks the code. It expires by the test's
  // clock, which means clock.advance is enough to age it.
  void invite(const std::string& code) {
    std::lock_guard lock(state->mu);
    state->invites.emplace_back(code, clock.now() + kInviteLifetime);
  }
  // Returns a copy, which stays valid after the lock is released and doesn't change when the
  // device pairs again.
  std::optional<PairedDevice> record(const p2p::EndpointId& id) {
    std::lock_guard lock(state->mu);
    auto it = state->paired.find(id.to_hex());
    return it == state->paired.end() ? std::nullopt : std::optional<PairedDevice>(it->second);
  }
  // Asks the state for its verdict instead of looking for a record: for a device that came in
  // through an account, the answer also depends on its certificate still being valid.
  bool is_paired(const p2p::EndpointId& id) {
    std::lock_guard lock(state->mu);
    return state->is_paired(id.to_hex());
  }
  // A server on the test's clock and on the loopback address, saying nothing.
  ServerOptions quiet_options() {
    // The server keeps a pointer to the fixture's clock, so advancing that clock moves the
    // server's time as well. Port 0 lets the system pick a free port, so servers don't collide.
    ServerOptions options;
    options.log = [](const std::string&) {};
    options.clock = &clock;
    options.bind_addr = p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
    return options;
  }
};

// In rows with one use, second_ok holds the expected result of that single use. In the row with
// two uses the first must pass and the second must fail.
TEST_F(Pairing, AnInviteIsGoodForOneUseWithin900Seconds) {
  struct Case {
    const char* what;
    std::chrono::seconds wait;
    const char* presented;
    int uses;
    bool second_ok;
  } cases[] = {
      {"used at once", 0s, "ABC", 2, false},
      {"used after 899 s", 899s, "ABC", 1, true},
      {"used after 901 s", 901s, "ABC", 1, false},
      {"presented in lower case", 0s, "abc", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // Codes left over from an earlier row go, so each row starts with just the invite it adds.
      std::lock_guard lock(state->mu);
      state->invites.clear();
    }
    invite("ABC");
    // The lifetime is 900 seconds, so 899 still passes and 901 is refused; the exact edge is not
    // pinned here.
    clock.advance(c.wait);
    auto first = pair(*state, new_peer().to_hex(), c.presented, "Laptop", std::nullopt);
    // For two uses the first is expected to pass whatever second_ok says.
    const bool should_pass = c.uses == 2 || c.second_ok;
    EXPECT_EQ(first.ok(), should_pass);
    if (!first) {
      EXPECT_EQ(first.error().to_string(), "this invite has expired or was already used");
    }
    if (c.uses == 2) {
      // A different device presents the code, so the refusal can only come from the code being
      // spent and not from the device being paired already. The text is the same as for an expired
      // or unknown code.
      auto second = pair(*state, new_peer().to_hex(), "ABC", "Other", std::nullopt);
      ASSERT_FALSE(second.ok());
      EXPECT_EQ(second.error().to_string(), "this invite has expired or was already used");
    }
  }
}

TEST_F(Pairing, RecordFollowsKindAndNameAndStartsOverOnAgain) {
  auto peer = new_peer();
  invite("A");
  // The name of 100 characters is cut to 64, and a successful pairing answers with this computer's
  // name. Being a phone is what gives the device permission to back up.
  ASSERT_EQ(*pair(*state, peer.to_hex(), "A", std::string(100, 'n'), DeviceKind::Phone), "Studio");
  auto r = record(peer);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, std::string(64, 'n'));
  EXPECT_TRUE(r->can_back_up);
  EXPECT_EQ(r->paired_at, 1'700'000'000u);
  {
    // Gives the record a backup folder, so that the pairing below has something to drop.
    // backup_folder is called with the lock held.
    std::lock_guard lock(state->mu);
    ASSERT_TRUE(state->backup_folder(peer.to_hex()).ok());
  }
  // 64 four-byte characters stay whole; pairing again drops the folder and the permission.
  std::string wide;
  // 70 characters of 4 bytes make 280 bytes. The limit counts characters, so 64 of them, or 256
  // bytes, remain; cutting at 64 bytes would leave 16.
  for (int i = 0; i < 70; ++i) wide += "\xF0\x9F\x98\x80";
  invite("B");
  ASSERT_TRUE(pair(*state, peer.to_hex(), "B", wide, DeviceKind::Computer).ok());
  r = record(peer);
  EXPECT_EQ(r->name, wide.substr(0, 64 * 4));
  EXPECT_FALSE(r->can_back_up);
  EXPECT_FALSE(r->backup_folder);
  // A device that doesn't say its kind gets no backup permission, just like a computer.
  invite("C");
  ASSERT_TRUE(pair(*state, peer.to_hex(), "C", "x", std::nullopt).ok());
  EXPECT_FALSE(record(peer)->can_back_up);
}

TEST_F(Pairing, DeviceFilesAreWrittenWholeWithMode0600) {
  auto peer = new_peer();
  pair_peer(peer, DeviceKind::Phone);
  auto text = fs::read_file(state->paired_path);
  ASSERT_TRUE(text.ok());
  // Pins the layout exactly: two-space indentation, the order of the keys and no newline at the
  // end. Fields without a value, such as the account and the backup folder, are left out.
  EXPECT_EQ(*text, "{\n  \"" + peer.to_hex() +
                       "\": {\n    \"name\": \"Laptop\",\n    \"paired_at\": 1700000000,\n    \"can_back_up\": true,\n"
                       "    \"last_connected\": 1700000000\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat(state->paired_path.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits: read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = read_paired(state->paired_path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->at(peer.to_hex()), *record(peer));
}

// When each device last reached this computer is kept with it, to the minute: a
// computer paired again under a new key leaves its old record, of the same name, behind,
// and only this tells the two apart. A device that isn't let in leaves no mark.
TEST_F(Pairing, EachDeviceKeepsWhenItLastReachedThisComputer) {
  auto peer = new_peer();
  auto stranger = new_peer();
  pair_peer(peer);
  // Reads the file afresh on each call. A file that can't be read, a missing record and a record
  // without the field all give nullopt.
  const auto saved = [&]() -> std::optional<uint64_t> {
    auto read = read_paired(state->paired_path);
    return read && read->count(peer.to_hex()) ? read->at(peer.to_hex()).last_connected : std::nullopt;
  };
  // Polls for up to ten seconds of real time, because the file may be written a little after the
  // answer is given. The steady clock is used here since the test's clock moves only by advance.
  const auto saved_is = [&](uint64_t want) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (saved() == want) return true;
      std::this_thread::yield();
    }
    return false;
  };
  EXPECT_EQ(record(peer)->last_connected, 1'700'000'000u);
  EXPECT_TRUE(saved_is(1'700'000'000));
  struct Step {
    std::chrono::seconds after;
    uint64_t marked;
  };
  // The mark moves once at least 60 seconds have passed since the last mark. After 59 s it stays;
  // one more second makes 60 and it moves to …060. 30 s later only 30 have passed since then, so
  // it stays; another 3600 s bring the time to …3690, and that exact time is stored, not rounded
  // to a minute.
  for (const Step& step : {Step{59s, 1'700'000'000}, Step{1s, 1'700'000'060}, Step{30s, 1'700'000'060},
                           Step{3600s, 1'700'003'690}}) {
    clock.advance(step.after);
    // An ordinary request is enough to count as reaching the computer; no new pairing is involved.
    EXPECT_TRUE(answer(peer, Request::ListDrives{}).is<protocol::Response::Drives>());
    EXPECT_EQ(record(peer)->last_connected, step.marked);
    EXPECT_TRUE(saved_is(step.marked)) << saved().value_or(0);
  }
  EXPECT_EQ(error_of(stranger, Request::ListDrives{}), kNotPairedText);
  EXPECT_FALSE(record(stranger));
}

// Unknown keys are let through, but a missing paired_at, a key given twice or a value of the wrong
// type makes the whole file count as damaged.
TEST_F(Pairing, DeviceFilesReadStrictly) {
  const auto path = tmp.path() / "p.json";
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"k":{"name":"a","paired_at":1}})", true},  // can_back_up missing reads as true
      {R"({"k":{"name":"a","paired_at":1,"extra":[1]}})", true},
      {"[]", false},
      {"{", false},
      {R"({"k":{"name":"a"}})", false},
      {R"({"k":{"name":"a","paired_at":1,"name":"b"}})", false},
      {R"({"k":{"name":"a","paired_at":"1"}})", false},
      {R"({"k":{"name":"a","paired_at":1,"last_connected":"1"}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(path, c.text);
    auto r = read_paired(path);
    EXPECT_EQ(r.ok(), c.ok);
    // Both accepted rows leave out can_back_up and last_connected, so the defaults are checked
    // here: backing up allowed, and no time known.
    if (r) {
      EXPECT_TRUE(r->at("k").can_back_up);
      EXPECT_FALSE(r->at("k").last_connected);  // written before it was kept
    } else {
      // The message names paired-devices.json even though the file read here is p.json: the name
      // is fixed and not taken from the path.
      EXPECT_EQ(r.error().message(), "paired-devices.json is damaged");
    }
  }
  // The file is an array, but it is read into a set, so its order doesn't matter. An element that
  // isn't a string damages the list.
  write(path, R"(["b","a"])");
  EXPECT_EQ(*read_removed(path), (std::set<std::string>{"a", "b"}));
  write(path, R"([1])");
  EXPECT_EQ(read_removed(path).error().message(), "removed-devices.json is damaged");
}

TEST_F(Pairing, ADamagedDeviceFileIsKeptAsideAndTheServerStarts) {
  const auto config = tmp.path() / "config";
  write(config / kPairedFile, "{");
  // This list is well formed, so the single log line expected below can only be about the paired
  // file.
  write(config / kRemovedFile, "[\"x\"]");
  std::vector<std::string> said;
  ServerOptions options;
  // The callback writes into said, which therefore has to outlive the server; the test stops the
  // server before it returns.
  options.log = [&](const std::string& line) { said.push_back(line); };
  options.bind_addr = p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
  auto server = rt.run(LocalServer::start(config, "Studio", {}, options));
  ASSERT_TRUE(server.ok()) << server.error().to_string();
  EXPECT_TRUE((*server)->devices().empty());
  EXPECT_EQ(*fs::read_file(config / "paired-devices.json.damaged"), "{");
  ASSERT_EQ(said.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(said[0].rfind("paired-devices.json is damaged: ", 0), 0u) << said[0];
  EXPECT_NE(said[0].find("kept it as paired-devices.json.damaged"), std::string::npos);
  // The damaged file was moved and not copied, and starting up doesn't write an empty list in its
  // place.
  EXPECT_FALSE(std::filesystem::exists(config / kPairedFile));
  stop(*server);
}

// The devices paired with this computer are the peers its file endpoint trusts, for as long
// as they are paired: what they start through a relay has places strangers can't take. A
// removed device, whatever the paired list says, and a stranger aren't. The endpoint asks
// for every relayed handshake, strangers' included, and never waits for the state's lock
// to be told: whoever holds it (writing the device files, say) holds up no packet.
TEST_F(Pairing, PairedDevicesAreThePeersTheFileEndpointTrusts) {
  const auto config = tmp.path() / "config";
  const auto paired = new_peer(), removed = new_peer(), stranger = new_peer();
  // The removed device stands in both files on purpose: the removed list has to win over the
  // paired one.
  write(config / kPairedFile, "{\"" + paired.to_hex() + "\":{\"name\":\"Phone\",\"paired_at\":1},\"" +
                                  removed.to_hex() + "\":{\"name\":\"Old\",\"paired_at\":1}}");
  write(config / kRemovedFile, "[\"" + removed.to_hex() + "\"]");
  auto server = rt.run(LocalServer::start(config, "Studio", {}, quiet_options()));
  ASSERT_TRUE(server.ok()) << server.error().to_string();
  auto core = (*server)->file_endpoint()->core();
  auto& shared = *(*server)->state();
  // The hook must be set before it is called below; without it there would be nothing to ask.
  ASSERT_TRUE(core->trusted);
  const auto laptop = new_peer(), phone = new_peer();
  const std::map<std::string, p2p::EndpointId> peers = {
      {"paired", paired}, {"removed", removed}, {"stranger", stranger}, {"laptop", laptop}, {"phone", phone}};
  struct Step {
    const char* what;
    std::function<void()> act;
    std::set<std::string> trusted;
  };
  // The steps build on one another and run in order on one server. Each names the full set of
  // peers expected to be trusted after it, so a peer that wrongly stays trusted fails too.
  const std::vector<Step> steps = {
      {"as loaded", [] {}, {"paired"}},
      {"a device pairs by invite",
       [&] { ASSERT_TRUE(pair(shared, laptop.to_hex(), (*server)->invite().code, "Laptop", std::nullopt).ok()); },
       {"paired", "laptop"}},
      {"it adds a companion",
       [&] { ASSERT_TRUE(add_companion(shared, laptop.to_hex(), phone.to_hex(), "Phone").ok()); },
       {"paired", "laptop", "phone"}},
      {"the owner removes it, and its companion with it",
       [&] { ASSERT_TRUE((*server)->remove_device(laptop.to_hex()).ok()); }, {"paired"}},
      {"the owner removes the first", [&] { ASSERT_TRUE((*server)->remove_device(paired.to_hex()).ok()); }, {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    // Taken after the step, which needs the state for itself, and held while the other thread
    // asks, so that a hook needing this lock would get stuck.
    std::unique_lock held(shared.mu);
    // The async policy forces a separate thread. A deferred call would run only inside get, after
    // the lock is released, and wait_for would not report it ready.
    auto answers = std::async(std::launch::async, [&] {
      std::set<std::string> trusted;
      for (const auto& [name, id] : peers) {
        if (core->trusted(id)) trusted.insert(name);
      }
      return trusted;
    });
    const bool answered = answers.wait_for(2s) == std::future_status::ready;
    // Must come before get: if the hook were waiting for the lock, get would wait for the hook,
    // and the test would hang instead of failing.
    held.unlock();
    EXPECT_TRUE(answered) << "the endpoint waited for the state's lock";
    EXPECT_EQ(answers.get(), s.trusted);
  }
  stop(*server);
}

// Each kind of file has its own text about what was lost, and a damaged one must not stop the
// server from starting.
TEST_F(Pairing, EachDamagedStateFileIsKeptAsideAndNamedForTheMenu) {
  struct Case {
    const char* file;
    const char* lost;
  } cases[] = {
      {kPairedFile, kPairedLostText},
      {kRemovedFile, kRemovedLostText},
      {"shares.json", kSharesLostText},
      {kServerKey, kNewIdentityText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // A folder of its own for each row, so that only the one damaged file is in it and nothing
    // carries over from the row before.
    const auto config = tmp.path() / ("config-" + std::string(c.file));
    write(config / c.file, "[{");
    ServerOptions options = quiet_options();
    auto server = rt.run(LocalServer::start(config, "Studio", {}, options));
    ASSERT_TRUE(server.ok()) << server.error().to_string();
    const auto kept = config / (std::string(c.file) + ".damaged");
    // Exactly one entry is expected, so files that are simply absent must not be reported as lost.
    EXPECT_EQ((*server)->set_aside(), (std::vector<fs::SetAside>{{c.lost, kept}}));
    EXPECT_EQ(*fs::read_file(kept), "[{");
    EXPECT_TRUE((*server)->shares().empty());
    stop(*server);
  }
}

TEST_F(Pairing, ALostRemovedListLetsNoNewAccountComputerOrCompanionInUntilTheOwnerAllows) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  // libsodium's Ed25519 secret key is 64 bytes and its public key 32, which is what the copy below
  // relies on.
  std::array<uint8_t, 64> sk{};
  crypto_sign_keypair(pk, sk.data());
  account::PublicKey service{};
  std::copy(pk, pk + 32, service.begin());
  // Trusts only the key made here and judges validity by the test's clock, so certificates signed
  // with sk count as genuine ones of the service.
  account::Trust trust({service}, clock);
  auto cert_for = [&](const p2p::EndpointId& id) {
    account::DeviceCertificate c;
    c.account = "acct";
    c.device = id.bytes();
    c.name = "Desk";
    c.kind = account::DeviceKind::Computer;
    c.issued = 1'700'000'000 - 10;
    c.expires = 1'700'100'000;
    return account::sign_token(account::kCertificatePrefix, account::certificate_tag(), json::compact(c.to_json()), sk);
  };
  // The desk came in through the account before; the removed list had the laptop in it.
  auto desk = new_peer(), laptop = new_peer(), phone = new_peer();
  const auto config = tmp.path() / "config";
  write(config / kPairedFile,
        "{\"" + desk.to_hex() + "\":{\"name\":\"Desk\",\"paired_at\":1,\"account\":\"acct\"}}");
  // The text breaks off after 20 characters of the id, without the closing quote and bracket, so
  // it can't be parsed and the laptop's entry can't be recovered from it.
  write(config / kRemovedFile, "[\"" + laptop.to_hex().substr(0, 20));
  ServerOptions options = quiet_options();
  // Starts a server on the same folder each time, so what survives a restart has to come from the
  // files. The account membership is put into the new state by hand after each start.
  auto start = [&] {
    auto server = rt.run(LocalServer::start(config, "Studio", {}, options));
    EXPECT_TRUE(server.ok()) << server.error().to_string();
    auto s = (*server)->state();
    std::lock_guard lock(s->mu);
    s->account = AccountMembership{"acct", "MY-CERT", trust};
    return *server;
  };
  auto server = start();
  EXPECT_TRUE(server->removed_lost());
  // The laptop's certificate is good, but with the list lost nobody can tell whether the owner
  // removed it, so a newcomer is refused. The desk already has a record and is let in, and gets
  // this computer's certificate in return.
  EXPECT_EQ(authenticate(*server->state(), laptop, cert_for(laptop)).error().to_string(), kRemovedUnknownText);
  EXPECT_EQ(*authenticate(*server->state(), desk, cert_for(desk)), "MY-CERT");
  // The same doubt holds for a companion, even when the device adding it is accepted.
  EXPECT_EQ(add_companion(*server->state(), desk.to_hex(), phone.to_hex(), "Phone").error().to_string(),
            kRemovedUnknownText);
  // A restart doesn't forget that the list was lost, though the file is gone now.
  stop(server);
  server = start();
  // Nothing is damaged on this second start, so set_aside is empty, yet the refusal still stands:
  // that the list was lost is remembered separately.
  EXPECT_TRUE(server->set_aside().empty());
  EXPECT_EQ(authenticate(*server->state(), laptop, cert_for(laptop)).error().to_string(), kRemovedUnknownText);
  // An invite still works; the owner's word lets the others in again, for good.
  state = server->state();
  // The fixture's helpers work on state, which was just pointed at this server. An invite comes
  // from the owner directly, so it isn't held back by the lost list.
  pair_peer(phone);
  EXPECT_TRUE(is_paired(phone));
  // The owner's permission must outlast the server, which is why it is checked after one more
  // restart.
  ASSERT_TRUE(server->allow_unlisted_devices().ok());
  stop(server);
  server = start();
  EXPECT_FALSE(server->removed_lost());
  EXPECT_TRUE(authenticate(*server->state(), laptop, cert_for(laptop)).ok());
  stop(server);
}

// A removal writes the removed list first. Cut short before the paired list is written
// (or with either file restored from an older copy), the device and its companions stay
// out, whatever the paired list says, and the next write of that list finishes the removal.
TEST_F(Pairing, ARemovalCutShortLeavesTheDeviceRemoved) {
  auto laptop = new_peer(), phone = new_peer(), desk = new_peer();
  pair_peer(laptop);
  pair_peer(desk);
  ASSERT_TRUE(add_companion(*state, laptop.to_hex(), phone.to_hex(), "Phone").ok());
  // Taken before paired_path is redirected below, since the next server has to start from the real
  // folder.
  const auto config = state->paired_path.parent_path();
  write(tmp.path() / "a-file", "");
  // The parent of this path is an ordinary file, so nothing can be created under it. The removed
  // list keeps its real path and is still written.
  state->paired_path = tmp.path() / "a-file" / kPairedFile;  // the second write fails
  EXPECT_FALSE(remove_device(*state, laptop.to_hex()).ok());
  // Confirms the scene: the paired list on disk still names the laptop, so the checks below rest
  // on the removed list.
  ASSERT_NE(fs::read_file(config / kPairedFile)->find(laptop.to_hex()), std::string::npos);

  ServerOptions options = quiet_options();
  auto server = rt.run(LocalServer::start(config, "Studio", {}, options));
  ASSERT_TRUE(server.ok()) << server.error().to_string();
  // From here the helpers ask the server that has loaded the half-finished files, and not the
  // state that did the removal.
  state = (*server)->state();
  // The phone was never removed by name; it goes because it is the laptop's companion.
  for (const auto& gone : {laptop, phone}) {
    EXPECT_FALSE(is_paired(gone));
    EXPECT_EQ(error_of(gone, Request::ListDrives{}), "this device isn't paired with this computer");
  }
  EXPECT_TRUE(is_paired(desk));
  auto devices = (*server)->devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].first, desk.bytes());
  // Any change that rewrites the paired list would do. The desk's permission is changed, and the
  // laptop's record is gone from the file afterwards.
  ASSERT_TRUE((*server)->set_backup_allowed(desk.to_hex(), true).ok());
  EXPECT_EQ(fs::read_file(config / kPairedFile)->find(laptop.to_hex()), std::string::npos);
  stop(*server);
}

TEST_F(Pairing, RemovingADeviceTakesItsCompanionsAndNoneComesBackAsACompanion) {
  auto owner = new_peer(), phone = new_peer(), watch = new_peer();
  pair_peer(owner);
  ASSERT_TRUE(add_companion(*state, owner.to_hex(), phone.to_hex(), "Phone").ok());
  ASSERT_TRUE(add_companion(*state, owner.to_hex(), watch.to_hex(), "Watch").ok());
  // A companion can't add its own; the same one can be added again.
  EXPECT_EQ(add_companion(*state, phone.to_hex(), new_peer().to_hex(), "x").error().to_string(),
            "a companion can't add companions");
  // Adding a companion again under its own owner is allowed, here with a new name.
  EXPECT_TRUE(add_companion(*state, owner.to_hex(), phone.to_hex(), "Phone 2").ok());
  auto other = new_peer();
  pair_peer(other);
  // A device paired in its own right can't be turned into someone's companion, as removing that
  // owner would then take it along.
  EXPECT_EQ(add_companion(*state, owner.to_hex(), other.to_hex(), "x").error().to_string(),
            "that device is already paired");
  EXPECT_EQ(add_companion(*state, owner.to_hex(), "zz", "x").error().to_string().rfind("not a device id", 0), 0u);

  EXPECT_EQ(set_backup_allowed(*state, phone.to_hex(), true).error().to_string(),
            "a companion of another device can't back up");
  // Withdrawing the permission from a companion is accepted; only granting it is refused.
  EXPECT_TRUE(set_backup_allowed(*state, phone.to_hex(), false).ok());
  ASSERT_TRUE(remove_device(*state, owner.to_hex()).ok());
  EXPECT_EQ(remove_device(*state, owner.to_hex()).error().to_string(), "no such paired device");
  // The companions are listed by their own ids, which is what keeps them out once the owner is
  // back.
  EXPECT_EQ(*read_removed(state->removed_path),
            (std::set<std::string>{owner.to_hex(), phone.to_hex(), watch.to_hex()}));
  EXPECT_EQ(read_paired(state->paired_path)->count(owner.to_hex()), 0u);
  for (auto id : {owner, phone, watch}) EXPECT_FALSE(is_paired(id));
  // The owner pairs again by invite; it can't bring back a removed companion.
  pair_peer(owner);
  // The new invite cleared the way for the owner alone. The phone's own entry stands, so the
  // owner's word isn't enough to bring it back.
  EXPECT_EQ(add_companion(*state, owner.to_hex(), phone.to_hex(), "Phone").error().to_string(),
            "the owner of this computer removed that device; it needs a new invite");
  EXPECT_FALSE(is_paired(phone));
}

TEST_F(Pairing, AccountDevicesNeedAFreshSignInAndTakeTheirCompanionsAlong) {
  // A service key of this test's own signs the certificates.
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  std::array<uint8_t, 64> sk{};
  crypto_sign_keypair(pk, sk.data());
  account::PublicKey service{};
  std::copy(pk, pk + 32, service.begin());
  account::Trust trust({service}, clock);
  auto cert_for = [&](const p2p::EndpointId& id, uint64_t expires) {
    account::DeviceCertificate c;
    c.account = "acct";
    c.device = id.bytes();
    c.name = "Desk";
    c.kind = account::DeviceKind::Computer;
    c.issued = 1'700'000'000 - 10;
    c.expires = expires;
    return account::sign_token(account::kCertificatePrefix, account::certificate_tag(), json::compact(c.to_json()), sk);
  };
  auto desk = new_peer(), phone = new_peer();
  // The certificate itself is good; the refusal is about this computer, which has no account to
  // compare it with yet.
  EXPECT_EQ(authenticate(*state, desk, cert_for(desk, 1'700'000'100)).error().to_string(),
            "this computer isn't signed in to a Kelvarun account");
  {
    std::lock_guard lock(state->mu);
    state->account = AccountMembership{"acct", "MY-CERT", trust};
  }
  // Success returns this computer's own certificate, the answer to the one the device presented.
  EXPECT_EQ(*authenticate(*state, desk, cert_for(desk, 1'700'000'100)), "MY-CERT");
  EXPECT_TRUE(is_paired(desk));
  EXPECT_EQ(record(desk)->account, std::optional<std::string>("acct"));
  ASSERT_TRUE(add_companion(*state, desk.to_hex(), phone.to_hex(), "Phone").ok());
  EXPECT_TRUE(is_paired(phone));
  // The certificate runs out: the device and its companion are refused until it signs in again.
  clock.advance(101s);
  EXPECT_FALSE(is_paired(desk));
  EXPECT_FALSE(is_paired(phone));
  // The phone isn't added again: its standing follows the desk's, so it returns as soon as the
  // desk signs in with a longer certificate.
  EXPECT_TRUE(authenticate(*state, desk, cert_for(desk, 1'700'001'000)).ok());
  EXPECT_TRUE(is_paired(phone));
  // Signing out refuses them too; a device paired by invite keeps working.
  auto laptop = new_peer();
  pair_peer(laptop);
  {
    // Signs the computer out by hand, clearing both the membership and the sign-ins kept beside
    // it.
    std::lock_guard lock(state->mu);
    state->account.reset();
    state->signed_in.clear();
  }
  EXPECT_FALSE(is_paired(desk));
  EXPECT_FALSE(is_paired(phone));
  // Pairing by invite doesn't rest on the account, so the laptop is untouched by the sign-out.
  EXPECT_TRUE(is_paired(laptop));
}

TEST(Ticket, ReadsBackWhateverWayItWasPasted) {
  // A relay address plus an IPv4 and an IPv6 socket address, so each form of address has to
  // survive the text.
  Ticket t{p2p::EndpointAddr{p2p::SecretKey::generate().public_key(), {"https://relay.example/"},
                             {*p2p::parse_socket_addr("127.0.0.1:4433"), *p2p::parse_socket_addr("[::1]:9")}},
           "CODE234"};
  const std::string text = t.to_string();
  ASSERT_EQ(text.rfind("TARVOLK1", 0), 0u);
  std::string lower;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // One break falls inside the prefix itself and the other within the encoded part. They use a
  // space, a newline, a tab and a no-break space, which takes two bytes in UTF-8, so whitespace
  // must be dropped before the prefix is compared.
  std::string broken = text.substr(0, 3) + " \n" + text.substr(3, 20) + "\t\u00a0" + text.substr(23);
  for (const auto& s : {text, lower, broken}) {
    auto back = Ticket::from_str(s);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, t);
  }
  // Two kinds of refusal: text that doesn't start with the prefix isn't an invite at all, even
  // with a whole one further in, while text with the prefix but unusable contents is a damaged
  // one.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "not a Kelvarun invite"},
      {"KVSHARE1ABC", "not a Kelvarun invite"},
      {"https://x/#" + text, "not a Kelvarun invite"},
      {"TARVOLK1", "invite is damaged"},
      {text.substr(0, text.size() - 5), "invite is damaged"},
      {text + "=", "invite is damaged"},
      {"TARVOLK1" + base32_encode("{\"addr\":1,\"code\":\"x\"}"), "invite is damaged"},
      {"TARVOLK1" + base32_encode("{\"code\":\"x\"}"), "invite is damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Ticket::from_str(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Non-zero leftover bits in the last character.
  EXPECT_FALSE(base32_decode("MZ").ok());
  // M is 01100 and Y is 11000: the first eight bits are 01100110, or "f", and the two left over
  // are 00. In "MZ" the last character is 11001, which leaves 01, so it is refused and a byte
  // string has one spelling only.
  EXPECT_EQ(*base32_decode("MY"), "f");
  // Six bytes are 48 bits, which need ten characters of five bits each; no = is added to fill the
  // block, and the reader above refuses one.
  EXPECT_EQ(base32_encode("foobar"), "MZXW6YTBOI");
}

}  // namespace
}  // namespace kv::remote
