// kvtool nfs: serves a local folder read-only over NFSv3 + MOUNT on 127.0.0.1.

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <iostream>
#include <thread>

#include "core/src/json.h"
#include "nfs/src/local_fs.h"
#include "nfs/src/server.h"
#include "tools/kvtool/registry.h"

namespace KV_UNITY_ID {

// Opens a local folder, starts the NFS server on it, prints the port and then blocks until SIGINT
// or SIGTERM. A folder or server that fails to open ends the command with 1 before anything
// reaches stdout. The calling thread and one helper both run the io_context, and the signal
// handler stops it for both.
int serve(const std::vector<std::string>& args) {
  std::string root, export_name;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--root" && i + 1 < args.size()) {
      root = args[++i];
    } else if (args[i] == "--export" && i + 1 < args.size()) {
      export_name = args[++i];
    } else {
      return kvtool::usage_error("nfs serve: unexpected argument: " + args[i]);
    }
  }
  // An option given an empty value counts as missing.
  if (root.empty() || export_name.empty()) return kvtool::usage_error("nfs serve needs --root DIR and --export NAME");
  auto fs = kv::nfs::LocalFolderFs::open(root);
  if (!fs.ok()) {
    std::cerr << "kvtool: " << fs.error().to_string() << '\n';
    return 1;
  }
  asio::io_context io;
  kv::nfs::ServerOptions options;
  options.export_name = export_name;
  auto server = kv::nfs::Server::start(io.get_executor(), *fs, options);
  if (!server.ok()) {
    std::cerr << "kvtool: " << server.error().to_string() << '\n';
    return 1;
  }
  // Only the export name is set in the options, so this line is how a caller learns the port.
  kv::json::Json line = {{"port", (*server)->port()}};
  kvtool::print_json_line(kv::json::compact(line));
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // The pending wait also counts as work, so io.run() doesn't return before a signal arrives.
  signals.async_wait([&](const std::error_code&, int) { io.stop(); });
  std::thread helper([&] { io.run(); });
  io.run();
  helper.join();
  return 0;
}

kvtool::Register reg("nfs",
                     {{"serve --root DIR --export NAME",
                       "serve DIR read-only over NFSv3 on 127.0.0.1; prints {\"port\":P}, then serves until killed"}},
                     [](const std::vector<std::string>& args) {
                       if (!args.empty() && args[0] == "serve") return serve(args);
                       return kvtool::usage_error("usage: kvtool nfs serve --root DIR --export NAME");
                     });

}  // namespace
