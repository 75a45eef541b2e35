/*
 * Turns endpoint addresses into JSON and back; the reader checks the shape before it reads a
 * value, and reports a wrong one as an InvalidInput error.
 */
#include "p2p/src/addr_json.h"

namespace kv::p2p {

nlohmann::ordered_json addr_to_json(const EndpointAddr& addr) {
  nlohmann::ordered_json j;
  j["id"] = addr.id.to_hex();
  auto list = nlohmann::ordered_json::array();
  for (auto& url : addr.relay_urls) list.push_back({{"Relay", url}});
  for (auto& ip : addr.direct) list.push_back({{"Ip", to_string(ip)}});
  j["addrs"] = std::move(list);
  return j;
}

Result<EndpointAddr> addr_from_json(const nlohmann::json& j) {
  if (!j.is_object() || !j.contains("id") || !j["id"].is_string() || !j.contains("addrs") || !j["addrs"].is_array()) {
    return Error("invalid endpoint address: expected {\"id\", \"addrs\"}", ErrorKind::InvalidInput);
  }
  EndpointAddr addr;
  KV_TRY(addr.id, EndpointId::parse(j["id"].get<std::string>()));
  for (auto& a : j["addrs"]) {
    // Exactly one key names the kind of address. An entry with the key Custom is skipped without
    // an error, so writing the result out again loses it; other unknown kinds fail the whole
    // address.
    if (!a.is_object() || a.size() != 1) return Error("invalid transport address", ErrorKind::InvalidInput);
    if (a.contains("Relay") && a["Relay"].is_string()) {
      addr.relay_urls.insert(a["Relay"].get<std::string>());
    } else if (a.contains("Ip") && a["Ip"].is_string()) {
      KV_TRY(auto ip, parse_socket_addr(a["Ip"].get<std::string>()));
      addr.direct.insert(ip);
    } else if (!a.contains("Custom")) {
      return Error("invalid transport address", ErrorKind::InvalidInput);
    }
  }
  return addr;
}

Result<EndpointAddr> addr_from_json_text(std::string_view text) {
  // The false turns exceptions off: bad text gives a discarded value, tested next.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Error("invalid endpoint address: not JSON", ErrorKind::InvalidInput);
  return addr_from_json(j);
}

}  // namespace kv::p2p
