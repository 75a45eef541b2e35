#pragma once
// Thread names: every thread the program starts is named "tarvolk-..."; Linux keeps
// at most 15 bytes of a name, so longer names are cut.

#include <string>
#include <string_view>

namespace kv::platform {

// Names the calling thread (cut to 15 bytes).
void set_thread_name(std::string_view name);
// The calling thread's name.
std::string thread_name();

}  // namespace kv::platform
