// The server with the demo file system, checked by a real NFS client: libnfs's
// command-line tools and its raw RPC interface.

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

extern "C" {
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-mount.h>
#include <nfsc/libnfs-raw-nfs.h>
}

#include "core/src/process.h"
#include "core/tests/tool_process.h"
#include "nfs/src/dispatch.h"
#include "nfs/src/local_fs.h"
#include "nfs/tests/test_support.h"

namespace kv::nfs::test {
namespace KV_UNITY_ID {

namespace fsys = std::filesystem;

constexpr const char* kExport = "c0ffee0123456789abcdef0123456789";

// The stream is a temporary, so the file is flushed and closed by the time this returns and the
// server can read all of it. An existing file is replaced.
void write_file(const fsys::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string read_local(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A folder with nested folders, an empty file, a name with a space and a file of
// a few MiB of random bytes (more than one READ).
class LocalTree : public ::testing::Test {
 protected:
  fsys::path root;
  std::shared_ptr<LocalFolderFs> fs;
  // Serves `fs` on a port of its own, which the tests read through served->port().
  std::unique_ptr<Served> served;

  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kv-nfs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    fsys::create_directories(root / "photos" / "2024");
    fsys::create_directories(root / "empty dir");
    write_file(root / "notes.txt", "first line\nsecond line\n");
    write_file(root / "zero", "");
    write_file(root / "photos" / "with space.jpg", std::string(70000, 'j'));
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    // 3 * 1048576 + 123 = 3145851 bytes. The odd tail makes the last READ a short one, which would
    // show an error in the end-of-file handling.
    std::string big(3 * 1024 * 1024 + 123, '\0');
    for (char& c : big) c = char(rng());
    write_file(root / "photos" / "2024" / "big.bin", big);
    auto opened = LocalFolderFs::open(root.string());
    ASSERT_TRUE(opened.ok());
    fs = *opened;
    ServerOptions options;
    options.export_name = kExport;
    served = std::make_unique<Served>(fs, options);
  }
  // The server goes first, so that it is no longer serving the folder while the folder is being
  // deleted.
  void TearDown() override {
    served.reset();
    fsys::remove_all(root);
  }

  // Both ports are the same because one listener answers MOUNT and NFS. Naming them in the URL
  // spares libnfs from asking a portmapper. `path` is empty for the export itself or starts with a
  // slash, as in "/notes.txt".
  std::string url(const std::string& path) const {
    return "nfs://127.0.0.1/" + std::string(kExport) + path + "?version=3&nfsport=" +
           std::to_string(served->port()) + "&mountport=" + std::to_string(served->port());
  }

  // A tool that could not be run fails the test here and gives a default Output. A tool that ran
  // and reported an error is an ordinary result, which the caller judges with success(), since
  // some tests expect the tool to fail.
  process::Output run(const std::string& tool, std::vector<std::string> args) {
    auto out = process::run({.program = "/usr/bin/" + tool, .args = std::move(args),
                             .time_limit = std::chrono::seconds(30)});
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().to_string());
    return out.ok() ? *out : process::Output{};
  }
};

TEST_F(LocalTree, NfsLsListsTheWholeTree) {
  auto out = run("nfs-ls", {"-R", url("")});
  ASSERT_TRUE(out.success()) << out.err;
  // Lines are "mode nlink uid gid size path"; the path may hold spaces.
  std::set<std::string> listed;
  std::istringstream lines(out.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string word;
    // Skips mode, nlink, uid, gid and size. The rest of the line is then read whole, so
    // "photos/with space.jpg" stays one path; std::ws drops only the blanks in front of it.
    for (int i = 0; i < 5; ++i) words >> word;
    std::string path;
    std::getline(words >> std::ws, path);
    listed.insert(path);
  }
  std::set<std::string> expected;
  // The iterator visits folders as well as files, so "photos" and "empty dir" must be listed too.
  // Paths are made relative to the root to match the tool's form, and the sets make the order of
  // listing irrelevant.
  for (auto& e : fsys::recursive_directory_iterator(root)) expected.insert(fsys::relative(e.path(), root).string());
  EXPECT_EQ(listed, expected);
}

TEST_F(LocalTree, NfsCatGivesIdenticalBytes) {
  // The sizes cover 23 bytes, no bytes at all, several MiB and 70000 bytes, the last under a name
  // that has a space in the URL.
  for (const char* rel : {"notes.txt", "zero", "photos/2024/big.bin", "photos/with space.jpg"}) {
    auto out = run("nfs-cat", {url("/" + std::string(rel))});
    EXPECT_TRUE(out.success()) << rel << ": " << out.err;
    // Compared inside EXPECT_TRUE so that a mismatch prints only the size and not megabytes of
    // binary data.
    EXPECT_TRUE(out.out == read_local(root / rel)) << rel << ": " << out.out.size() << " bytes";
  }
}

TEST_F(LocalTree, MountingASubfolderServesItsFiles) {
  // "/export/photos" hands "/photos" to the file system as the mounted folder.
  auto out = run("nfs-cat", {url("/photos/2024/big.bin")});
  EXPECT_TRUE(out.success());
  // Without -R only the direct children of the mounted folder are listed. Seeing "with space.jpg"
  // but not "notes.txt" therefore shows that the mount began at "photos" and not at the export's
  // root.
  auto ls = run("nfs-ls", {"nfs://127.0.0.1/" + std::string(kExport) + "/photos?version=3&nfsport=" +
                               std::to_string(served->port()) + "&mountport=" + std::to_string(served->port())});
  EXPECT_TRUE(ls.success()) << ls.err;
  EXPECT_NE(ls.out.find("with space.jpg"), std::string::npos);
  EXPECT_EQ(ls.out.find("notes.txt"), std::string::npos);
}

TEST_F(LocalTree, NfsCpCannotWrite) {
  // The name is the root's own path plus a suffix, so the source lies beside the served tree.
  // TearDown does not reach it, which is why the test removes it itself.
  fsys::path local = root.string() + "-src.txt";
  write_file(local, "new bytes");
  auto out = run("nfs-cp", {local.string(), url("/copied.txt")});
  fsys::remove(local);
  EXPECT_FALSE(out.success());
  EXPECT_NE(out.err.find("NFS3ERR_ROFS"), std::string::npos) << out.err;
  // The error text alone would not show that the server left the folder untouched.
  EXPECT_FALSE(fsys::exists(root / "copied.txt"));
}

TEST_F(LocalTree, AnotherExportNameIsRefused) {
  // substr(1) drops the first character, leaving 31 of the 32. Such a near miss would get through
  // a comparison that looked only at the end of the name.
  auto out = run("nfs-ls", {"nfs://127.0.0.1/" + std::string(kExport).substr(1) + "?version=3&nfsport=" +
                                std::to_string(served->port()) + "&mountport=" + std::to_string(served->port())});
  EXPECT_FALSE(out.success());
  EXPECT_NE(out.err.find("MNT3ERR_ACCES"), std::string::npos) << out.err;
}

// libnfs's raw RPC interface, driven synchronously.
class RawRpc {
 public:
  // The two levels are kept apart because a refusal such as NFS3ERR_ROFS is still a successful
  // RPC: rpc_status is RPC_STATUS_SUCCESS and only `status` tells of the refusal. A field left at
  // -1 was never filled in by the callback.
  struct Outcome {
    int rpc_status = -1;  // RPC_STATUS_*
    int status = -1;      // the nfsstat3 / mountstat3 leading the result
    std::string error;
  };

