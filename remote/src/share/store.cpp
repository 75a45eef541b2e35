/*
 * Keeps share records in a map by id and writes the whole map to one JSON file on each save.
 * Creating a share pins an item on a drive and adds a record; check and check_person judge a
 * recipient's proof without changing anything; the other calls edit people and requests or remove
 * a share. Edits are made in memory first and then saved, so when a save fails the caller gets the
 * error while the edit stays in effect and unsaved_ is set. The current time is passed in, and no
 * lock is taken, so callers must keep calls from overlapping.
 */
#include "remote/src/share/store.h"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>

#include "account/src/email.h"
#include "core/src/fs.h"
#include "core/src/json.h"
#include "core/src/keep_aside.h"
#include "core/src/unicode.h"
#include "remote/src/paths.h"
#include "remote/src/ticket.h"

namespace kv::remote::share {

namespace {

using json::Json;
using json::Node;

const char* kind_text(ShareKind k) { return k == ShareKind::People ? "people" : "link"; }

// Empty lists, missing end dates, an unset ignored flag and a missing secret hash are left out,
// and read_record accepts their absence. A missing volume_id is written as null instead.
Json record_json(const Record& r) {
  const Share& s = r.share;
  Json o = Json::object();
  o["id"] = s.id;
  o["drive"] = s.drive;
  o["volume_id"] = s.volume_id ? Json(*s.volume_id) : Json(nullptr);
  o["path"] = s.path;
  o["is_dir"] = s.is_dir;
  o["created"] = s.created;
  o["expires"] = s.expires;
  o["kind"] = kind_text(s.kind);
  if (!s.people.empty()) {
    Json a = Json::array();
    for (const auto& p : s.people) {
      Json po = Json::object();
      po["email"] = p.email;
      po["added"] = p.added;
      if (p.until) po["until"] = *p.until;
      a.push_back(std::move(po));
    }
    o["people"] = std::move(a);
  }
  if (!s.requests.empty()) {
    Json a = Json::array();
    for (const auto& q : s.requests) {
      Json qo = Json::object();
      qo["email"] = q.email;
      qo["asked"] = q.asked;
      if (q.ignored) qo["ignored"] = true;
      a.push_back(std::move(qo));
    }
    o["requests"] = std::move(a);
  }
  if (r.secret_sha256) o["secret_sha256"] = *r.secret_sha256;
  return o;
}

// Typed reading of one object: required and optional members of the right types.
struct Reader {
  // Borrowed: the parsed tree has to outlive the reader.
  const Node& node;
  Result<const Node*> required(std::string_view key) const {
    const Node* n = node.find(key);
    if (!n) return json::missing_field(key, node.end);
    return n;
  }
  Result<std::string> text(std::string_view key) const {
    KV_TRY(const Node* n, required(key));
    return json::get_string(*n);
  }
  Result<uint64_t> number(std::string_view key) const {
    KV_TRY(const Node* n, required(key));
    return json::get_u64(*n);
  }
  Result<bool> flag(std::string_view key) const {
    KV_TRY(const Node* n, required(key));
    return json::get_bool(*n);
  }
  // Null counts as absent, but a value of the wrong type is still an error, so a damaged end date
  // isn't read as no end date.
  Result<std::optional<uint64_t>> opt_number(std::string_view key) const {
    const Node* n = node.find(key);
    if (!n || n->is_null()) return std::optional<uint64_t>();
    KV_TRY(uint64_t v, json::get_u64(*n));
    return std::optional<uint64_t>(v);
  }
  Result<std::optional<std::string>> opt_text(std::string_view key) const {
    const Node* n = node.find(key);
    if (!n || n->is_null()) return std::optional<std::string>();
    KV_TRY(std::string v, json::get_string(*n));
    return std::optional<std::string>(std::move(v));
  }
};

Result<Record> read_record(const Node& node) {
  if (!node.is_object()) return json::invalid_type(node, "struct Record");
  Reader r{node};
  Record out;
  Share& s = out.share;
  KV_TRY(s.id, r.text("id"));
  KV_TRY(s.drive, r.text("drive"));
  KV_TRY(s.volume_id, r.opt_text("volume_id"));
  KV_TRY(s.path, r.text("path"));
  KV_TRY(s.is_dir, r.flag("is_dir"));
  KV_TRY(s.created, r.number("created"));
  KV_TRY(s.expires, r.number("expires"));
  // A record without a kind keeps the default that Share gives it; an unknown kind fails the load
  // rather than being guessed.
  if (const Node* k = node.find("kind")) {
    KV_TRY(std::string kind, json::get_string(*k));
    if (kind == "link") {
      s.kind = ShareKind::Link;
    } else if (kind == "people") {
      s.kind = ShareKind::People;
    } else {
      return json::invalid_value(*k, "`link` or `people`");
    }
  }
  if (const Node* people = node.find("people")) {
    if (!people->is_array()) return json::invalid_type(*people, "a sequence");
    for (const Node& p : people->items) {
      if (!p.is_object()) return json::invalid_type(p, "struct Person");
      Reader pr{p};
      Person person;
      KV_TRY(person.email, pr.text("email"));
      KV_TRY(person.added, pr.number("added"));
      KV_TRY(person.until, pr.opt_number("until"));
      s.people.push_back(std::move(person));
    }
  }
  if (const Node* requests = node.find("requests")) {
    if (!requests->is_array()) return json::invalid_type(*requests, "a sequence");
    for (const Node& q : requests->items) {
      if (!q.is_object()) return json::invalid_type(q, "struct AccessRequest");
      Reader qr{q};
      AccessRequest request;
      KV_TRY(request.email, qr.text("email"));
      KV_TRY(request.asked, qr.number("asked"));
      if (const Node* ig = q.find("ignored")) {
        KV_TRY(request.ignored, json::get_bool(*ig));
      }
      s.requests.push_back(std::move(request));
    }
  }
  KV_TRY(out.secret_sha256, r.opt_text("secret_sha256"));
  return out;
}

Error no_such_share() { return Error("no such share", ErrorKind::NotFound); }

}  // namespace

// "photos/june" gives "june"; a path with no slash is the name already.
std::string Share::name() const {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The map is ordered by id, so the same records give the same text.
std::string to_text(const std::map<std::string, Record>& records) {
  Json o = Json::object();
  for (const auto& [id, r] : records) o[id] = record_json(r);
  return json::pretty(o);
}

Result<std::map<std::string, Record>> from_text(std::string_view text) {
  json::ParseOptions options;
  // Two entries under one id would otherwise end as one, the later assignment below replacing the
  // earlier without a word.
  options.refuse_duplicate_keys = true;
  KV_TRY(Node root, json::parse(text, options));
  if (!root.is_object()) return json::invalid_type(root, "a map");
  std::map<std::string, Record> out;
  for (const auto& m : root.members) {
    KV_TRY(Record r, read_record(m.value));
    out[m.key] = std::move(r);
  }
  return out;
}

Result<Shares> Shares::load(const std::filesystem::path& path, uint64_t now) {
  Shares shares(path);
  KV_TRY(auto text, fs::read_state_bytes(path));
  // No file yet means no shares. A file that can't be read or parsed is an error instead, so it
  // isn't mistaken for an empty set and overwritten by the next save.
  if (!text) return shares;
  auto records = from_text(*text);
  if (!records) return records.error().context("shares.json is damaged");
  shares.records_ = std::move(*records);
  // Only memory is pruned here; the file keeps the expired records until the next save.
  shares.prune(now);
  return shares;
}

Status Shares::save() {
  fs::WriteOptions options;
  // Readable by the owner alone, since the file holds email addresses and the hashes of link
  // secrets.
  options.mode = 0600;
  options.parent_mode = 0700;
  // Read again first: one that can't be read now is left as it is, and the save refused.
  auto read = fs::read_state_bytes(path_);
  Status s = read ? fs::write_atomic(path_, to_text(records_), options) : Status(read.error());
  // Stays set after a failure because memory is then ahead of the file. Since each save writes all
  // records, one later success makes up for any number of failed ones.
  unsaved_ = !s.ok();
  return s;
}

void Shares::prune(uint64_t now) {
  // A share ends at the second it names: with expires 1000 it is kept at 999 and removed at 1000.
  // The checks below use the same boundary.
  std::erase_if(records_, [now](const auto& kv) { return kv.second.share.expires <= now; });
  for (auto& [id, r] : records_) {
    // People whose time is up are taken off, but a share left with nobody on it remains.
    std::erase_if(r.share.people, [now](const Person& p) { return p.until && *p.until <= now; });
  }
}

// Leaves out expired shares without removing them. Soonest to end comes first, and the stable sort
// keeps those ending together in id order.
std::vector<Share> Shares::list(uint64_t now) const {
  std::vector<Share> out;
  for (const auto& [id, r] : records_)
    if (r.share.expires > now) out.push_back(r.share);
  std::stable_sort(out.begin(), out.end(), [](const Share& a, const Share& b) { return a.expires < b.expires; });
  return out;
}

Result<std::pair<Share, std::string>> Shares::create(const DriveRoot& root, std::string_view item,
                                                     std::chrono::nanoseconds lifetime, uint64_t now) {
  using namespace std::chrono;
  if (lifetime <= nanoseconds(0)) return Error("a link has to last a while", ErrorKind::InvalidInput);
  if (lifetime > seconds(kMaxLifetime)) return Error("a link can last at most 30 days", ErrorKind::InvalidInput);
  KV_TRY(auto pinned, pin_item(root.mount_point, item));
  prune(now);
  if (records_.size() >= kMaxShares) return Error("too many share links; turn some off first");
  std::string secret = new_secret();
  Share s;
  s.id = new_id();
  s.drive = root.name;
  s.volume_id = root.volume_id;
  s.path = std::move(pinned.first);
  s.is_dir = pinned.second;
  s.created = now;
  const uint64_t whole = static_cast<uint64_t>(duration_cast<seconds>(lifetime).count());
  // Fractions of a second are dropped: 90.7 s made at 1,000 ends at 1,090. Comparing with kNever -
  // whole avoids the sum, which could wrap for a very large now; the result is capped at kNever.
  s.expires = now > kNever - whole ? kNever : now + whole;
  s.kind = ShareKind::Link;
  // Only the hash is kept. The secret itself is returned to the caller once and can't be recovered
  // from the record later.
  records_[s.id] = Record{s, sha256_hex(secret)};
  KV_CHECK(save());
  return std::pair<Share, std::string>(std::move(s), std::move(secret));
}

Result<Share> Shares::create_for_people(const DriveRoot& root, std::string_view item,
                                        const std::vector<PersonInput>& people, uint64_t now) {
  KV_TRY(std::vector<Person> persons, new_people(people, now));
  if (persons.empty()) return Error("add at least one email address", ErrorKind::InvalidInput);
  KV_TRY(auto pinned, pin_item(root.mount_point, item));
  prune(now);
  if (records_.size() >= kMaxShares) return Error("too many shares; stop sharing some first");
  Share s;
  s.id = new_id();
  s.drive = root.name;
  s.volume_id = root.volume_id;
  s.path = std::move(pinned.first);
  s.is_dir = pinned.second;
  s.created = now;
  // The share as a whole has no end; access runs out person by person through until.
  s.expires = kNever;
  s.kind = ShareKind::People;
  s.people = std::move(persons);
  // Having no secret hash, the record can't be opened through check, whatever secret is offered.
  records_[s.id] = Record{s, std::nullopt};
  KV_CHECK(save());
  return s;
}

Result<Share> Shares::add_people(const std::string& id, const std::vector<PersonInput>& people, uint64_t now) {
  KV_TRY(std::vector<Person> persons, new_people(people, now));
  prune(now);
  auto it = records_.find(id);
  if (it == records_.end() || it->second.share.kind != ShareKind::People) return no_such_share();
  // Worked on as a copy, so that going over the limit below leaves the stored share as it was.
  Share copy = it->second.share;
  for (auto& p : persons) {
    // Adding someone settles their request, whether it was waiting or ignored.
    std::erase_if(copy.requests, [&](const AccessRequest& q) { return q.email == p.email; });
    auto same = std::find_if(copy.people.begin(), copy.people.end(), [&](const Person& o) { return o.email == p.email; });
    if (same != copy.people.end()) {
      // Someone already listed keeps the date they were added and gets the new end date; giving
      // none lifts an earlier one.
      same->until = p.until;
    } else {
      copy.people.push_back(std::move(p));
    }
  }
  // Counted after merging, so a full share still accepts changes to the people already on it.
  if (copy.people.size() > kMaxPeople) {
    return Error("a share can be for at most " + std::to_string(kMaxPeople) + " people", ErrorKind::InvalidInput);
  }
  it->second.share = copy;
  KV_CHECK(save());
  return copy;
}

Result<Share> Shares::remove_person(const std::string& id, const std::string& email) {
  auto it = records_.find(id);
  if (it == records_.end() || it->second.share.kind != ShareKind::People) return no_such_share();
  auto& people = it->second.share.people;
  const size_t before = people.size();
  // Compared exactly, so the caller must pass the address in the normalized form in which
  // new_people stored it. Taking off the last person leaves the share in place.
  std::erase_if(people, [&](const Person& p) { return p.email == email; });
  if (people.size() == before) return Error("that person isn't on this share", ErrorKind::NotFound);
  Share out = it->second.share;
  KV_CHECK(save());
  return out;
}

Status Shares::revoke(const std::string& id) {
  // Serves both kinds of share. The record is gone from memory even if the save fails, so access
  // is refused from this moment on.
  if (!records_.erase(id)) return Error("no such share link", ErrorKind::NotFound);
  return save();
}

Result<Share> Shares::ignore_request(const std::string& id, const std::string& email) {
  auto it = records_.find(id);
  if (it == records_.end()) return no_such_share();
  auto& requests = it->second.share.requests;
  auto q = std::find_if(requests.begin(), requests.end(), [&](const AccessRequest& r) { return r.email == email; });
  if (q == requests.end()) return Error("no such request", ErrorKind::NotFound);
  // Marked rather than removed: ask_for_access still finds the entry and so adds no new request
  // from the same address.
  q->ignored = true;
  Share out = it->second.share;
  KV_CHECK(save());
  return out;
}

Result<Share> Shares::check(const std::string& id, std::string_view secret, uint64_t now) const {
  // One and the same error for an unknown id, a wrong secret, a people share and an expired link,
  // so the answer doesn't reveal which it was.
  const Error refused(kLinkOffText);
  auto it = records_.find(id);
  if (it == records_.end()) return refused;
  const Record& r = it->second;
  if (!r.secret_sha256 || r.share.kind == ShareKind::People) return refused;
  if (!equal_in_constant_time(sha256_hex(secret), *r.secret_sha256)) return refused;
  // Checked here as well, because an expired record stays in the map until something calls prune.
  if (r.share.expires <= now) return refused;
  return r.share;
}

Result<Share> Shares::check_person(const std::string& id, const std::string& email, uint64_t now) const {
  auto it = records_.find(id);
  if (it == records_.end() || it->second.share.kind != ShareKind::People) return Error(kLinkOffText);
  for (const auto& p : it->second.share.people) {
    // A person whose end date has passed is skipped and so gets the same answer as someone who was
    // never listed.
    if (p.email != email || (p.until && *p.until <= now)) continue;
    Share out = it->second.share;
    // The copy goes on to serve one recipient, so it carries no other people's addresses, and its
    // expiry becomes that person's own end date.
    out.people.clear();
    out.requests.clear();
    out.expires = p.until.value_or(kNever);
    return out;
  }
  return Error(kOtherEmailText);
}

Result<bool> Shares::ask_for_access(const std::string& id, const std::string& email, uint64_t now) {
  auto it = records_.find(id);
  if (it == records_.end() || it->second.share.kind != ShareKind::People) return Error(kLinkOffText);
  Share& s = it->second.share;
  // Someone whose access has run out doesn't count as listed here and may ask again.
  for (const auto& p : s.people)
    if (p.email == email && (!p.until || *p.until > now)) return false;
  size_t waiting = 0, ignored = 0;
  for (const auto& q : s.requests) {
    // A second request from one address adds nothing, even if the first was ignored.
    if (q.email == email) return false;
    (q.ignored ? ignored : waiting)++;
  }
  // Waiting and ignored requests have separate limits, and reaching either one refuses new
  // requests. This bounds how far strangers can make the file grow.
  if (waiting >= kMaxWaitingRequests || ignored >= kMaxIgnoredRequests) return Error(kTooManyRequestsText);
  s.requests.push_back(AccessRequest{email, now, false});
  KV_CHECK(save());
  return true;
}

Result<std::vector<Person>> new_people(const std::vector<PersonInput>& people, uint64_t now) {
  if (people.size() > kMaxPeople) {
    return Error("a share can be for at most " + std::to_string(kMaxPeople) + " people", ErrorKind::InvalidInput);
  }
  std::vector<Person> out;
  for (const auto& [text, until] : people) {
    auto email = email::normalize_email(text);
    if (!email) {
      return Error("\u201c" + std::string(unicode::trim(unicode::from_utf8_lossy(text))) + "\u201d isn't an email address",
                   ErrorKind::InvalidInput);
    }
    // An end equal to now is refused too, since the checks treat it as already over.
    if (until && *until <= now) return Error("an end date has to be in the future", ErrorKind::InvalidInput);
    // The last entry for an address wins: listed twice with ends 100 and 200, it yields one person
    // with 200. The limit above counts the input before this merging.
    std::erase_if(out, [&](const Person& p) { return p.email == *email; });
    out.push_back(Person{*email, now, until});
  }
  return out;
}

std::string sha256_hex(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    // High half first: the byte 0xA7 gives 10 and 7, so "a7". The 32 bytes of the digest become 64
    // characters.
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

namespace {
std::string random_base32(size_t bytes) {
  std::string raw(bytes, '\0');
  // libsodium's cryptographic generator, needed because a link's secret is the whole proof of
  // access.
  randombytes_buf(raw.data(), raw.size());
  return base32_encode(raw);
}
}  // namespace

// Ten bytes are 80 bits, which is exactly 16 base32 characters.
std::string new_id() { return random_base32(10); }
std::string new_secret() { return random_base32(32); }

bool equal_in_constant_time(std::string_view a, std::string_view b) {
  // The lengths are no secret: both are digests of one fixed size.
  if (a.size() != b.size()) return false;
  // Takes the same time wherever the first difference lies, unlike ==, and needs both sides to be
  // equally long.
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Gives the item's path relative to the canonical drive root, with links already followed, and
// whether it is a folder. If "latest" is a link to "2024/june", then "2024/june" is recorded,
// which is the form locate compares with later.
Result<std::pair<std::string, bool>> pin_item(const std::filesystem::path& root, std::string_view item) {
  const Error whole_drive("a whole drive can't be shared, only a file or folder on it", ErrorKind::InvalidInput);
  KV_TRY(std::string rel, paths::normalize(item));
  if (rel.empty()) return whole_drive;
  KV_TRY(std::filesystem::path resolved, paths::resolve(root, rel));
  std::error_code ec;
  auto croot = std::filesystem::canonical(root, ec);
  if (ec) return Error::from_errno(ec.value()).context("drive isn't available");
  // The walk below skips as many parts as the root has, which only makes sense when the resolved
  // path begins with the root.
  if (!paths::is_within(resolved, croot)) return Error("invalid path", ErrorKind::InvalidInput);
  std::string joined;
  auto r = croot.begin();
  auto p = resolved.begin();
  for (; r != croot.end(); ++r) {
    if (!r->empty()) ++p;
  }
  for (; p != resolved.end(); ++p) {
    if (p->empty()) continue;
    const std::string part = p->string();
    // The path is stored as JSON text, which can't carry bytes that aren't UTF-8.
    if (!unicode::is_valid_utf8(part)) return Error("unsupported file name", ErrorKind::InvalidInput);
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  // A path that isn't empty can still lead back to the root through a link, so the whole drive is
  // ruled out again after resolving.
  if (joined.empty()) return whole_drive;
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) return Error::from_errno(errno).context("no such file or folder");
  return std::pair<std::string, bool>(joined, S_ISDIR(st.st_mode));
}

}  // namespace kv::remote::share
