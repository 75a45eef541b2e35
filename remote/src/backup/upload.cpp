/*
 * Appends one piece to a partial file and, when that piece completes the file, has it checked and
 * stored. prepare tests the request against the pending record and takes the claim before the file
 * is opened; write then copies the bytes in chunks, syncs them and answers with the new length. A
 * piece that doesn't start at the file's current end is answered with that end instead, so the
 * sender can resume from it.
 */
#include "remote/src/backup/upload.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/src/fs.h"
#include "remote/src/backup/backup.h"
#include "remote/src/blocking.h"

namespace kv::remote::backup {

namespace {

using protocol::Response;

// The destructor's body runs before the members go, so the descriptor is closed before the claim
// is given up.
struct Open {
  Place place;
  Pending pending;
  std::unique_ptr<WritingGuard> guard;
  int fd = -1;
  uint64_t length = 0;
  ~Open() {
    if (fd >= 0) ::close(fd);
  }
};

// Everything before the bytes: checks, the pending record, the claim and the open.
Result<std::unique_ptr<Open>> prepare(State& state, const std::string& peer, const protocol::Request::BackupWrite& r) {
  if (!is_sha256(r.sha256)) return Error("not a SHA-256");
  if (r.len > kMaxPiece) return Error("send at most " + std::to_string(kMaxPiece) + " bytes at a time");
  auto open = std::make_unique<Open>();
  KV_TRY(open->place, place(state, peer, r.drive));
  auto text = fs::read_file(open->place.pending(r.sha256));
  if (!text) return text.error().context("start the backup of this file first");
  auto pending = pending_from_json(*text);
  if (!pending) return pending.error().context("backup bookkeeping is damaged");
  open->pending = std::move(*pending);
  // The first test catches a sum that wraps past 64 bits: offset 2^64 - 1 with len 2 gives 1,
  // which the second test alone could accept.
  if (r.offset + r.len < r.offset || r.offset + r.len > open->pending.size) {
    return Error("that's more than the file's size");
  }
  std::shared_ptr<Backups> store;
  {
    std::lock_guard lock(state.mu);
    // Copied under the lock, so the claim and the file work below run without holding it.
    store = state.backups;
  }
  KV_TRY(open->guard, WritingGuard::claim(store, open->place.partial(r.sha256)));
  KV_TRY(open->fd, open_partial(open->place.partial(r.sha256)));
  struct stat st {};
  if (::fstat(open->fd, &st) != 0) return Error::from_errno(errno);
  open->length = static_cast<uint64_t>(st.st_size);
  return open;
}

// A write refused for want of room, told as the room check tells it: the drive named,
// with what its file system holds now.
Error refused_write(const Error& error, const std::string& drive, const Open& open) {
  // Only a full disk or an exhausted quota is retold as want of room; other errors pass unchanged.
  if (error.os_code() != ENOSPC && error.os_code() != EDQUOT) return error;
  uint64_t total = open.place.total_bytes, available = open.place.available_bytes;
  struct statvfs vfs {};
  if (::fstatvfs(open.fd, &vfs) == 0) {
    total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    available = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  }
  return Error(no_room(drive, total, available));
}

Status write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return ok();
}

}  // namespace

asio::awaitable<Result<Response>> write(std::shared_ptr<State> state, std::string peer,
                                        protocol::Request::BackupWrite r, protocol::RecvStream& stream) {
  asio::any_io_executor pool;
  {
    std::lock_guard lock(state->mu);
    pool = state->blocking;
  }
  // Borrows this coroutine's locals, which stay alive because the co_await below waits for the job
  // to end.
  auto prepare_job = [&] { return prepare(*state, peer, r); };
  auto opened = co_await on_pool(pool, std::move(prepare_job));
  if (!opened) co_return std::move(opened).error();
  std::unique_ptr<Open> open = std::move(*opened);
  if (open->length != r.offset) co_return Response(Response::BackupStatus{open->length, std::nullopt});

  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(r.len, 262'144)));
  uint64_t left = r.len;
  while (left > 0) {
    auto n = co_await stream.read_some(
        std::span<uint8_t>(buffer.data(), static_cast<size_t>(std::min<uint64_t>(left, buffer.size()))));
    if (!n) co_return std::move(n).error();
    // What was already appended stays in the partial file and counts in the length the next
    // request finds.
    if (*n == 0) co_return Error("the connection ended part way through");
    Status w = write_all(open->fd, buffer.data(), *n);
    if (!w) co_return refused_write(w.error(), r.drive, *open);
    left -= *n;
  }
  // Synced before the length is reported, so the sender isn't told of bytes that the sync refused.
  while (::fsync(open->fd) != 0) {
    if (errno != EINTR) co_return refused_write(Error::from_errno(errno), r.drive, *open);
  }
  const uint64_t received = r.offset + r.len;
  if (received < open->pending.size) co_return Response(Response::BackupStatus{received, std::nullopt});
  ::close(open->fd);
  // Marks it closed, or ~Open would close the same number again, perhaps after another file has
  // taken it.
  open->fd = -1;
  open->guard.reset();
  std::shared_ptr<Backups> store;
  {
    std::lock_guard lock(state->mu);
    store = state->backups;
  }
  auto finish_job = [&] { return finish(*store, open->place, r.sha256, open->pending); };
  auto done = co_await on_pool(pool, std::move(finish_job));
  if (!done) co_return std::move(done).error();
  co_return Response(Response::BackupStatus{received, std::move(*done)});
}

}  // namespace kv::remote::backup
