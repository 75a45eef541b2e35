#pragma once
// The user's preferred languages, header-only so that modules built apart (the speech
// shim) share it.

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// "de_DE.UTF-8@euro" as "de-DE"; empty for the C locale.
inline std::string locale_to_bcp47(std::string_view s) {
  s = s.substr(0, s.find_first_of(".@"));
  if (s.empty() || s == "C" || s == "POSIX") return {};
  std::string out(s);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// The user's preferred languages as BCP-47 codes, in order, as the C library reads them:
// LANGUAGE (a colon-separated list, ignored under the C locale), then the locale of
// LC_ALL, LC_MESSAGES or LANG.
inline std::vector<std::string> preferred_languages() {
  std::string locale;
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      locale = v;
      break;
    }
  }
  std::vector<std::string> out;
  std::string main = locale_to_bcp47(locale);
  if (main.empty()) return out;
  if (const char* list = std::getenv("LANGUAGE"); list && *list) {
    std::string_view rest(list);
    while (!rest.empty()) {
      auto colon = rest.find(':');
      std::string code = locale_to_bcp47(rest.substr(0, colon));
      if (!code.empty()) out.push_back(code);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  out.push_back(main);
  return out;
}

// The primary subtag of a language code, lower-cased ("en" of "en-US" and "EN_gb").
inline std::string primary_subtag(std::string_view code) {
  std::string out(code.substr(0, code.find_first_of("_-")));
  for (char& c : out) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

}  // namespace kv
