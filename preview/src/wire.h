#pragma once
// What the preview helper process is asked and what it writes to its parent: the step it waits on, each
// result, and an end mark. Little-endian binary records:
//   'S' seconds:u16 len:u16 text         a step (seconds: its own deadline; 0: shares the last)
//   'R' index:u32 1 w:u32 h:u32 len:u32 jpeg
//   'R' index:u32 0 kind:u8 count:u8 (len:u32 text)*   an error, outermost text first
//   'E'                                  the end

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/error.h"
#include "preview/src/preview.h"

namespace kv::preview::wire {

// A request to the helper: count:u32 (len:u32 text)*, the words of its command line.
std::string request(const std::vector<std::string>& words);
// Reads one request from `fd`; none at the end of input or on nonsense.
std::optional<std::vector<std::string>> read_request(int fd);

std::string step(std::string_view text, uint32_t seconds);
std::string result(uint32_t index, const Result<Preview>& r);
std::string end();

struct Step {
  std::string text;
  uint32_t seconds = 0;
};
struct Entry {
  uint32_t index = 0;
  Result<Preview> value = Error("");
};
struct End {};
using Message = std::variant<Step, Entry, End>;

// Takes one whole message off the front of `buf`: none while it is incomplete, an error
// when the bytes make no sense.
Result<std::optional<Message>> take(std::string& buf);

}  // namespace kv::preview::wire
