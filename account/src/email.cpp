#include "account/src/email.h"

#include <unicode/uchar.h>
#include <unicode/uidna.h>

#include "core/src/unicode.h"

namespace kv::email {
namespace {

// White space, control characters (Cc) and format characters (Cf) may not stand anywhere.
bool has_forbidden_character(std::string_view text) {
  // next_code_point advances i past the character it reads. normalize_email has already checked
  // that the text is valid UTF-8.
  size_t i = 0;
  while (i < text.size()) {
    char32_t c = unicode::next_code_point(text, i);
    if (unicode::is_white_space(c)) return true;
    auto type = u_charType(static_cast<UChar32>(c));
    if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // UTS #46 ToASCII, nontransitional, with UseSTD3ASCIIRules; ICU always applies
  // CheckHyphens and VerifyDnsLength and reports their failures among the errors.
  // A character the STD3 rules disallow is an error, never silently dropped.
  static UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_USE_STD3_RULES, &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  // A failed ICU set-up is remembered as null, so every later call fails too. The size limit keeps
  // the int32_t casts in range and the buffer at no more than 4096 * 4 + 64 = 16448 bytes.
  if (!idna || domain.size() > 4096) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  std::string out(domain.size() * 4 + 64, '\0');
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &status);
  // ICU reports a bad domain in info.errors while status still says success, so both need
  // checking.
  if (U_FAILURE(status) || info.errors != 0) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  return out;
}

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
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;

  for (char& c : local) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string joined = local + "@" + *ascii;
  // Measured after conversion, because the ASCII form can be longer than what was typed.
  if (joined.size() > 254) return std::nullopt;
  // Also rules out an empty domain, on which front() and back() below would be undefined.
  if (ascii->find('.') == std::string::npos) return std::nullopt;
  if (ascii->front() == '.' || ascii->back() == '.') return std::nullopt;
  if (ascii->find("..") != std::string::npos) return std::nullopt;
  if (joined.find_first_of("<>\",;()[]\\") != std::string::npos) return std::nullopt;
  return joined;
}

}  // namespace kv::email
