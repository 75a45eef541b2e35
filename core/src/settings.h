#pragma once
// The configuration folder, the home folder and the user's preferences in settings.json,
// plus the single-instance lock and the move from the former product name.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/error.h"

namespace kv::settings {

// The configuration folder: `TARVOLK_CONFIG_DIR` when set and not empty (verbatim,
// possibly relative), else the application-support folder joined with "Kelvarun";
// none without a home folder. Reads the environment afresh each call; creates nothing.
std::optional<std::filesystem::path> config_dir();

// The user's home folder: `HOME` when set and not empty, else the home directory the
// user database records for the real user id (when not empty); none otherwise.
std::optional<std::filesystem::path> home_dir();

// Where applications keep their configuration on Linux: `XDG_CONFIG_HOME` when it is an
// absolute path, else the home folder joined with ".config"; none without either.
std::optional<std::filesystem::path> app_support_dir();

// The file name of the preferences inside the configuration folder.
inline constexpr std::string_view kSettingsFile = "settings.json";

// What the owner loses when settings.json is found damaged (it is kept aside and said).
inline constexpr const char* kSettingsLostText = "Your settings were lost; they're back to their defaults";

// The user's two preferences.
struct Settings {
  bool keep_awake_while_sharing = true;
  std::string relay;

  // Reads settings.json from the configuration folder; never fails (defaults instead).
  static Settings load();
  // Writes settings.json atomically, creating the configuration folder when missing.
  // Without a configuration folder: "no config folder for this user" (kind NotFound).
  // The file is read again first: one that can't be read is never written over, and the
  // save fails with the read's error, naming it.
  static Status save(const Settings& settings);
  // Reads settings.json again, makes `change` to what it holds (the defaults when it is
  // missing or damaged) and saves that; gives the settings saved. Fails, writing nothing,
  // as `save` does.
  static Result<Settings> change(const std::function<void(Settings&)>& change);

  // The text settings.json holds for these settings (pretty JSON, no final line break).
  std::string to_text() const;
  // Reads the text of settings.json: a missing key takes its default; anything
  // malformed (wrong type, duplicate key, trailing text, bad UTF-8) gives the defaults.
  static Settings from_text(std::string_view text);
  // The same, telling what is malformed.
  static Result<Settings> parse(std::string_view text);
  // Reads settings.json in `folder`: the defaults when missing or unreadable; a damaged
  // one is kept aside and said (core/src/keep_aside.h).
  static Settings load_from(const std::filesystem::path& folder);
  static Status save_to(const std::filesystem::path& folder, const Settings& settings);
  static Result<Settings> change_in(const std::filesystem::path& folder, const std::function<void(Settings&)>& change);

  bool operator==(const Settings&) const = default;
};

// The error every operation gives when there is no configuration folder.
Error no_config_folder();

// Moves the folder "tarvolk" in the application-support folder (left by earlier
// releases) to the configuration folder when the latter does not exist yet, then
// removes its old lock file "tarvolk.lock". Does nothing when `TARVOLK_CONFIG_DIR` is
// set (even empty). Only a failed rename is reported.
Status migrate_from_old_name();

// Who holds a folder's lock, as the system's lock table tells.
struct LockHolder {
  std::optional<int> pid;  // none: its process can't be known here (gone, or not ours to see)
  std::string command;     // its program's name and leading words ("kvtool share serve"); may be empty
  // "“kvtool share serve” (process 1234)", "process 1234" or "another process".
  std::string describe() const;
};

// Holds the exclusive advisory lock on "Kelvarun.lock" in the configuration folder
// for as long as it lives (the operating system drops it when the process ends).
class InstanceLock {
 public:
  // A held lock; none when another process holds it; an error when the check failed.
  static Result<std::optional<InstanceLock>> acquire();
  // The same in a given folder (created with its ancestors when missing).
  static Result<std::optional<InstanceLock>> acquire_in(const std::filesystem::path& folder);
  // Who holds the lock in `folder`; none when nobody does. Read from the system's lock table
  // (/proc/locks), so a look neither takes the lock nor opens, creates or writes its file.
  static Result<std::optional<LockHolder>> holder_in(const std::filesystem::path& folder);
  // The same in words ("“kvtool share serve” (process 1234)"); "another process" when it
  // can't be told.
  static std::string holder_words(const std::filesystem::path& folder);

  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

inline constexpr std::string_view kLockFile = "Kelvarun.lock";

}  // namespace kv::settings
