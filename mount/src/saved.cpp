/*
 * Keeps the list of paired computers as one JSON array and turns its records into endpoint
 * addresses and mount folder paths. Reading goes from the file through parse and from_addr; save
 * goes the other way through to_addr, so both share one JSON form of an address. forget and pair
 * hold one mutex from the read to the write, while load, read and save take no lock.
 */
#include "mount/src/saved.h"

#include <mutex>

#include "core/src/fs.h"
#include "core/src/json.h"
#include "core/src/keep_aside.h"
#include "core/src/unicode.h"
#include "mount/src/lifecycle.h"
#include "p2p/src/addr_json.h"

namespace kv::mount::saved {

namespace fsys = std::filesystem;

namespace {

// Changes of the file read, change and write it whole; one at a time.
std::mutex& file_mu() {
  static std::mutex mu;
  return mu;
}

Result<std::vector<SavedComputer>> parse(std::string_view text) {
  // With exceptions off the parser returns a discarded value for bad text, so damage becomes an
  // InvalidData error and not a throw.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Error("it isn't JSON", ErrorKind::InvalidData);
  if (!doc.is_array()) return Error("it isn't a list", ErrorKind::InvalidData);
  std::vector<SavedComputer> out;
  for (const auto& record : doc) {
    if (!record.is_object() || !record.contains("name") || !record["name"].is_string() || !record.contains("addr")) {
      return Error("a record is damaged", ErrorKind::InvalidData);
    }
    auto addr = p2p::addr_from_json(record["addr"]);
    if (!addr) return addr.error().context("a record is damaged");
    out.push_back(from_addr(record["name"].get<std::string>(), *addr));
  }
  return out;
}

}  // namespace

// A damaged file is kept aside, said and read as none, so that the next change can't
// write over it; one that can't be read is an error and stays as it is.
Result<std::vector<SavedComputer>> read(const fsys::path& dir) {
  KV_TRY(auto list, fs::read_state_file<std::vector<SavedComputer>>(dir / kFile, parse, kLostText));
  return list.value_or(std::vector<SavedComputer>{});
}

std::vector<SavedComputer> load(const fsys::path& dir) {
  // One that can't be read is said, and left as it is until it can be read.
  return read(dir).value_or(std::vector<SavedComputer>{});
}

Status save(const fsys::path& dir, const std::vector<SavedComputer>& list) {
  json::Json doc = json::Json::array();
  for (const auto& c : list) {
    json::Json record = json::Json::object();
    record["name"] = c.name;
    record["addr"] = p2p::addr_to_json(to_addr(c));
    doc.push_back(std::move(record));
  }
  return fs::write_atomic(dir / kFile, json::pretty(doc));
}

// A read error returns before save, so a file that can't be read is not overwritten. A key that
// isn't in the list is no error: the same list is written again.
Status forget(const fsys::path& dir, const std::array<uint8_t, 32>& key) {
  std::lock_guard lock(file_mu());
  KV_TRY(auto list, read(dir));
  std::erase_if(list, [&](const SavedComputer& c) { return c.key == key; });
  return save(dir, list);
}

Status pair(const fsys::path& dir, const SavedComputer& computer) {
  std::lock_guard lock(file_mu());
  KV_TRY(auto list, read(dir));
  // The key tells computers apart, not the name: pairing again under a new name replaces the old
  // record, and two computers with the same name both stay.
  std::erase_if(list, [&](const SavedComputer& c) { return c.key == computer.key; });
  list.push_back(computer);
  return save(dir, list);
}

std::string folder_name(const std::string& name) {
  std::string mapped;
  const std::string text = unicode::from_utf8_lossy(name);
  for (size_t i = 0; i < text.size();) {
    char32_t c = unicode::next_code_point(text, i);
    if (c == U'/' || c == U':' || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) c = U'-';
    unicode::append_utf8(mapped, c);
  }
  std::string out(unicode::trim(mapped));
  // Dots go after the trim, so the result can't be "." or "..": "../a:b" becomes "..-a-b" and then
  // "-a-b", while "..." ends up empty and gives "Computer".
  size_t dots = 0;
  while (dots < out.size() && out[dots] == '.') ++dots;
  out.erase(0, dots);
  return out.empty() ? "Computer" : out;
}

std::optional<fsys::path> mount_dir(const SavedComputer& computer) {
  auto root = mount_root();
  if (!root) return std::nullopt;
  return *root / folder_name(computer.name);
}

p2p::EndpointAddr to_addr(const SavedComputer& computer) {
  p2p::EndpointAddr addr{p2p::EndpointId(computer.key), {}, {}};
  for (const auto& a : computer.addrs) {
    // The saved strings don't say their kind: what parses as a socket address is direct, the rest
    // is taken as a relay URL.
    if (auto ip = p2p::parse_socket_addr(a)) {
      addr.direct.insert(*ip);
    } else {
      addr.relay_urls.insert(a);
    }
  }
  return addr;
}

SavedComputer from_addr(std::string name, const p2p::EndpointAddr& addr) {
  SavedComputer c;
  c.name = std::move(name);
  c.key = addr.id.bytes();
  for (const auto& url : addr.relay_urls) c.addrs.push_back(url);
  for (const auto& ip : addr.direct) c.addrs.push_back(p2p::to_string(ip));
  return c;
}

}  // namespace kv::mount::saved
