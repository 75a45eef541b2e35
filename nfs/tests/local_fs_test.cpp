// The demo file system: ids, handles, and never leaving its folder.

#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <fstream>

#include "nfs/src/local_fs.h"
#include "nfs/tests/test_support.h"

namespace kv::nfs::test {
namespace {

namespace fsys = std::filesystem;

template <class T>
T await(asio::awaitable<T> op) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return f.get();
}

// The bytes a read gave, from memory or from its file.
std::string bytes_of(const ReadResult& r) {
  if (!r.from_file) return std::string(r.data.begin(), r.data.end());
  std::string out(r.from_file->length, '\0');
  ssize_t n = ::pread(r.from_file->file->fd(), out.data(), out.size(), off_t(r.from_file->offset));
  out.resize(n < 0 ? 0 : std::size_t(n));
  return out;
}

class LocalFs : public ::testing::Test {
 protected:
  fsys::path base, root;
  std::shared_ptr<LocalFolderFs> fs;

  void SetUp() override {
    char tmpl[] = "/tmp/kv-nfs-local-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base = tmpl;
    root = base / "served";
    fsys::create_directories(root / "dir");
    fsys::create_directories(base / "outside");
    std::ofstream(base / "outside" / "secret") << "private";
    std::ofstream(root / "dir" / "file") << "public";
    fsys::create_symlink(base / "outside", root / "out-dir");
    fsys::create_symlink(base / "outside" / "secret", root / "out-file");
    fs = *LocalFolderFs::open(root.string());
  }
  void TearDown() override { fsys::remove_all(base); }

  Answer<FileId> lookup(FileId dir, const std::string& name) { return await(fs->lookup(dir, name)); }
};

TEST_F(LocalFs, LinksAreShownButNeverFollowed) {
  struct Case {
    std::string name;
    fsys::path target;
  };
  for (const Case& c : {Case{"out-dir", base / "outside"}, Case{"out-file", base / "outside" / "secret"}}) {
    const std::string& name = c.name;
    auto id = lookup(1, name);
    ASSERT_TRUE(id.ok()) << name;
    EXPECT_EQ(await(fs->getattr(id.value())).value().type, FileType::Lnk) << name;
    EXPECT_FALSE(await(fs->read(id.value(), 0, 100)).ok()) << name;
    EXPECT_FALSE(lookup(id.value(), "secret").ok()) << name;
    EXPECT_FALSE(await(fs->readdir(id.value(), 0, 10)).ok()) << name;
    EXPECT_EQ(await(fs->readlink(id.value())).value(), c.target.string()) << name;
  }
  EXPECT_EQ(await(fs->path_to_id("/out-dir")).status(), Stat::NotDir);
}

TEST_F(LocalFs, NamesThatCouldLeaveTheFolder) {
  EXPECT_EQ(lookup(1, "..").value(), 1u);  // the root's parent is the root
  EXPECT_EQ(lookup(1, ".").value(), 1u);
  for (std::string name : {std::string("dir/file"), std::string("../outside"), std::string("di\0r", 4), std::string()})
    EXPECT_EQ(lookup(1, name).status(), Stat::NoEnt) << name;
  for (std::string path : {"/..", "/dir/../..", "/../outside"})
    EXPECT_EQ(await(fs->path_to_id(path)).status(), Stat::NoEnt) << path;
  auto dir = lookup(1, "dir");
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(lookup(dir.value(), "..").value(), 1u);
  EXPECT_EQ(await(fs->path_to_id("//dir/")).value(), dir.value());
}

TEST_F(LocalFs, HandlesAndStaleIds) {
  auto file = lookup(lookup(1, "dir").value(), "file").value();
  Handle fh = fs->id_to_fh(file);
  ASSERT_EQ(fh.size(), 24u);
  EXPECT_EQ(fs->fh_to_id(fh).value(), file);
  auto other = *LocalFolderFs::open(root.string());
  EXPECT_EQ(other->fh_to_id(fh).status(), Stat::BadHandle);  // another instance's handle
  EXPECT_EQ(await(fs->getattr(12345)).status(), Stat::Stale);
  auto read = await(fs->read(file, 2, 100));
  EXPECT_EQ(bytes_of(read.value()), "blic");
  EXPECT_TRUE(read.value().eof);
  std::ofstream(root / "dir" / "file.new") << "replaced";
  fsys::rename(root / "dir" / "file.new", root / "dir" / "file");  // same name, another file
  EXPECT_EQ(await(fs->getattr(file)).status(), Stat::Stale);
}

}  // namespace
}  // namespace kv::nfs::test

namespace kv::nfs::test {
namespace {

TEST_F(LocalFs, AnOldIdNeverReachesANewFileGivenTheSameInodeNumber) {
  FileId dir = lookup(1, "dir").value();
  const fsys::path path = root / "dir" / "file";
  // ext4 hands a freed inode number to the next file made (tmpfs never does);
  // others making files at the same time may take it first, so try a few times.
  FileId old = 0;
  bool reused = false;
  for (int attempt = 0; attempt < 50 && !reused; ++attempt) {
    old = lookup(dir, "file").value();
    struct stat before, after;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    fsys::remove(path);
    std::ofstream(path) << "newer";
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    reused = after.st_ino == before.st_ino;
  }
  if (!reused) GTEST_SKIP() << "no new file got a freed inode number here";
  EXPECT_EQ(await(fs->getattr(old)).status(), Stat::Stale);
  EXPECT_EQ(await(fs->read(old, 0, 100)).status(), Stat::Stale);
  EXPECT_EQ(await(fs->readlink(old)).status(), Stat::Stale);
  FileId fresh = lookup(dir, "file").value();
  EXPECT_NE(fresh, old);
  EXPECT_EQ(bytes_of(await(fs->read(fresh, 0, 100)).value()), "newer");
  auto page = await(fs->readdir(dir, 0, 10));
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page.value().entries.size(), 1u);
  EXPECT_EQ(page.value().entries[0].fileid, fresh);
}

}  // namespace
}  // namespace kv::nfs::test