  explicit RawRpc(std::uint16_t port) : rpc_(rpc_init_context()) {
    Waiter w;
    // Connects for NFS, program 100003, version 3. The same connection later carries the MOUNT
    // calls, as the server answers both programs on one port. The waiter is on the stack, and pump
    // runs the connection until the callback has filled it.
    EXPECT_EQ(rpc_connect_port_async(rpc_, "127.0.0.1", port, 100003, 3, callback, &w), 0);
    pump(w);
    EXPECT_EQ(w.out.rpc_status, RPC_STATUS_SUCCESS) << w.out.error;
  }
  ~RawRpc() { rpc_destroy_context(rpc_); }

  rpc_context* get() { return rpc_; }

  // Starts a call with `start(callback, waiter)` and waits for its answer;
  // `on_result` sees the decoded result of a successful call.
  template <class Start>
  Outcome call(Start start, std::function<void(void*)> on_result = nullptr) {
    Waiter w;
    w.on_result = std::move(on_result);
    // A result of 0 means only that the call was queued. pump does the sending and receiving, and
    // the callback runs inside it on this thread, so the waiter needs no lock.
    EXPECT_EQ(start(callback, &w), 0);
    pump(w);
    return w.out;
  }

  // Returns the root handle of the mounted folder, or an empty one if the mount was refused;
  // `status`, when given, receives the MOUNT status. The const_cast is there because libnfs takes
  // a plain char*.
  Handle mount(const std::string& path, int* status = nullptr) {
    Handle fh;
    auto out = call([&](rpc_cb cb, void* w) { return rpc_mount3_mnt_async(rpc_, cb, const_cast<char*>(path.c_str()), w); },
                    [&](void* data) {
                      auto* res = static_cast<mountres3*>(data);
                      // The union holds a handle only when the status is MNT3_OK. Its bytes are
                      // copied here because libnfs owns the decoded result and releases it after
                      // the callback.
                      if (res->fhs_status == MNT3_OK) {
                        auto& h = res->mountres3_u.mountinfo.fhandle;
                        fh.assign(h.fhandle3_val, h.fhandle3_val + h.fhandle3_len);
                      }
                    });
    if (status) *status = out.status;
    return fh;
  }

