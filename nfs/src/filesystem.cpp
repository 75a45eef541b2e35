/*
 * Default versions of the FileSystem operations that an implementation need not write itself. The
 * listing variants go through the virtual readdir and fsinfo through getattr, so an override of
 * those also serves these.
 */
#include "nfs/src/filesystem.h"

#include <chrono>

namespace kv::nfs {

asio::awaitable<Answer<DirPageSimple>> FileSystem::readdir_simple(FileId dir, std::size_t count) {
  auto page = co_await readdir(dir, 0, count);
  if (!page.ok()) co_return page.status();
  DirPageSimple simple;
  simple.end = page.value().end;
  for (auto& e : page.value().entries) simple.entries.push_back({e.fileid, std::move(e.name)});
  co_return simple;
}

asio::awaitable<Answer<DirPage>> FileSystem::readdir_verified(FileId dir, FileId start_after, CookieVerifier,
                                                              std::size_t max_entries) {
  co_return co_await readdir(dir, start_after, max_entries);
}

asio::awaitable<Answer<FsInfo>> FileSystem::fsinfo(FileId id) {
  // Fetched only to refuse ids that getattr does not know; the attributes themselves are dropped.
  auto attr = co_await getattr(id);
  if (!attr.ok()) co_return attr.status();
  co_return FsInfo{};
}

std::array<std::uint8_t, 8> FileSystem::serverid() {
  // The time this process started serving, the usual write verifier.
  static const std::uint64_t started =
      std::uint64_t(std::chrono::system_clock::now().time_since_epoch().count());
  std::array<std::uint8_t, 8> id{};
  // The lowest byte goes first. `started` is set once, on the first call, so the result stays the
  // same until the process ends.
  for (int i = 0; i < 8; ++i) id[i] = std::uint8_t(started >> (8 * i));
  return id;
}

}  // namespace kv::nfs
