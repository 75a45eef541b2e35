/*
 * Decides which devices may use the file server and keeps that decision on disk. Two JSON files
 * are read into `paired` and `removed`; pairing, sign-in, companions and removal change these maps
 * under `mu` and write them back. A change in who belongs is followed by trust_changed, which
 * publishes a fresh set of ids that trusts reads without the lock. That set is the coarse test at
 * the door; is_paired is the finer one, which also weighs companions, accounts and sign-ins that
 * have run out. Being in `removed` overrides being in `paired` in both.
 */
#include "remote/src/server/state.h"

#include <cerrno>

#include "core/src/fs.h"
#include "core/src/json.h"
#include "core/src/keep_aside.h"
#include "core/src/unicode.h"
#include "remote/src/backup/backup.h"
#include "remote/src/server/listings.h"

namespace kv::remote {

// Constructor and destructor are defined here because the header only declares Listings, and a
// unique_ptr needs the full type to delete it.
State::State() : listings(std::make_unique<Listings>()) {}
State::~State() = default;

namespace {

// A missing key and an explicit null both mean "not set"; a value of another type is an error.
Result<std::optional<std::string>> read_optional_text(const json::Fields& f, std::string_view key) {
  KV_TRY(const json::Node* n, f.optional(key));
  if (!n || n->is_null()) return std::optional<std::string>();
  KV_TRY(std::string s, json::get_string(*n));
  return std::optional<std::string>(std::move(s));
}

Result<PairedDevice> read_device(const json::Node& node) {
  KV_TRY(json::Fields f, json::Fields::of(node, "struct PairedDevice"));
  PairedDevice d;
  KV_TRY(const json::Node* name, f.required("name"));
  KV_TRY(d.name, json::get_string(*name));
  KV_TRY(const json::Node* at, f.required("paired_at"));
  KV_TRY(d.paired_at, json::get_u64(*at));
  KV_TRY(const json::Node* back, f.optional("can_back_up"));
  // A record without this key counts as allowed, which is why paired_to_text writes the value even
  // when it is false.
  d.can_back_up = true;
  if (back) {
    KV_TRY(d.can_back_up, json::get_bool(*back));
  }
  KV_TRY(d.backup_folder, read_optional_text(f, "backup_folder"));
  KV_TRY(d.companion_of, read_optional_text(f, "companion_of"));
  KV_TRY(d.account, read_optional_text(f, "account"));
  KV_TRY(const json::Node* seen, f.optional("last_connected"));
  if (seen && !seen->is_null()) {
    KV_TRY(d.last_connected, json::get_u64(*seen));
  }
  return d;
}

// Duplicate keys are refused because the keys of the paired file are device ids: with two records
// for one id, the later would silently replace the earlier.
Result<json::Node> parse_strict(const std::string& text) {
  json::ParseOptions options;
  options.refuse_duplicate_keys = true;
  return json::parse(text, options);
}

// A file that doesn't exist yet reads as empty rather than as an error, so the first save goes
// through.
Status save(const std::filesystem::path& path, const std::string& text) {
  // Read again first: one that can't be read now (another owner's, a link to a drive that
  // is away) is left as it is, and the save refused.
  KV_CHECK(fs::read_state_bytes(path));
  return fs::write_atomic(path, text, fs::WriteOptions{.mode = 0600, .create_parents = true, .parent_mode = 0700});
}

}  // namespace

// Counts code points, not bytes, so a cut never falls inside a character: 70 two-byte letters are
// cut to 64 letters, 128 bytes. Invalid bytes are replaced in the result.
std::string cut_name(std::string_view name) {
  size_t i = 0;
  for (size_t n = 0; n < kMaxDeviceName && i < name.size(); ++n) unicode::next_code_point(name, i);
  return unicode::from_utf8_lossy(name.substr(0, i));
}

// One bad record fails the whole file. A partial map would be dangerous, since the next save would
// write it back and lose the other devices.
Result<std::map<std::string, PairedDevice>> read_paired(const std::filesystem::path& path) {
  KV_TRY(auto text, fs::read_state_bytes(path));
  std::map<std::string, PairedDevice> out;
  if (!text) return out;
  auto damaged = [](const Error& e) { return e.context(std::string(kPairedFile) + " is damaged"); };
  auto node = parse_strict(*text);
  if (!node) return damaged(node.error());
  if (!node->is_object()) return damaged(json::invalid_type(*node, "a map"));
  for (const auto& m : node->members) {
    auto d = read_device(m.value);
    if (!d) return damaged(d.error());
    out[m.key] = std::move(*d);
  }
  return out;
}

Result<std::set<std::string>> read_removed(const std::filesystem::path& path) {
  KV_TRY(auto text, fs::read_state_bytes(path));
  std::set<std::string> out;
  if (!text) return out;
  auto damaged = [](const Error& e) { return e.context(std::string(kRemovedFile) + " is damaged"); };
  auto node = parse_strict(*text);
  if (!node) return damaged(node.error());
  if (!node->is_array()) return damaged(json::invalid_type(*node, "a sequence"));
  for (const auto& item : node->items) {
    auto s = json::get_string(item);
    if (!s) return damaged(s.error());
    out.insert(std::move(*s));
  }
  return out;
}

// Unset optional fields are left out, and read_device takes their absence as unset, so a record
// survives being written and read.
std::string paired_to_text(const std::map<std::string, PairedDevice>& paired) {
  json::Json j = json::Json::object();
  for (const auto& [id, d] : paired) {
    json::Json r = json::Json::object();
    r["name"] = d.name;
    r["paired_at"] = d.paired_at;
    r["can_back_up"] = d.can_back_up;
    if (d.backup_folder) r["backup_folder"] = *d.backup_folder;
    if (d.companion_of) r["companion_of"] = *d.companion_of;
    if (d.account) r["account"] = *d.account;
    if (d.last_connected) r["last_connected"] = *d.last_connected;
    j[id] = std::move(r);
  }
  return json::pretty(j);
}

std::string removed_to_text(const std::set<std::string>& removed) {
  json::Json j = json::Json::array();
  for (const auto& id : removed) j.push_back(id);
  return json::pretty(j);
}

// The pointer is never null: it starts at an empty set and trust_changed stores a new one. The
// loaded copy keeps its set alive if another thread swaps it meanwhile.
bool State::trusts(const p2p::EndpointId& peer) const { return trusted.load()->count(peer) > 0; }

// Builds a new set and swaps it in whole, so a reader sees the old list or the new one, never a
// half-made one. Ids that don't parse are left out, as no peer could present them.
void State::trust_changed() {
  auto ids = std::make_shared<std::set<p2p::EndpointId>>();
  for (const auto& [id, d] : paired) {
    if (removed.count(id)) continue;
    if (auto parsed = p2p::EndpointId::parse(id)) ids->insert(*parsed);
  }
  trusted.store(std::move(ids));
}

bool State::is_paired(const std::string& peer) const {
  // A removed device stays out whatever the paired list says (a removal cut short, or
  // either file restored from an older copy).
  if (removed.count(peer)) return false;
  auto it = paired.find(peer);
  if (it == paired.end()) return false;
  std::string id = peer;
  if (it->second.companion_of) {
    // A companion counts only while the device that added it does.
    id = *it->second.companion_of;
    // From here `it` and `id` stand for the device that added the companion, so the account and
    // sign-in checks below are made on that device. An adder that is itself a companion doesn't
    // count, so there are no chains.
    it = paired.find(id);
    if (it == paired.end() || it->second.companion_of || removed.count(id)) return false;
  }
  // A device paired by invite has no account in its record and needs no sign-in.
  if (!it->second.account) return true;
  // Signing this computer out, or into another account, shuts out devices that came in through the
  // former one.
  if (!account || account->account != *it->second.account) return false;
  auto s = signed_in.find(id);
  // The expiry second itself is already too late: with an expiry of 2000, 1999 passes and 2000
  // doesn't.
  return s != signed_in.end() && clock->unix_seconds() < s->second;
}

Result<PairedDevice*> State::device(const std::string& peer) {
  auto it = paired.find(peer);
  if (it == paired.end()) return Error(kNotPairedText);
  return &it->second;
}

// Spares a disk write on each contact. With a mark of 1000, a call at 1059 changes nothing and one
// at 1060 sets it. A mark in the future, left by a clock that was since set back, is replaced too.
bool State::seen(const std::string& peer) {
  auto it = paired.find(peer);
  if (it == paired.end()) return false;
  const uint64_t now = clock->unix_seconds();
  auto& mark = it->second.last_connected;
  if (mark && now < *mark + kSeenStep && now >= *mark) return false;
  mark = now;
  return true;
}

Status State::save_paired() const { return save(paired_path, paired_to_text(paired)); }
Status State::save_removed() const { return save(removed_path, removed_to_text(removed)); }

// The provider is copied so that the drives can be listed after the lock is released. Callers must
// not hold `mu`.
Result<DriveRoot> find_root(State& state, const std::string& drive) {
  RootsProvider roots;
  {
    std::lock_guard lock(state.mu);
    roots = state.roots;
  }
  if (roots) {
    for (auto& r : roots())
      if (r.name == drive) return r;
  }
  return Error("no drive called " + drive, ErrorKind::NotFound);
}

Result<std::string> State::backup_folder(const std::string& peer) {
  KV_TRY(PairedDevice * record, device(peer));
  // Once chosen, the name stays in the record, so a device that later changes its name keeps its
  // folder.
  if (record->backup_folder) return *record->backup_folder;
  std::set<std::string> taken;
  // The names in use by other devices are collected so that two phones with the same name don't
  // share one folder.
  for (const auto& [id, d] : paired)
    if (d.backup_folder) taken.insert(*d.backup_folder);
  std::string folder = backup::unique_folder(backup::folder_name(record->name), taken);
  record->backup_folder = folder;
  KV_CHECK(save_paired());
  return folder;
}

void State::drop_expired_invites() {
  const auto now = clock->now();
  // An invite whose time is exactly now has already run out.
  std::erase_if(invites, [&](const auto& inv) { return inv.second <= now; });
}

// Uses up the invite, lifts an earlier removal, then records the device afresh.
Result<std::string> pair(State& state, const std::string& peer, const std::string& code,
                         const std::string& device_name, std::optional<protocol::DeviceKind> kind) {
  std::lock_guard lock(state.mu);
  state.drop_expired_invites();
  auto it = std::find_if(state.invites.begin(), state.invites.end(), [&](const auto& i) { return i.first == code; });
  if (it == state.invites.end()) return Error("this invite has expired or was already used");
  // Erased as soon as it matches, under the same lock, so two devices can't both come in on one
  // code.
  state.invites.erase(it);
  // The owner's new invite undoes the removal. This must come before trust_changed, which leaves
  // out whatever is still in `removed`.
  if (state.removed.erase(peer)) KV_CHECK(state.save_removed());
  const uint64_t now = state.clock->unix_seconds();
  // Replaces a former record whole: its account, companion link and backup folder go, so a former
  // companion now stands on its own. An unknown kind of device doesn't get backup rights.
  state.paired[peer] = PairedDevice{.name = cut_name(device_name),
                                    .paired_at = now,
                                    .can_back_up = kind == protocol::DeviceKind::Phone,
                                    .last_connected = now};
  state.trust_changed();
  KV_CHECK(state.save_paired());
  return state.name;
}

Result<std::string> authenticate(State& state, const p2p::EndpointId& peer, const std::string& certificate) {
  std::lock_guard lock(state.mu);
  if (!state.account) return Error("this computer isn't signed in to a Kelvarun account");
  const auto& m = *state.account;
  // The certificate is checked against this peer's own key and this computer's account.
  auto checked = m.trust.check_peer(certificate, peer.bytes(), m.account);
  if (!checked) return account::to_error(checked.error());
  const auto& cert = checked.value();
  const std::string id = peer.to_hex();
  // Unlike pair, signing in doesn't lift a removal; only the owner's invite does.
  if (state.removed.count(id)) return Error("the owner of this computer removed this device; ask them for a new invite");
  if (state.removed_lost && !state.paired.count(id)) return Error(kRemovedUnknownText);
  // Kept in memory only; the saved record has no expiry, so after a restart the device must sign
  // in again before is_paired accepts it.
  state.signed_in[id] = cert.expires;
  std::string name = cut_name(cert.name);
  auto it = state.paired.find(id);
  if (it != state.paired.end()) {
    auto& d = it->second;
    bool changed = state.seen(id);
    // Name and account are refreshed only for devices that came in by account. One paired by
    // invite keeps its name and stays free of the sign-in rule.
    if (d.account && (d.name != name || *d.account != cert.account)) {
      d.name = name;
      d.account = cert.account;
      changed = true;
    }
    // No trust_changed is needed here, since the set of paired ids is the same. The file is
    // written only when something in the record changed.
    if (changed) KV_CHECK(state.save_paired());
  } else {
    const uint64_t now = state.clock->unix_seconds();
    state.paired[id] = PairedDevice{.name = name,
                                    .paired_at = now,
                                    .can_back_up = cert.kind == account::DeviceKind::Phone,
                                    .account = cert.account,
                                    .last_connected = now};
    state.trust_changed();
    KV_CHECK(state.save_paired());
  }
  return m.certificate;
}

Status remove_device(State& state, const std::string& id_text) {
  auto parsed = p2p::EndpointId::parse(id_text);
  // Text that isn't a valid id is used as it stands, so a record kept under an odd key in the file
  // can still be removed.
  const std::string id = parsed ? parsed->to_hex() : id_text;
  std::lock_guard lock(state.mu);
  if (!state.paired.count(id)) return Error("no such paired device");
  // The ids are gathered first, because erasing from `paired` while looping over it would
  // invalidate the loop. Removing A with companions B and C gives A, B, C; one pass is enough, as
  // companions can't add companions.
  std::vector<std::string> gone = {id};
  for (const auto& [other, d] : state.paired)
    if (d.companion_of == id) gone.push_back(other);
  for (const auto& g : gone) {
    state.paired.erase(g);
    state.signed_in.erase(g);
    if (auto it = state.connections.find(g); it != state.connections.end()) {
      for (auto& c : it->second) c.close(kRemovedCode, kRemovedReason);
      state.connections.erase(it);
    }
    state.removed.insert(g);
  }
  // Published before the saves, so new handshakes are refused even if writing fails.
  state.trust_changed();
  // The removed list first: a removal cut short between the two writes leaves the device
  // removed, never paired again.
  KV_CHECK(state.save_removed());
  return state.save_paired();
}

Status set_backup_allowed(State& state, const std::string& id_text, bool allowed) {
  auto parsed = p2p::EndpointId::parse(id_text);
  const std::string id = parsed ? parsed->to_hex() : id_text;
  std::lock_guard lock(state.mu);
  auto it = state.paired.find(id);
  if (it == state.paired.end()) return Error("no such paired device");
  // Only granting is refused for a companion; withdrawing the right is accepted.
  if (allowed && it->second.companion_of) return Error("a companion of another device can't back up");
  it->second.can_back_up = allowed;
  return state.save_paired();
}

Result<std::string> add_companion(State& state, const std::string& sender, const std::string& id_text,
                                  const std::string& name) {
  auto id = p2p::EndpointId::parse(id_text);
  if (!id) return id.error().context("not a device id");
  const std::string id_hex = id->to_hex();
  std::lock_guard lock(state.mu);
  KV_TRY(PairedDevice * me, state.device(sender));
  if (me->companion_of) return Error("a companion can't add companions");
  // A device the owner removed comes back only through a new invite.
  if (state.removed.count(id_hex)) return Error("the owner of this computer removed that device; it needs a new invite");
  // The same sender may add its companion again, which renews the name and pairing time. A device
  // paired on its own, or through another device, is left untouched.
  if (auto it = state.paired.find(id_hex); it != state.paired.end()) {
    if (it->second.companion_of != sender) return Error("that device is already paired");
  } else if (state.removed_lost) {
    return Error(kRemovedUnknownText);
  }
  state.paired[id_hex] = PairedDevice{.name = cut_name(name),
                                      .paired_at = state.clock->unix_seconds(),
                                      .can_back_up = false,
                                      .companion_of = sender};
  state.trust_changed();
  KV_CHECK(state.save_paired());
  return state.name;
}

}  // namespace kv::remote
