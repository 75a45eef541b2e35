/*
 * Joins the line and its break in one buffer first, so that a single write can carry both.
 */
#include "core/src/say.h"

#include <unistd.h>

#include <cerrno>

#include <string>

namespace kv {

void write_stderr_line(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out += '\n';
  // A short write goes on from `done`; EINTR tries again, and another failure drops the rest.
  for (size_t done = 0; done < out.size();) {
    ssize_t n = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void say_on_stderr(std::string_view line) { write_stderr_line("Kelvarun: " + std::string(line)); }

}  // namespace kv
