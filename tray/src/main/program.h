#pragma once
// The life of the process on its main thread: tidy up after the former name, make sure
// only one copy runs (a second one hands its links over), build the App, turn signals
// into an orderly stop and run the main loop, which ends the process.

#include <optional>
#include <string>
#include <vector>

#include "tray/src/main/app.h"

namespace kv::shell {

// Runs the program with the command-line words after its name; returns the exit status
// only for a second copy or a fatal failure (an orderly quit ends the process itself).
int run_program(const std::vector<std::string>& args, Services services);

// Answers the command line before anything else happens: "--help" ("-h") and "--version"
// print to standard output and give 0; any other word that is not a link the program
// opens prints the usage to standard error and gives 2. None when the program is to run (no words, or
// links).
std::optional<int> answer_command_line(const std::vector<std::string>& args);

}  // namespace kv::shell
