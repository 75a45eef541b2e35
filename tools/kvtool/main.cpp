// kvtool: drives the program's parts from outside, for tests and measurements.
// Every subcommand prints JSON lines or the plain text its family names.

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

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  auto& all = kvtool::families();
  if (words.empty() || words[0] == "help" || words[0] == "--help") {
    std::cout << "usage: kvtool <command> ...\n";
    for (const auto& [name, family] : all) std::cout << family.usage << '\n';
    return words.empty() ? 2 : 0;
  }
  auto it = all.find(words[0]);
  if (it == all.end()) return kvtool::usage_error("unknown command: " + words[0]);
  std::vector<std::string> rest(words.begin() + 1, words.end());
  return it->second.run(rest);
}
