#pragma once
// Damaged state files: moved out of the way, never deleted, so that their subsystem can
// start without them and the owner can still look at what was there. Every reader of a
// state file goes through `read_state_file` (or `set_aside_damaged`, for a reader that
// judges the bytes itself), so that each damaged file is kept, said on standard error,
// and handed to the program's menu the same way.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/error.h"
#include "core/src/fs.h"

namespace kv::fs {

// Moves a damaged file out of the way without ever overwriting: to "{name}.damaged",
// or "{name}.damaged-2", "-3", ... when that is taken. Gives the name it now has.
Result<std::filesystem::path> keep_aside(const std::filesystem::path& path);

// A damaged state file that was kept aside so that its subsystem could start without
// it: what the owner lost, and where the damaged copy now is.
struct SetAside {
  std::string lost;
  std::filesystem::path kept_as;
  bool operator==(const SetAside&) const = default;
};

// Where the line about a damaged file goes; none: standard error, after "Kelvarun: ".
using SayLine = std::function<void(const std::string&)>;

// Keeps the damaged file `path` aside and says so: "{name} is damaged: {why}; kept it as
// {name}.damaged and {then}". When `lost` is not empty (the owner has something to
// redo), the program's listener, if one is installed, is handed {lost, kept_as}. A file
// that can't be moved stays where it is and the error is given: nothing may be written
// over it.
Result<std::filesystem::path> set_aside_damaged(const std::filesystem::path& path, const Error& why,
                                                const std::string& lost, std::string_view then = "started without it",
                                                const SayLine& say = {});

// Reads the state file `path` and gives its bytes to `parse` (Result<T>(std::string_view)).
// Missing: none. Refused by `parse`: set aside and said (above), then none. A file that
// can't be read (permissions, I/O) is an error and stays where it is, since what it
// holds may still be whole.
template <class T, class Parse>
Result<std::optional<T>> read_state_file(const std::filesystem::path& path, Parse parse, const std::string& lost,
                                         const SayLine& say = {}) {
  auto bytes = read_file(path);
  if (!bytes) {
    if (bytes.error().kind() == ErrorKind::NotFound) return std::optional<T>();
    return bytes.error().context("couldn't read " + path.filename().string());
  }
  Result<T> parsed = parse(std::string_view(*bytes));
  if (parsed) return std::optional<T>(std::move(*parsed));
  auto aside = set_aside_damaged(path, parsed.error(), lost, "started without it", say);
  if (!aside) return aside.error();
  return std::optional<T>();
}

// The program's ear for damaged state files: while one lives, every file set aside with
// something lost (on any thread) is handed to `heard`, on that thread. The latest one
// installed hears; it hands the ear back to the one before when it goes.
class SetAsideListener {
 public:
  explicit SetAsideListener(std::function<void(const SetAside&)> heard);
  ~SetAsideListener();
  SetAsideListener(const SetAsideListener&) = delete;
  SetAsideListener& operator=(const SetAsideListener&) = delete;

 private:
  std::function<void(const SetAside&)> heard_;
  SetAsideListener* before_ = nullptr;
  friend void tell_listener(const SetAside&);
};

}  // namespace kv::fs