 private:
  struct Waiter {
    bool done = false;
    Outcome out;
    std::function<void(void*)> on_result;
  };

  // libnfs passes the decoded result in `data` on success and a message text on an error, so the
  // status has to be looked at before the cast.
  static void callback(rpc_context*, int status, void* data, void* private_data) {
    auto* w = static_cast<Waiter*>(private_data);
    w->done = true;
    w->out.rpc_status = status;
    if (status == RPC_STATUS_SUCCESS) {
      // The results used here begin with their status enum, so one read as an int serves every
      // reply type. If there is no data, `status` stays -1.
      if (data) w->out.status = *static_cast<int*>(data);
      if (data && w->on_result) w->on_result(data);
    } else if (data) {
      w->out.error = static_cast<const char*>(data);
    }
  }

  void pump(Waiter& w) {
    // At most 200 rounds of 50 ms, so a silent server fails the test after about ten seconds
    // instead of hanging it.
    for (int i = 0; i < 200 && !w.done; ++i) {
      // The descriptor and the events are asked for anew each round, because libnfs wants to write
      // only while it has output queued. A poll that times out gives revents 0, and rpc_service is
      // still called with that.
      pollfd p{rpc_get_fd(rpc_), short(rpc_which_events(rpc_)), 0};
      if (::poll(&p, 1, 50) < 0) break;
      if (rpc_service(rpc_, p.revents) < 0) break;
    }
    EXPECT_TRUE(w.done) << "no answer";
  }

