#pragma once
// The JSON form of an endpoint address: {"id": hex, "addrs": [{"Relay": url} ..., {"Ip": "a:p"} ...]}.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "p2p/src/endpoint.h"

namespace kv::p2p {

nlohmann::ordered_json addr_to_json(const EndpointAddr& addr);
Result<EndpointAddr> addr_from_json(const nlohmann::json& value);
Result<EndpointAddr> addr_from_json_text(std::string_view text);

}  // namespace kv::p2p
