#pragma once
// Recognition languages between BCP-47 codes and Tesseract's language data names.

#include <string>
#include <vector>

namespace kv::vision {

// BCP-47 codes of the installed language data names that have one ("eng" gives "en-US").
std::vector<std::string> supported_languages(const std::vector<std::string>& installed);

// The language data names for a list of BCP-47 codes, joined with "+" ("eng" when none).
std::string tesseract_languages(const std::vector<std::string>& codes);

}  // namespace kv::vision
