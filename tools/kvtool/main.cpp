// kvtool: drives the program's parts from outside, for tests and measurements.
// Every subcommand prints JSON lines or the plain text its family names.

#include <limits.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>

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

// The width of the terminal on `fd`, or 80 columns when it is not a terminal.
size_t terminal_width(int fd) {
  winsize ws{};
  if (::isatty(fd) && ::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// The words of `text` in lines of at most `first` columns, then `rest` (a word longer than
// its line stands alone on it).
std::vector<std::string> wrap(const std::string& text, size_t first, size_t rest) {
  std::vector<std::string> lines(1);
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    std::string& line = lines.back();
    const size_t room = lines.size() == 1 ? first : rest;
    if (!line.empty() && line.size() + 1 + word.size() > room) {
      lines.push_back(word);
    } else {
      line += (line.empty() ? "" : " ") + word;
    }
  }
  return lines;
}

// "kvtool WORD ARGS" and, in a column of their own, what each does, wrapped to `width`
// columns. The column starts after the longest head that takes at most a third of the
// width; a longer head has its description on the lines below it.
std::string usage_text(const std::vector<std::pair<std::string, const kvtool::Family*>>& shown, size_t width) {
  std::vector<std::pair<std::string, std::string>> lines;
  size_t column = 0;
  for (const auto& [name, family] : shown) {
    for (const auto& u : family->usage) {
      std::string head = "kvtool " + name + (u.args.empty() ? "" : " " + u.args);
      if (head.size() <= width / 3) column = std::max(column, head.size());
      lines.emplace_back(std::move(head), u.what);
    }
  }
  column = std::max<size_t>(column + 2, 8);
  const size_t what_width = width > column + 20 ? width - column : 20;
  // A head wider than the screen goes on over lines indented by four.
  const size_t indent = 4, head_width = width > indent + 20 ? width - indent : 20;
  std::string out;
  for (const auto& [head, what] : lines) {
    std::vector<std::string> what_lines = wrap(what, what_width, what_width);
    size_t next = 0;
    if (head.size() + 2 <= column) {
      out += head + std::string(column - head.size(), ' ') + what_lines[next++] + '\n';
    } else {
      std::vector<std::string> head_lines = wrap(head, width, head_width);
      for (size_t i = 0; i < head_lines.size(); ++i) out += (i ? std::string(indent, ' ') : "") + head_lines[i] + '\n';
    }
    for (; next < what_lines.size(); ++next) out += std::string(column, ' ') + what_lines[next] + '\n';
  }
  return out;
}

bool asks_for_help(const std::string& word) { return word == "--help" || word == "-h"; }

// The subcommands of a family each of whose usage lines begins with one ("init" of
// "kvtool index init"); none for a family that takes other words first (a query, a file).
std::set<std::string> subcommands(const kvtool::Family& family) {
  std::set<std::string> words;
  for (const auto& u : family.usage) {
    std::string first = u.args.substr(0, u.args.find(' '));
    bool word = !first.empty() && std::all_of(first.begin(), first.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
    if (!word) return {};
    words.insert(first);
  }
  return words;
}

}  // namespace

namespace kvtool {

int family_usage_error(const std::string& name) {
  std::cerr << "kvtool: usage:\n" << usage_text({{name, &families().at(name)}}, terminal_width(STDERR_FILENO));
  return 2;
}

}  // namespace kvtool

namespace {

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
  const bool help = words.empty() || words[0] == "help" || asks_for_help(words[0]);
#ifdef KVTOOL_HANDS_ON
  // Help lists every family, and families not held here are run there.
  if (help || !all.count(words[0])) return hand_on(argv);
#endif
  if (help) {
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
    std::cout << usage_text(shown, terminal_width(STDOUT_FILENO));
    return 0;
  }
  auto it = all.find(words[0]);
  if (it == all.end()) return kvtool::usage_error("unknown command: " + words[0]);
  std::vector<std::string> rest(words.begin() + 1, words.end());
  // "--help" or "-h" wherever it stands shows the family's usage, before the family opens
  // anything.
  if (std::any_of(rest.begin(), rest.end(), asks_for_help)) {
    std::cout << usage_text({{it->first, &it->second}}, terminal_width(STDOUT_FILENO));
    return 0;
  }
  // A family of subcommands without one, or with a word that is none of them, answers
  // with its usage, the word named.
  if (auto words = subcommands(it->second); !words.empty() && (rest.empty() || !words.count(rest[0]))) {
    if (!rest.empty()) std::cerr << "kvtool: unknown " << it->first << " command: " << rest[0] << '\n';
    return kvtool::family_usage_error(it->first);
  }
  return it->second.run(rest);
}
