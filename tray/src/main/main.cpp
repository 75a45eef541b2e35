// kelvarun: the program.
#include <string>
#include <vector>

#include "core/src/settings.h"
#include "index/src/index_service.h"
#include "mount/src/mounts.h"
#include "preview/src/index_renderer.h"
#include "tray/src/main/analysis_engines.h"
#include "remote/src/remote_access.h"
#include "semantic/src/index_embedder.h"
#include "tray/src/library/gtk_library.h"
#include "tray/src/main/program.h"

// Answers the command line or, when that leaves nothing to answer, assembles the real services and
// hands them to run_program, whose result becomes the exit status.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Help, the version and unknown options are answered before anything is opened.
  if (auto answered = kv::shell::answer_command_line(args)) return *answered;
  kv::shell::Services services;
  services.index = kv::index::real_index_service(kv::preview::index_renderer(), kv::semantic::model_source(),
                                                  kv::shell::analysis_engines());
  services.remote = kv::remote::real_remote_access();
  services.share_links = kv::remote::real_share_links();
  // Set before run_program, which passes the mounts on to the flows it builds; members still empty
  // there, such as print and dialogs, get their defaults.
  services.mounts = kv::mount::real_mounts();
  // The clock is used here already, so it must exist as soon as Services is constructed.
  services.library = kv::library::gtk_library_factory([] { return kv::settings::config_dir(); }, *services.clock);
  return kv::shell::run_program(args, std::move(services));
}
