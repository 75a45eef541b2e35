// kvtool: drives the program's parts from outside, for tests and measurements.
// Every subcommand prints JSON lines or the plain text its family names.

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "tools/kvtool/registry.h"

namespace kvtool {

std::map<std::string, Family>& families() {
  static std::map<std::string, Family> all;
  return all;
}

void print_json_line(const std::string& compact_json) { std::cout << compact_json << '\n' << std::flush; }

int usage_error(const std::string& message) {
  std::cerr << "kvtool: " << message << '\n';
  return 2;
}

}  // namespace kvtool

namespace {

// "kvtool WORD ARGS", padded so that the descriptions line up, then the description.
void print_usage(const std::vector<std::pair<std::string, const kvtool::Family*>>& shown) {
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const auto& [name, family] : shown) {
    for (const auto& u : family->usage) {
      std::string head = "kvtool " + name + (u.args.empty() ? "" : " " + u.args);
      width = std::max(width, head.size());
      lines.emplace_back(std::move(head), u.what);
    }
  }
  for (const auto& [head, what] : lines) std::cout << head << std::string(width - head.size() + 2, ' ') << what << '\n';
}

#ifdef KVTOOL_HANDS_ON
// Runs the program that holds every family, beside this one, with the same words.
int hand_on(char** argv) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return kvtool::usage_error("can't find where kvtool is: " + ec.message());
  const std::string full = (self.parent_path() / KVTOOL_HANDS_ON).string();
  ::execv(full.c_str(), argv);
  return kvtool::usage_error("can't run " + full + ": " + std::strerror(errno));
}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  auto& all = kvtool::families();
#ifdef KVTOOL_HANDS_ON
  // Help lists every family, and families not held here are run there.
  if (words.empty() || words[0] == "help" || words[0] == "--help" || !all.count(words[0])) return hand_on(argv);
#endif
  if (words.empty() || words[0] == "help" || words[0] == "--help") {
    std::vector<std::pair<std::string, const kvtool::Family*>> shown;
    if (words.size() == 2) {
      auto it = all.find(words[1]);
      if (it == all.end()) return kvtool::usage_error("unknown command: " + words[1]);
      shown.emplace_back(it->first, &it->second);
    } else if (words.size() > 2) {
      return kvtool::usage_error("usage: kvtool help [WORD]");
    } else {
      for (const auto& [name, family] : all) shown.emplace_back(name, &family);
    }
    print_usage(shown);
    return words.empty() ? 2 : 0;
  }
  auto it = all.find(words[0]);
  if (it == all.end()) return kvtool::usage_error("unknown command: " + words[0]);
  std::vector<std::string> rest(words.begin() + 1, words.end());
  // "--help" wherever it stands shows the family's usage, before the family opens anything.
  if (std::find(rest.begin(), rest.end(), "--help") != rest.end()) {
    print_usage({{it->first, &it->second}});
    return 0;
  }
  return it->second.run(rest);
}
