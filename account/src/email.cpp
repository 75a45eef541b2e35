#include "account/src/email.h"

#include <idn2.h>
#include <unicode/uchar.h>

#include <cstdlib>
#include <memory>

#include "core/src/unicode.h"

namespace kv::email {
namespace {

// White space, control characters (Cc) and format characters (Cf) may not stand anywhere.
bool has_forbidden_character(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    char32_t c = unicode::next_code_point(text, i);
    if (unicode::is_white_space(c)) return true;
    auto type = u_charType(static_cast<UChar32>(c));
    if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) return true;
  }
  return false;
}

bool is_ascii_letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The checks of UTS #46 that libidn2's lookup leaves to the caller: CheckHyphens on
// labels that aren't ACE labels (those were checked in their Unicode form), only
// LDH characters in the result, and VerifyDnsLength (labels of 1 to 63 bytes, a
// name of at most 253 bytes without a trailing dot).
bool passes_ascii_checks(std::string_view domain) {
  std::string_view name = domain;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    for (char c : label) {
      if (!is_ascii_letter_or_digit(c) && c != '-') return false;
    }
    if (label.front() == '-' || label.back() == '-') return false;
    bool ace = label.size() >= 4 && label.substr(0, 4) == "xn--";
    if (!ace && label.size() >= 4 && label[2] == '-' && label[3] == '-') return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

std::optional<std::string> lookup(const std::string& domain, int flags) {
  char* out = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(domain.c_str()), reinterpret_cast<uint8_t**>(&out),
                          flags | IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  std::unique_ptr<char, decltype(&idn2_free)> owned(out, idn2_free);
  if (rc != IDN2_OK || !out) return std::nullopt;
  return std::string(out);
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // With the STD3 rules libidn2 drops characters that those rules disallow (an
  // underscore, "!", "/", a full-width "_") instead of refusing them, which would
  // turn one address into another. Without the rules it keeps them, so the two
  // conversions agree exactly when nothing was dropped.
  auto strict = lookup(domain, IDN2_USE_STD3_ASCII_RULES);
  auto plain = lookup(domain, 0);
  if (!strict || !plain || *strict != *plain) return std::nullopt;
  if (!passes_ascii_checks(*strict)) return std::nullopt;
  return strict;
}

}  // namespace

std::optional<std::string> normalize_email(std::string_view text) {
  if (!unicode::is_valid_utf8(text)) return std::nullopt;
  std::string_view trimmed = unicode::trim(text);
  if (trimmed.empty()) return std::nullopt;
  if (has_forbidden_character(trimmed)) return std::nullopt;

  size_t at = trimmed.find('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::string local(trimmed.substr(0, at));
  std::string domain(trimmed.substr(at + 1));
  for (unsigned char c : local) {
    if (c >= 0x80) return std::nullopt;
  }
  if (domain.find('@') != std::string::npos) return std::nullopt;
  // A NUL can't reach here (it is a control character), so the C string is the whole domain.
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;

  for (char& c : local) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string joined = local + "@" + *ascii;
  if (joined.size() > 254) return std::nullopt;
  if (ascii->find('.') == std::string::npos) return std::nullopt;
  if (ascii->front() == '.' || ascii->back() == '.') return std::nullopt;
  if (ascii->find("..") != std::string::npos) return std::nullopt;
  if (joined.find_first_of("<>\",;()[]\\") != std::string::npos) return std::nullopt;
  return joined;
}

}  // namespace kv::email
