// The demo file system: ids, handles, and never leaving its folder.

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <memory>

#include "core/src/process.h"
#include "core/tests/forked_child.h"
#include "nfs/src/local_fs.h"
#include "nfs/tests/test_support.h"

namespace kv::nfs::test {
namespace KV_UNITY_ID {

namespace fsys = std::filesystem;

// Runs one coroutine to its end on an io_context of its own. run() returns once no work is left,
// and get() then hands over the result or rethrows the coroutine's exception.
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
  // pread takes the offset as an argument and leaves the descriptor's own position alone.
  ssize_t n = ::pread(r.from_file->file->fd(), out.data(), out.size(), off_t(r.from_file->offset));
  // A short read is cut to what arrived and an error gives an empty string, so either shows up in
  // the caller's comparison.
  out.resize(n < 0 ? 0 : std::size_t(n));
  return out;
}

class LocalFs : public ::testing::Test {
 protected:
  // Only `root` is served. `base` also holds the "outside" folder, which nothing served may
  // reveal.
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
    // Both links lead to targets that exist, so a file system that followed them would succeed and
    // be caught.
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
    // The id of a link must not work as a folder, even where the link's target is a folder that
    // holds this name.
    EXPECT_FALSE(lookup(id.value(), "secret").ok()) << name;
    EXPECT_FALSE(await(fs->readdir(id.value(), 0, 10)).ok()) << name;
    EXPECT_EQ(await(fs->readlink(id.value())).value(), c.target.string()) << name;
  }
  // The path walk must stop at a link as well, here with NotDir.
  EXPECT_EQ(await(fs->path_to_id("/out-dir")).status(), Stat::NotDir);
}

TEST_F(LocalFs, NamesThatCouldLeaveTheFolder) {
  EXPECT_EQ(lookup(1, "..").value(), 1u);  // the root's parent is the root
  EXPECT_EQ(lookup(1, ".").value(), 1u);
  // The length 4 is given because the string would otherwise end at the NUL and test only "di".
  for (std::string name : {std::string("dir/file"), std::string("../outside"), std::string("di\0r", 4), std::string()})
    EXPECT_EQ(lookup(1, name).status(), Stat::NoEnt) << name;
  // Unlike a lookup of "..", which stays at the root, a path with ".." in it is refused.
  for (std::string path : {"/..", "/dir/../..", "/../outside"})
    EXPECT_EQ(await(fs->path_to_id(path)).status(), Stat::NoEnt) << path;
  auto dir = lookup(1, "dir");
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(lookup(dir.value(), "..").value(), 1u);
  // Empty parts of a path are skipped, so this names the same folder as "/dir".
  EXPECT_EQ(await(fs->path_to_id("//dir/")).value(), dir.value());
}

TEST_F(LocalFs, HandlesAndStaleIds) {
  auto file = lookup(lookup(1, "dir").value(), "file").value();
  Handle fh = fs->id_to_fh(file);
  ASSERT_EQ(fh.size(), 24u);
  EXPECT_EQ(fs->fh_to_id(fh).value(), file);
  // Opened on the very same folder, so the refusal shows that a handle belongs to the instance
  // that made it and not to the path.
  auto other = *LocalFolderFs::open(root.string());
  EXPECT_EQ(other->fh_to_id(fh).status(), Stat::BadHandle);  // another instance's handle
  EXPECT_EQ(await(fs->getattr(12345)).status(), Stat::Stale);
  // "public" from offset 2 leaves four bytes, fewer than the 100 asked for, so the read also
  // reports the end of the file.
  auto read = await(fs->read(file, 2, 100));
  EXPECT_EQ(bytes_of(read.value()), "blic");
  EXPECT_TRUE(read.value().eof);
  // The new file is made while the old one still exists, so the two cannot share an inode number
  // when the rename replaces one with the other.
  std::ofstream(root / "dir" / "file.new") << "replaced";
  fsys::rename(root / "dir" / "file.new", root / "dir" / "file");  // same name, another file
  EXPECT_EQ(await(fs->getattr(file)).status(), Stat::Stale);
}

}  // namespace
}  // namespace kv::nfs::test

