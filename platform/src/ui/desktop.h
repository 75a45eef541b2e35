#pragma once
// The desktop's small services the menu flows use: open a file or web address with its
// default application, show a file in the file manager, and the clipboard. The real
// backend opens through GIO and reveals through the FileManager1 D-Bus call; the
// headless one records what it was asked to open, for the control socket. Both keep
// the clipboard text in the program unless a desktop clipboard is attached.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/src/error.h"

namespace kv::platform::ui {

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Opens `target` (a path or a web address) without waiting for the application.
  virtual Status open(const std::string& target) = 0;
  virtual Status reveal(const std::filesystem::path& path) = 0;
  // Shows a PNG picture in a window of the program's own, titled `title`, with `words` (its
  // paragraphs, the first a heading) beside it (one such window: a second picture takes the
  // first one's place); `close_picture` closes it if it shows `png`.
  virtual Status show_picture(const std::filesystem::path& png, const std::string& title,
                              const std::vector<std::string>& words) = 0;
  virtual void close_picture(const std::filesystem::path& png) = 0;
  virtual Status copy(const std::string& text) = 0;
  // The clipboard's text; empty when it holds none.
  virtual std::string paste() = 0;
};

// Records opens and reveals; the clipboard lives in memory. Safe from any thread.
class HeadlessDesktop : public Desktop {
 public:
  Status open(const std::string& target) override;
  Status reveal(const std::filesystem::path& path) override;
  Status show_picture(const std::filesystem::path& png, const std::string& title,
                      const std::vector<std::string>& words) override;
  void close_picture(const std::filesystem::path& png) override;
  Status copy(const std::string& text) override;
  std::string paste() override;
  // "open TARGET", "reveal PATH", "picture PATH" and "close picture PATH", in order.
  std::vector<std::string> requests() const;
  // The program's own copy of the clipboard (safe from any thread, unlike a desktop's).
  std::string remembered() const;
  void remember(const std::string& text);

 private:
  mutable std::mutex mu_;
  std::string clipboard_;
  std::vector<std::string> requests_;
  std::optional<std::filesystem::path> picture_;  // the picture shown, until closed
};

// Opens through GIO and reveals through org.freedesktop.FileManager1 on the session bus.
// Where nothing can open a folder, a failure says so in plain words (GIO's follow as the
// cause).
std::shared_ptr<HeadlessDesktop> gio_desktop();

// Shows `path` selected in the file manager (FileManager1 on the session bus); where no file
// manager answers there, opens the folder that holds it.
Status reveal_in_files(const std::filesystem::path& path);

// Opens `target` (a path or a web address) with its default application, without waiting
// for it. Where none is set up for it, the failure says so in plain words ("no application
// is set up to open it", or for a folder "no file manager is set up"), GIO's as its cause.
Status open_with_default(const std::string& target);

// A failed hand-off to the desktop as the user reads it: what couldn't be done and the
// desktop's plain reason, "couldn't show “a.txt” in Files: no file manager is set up". The
// system's own words below that reason are for the log.
Error said_plainly(const std::string& failed, const Error& why);

}  // namespace kv::platform::ui
