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

// UTS #46 ToASCII of a domain in its strict setting (nontransitional, STD3 rules,
// CheckHyphens, VerifyDnsLength); none on any error.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace kv::email