namespace kv::nfs::test {
namespace KV_UNITY_ID {

// A fresh ext4 file system from a loop image in `base`, mounted in a child's private
// mount namespace and reached from here through /proc/PID/root, so that nothing of it is
// seen outside and it goes away with the child. The child holds it until dropped.
class Ext4Volume {
 public:
  explicit Ext4Volume(const fsys::path& base) {
    // The child reports its outcome through `ready`; `hold` carries no data and only keeps the
    // child waiting. O_CLOEXEC keeps both out of the tools the child runs.
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) {
      skip_ = "no pipe";
      return;
    }
    const fsys::path image = base / "ext4.img", at = base / "ext4";
    fsys::create_directories(at);
    { std::ofstream(image).close(); }
    // 16 << 20 is 16 MiB. Resizing an empty file sets its length without writing the blocks.
    fsys::resize_file(image, 16 << 20);
    child_ = std::make_unique<kv::testing::ForkedChild>([&] {
      ::close(ready[0]);
      ::close(hold[1]);
      auto tool = [](std::string program, std::vector<std::string> args) {
        auto r = process::run(
            {.program = std::move(program), .args = std::move(args), .time_limit = std::chrono::seconds(60)});
        return r.ok() ? (r->success() ? std::string() : program + ": " + r->err) : r.error().to_string();
      };
      std::string said;
      // A new namespace starts with the propagation settings of the old one, so the mounts are
      // made private before anything is mounted. Otherwise the volume could appear outside the
      // child.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        said = "no mount namespace";
      if (said.empty()) said = tool("/usr/sbin/mkfs.ext4", {"-q", "-F", image.string()});
      if (said.empty()) said = tool("/usr/bin/mount", {"-t", "ext4", "-o", "loop", image.string(), at.string()});
      if (said.empty()) said = "ready";
      (void)!::write(ready[1], said.data(), said.size());
      ::close(ready[1]);
      char c;
      // Blocks until the parent closes its end. That also happens if the parent dies, so the child
      // is not left behind.
      while (::read(hold[0], &c, 1) > 0) {
      }
      if (said == "ready") (void)tool("/usr/bin/umount", {at.string()});
      return 0;
    });
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    if (!child_->started()) ADD_FAILURE() << child_->report();
    bool complete = false;
    // Reads until the end of the pipe, which comes only because the parent has closed its own copy
    // of the writing end above.
    const std::string said = kv::testing::read_all(ready[0], std::chrono::seconds(120), &complete);
    ::close(ready[0]);
    if (said == "ready") {
      // relative_path drops the leading slash, since joining an absolute path would discard all
      // before it. "/tmp/x/ext4" becomes "/proc/PID/root/tmp/x/ext4".
      root_ = fsys::path("/proc") / std::to_string(child_->pid()) / "root" / at.relative_path();
    } else {
      // Tells apart a child that never started, one that died silently, one that gave a reason,
      // and one that did not answer in time.
      skip_ = !child_->started() ? child_->report()
              : complete         ? (said.empty() ? "the child died: " + child_->report() : said)
                                 : "no word from the child within 120 s: " + child_->report();
    }
  }
  ~Ext4Volume() {
    // Closing comes before waiting: the child unmounts and exits only once this end is closed.
    if (hold_ >= 0) ::close(hold_);
    if (child_ && child_->started() && child_->wait(std::chrono::seconds(60)) != 0) ADD_FAILURE() << child_->report();
  }
  Ext4Volume(const Ext4Volume&) = delete;
  Ext4Volume& operator=(const Ext4Volume&) = delete;

  // Where the mounted volume is seen from this process; empty when none could be made.
  const fsys::path& root() const { return root_; }
  const std::string& why_not() const { return skip_; }

 private:
  std::unique_ptr<kv::testing::ForkedChild> child_;
  int hold_ = -1;
  fsys::path root_;
  std::string skip_;
};

// ext4 hands a freed inode number to the next file made in the same group; the handle's
// generation is what tells the two files apart.
TEST_F(LocalFs, AnOldIdNeverReachesANewFileGivenTheSameInodeNumber) {
  Ext4Volume volume(base);
  // Making the volume needs rights and tools that a machine may lack, so the test is skipped there
  // and does not fail.
  if (volume.root().empty()) GTEST_SKIP() << "no ext4 volume here: " << volume.why_not();
  const fsys::path served = volume.root() / "served";
  fsys::create_directories(served / "dir");
  const fsys::path path = served / "dir" / "file";
  std::ofstream(path) << "older";
  auto ext4 = *LocalFolderFs::open(served.string());
  auto find = [&](FileId dir, const std::string& name) { return await(ext4->lookup(dir, name)); };
  FileId dir = find(1, "dir").value();
  FileId old = find(dir, "file").value();
  struct stat before, after;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  fsys::remove(path);
  std::ofstream(path) << "newer";
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // The whole test rests on the number being reused. With different inode numbers the checks below
  // would prove nothing about generations.
  ASSERT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(await(ext4->getattr(old)).status(), Stat::Stale);
  EXPECT_EQ(await(ext4->read(old, 0, 100)).status(), Stat::Stale);
  EXPECT_EQ(await(ext4->readlink(old)).status(), Stat::Stale);
  FileId fresh = find(dir, "file").value();
  EXPECT_NE(fresh, old);
  EXPECT_EQ(bytes_of(await(ext4->read(fresh, 0, 100)).value()), "newer");
  // A listing must give the same id as a lookup, and its single entry shows that "." and ".." are
  // not included.
  auto page = await(ext4->readdir(dir, 0, 10));
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page.value().entries.size(), 1u);
  EXPECT_EQ(page.value().entries[0].fileid, fresh);
  // A handle given out for a file never resolves to the one made after it either.
  Handle kept = ext4->id_to_fh(fresh);
  fsys::remove(path);
  std::ofstream(path) << "newest";
  auto resolved = ext4->fh_to_id(kept);
  // Two outcomes are right: the handle is refused as stale at once, or it gives an id that is
  // stale when used.
  if (resolved.ok()) EXPECT_EQ(await(ext4->getattr(resolved.value())).status(), Stat::Stale);
  else EXPECT_EQ(resolved.status(), Stat::Stale);
  // Dropped before `volume` is destroyed, as files still open on the volume would keep the child
  // from unmounting it.
  ext4.reset();
}

}  // namespace
}  // namespace kv::nfs::test
