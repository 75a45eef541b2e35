#pragma once
// Lines on standard error, each written whole in one call, so that the lines of several
// threads never run into one another.

#include <string_view>

namespace kv {

// "Kelvarun: {line}" and a line break.
void say_on_stderr(std::string_view line);
// `line` as it stands, and a line break.
void write_stderr_line(std::string_view line);

}  // namespace kv
