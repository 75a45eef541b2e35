#pragma once
// kvtool subcommand families register themselves here, one source file each.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/src/error.h"
#include "core/src/json.h"
#include "core/src/settings.h"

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

// The state files of a configuration folder have one writer: the copy of Kelvarun running
// on it, when one does. A command that changes them first takes the folder's
// single-instance lock and holds it until it is done (so the program can't start and read
// them half-way); none when another holds it (the program, or another command).
kv::Result<std::optional<kv::settings::InstanceLock>> hold_state(const std::filesystem::path& dir);

// Whether a copy of Kelvarun or another command holds `dir`, or that can't be told: a
// command that only reads then leaves the folder's files as they are. It only looks: the
// lock is never taken, so a copy of Kelvarun starting meanwhile finds it free.
bool folder_held(const std::filesystem::path& dir);

// Refuses beside what holds `dir`, named as it is: "kvtool: Kelvarun is running on DIR and
// {does} itself: {instead}, or quit it first" (without `instead` when empty) when the running
// copy answers on its control socket, else "kvtool: {holder} holds DIR: try again once it
// has ended" with, say, "“kvtool share serve” (process 1234)". Gives exit status 1.
int refuse_beside_program(const std::filesystem::path& dir, const std::string& does, const std::string& instead);

// One request to the copy of Kelvarun running on `dir`, over its control socket: its
// answer when "ok", else the error it gave or met.
kv::Result<kv::json::Json> ask_program(const std::filesystem::path& dir, const kv::json::Json& request);

}  // namespace kvtool
