#pragma once
// Damaged state files: moved out of the way, never deleted, so that their subsystem can
// start without them and the owner can still look at what was there. State files that
// can't be read (permissions, I/O, anything but a plain file in their place): left where
// they are and never written over. Every reader of a state file goes through
// `read_state_file` (or `read_state_bytes` and `set_aside_damaged`, for a reader that
// judges the bytes itself), so that each such file is kept, said on standard error, and
// handed to the program's menu the same way. A writer acts on what it has itself read:
// before each save or removal it reads the file again, and refuses when that read fails,
// so a file that became readable is taken up, and no verdict outlives the read that made it.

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
// it: what the owner lost, and where the damaged copy now is. Or, `unread`, a state file
// that couldn't be read and is left where it is (`kept_as`), unwritten.
struct SetAside {
  std::string lost;
  std::filesystem::path kept_as;
  bool unread = false;
  bool operator==(const SetAside&) const = default;
};

// Where the line about a damaged file goes; none: standard error, after "Kelvarun: ".
using SayLine = std::function<void(const std::string&)>;

// Keeps the damaged file `path` aside and says so: "{name} is damaged: {why}; kept it as
// {name}.damaged and {then}" (`shown`, when given, names the file in place of its own
// name, and the kept copy by its whole path). When `lost` is not empty (the owner has
// something to redo), the program's listener, if one is installed, is handed {lost,
// kept_as}. A file that can't be moved stays where it is and the error is given: nothing
// may be written over it.
Result<std::filesystem::path> set_aside_damaged(const std::filesystem::path& path, const Error& why,
                                                const std::string& lost, std::string_view then = "started without it",
                                                const SayLine& say = {}, std::string_view shown = {});

// What the owner is told of a state file that can't be read.
std::string unread_text(const std::filesystem::path& path);

// Reads the bytes of the state file `path`: none when it is missing. One that can't be
// read (permissions, I/O, not a plain file) is an error ("couldn't read {name}: ...") and
// stays where it is, since what it holds may still be whole. The first failed read of a
// file is said (on standard error, or to `say`) and handed to the program's listener as
// unread; the first read that succeeds after it tells the listener the file reads again.
Result<std::optional<std::string>> read_state_bytes(const std::filesystem::path& path, const SayLine& say = {});

// Whether a read of `path` was said to fail, and none has succeeded since. What the
// listener is told comes in the order things happened on each thread, not across them: a
// listener that hears later, on another thread, asks this before it shows or drops a line.
bool said_unreadable(const std::filesystem::path& path);

// Removes the state file `path` after reading it again: a missing one is no error, one
// that can't be read stays and is refused ("couldn't read {name}: ..."), and so is one
// that can't be removed ("couldn't remove {name}: ...").
Status remove_state_file(const std::filesystem::path& path);

// Reads the state file `path` and gives its bytes to `parse` (Result<T>(std::string_view)).
// Missing: none. Refused by `parse`: set aside and said (above), then none. One that
// can't be read: the error of `read_state_bytes`.
template <class T, class Parse>
Result<std::optional<T>> read_state_file(const std::filesystem::path& path, Parse parse, const std::string& lost,
                                         const SayLine& say = {}) {
  KV_TRY(auto bytes, read_state_bytes(path, say));
  if (!bytes) return std::optional<T>();
  Result<T> parsed = parse(std::string_view(*bytes));
  if (parsed) return std::optional<T>(std::move(*parsed));
  auto aside = set_aside_damaged(path, parsed.error(), lost, "started without it", say);
  if (!aside) return aside.error();
  return std::optional<T>();
}

// The program's ear for damaged state files: while one lives, every file set aside with
// something lost (on any thread) is handed to `heard`, on that thread, and every file told
// unread that reads again is handed to `read_again` (the `kept_as` it was told with). The
// latest one installed hears; it hands the ear back to the one before when it goes.
class SetAsideListener {
 public:
  explicit SetAsideListener(std::function<void(const SetAside&)> heard,
                            std::function<void(const std::filesystem::path&)> read_again = {});
  ~SetAsideListener();
  SetAsideListener(const SetAsideListener&) = delete;
  SetAsideListener& operator=(const SetAsideListener&) = delete;

 private:
  std::function<void(const SetAside&)> heard_;
  std::function<void(const std::filesystem::path&)> read_again_;
  SetAsideListener* before_ = nullptr;
  friend void tell_listener(const SetAside&);
  friend void tell_read_again(const std::filesystem::path&);
};

// For tests: while one lives, `read_state_bytes` reads through `read` in place of the
// file system (a reader failing as a damaged disk or a file of another owner would).
class StateReaderForTests {
 public:
  explicit StateReaderForTests(std::function<Result<std::string>(const std::filesystem::path&)> read);
  ~StateReaderForTests();
  StateReaderForTests(const StateReaderForTests&) = delete;
  StateReaderForTests& operator=(const StateReaderForTests&) = delete;
};

}  // namespace kv::fs
