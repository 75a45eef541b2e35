#pragma once
// The desktop actions the Library runs on real files, once their drive is known to be
// plugged in: open (with the default or a chosen application), reveal in the file
// manager, preview, copy a text to the clipboard, and list the applications for a file.

#include <optional>
#include <string>
#include <vector>

#include "core/src/error.h"

namespace kv::library::api {

// One application that can open a file.
struct AppInfo {
  std::string name;  // what the menus show
  std::string path;  // how it is named back (the desktop entry's id or file)
  bool is_default = false;
  bool operator==(const AppInfo&) const = default;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual Status open(const std::string& path, const std::optional<std::string>& app) = 0;
  virtual Status reveal(const std::string& path) = 0;
  virtual Status copy_text(const std::string& text) = 0;
  virtual Status quick_look(const std::string& path) = 0;
  virtual std::vector<AppInfo> apps_for(const std::string& path) = 0;
  // Whether `app` names an application this desktop can start (the "open_with" check).
  virtual bool is_app(const std::string& app) = 0;
};

}  // namespace kv::library::api
