/*
 * Maps between BCP-47 codes and Tesseract data names through one fixed table, and settles which
 * languages accurate recognition uses. At first use the installed data names become codes, the
 * user's preferences pick among those, and the result is kept for the life of the process. Later
 * that list is turned back into the joined string the engine loads.
 */
#include "vision/src/languages.h"

#include <tesseract/baseapi.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "core/src/languages.h"
#include "vision/src/vision.h"

namespace kv::vision {

namespace {

struct Lang {
  const char* tesseract;
  const char* bcp47;
};

// Tesseract's language data and the BCP-47 code each one reads.
constexpr Lang kLanguages[] = {
    {"eng", "en-US"},  {"deu", "de-DE"},  {"fra", "fr-FR"},  {"spa", "es-ES"},   {"ita", "it-IT"},
    {"por", "pt-BR"},  {"nld", "nl-NL"},  {"swe", "sv-SE"},  {"dan", "da-DK"},   {"nor", "nb-NO"},
    {"fin", "fi-FI"},  {"pol", "pl-PL"},  {"ces", "cs-CZ"},  {"slk", "sk-SK"},   {"hun", "hu-HU"},
    {"ron", "ro-RO"},  {"tur", "tr-TR"},  {"ell", "el-GR"},  {"rus", "ru-RU"},   {"ukr", "uk-UA"},
    {"bul", "bg-BG"},  {"hrv", "hr-HR"},  {"slv", "sl-SI"},  {"cat", "ca-ES"},   {"ara", "ar-SA"},
    {"heb", "he-IL"},  {"hin", "hi-IN"},  {"tha", "th-TH"},  {"vie", "vi-VN"},   {"ind", "id-ID"},
    {"jpn", "ja-JP"},  {"kor", "ko-KR"},  {"chi_sim", "zh-Hans"}, {"chi_tra", "zh-Hant"},
};

// Changes ASCII letters only, so the result doesn't depend on the process locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

std::string primary(std::string_view code) { return primary_subtag(code); }

}  // namespace

std::vector<std::string> supported_languages(const std::vector<std::string>& installed) {
  std::vector<std::string> out;
  for (const Lang& l : kLanguages) {
    // The result follows the table's order, not that of `installed`; a data name without a row,
    // such as "osd", drops out.
    if (std::find(installed.begin(), installed.end(), l.tesseract) != installed.end()) out.push_back(l.bcp47);
  }
  return out;
}

std::string tesseract_languages(const std::vector<std::string>& codes) {
  std::string out;
  for (const std::string& code : codes) {
    const Lang* match = nullptr;
    for (const Lang& l : kLanguages) {
      if (lower(l.bcp47) == lower(code)) match = &l;
    }
    for (const Lang& l : kLanguages) {
      // Runs only when no row matched exactly. Without the earlier full pass "zh-Hant" would stop
      // at the first Chinese row and load chi_sim.
      if (!match && primary(l.bcp47) == primary(code)) match = &l;
    }
    if (!match) continue;
    std::string name = match->tesseract;
    // The added plus signs make this compare whole names, not parts of longer ones. "en-GB" and
    // "en-US" both lead to eng, which is listed once.
    if (("+" + out + "+").find("+" + name + "+") != std::string::npos) continue;
    out += (out.empty() ? "" : "+") + name;
  }
  return out.empty() ? "eng" : out;
}

std::vector<std::string> pick_languages(const std::vector<std::string>& preferred,
                                        const std::vector<std::string>& supported) {
  std::vector<std::string> out;
  for (const std::string& want : preferred) {
    const std::string* match = nullptr;
    for (const std::string& s : supported) {
      if (lower(s) == lower(want)) {
        match = &s;
        break;
      }
    }
    for (const std::string& s : supported) {
      if (match) break;
      if (primary(s) == primary(want)) match = &s;
    }
    if (match && std::find(out.begin(), out.end(), *match) == out.end()) out.push_back(*match);
  }
  // English is added even when `supported` lacks it, so the result is never empty.
  if (std::none_of(out.begin(), out.end(), [](const std::string& s) { return primary(s) == "en"; })) {
    out.push_back("en-US");
  }
  return out;
}

const std::vector<std::string>& languages() {
  static std::once_flag once;
  static std::vector<std::string>* langs = nullptr;
  std::call_once(once, [] {
    std::vector<std::string> installed;
    tesseract::TessBaseAPI api;
    // If Init fails, `installed` stays empty and the list comes out as "en-US" alone.
    if (api.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) == 0) api.GetAvailableLanguagesAsVector(&installed);
    api.End();
    // The vector is never freed, so the returned reference stays valid even during shutdown. Later
    // changes to the locale or the installed data go unseen until the process restarts.
    langs = new std::vector<std::string>(pick_languages(preferred_languages(), supported_languages(installed)));
  });
  return *langs;
}

}  // namespace kv::vision
