#pragma once
// The life of the process on its main thread: tidy up after the former name, make sure
// only one copy runs (a second one hands its links over), build the App, turn signals
// into an orderly stop and run the main loop, which ends the process.

#include <string>
#include <vector>

#include "tray/src/main/app.h"

namespace kv::shell {

// Runs the program with the command-line words after its name; returns the exit status
// only for a second copy or a fatal failure (an orderly quit ends the process itself).
int run_program(const std::vector<std::string>& args, Services services);

}  // namespace kv::shell
