/*
 * Reduces an identifier in a fixed order: trim, lower-case, look it up whole, drop a catch-all
 * ending, then join its words with single spaces. A table hit returns at once, so its replacement
 * skips the later steps. Results that say nothing useful become no name at all.
 */
#include <algorithm>
#include <array>
#include <utility>

#include "vision/src/vision.h"

namespace kv::vision {

namespace {

// Keys are matched against the trimmed, lower-cased identifier with its underscores still in
// place, so a key holding a capital would never match. Keep the stated size equal to the number of
// rows: spare entries would be empty pairs, and an empty identifier would match one and return an
// empty name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 43> kRenames{{
    {"adult_cat", "cat"},
    {"alligator_crocodile", "crocodile"},
    {"balloon_hotair", "hot air balloon"},
    {"basket_container", "basket"},
    {"bathroom_room", "bathroom"},
    {"bernese_mountain", "bernese mountain dog"},
    {"brass_music", "brass instrument"},
    {"cake_regular", "cake"},
    {"coyote_wolf", "wolf"},
    {"crane_construction", "crane"},
    {"cricket_sport", "cricket"},
    {"drone_machine", "drone"},
    {"engine_vehicle", "engine"},
    {"fencing_sport", "fencing"},
    {"house_single", "house"},
    {"interior_room", "interior"},
    {"interior_shop", "shop"},
    {"iron_clothing", "iron"},
    {"jockey_horse", "jockey"},
    {"kitchen_room", "kitchen"},
    {"organ_instrument", "organ"},
    {"pepper_veggie", "pepper"},
    {"play_card", "playing card"},
    {"pot_cooking", "pot"},
    {"raw_glass", "glass"},
    {"shellfish_prepared", "shellfish"},
    {"slide_toy", "slide"},
    {"speakers_music", "speakers"},
    {"squash_sport", "squash"},
    {"steamer_cookware", "steamer"},
    {"straw_drinking", "straw"},
    {"straw_hay", "hay"},
    {"submarine_water", "submarine"},
    {"sunset_sunrise", "sunset"},
    {"swing_playground", "swing"},
    {"tea_drink", "tea"},
    {"track_rail", "railway"},
    {"train_real", "train"},
    {"train_toy", "toy train"},
    {"vehicle_toy", "toy vehicle"},
    {"water_body", "water"},
    {"wood_natural", "wood"},
    {"wood_processed", "wood"},
}};

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<std::string> label_name(std::string_view identifier) {
  while (!identifier.empty() && space(identifier.front())) identifier.remove_prefix(1);
  while (!identifier.empty() && space(identifier.back())) identifier.remove_suffix(1);
  std::string id(identifier);
  for (char& c : id) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
  for (const auto& [from, to] : kRenames) {
    if (id == from) return std::string(to);
  }
  // "_other" alone shrinks to nothing, and "material_other" to "material"; both then end as no
  // name below.
  if (id.size() > 5 && id.ends_with("_other")) id.resize(id.size() - 6);
  std::string name;
  size_t i = 0;
  while (i < id.size()) {
    size_t j = id.find_first_of("_- ", i);
    if (j == std::string::npos) j = id.size();
    // Neighbouring separators give j == i and add nothing, so "golden  retriever" keeps one space
    // between its words.
    if (j > i) name += (name.empty() ? "" : " ") + id.substr(i, j - i);
    i = j + 1;
  }
  if (name.empty() || name == "material" || name == "structure") return std::nullopt;
  return name;
}

}  // namespace kv::vision
