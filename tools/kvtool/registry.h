#pragma once
// kvtool subcommand families register themselves here, one source file each.

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kvtool {

// Runs a family with the words after its name; returns the process's exit status.
using Handler = std::function<int(const std::vector<std::string>& args)>;

// One line of `kvtool help`: "kvtool WORD ARGS  what it does".
struct Usage {
  std::string args;  // what follows the family's word, may be empty
  std::string what;
};

struct Family {
  std::vector<Usage> usage;  // one per subcommand
  Handler run;
};

std::map<std::string, Family>& families();

struct Register {
  Register(const std::string& name, std::vector<Usage> usage, Handler run) {
    families()[name] = Family{std::move(usage), std::move(run)};
  }
};

// Prints one compact JSON value followed by a line break.
void print_json_line(const std::string& compact_json);

// Prints "kvtool: {message}" to standard error and gives exit status 2.
int usage_error(const std::string& message);

// Prints "kvtool: usage:" and the usage lines of the family `name` (as `kvtool help`
// shows them) to standard error and gives exit status 2.
int family_usage_error(const std::string& name);

}  // namespace kvtool