  rpc_context* rpc_;
};

// The result borrows the bytes of `h`, so the handle must outlive it and must not be resized while
// it is in use.
nfs_fh3 as_fh(Handle& h) {
  nfs_fh3 fh{};
  fh.data.data_len = u_int(h.size());
  fh.data.data_val = reinterpret_cast<char*>(h.data());
  return fh;
}

TEST_F(LocalTree, RawEveryChangeGetsAReadOnlyAnswer) {
  RawRpc rpc(served->port());
  Handle root_fh = rpc.mount("/" + std::string(kExport));
  ASSERT_EQ(root_fh.size(), 24u);
  // The handle is taken straight from the file system object, with 1 as the root's id, so the test
  // needs no LOOKUP over the wire.
  Handle file_fh = fs->id_to_fh(fs->lookup_now(1, "notes.txt").value());
  nfs_fh3 dir = as_fh(root_fh), file = as_fh(file_fh);
  // Writable arrays, because the libnfs argument structs hold plain char pointers. "notes.txt"
  // exists and "made-here" does not, so a server that did carry out a removal or a creation would
  // leave a visible trace.
  char name[] = "made-here", other[] = "notes.txt", target[] = "/etc/passwd", data[] = "xyz";
  rpc_context* c = rpc.get();

  struct Case {
    const char* name;
    std::function<int(rpc_cb, void*)> start;
  };
  // Each entry builds its own arguments and starts one call. The lambdas capture this test's
  // locals by reference, so they may run only within it.
  std::vector<Case> cases = {
      {"SETATTR", [&](rpc_cb cb, void* w) { SETATTR3args a{}; a.object = file; a.new_attributes.mode.set_it = 1;
                                             a.new_attributes.mode.set_mode3_u.mode = 0777;
                                             return rpc_nfs3_setattr_async(c, cb, &a, w); }},
      {"WRITE", [&](rpc_cb cb, void* w) { WRITE3args a{}; a.file = file; a.count = 3; a.stable = FILE_SYNC;
                                           a.data.data_len = 3; a.data.data_val = data;
                                           return rpc_nfs3_write_async(c, cb, &a, w); }},
      {"CREATE", [&](rpc_cb cb, void* w) { CREATE3args a{}; a.where.dir = dir; a.where.name = name;
                                            a.how.mode = UNCHECKED; return rpc_nfs3_create_async(c, cb, &a, w); }},
      {"CREATE exclusive", [&](rpc_cb cb, void* w) { CREATE3args a{}; a.where.dir = dir; a.where.name = name;
                                                      // An exclusive create carries a verifier where the
                                                      // other modes carry attributes. Its body is
                                                      // therefore laid out differently and has to be
                                                      // decoded separately before it can be refused.
                                                      a.how.mode = EXCLUSIVE;
                                                      return rpc_nfs3_create_async(c, cb, &a, w); }},
      {"MKDIR", [&](rpc_cb cb, void* w) { MKDIR3args a{}; a.where.dir = dir; a.where.name = name;
                                           return rpc_nfs3_mkdir_async(c, cb, &a, w); }},
      {"SYMLINK", [&](rpc_cb cb, void* w) { SYMLINK3args a{}; a.where.dir = dir; a.where.name = name;
                                             a.symlink.symlink_data = target;
                                             return rpc_nfs3_symlink_async(c, cb, &a, w); }},
      {"MKNOD", [&](rpc_cb cb, void* w) { MKNOD3args a{}; a.where.dir = dir; a.where.name = name;
                                           a.what.type = NF3FIFO; return rpc_nfs3_mknod_async(c, cb, &a, w); }},
      {"REMOVE", [&](rpc_cb cb, void* w) { REMOVE3args a{}; a.object.dir = dir; a.object.name = other;
                                            return rpc_nfs3_remove_async(c, cb, &a, w); }},
      {"RMDIR", [&](rpc_cb cb, void* w) { RMDIR3args a{}; a.object.dir = dir; a.object.name = const_cast<char*>("photos");
                                           return rpc_nfs3_rmdir_async(c, cb, &a, w); }},
      {"RENAME", [&](rpc_cb cb, void* w) { RENAME3args a{}; a.from.dir = dir; a.from.name = other;
                                            a.to.dir = dir; a.to.name = name;
                                            return rpc_nfs3_rename_async(c, cb, &a, w); }},
      {"LINK", [&](rpc_cb cb, void* w) { LINK3args a{}; a.file = file; a.link.dir = dir; a.link.name = name;
                                          return rpc_nfs3_link_async(c, cb, &a, w); }},
      {"COMMIT", [&](rpc_cb cb, void* w) { COMMIT3args a{}; a.file = file; return rpc_nfs3_commit_async(c, cb, &a, w); }},
  };
  for (auto& k : cases) {
    auto out = rpc.call(k.start);
    // The RPC must succeed and the refusal must come as an NFS status. A server that rejected the
    // procedure itself would fail here.
    EXPECT_EQ(out.rpc_status, RPC_STATUS_SUCCESS) << k.name << ": " << out.error;
    EXPECT_EQ(out.status, NFS3ERR_ROFS) << k.name;
  }
  // A read-only answer could still follow a change that was made, so the folder is checked as
  // well: nothing new, the file's text and mode of answer aside, and "photos" still there.
  EXPECT_FALSE(fsys::exists(root / name));
  EXPECT_EQ(read_local(root / "notes.txt"), "first line\nsecond line\n");
  EXPECT_TRUE(fsys::exists(root / "photos"));
}

TEST_F(LocalTree, RawHandlesOfABadLengthOrAnotherServerAreBad) {
  RawRpc rpc(served->port());
  Handle root_fh = rpc.mount("/" + std::string(kExport));
  ASSERT_EQ(root_fh.size(), 24u);
  // Three wrong handles: 23 bytes, 25 bytes, and 24 bytes with altered content. In the longer one
  // the first 24 bytes are right, so it is caught only if the exact length is checked.
  Handle shorter(root_fh.begin(), root_fh.end() - 1), longer = root_fh, foreign = root_fh;
  longer.push_back(0);
  // XOR with 0xff is certain to change the byte while the length stays right, so only the content
  // can give this handle away.
  foreign[20] ^= 0xff;
  for (Handle* h : {&shorter, &longer, &foreign}) {
    nfs_fh3 fh = as_fh(*h);
    auto out = rpc.call([&](rpc_cb cb, void* w) {
      GETATTR3args a{};
      a.object = fh;
      return rpc_nfs3_getattr_async(rpc.get(), cb, &a, w);
    });
    EXPECT_EQ(out.status, NFS3ERR_BADHANDLE) << h->size();
  }
  // The unchanged handle still works on the same connection, which shows that the refusals came
  // from the changes made to the handles.
  nfs_fh3 good = as_fh(root_fh);
  auto out = rpc.call([&](rpc_cb cb, void* w) {
    GETATTR3args a{};
    a.object = good;
    return rpc_nfs3_getattr_async(rpc.get(), cb, &a, w);
  });
  EXPECT_EQ(out.status, NFS3_OK);
}

TEST_F(LocalTree, RawCookiesBelongToTheListingTheirVerifierNames) {
  RawRpc rpc(served->port());
  Handle root_fh = rpc.mount("/" + std::string(kExport));
  nfs_fh3 dir = as_fh(root_fh);
  using Verifier = std::array<char, NFS3_COOKIEVERFSIZE>;
  struct Page {
    std::vector<std::pair<std::string, std::uint64_t>> entries;
    Verifier verifier{};
  };
  // Asks for one page starting after `cookie`. `page` may be null when only the status matters; on
  // an error it is left as it was.
  auto readdir = [&](std::uint64_t cookie, const Verifier& verifier, Page* page) {
    return rpc.call(
        [&](rpc_cb cb, void* w) {
          READDIR3args a{};
          a.dir = dir;
          a.cookie = cookie;
          std::memcpy(a.cookieverf, verifier.data(), verifier.size());
          a.count = 4096;
          return rpc_nfs3_readdir_async(rpc.get(), cb, &a, w);
        },
        [&](void* data) {
          auto* res = static_cast<READDIR3res*>(data);
          // On an error the union does not hold `resok`, so nothing in it may be read.
          if (res->status != NFS3_OK || !page) return;
          std::memcpy(page->verifier.data(), res->READDIR3res_u.resok.cookieverf, page->verifier.size());
          // libnfs packs its decoded entries without regard to alignment: copy each out.
          for (const void* at = res->READDIR3res_u.resok.reply.entries; at;) {
            entry3 e;
            std::memcpy(&e, at, sizeof e);
            // The name is copied into a string, since the decoded list does not outlive the
            // callback.
            page->entries.push_back({e.name, e.cookie});
            at = e.nextentry;
          }
        });
  };
  auto has = [](const Page& p, const std::string& name) {
    return std::any_of(p.entries.begin(), p.entries.end(), [&](auto& e) { return e.first == name; });
  };
  Page first;
  ASSERT_EQ(readdir(0, Verifier{}, &first).status, NFS3_OK);
  // An all-zero verifier is what a client sends when it has none, so a real one must differ from
  // it.
  EXPECT_NE(first.verifier, Verifier{});
  auto notes = std::find_if(first.entries.begin(), first.entries.end(), [](auto& e) { return e.first == "notes.txt"; });
  ASSERT_NE(notes, first.entries.end());
  // Reading on from this cookie gives the entries after "notes.txt". The check for "photos" below
  // relies on that folder coming later in the listing.
  std::uint64_t cookie = notes->second;
  // Later pages come from the same reading of the folder, even after it changed;
  // a client that sends no verifier gets the newest listing that gave out the cookie.
  fsys::remove(root / "notes.txt");
  write_file(root / "zzz-new", "");
  for (const Verifier& v : {first.verifier, Verifier{}}) {
    Page rest;
    EXPECT_EQ(readdir(cookie, v, &rest).status, NFS3_OK);
    EXPECT_FALSE(has(rest, "zzz-new"));
    EXPECT_TRUE(has(rest, "photos"));
  }
  // The cookie is genuine but the verifier names no listing. The next check is the reverse: a
  // genuine verifier with a cookie its listing did not give out.
  Verifier other = first.verifier;
  other[0] ^= 0x55;
  EXPECT_EQ(readdir(cookie, other, nullptr).status, NFS3ERR_BAD_COOKIE);
  EXPECT_EQ(readdir(987654321, first.verifier, nullptr).status, NFS3ERR_BAD_COOKIE);
  // A first page reads the folder again.
  Page again;
  ASSERT_EQ(readdir(0, Verifier{}, &again).status, NFS3_OK);
  // The new reading must have its own verifier, or cookies from the two listings could not be told
  // apart.
  EXPECT_NE(again.verifier, first.verifier);
  EXPECT_TRUE(has(again, "zzz-new"));
  EXPECT_FALSE(has(again, "notes.txt"));
}

TEST_F(LocalTree, RawWrongProgramOrVersionGetsTheRpcError) {
  struct Case {
    const char* name;
    std::function<int(rpc_context*, rpc_cb, void*)> start;
  };
  std::vector<Case> cases = {
      {"NFS version 2", [](rpc_context* c, rpc_cb cb, void* w) { return rpc_nfs2_null_async(c, cb, w); }},
      {"NFS version 4", [](rpc_context* c, rpc_cb cb, void* w) { return rpc_nfs4_null_async(c, cb, w); }},
      {"lock manager", [](rpc_context* c, rpc_cb cb, void* w) { return rpc_nlm4_null_async(c, cb, w); }},
      {"MOUNT version 1", [](rpc_context* c, rpc_cb cb, void* w) { return rpc_mount1_null_async(c, cb, w); }},
  };
  for (auto& k : cases) {
    // A new connection for each case, so that one wrong call cannot affect the next case.
    RawRpc rpc(served->port());
    auto out = rpc.call([&](rpc_cb cb, void* w) { return k.start(rpc.get(), cb, w); });
    // The error belongs to the RPC layer, so there is no NFS status to look at, only libnfs's
    // message.
    EXPECT_EQ(out.rpc_status, RPC_STATUS_ERROR) << k.name;
    EXPECT_FALSE(out.error.empty()) << k.name;
    // The connection still serves the right program afterwards.
    auto ok = rpc.call([&](rpc_cb cb, void* w) { return rpc_nfs3_null_async(rpc.get(), cb, w); });
    EXPECT_EQ(ok.rpc_status, RPC_STATUS_SUCCESS) << k.name << ": " << ok.error;
  }
}

TEST(RawMount, AnotherExportNeverReachesTheFileSystem) {
  auto fake = std::make_shared<FakeFs>();
  Served served(fake, {.export_name = "right-name"});
  RawRpc rpc(served.port());
  int status = -1;
  EXPECT_TRUE(rpc.mount("/wrong-name", &status).empty());
  EXPECT_EQ(status, MNT3ERR_ACCES);
  // One character short of the real name, to catch a comparison by prefix.
  EXPECT_TRUE(rpc.mount("/right-nam", &status).empty());
  EXPECT_EQ(status, MNT3ERR_ACCES);
  // Both refusals were made before the file system was asked: the fake records each path it is
  // given.
  EXPECT_TRUE(fake->mount_paths.empty());
  EXPECT_FALSE(rpc.mount("/right-name", &status).empty());
  // The export name is stripped first, so mounting the export itself reaches the file system as an
  // empty path.
  EXPECT_EQ(fake->mount_paths, std::vector<std::string>{""});
}

TEST_F(LocalTree, KvtoolServePrintsItsPortThenServes) {
  std::string exe = std::string(KV_BINARY_DIR) + "/tools/kvtool";
  if (::access(exe.c_str(), X_OK) != 0) GTEST_SKIP() << "kvtool is not built";
  kv::testing::ToolProcess serve(exe, {"nfs", "serve", "--root", root.string(), "--export", "tool-export"},
                                 std::nullopt);
  ASSERT_EQ(serve.failure(), "");
  // The tool picks its port at run time, so the test has to wait for this line before it can
  // connect.
  const std::string line = serve.line(std::chrono::seconds(20));
  int port = 0;
  // sscanf returns the number of values converted. If the line does not match, `port` stays 0 and
  // the client part is skipped, but the tool is still told to stop below.
  EXPECT_EQ(std::sscanf(line.c_str(), "{\"port\":%d}", &port), 1) << line;
  if (port > 0) {
    std::string u = "nfs://127.0.0.1/tool-export/notes.txt?version=3&nfsport=" + std::to_string(port) +
                    "&mountport=" + std::to_string(port);
    auto cat = run("nfs-cat", {u});
    EXPECT_TRUE(cat.success()) << cat.err;
    EXPECT_EQ(cat.out, "first line\nsecond line\n");
  }
  serve.signal(SIGTERM);
  // SIGTERM must lead to an ordinary exit with code 0, not to death by the signal.
  EXPECT_EQ(serve.wait(std::chrono::seconds(60)), 0) << (serve.timed_out() ? "killed at its time limit" : "");
}

}  // namespace
}  // namespace kv::nfs::test
