// Every address, query and body the page (or anything loaded in the web view) sends is
// answered with a reply, never a crash; page messages are read the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "index/fuzz/temp_index.h"
#include "library/src/api.h"
#include "library/src/window_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<kv::library::api::Api> api = std::make_shared<kv::library::api::Api>(
      kv::index::fuzz::open_temp_index("kvlibrary-fuzz"), kv::library::api::StatusSource{}, nullptr);
  std::string text(reinterpret_cast<const char*>(data), size);
  // The first line is the address, the rest the body.
  size_t nl = text.find('\n');
  std::string address = text.substr(0, nl);
  std::string body = nl == std::string::npos ? "" : text.substr(nl + 1);
  // Actions would reach the desktop, which this target has none of; their reading is fuzzed.
  if (address.find("/api/action") != std::string::npos) address += "&action=none";
  api->received(address);
  auto reply = api->handle(body.empty() ? "GET" : "POST", address, body);
  if (reply.status == 0 || reply.content_type.empty()) __builtin_trap();
  (void)kv::library::parse_page_message(text);
  (void)kv::library::parse_geometry(text);
  return 0;
}
