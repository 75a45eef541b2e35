// kelvarun: the program.
#include <string>
#include <vector>

#include "tray/src/main/program.h"

int main(int argc, char** argv) {
  kv::shell::Services services;
  return kv::shell::run_program(std::vector<std::string>(argv + 1, argv + argc), std::move(services));
}
