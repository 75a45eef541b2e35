// Texts that cross the shim's C interface: requests as the shim reads them, and replies
// as the client reads them.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "speech/shim/internal.h"
#include "speech/src/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    kv::speechshim::Request r = kv::speechshim::read_request(text);
    if (r.path.empty() && text.find("\"path\"") == std::string_view::npos) std::abort();
  } catch (const kv::speechshim::Failure&) {
  } catch (const std::exception&) {
  }
  auto reply = kv::speech::read_reply(text);
  if (reply.ok()) (void)kv::speech::outcome(*reply);
  (void)kv::speech::read_info(text);
  return 0;
}
