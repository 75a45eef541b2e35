#pragma once
// E-mail addresses in one canonical form, so that two spellings of one address
// compare equal byte for byte.

#include <optional>
#include <string>
#include <string_view>

namespace kv::email {

// The canonical form of `text`: surrounding white space removed, the ASCII local
// part lower-cased, the domain converted to its ASCII (IDNA, UTS #46 strict) form.
// None when the text isn't an e-mail address. Pure; never fails otherwise.
std::optional<std::string> normalize_email(std::string_view text);

}  // namespace kv::email
