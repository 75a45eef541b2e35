// Texts read from files and system tools: settings.json, the sharing tool's records,
// /etc/machine-info.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/src/computer_name.h"
#include "core/src/settings.h"
#include "core/src/sharing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = kv::settings::Settings::from_text(text);
  // Whatever was read must survive a save and a load unchanged.
  if (kv::settings::Settings::from_text(settings.to_text()) != settings) std::abort();
  for (const auto& [name, record] : kv::sharing::parse_records(text)) (void)kv::sharing::shell_quote(record.path);
  auto pretty = kv::host::pretty_hostname(text);
  if (kv::host::computer_name_from(pretty, std::string(text)).empty()) std::abort();
  return 0;
}
