/*
 * Builds errors from messages or errno values and chains them with context. Each context call
 * wraps a copy of the current error as the cause of a new one, and to_string walks that chain from
 * the outermost message inwards. from_errno puts the system's number into the text, and
 * without_error_numbers can take it out again.
 */
#include "core/src/error.h"

#include <cerrno>
#include <cstring>

namespace kv {

Error::Error(std::string message, ErrorKind kind) : message_(std::move(message)), kind_(kind) {}

ErrorKind kind_from_errno(int err) {
  switch (err) {
    case ENOENT:
    // ENOTDIR means that a parent in the path is no folder, so nothing can exist at that path.
    case ENOTDIR:
      return ErrorKind::NotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorKind::PermissionDenied;
    case EEXIST:
      return ErrorKind::AlreadyExists;
    case EINVAL:
      return ErrorKind::InvalidInput;
    case ETIMEDOUT:
      return ErrorKind::TimedOut;
    case EINTR:
      return ErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP:
      return ErrorKind::Unsupported;
    case ECANCELED:
      return ErrorKind::Cancelled;
    default:
      return ErrorKind::Other;
  }
}

Error Error::from_errno(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  // ENOENT gives "No such file or directory (os error 2)".
  Error e(std::string(text) + " (os error " + std::to_string(err) + ")", kind_from_errno(err));
  e.os_code_ = err;
  return e;
}

Error Error::from_errno(int err, std::string context) { return from_errno(err).context(std::move(context)); }

Error Error::context(std::string message) const {
  // Kind and system code are carried outwards, so callers can test the outer error without walking
  // its causes.
  Error e(std::move(message), kind_);
  e.os_code_ = os_code_;
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
}

std::string without_error_numbers(std::string_view text) {
  static constexpr std::string_view kOpen = " (os error ";
  std::string out;
  size_t from = 0;
  for (;;) {
    size_t at = text.find(kOpen, from);
    if (at == std::string_view::npos) break;
    size_t end = at + kOpen.size();
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // Text such as " (os error x)" lacks the digits: it is copied up to end, and the search
    // resumes there, so the loop moves forward.
    if (end == at + kOpen.size() || end >= text.size() || text[end] != ')') {
      // Not a number in brackets: kept as it is.
      out.append(text.substr(from, end - from));
      from = end;
      continue;
    }
    // "denied (os error 13): x" becomes "denied: x"; the opening text, digits and bracket are
    // skipped.
    out.append(text.substr(from, at - from));
    from = end + 1;
  }
  out.append(text.substr(from));
  return out;
}

std::string Error::to_string() const {
  std::string out = message_;
  for (const Error* c = cause(); c; c = c->cause()) {
    out += ": ";
    out += c->message_;
  }
  return out;
}

}  // namespace kv
