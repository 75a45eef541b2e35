// The NFSv3 procedures against a scripted file system, byte for byte.

#include <fcntl.h>
#include <unistd.h>

#include "nfs/src/dispatch.h"
#include "nfs/tests/test_support.h"

namespace kv::nfs::test {
namespace KV_UNITY_ID {

using Bytes = std::vector<std::uint8_t>;

// Reads a post_op_attr; the file id it carries, or none.
std::optional<FileId> post_op(XdrReader& r) {
  // A false flag means that no attributes follow, so nothing more may be read.
  if (!r.boolean()) return std::nullopt;
  // The attributes take 84 bytes: 44 skipped here, 8 for the fsid, 8 for the file id that is kept
  // and 24 for the times. A wrong sum would shift each field read after them.
  r.fixed(4 * 5 + 8 * 2 + 8);  // type..gid, size, used, rdev
  r.u64();                      // fsid
  FileId id = r.u64();
  r.fixed(24);  // times
  return id;
}

// Reads wcc_data; the post-op file id, or none.
std::optional<FileId> wcc(XdrReader& r) {
  // The attributes from before the change are 24 bytes (size, mtime, ctime); they are skipped
  // unchecked, as they hold no file id.
  if (r.boolean()) r.fixed(24);
  return post_op(r);
}

// Each test gets a fresh file system, server and connection. The order of the members matters: the
// server is built from `fs`, and the client needs the server's port.
class Nfs3 : public ::testing::Test {
 protected:
  std::shared_ptr<FakeFs> fs = std::make_shared<FakeFs>();
  Served served{fs};
  RawClient client{served.port()};
  std::uint32_t xid = 1000;

  Handle fh(FileId id) { return fs->id_to_fh(id); }

  // Takes the next xid (the first call has 1001). send() compares the reply with the latest xid,
  // so a call must be answered before the next one is built.
  XdrWriter call(std::uint32_t proc) { return RawClient::call(++xid, kNfsProgram, 3, proc, true); }

  ParsedReply send(XdrWriter& w) {
    client.send(w);
    auto r = client.receive();
    EXPECT_TRUE(r.has_value());
    // With no reply, an empty record is parsed instead, so the failure is reported without reading
    // an empty optional.
    ParsedReply p = parse_reply(r.value_or(Bytes{}));
    EXPECT_EQ(p.xid, xid);
    return p;
  }

  // The result part of the reply to `w` (the reply is kept until the next call).
  XdrReader answer(XdrWriter& w) {
    last = send(w);
    return last.rest();
  }
  ParsedReply last;

  static void sattr_none(XdrWriter& w) {
    // Six zero words: mode, uid, gid and size are not set, and neither time is changed.
    for (int i = 0; i < 6; ++i) w.u32(0);
  }
  static void dirop(XdrWriter& w, const Handle& dir, const std::string& name) {
    w.opaque(dir);
    w.string(name);
  }
};

// Each procedure that takes a name runs with 1, 255 and 256 bytes. The first two get as far as the
// read-only refusal, the third stops at the length check, and the same failure arm must follow in
// both cases.
TEST_F(Nfs3, EveryChangeIsRefusedReadOnlyOrForItsLongNameWithItsFailureArm) {
  // Each call is made on folder 1 (and file 2 where the procedure takes a file)
  // with the name `n`; `arm` reads the failure arm and checks which attributes it
  // carries. Names are checked before the file system is asked or the change refused.
  struct Case {
    const char* name;
    std::uint32_t proc;
    std::function<void(XdrWriter&, const std::string& n)> args;
    // Starts just after the status and must read the arm to its end, because the loop below then
    // expects no bytes left.
    std::function<void(XdrReader&)> arm;
    bool takes_name = true;
  };
  Handle root = fh(1), file = fh(2);
  // The inner lambda copies `id`, since the parameter is gone by the time the arm runs.
  auto wcc_of = [](FileId id) { return [id](XdrReader& r) { EXPECT_EQ(wcc(r), id); }; };
  auto created = [](XdrReader& r) { EXPECT_EQ(wcc(r), FileId(1)); };
  // The bare words are protocol choices: SETATTR ends with 0 for no guard, CREATE has mode 0, 1 or
  // 2 (exclusive sends an 8-byte verifier in place of attributes), and MKNOD has type 7 for a fifo
  // or 4 for a character device, which adds two device numbers.
  std::vector<Case> cases = {
      {"SETATTR", 2, [&](XdrWriter& w, auto&) { w.opaque(file); sattr_none(w); w.u32(0); }, wcc_of(2), false},
      {"WRITE", 7,
       [&](XdrWriter& w, auto&) {
         w.opaque(file);
         // Offset 0, count 3, then 2 for a write to stable storage; the count agrees with the
         // three bytes of data.
         w.u64(0);
         w.u32(3);
         w.u32(2);
         w.string("abc");
       },
       wcc_of(2), false},
      {"CREATE unchecked", 8, [&](XdrWriter& w, auto& n) { dirop(w, root, n); w.u32(0); sattr_none(w); }, created},
      {"CREATE guarded", 8, [&](XdrWriter& w, auto& n) { dirop(w, root, n); w.u32(1); sattr_none(w); }, created},
      {"CREATE exclusive", 8, [&](XdrWriter& w, auto& n) { dirop(w, root, n); w.u32(2); w.u64(42); }, created},
      {"MKDIR", 9, [&](XdrWriter& w, auto& n) { dirop(w, root, n); sattr_none(w); }, created},
      {"SYMLINK", 10, [&](XdrWriter& w, auto& n) { dirop(w, root, n); sattr_none(w); w.string("/etc"); }, created},
      {"MKNOD fifo", 11, [&](XdrWriter& w, auto& n) { dirop(w, root, n); w.u32(7); sattr_none(w); }, created},
      {"MKNOD char", 11,
       [&](XdrWriter& w, auto& n) { dirop(w, root, n); w.u32(4); sattr_none(w); w.u32(1); w.u32(3); }, created},
      {"REMOVE", 12, [&](XdrWriter& w, auto& n) { dirop(w, root, n); }, wcc_of(1)},
      {"RMDIR", 13, [&](XdrWriter& w, auto& n) { dirop(w, root, n); }, wcc_of(1)},
      {"RENAME from", 14, [&](XdrWriter& w, auto& n) { dirop(w, root, n); dirop(w, fh(3), "b.txt"); },
       [](XdrReader& r) {
         // Both folders are reported, source first, whichever of the two names was refused.
         EXPECT_EQ(wcc(r), FileId(1));
         EXPECT_EQ(wcc(r), FileId(3));
       }},
      {"RENAME to", 14, [&](XdrWriter& w, auto& n) { dirop(w, root, "a.txt"); dirop(w, fh(3), n); },
       [](XdrReader& r) {
         EXPECT_EQ(wcc(r), FileId(1));
         EXPECT_EQ(wcc(r), FileId(3));
       }},
      {"LINK", 15, [&](XdrWriter& w, auto& n) { w.opaque(file); dirop(w, root, n); },
       [](XdrReader& r) {
         // LINK reports the file with plain attributes, and only the folder with the
         // before-and-after form.
         EXPECT_EQ(post_op(r), FileId(2));
         EXPECT_EQ(wcc(r), FileId(1));
       }},
      {"COMMIT", 21, [&](XdrWriter& w, auto&) { w.opaque(file); w.u64(0); w.u32(0); }, wcc_of(2), false},
  };
  const std::string longest(255, 'n'), too_long(256, 'n');
  for (auto& c : cases) {
    for (const std::string& n : {std::string("n"), longest, too_long}) {
      // Without a name the three rounds would be identical, so only the first is run.
      if (!c.takes_name && n != "n") continue;
      auto w = call(c.proc);
      c.args(w, n);
      ParsedReply p = send(w);
      // The RPC itself succeeds; the refusal is in the NFS status that follows.
      ASSERT_EQ(p.stat, 0u) << c.name << " " << n.size();
      XdrReader r = p.rest();
      Stat expected = n.size() > 255 ? Stat::NameTooLong : Stat::RoFs;
      EXPECT_EQ(r.u32(), std::uint32_t(expected)) << c.name << " " << n.size();
      c.arm(r);
      EXPECT_TRUE(r.ok() && r.remaining() == 0) << c.name << " " << n.size();
    }
  }
  // A link target longer than a path may be.
  auto w = call(10);
  // The name is short, so only the 1025-byte target can cause NameTooLong.
  dirop(w, root, "l");
  sattr_none(w);
  w.string(std::string(1025, '/'));
  XdrReader r = answer(w);
  EXPECT_EQ(r.u32(), std::uint32_t(Stat::NameTooLong));
  created(r);
  EXPECT_TRUE(r.ok() && r.remaining() == 0);
  EXPECT_TRUE(fs->ops_seen().empty());  // refused before the file system was asked
}

// Two layers refuse here: a handle of the wrong length gets an NFS status inside an accepted
// reply, while one that cannot be decoded fails the whole call as garbage arguments.
TEST_F(Nfs3, HandlesAreCheckedBeforeEveryOperation) {
  // The fake's handles are 16 bytes: 15 and 17 are bad; over 64 is not XDR.
  struct Case {
    std::uint32_t proc;
    std::function<void(XdrWriter&, const Handle&)> args;
  };
  // Everything after the handle is well formed, so the handle is the only thing to refuse.
  std::vector<Case> cases = {
      {1, [](XdrWriter& w, const Handle& h) { w.opaque(h); }},
      {3, [](XdrWriter& w, const Handle& h) { dirop(w, h, "a.txt"); }},
      {6, [](XdrWriter& w, const Handle& h) { w.opaque(h); w.u64(0); w.u32(10); }},
      {16, [](XdrWriter& w, const Handle& h) { w.opaque(h); w.u64(0); w.u64(0); w.u32(4096); }},
      {17, [](XdrWriter& w, const Handle& h) { w.opaque(h); w.u64(0); w.u64(0); w.u32(4096); w.u32(8192); }},
      {19, [](XdrWriter& w, const Handle& h) { w.opaque(h); }},
  };
  for (auto& c : cases) {
    for (std::size_t len : {15u, 17u, 0u}) {
      Handle bad = fh(1);
      // Cuts or extends a good handle: at 17 it is the whole handle of folder 1 plus an 'X', so a
      // check of the first 16 bytes alone would let it through.
      bad.resize(len, 'X');
      auto w = call(c.proc);
      c.args(w, bad);
      ParsedReply p = send(w);
      ASSERT_EQ(p.stat, 0u) << c.proc;
      EXPECT_EQ(p.rest().u32(), std::uint32_t(Stat::BadHandle)) << c.proc << " len " << len;
    }
    auto w = call(c.proc);
    c.args(w, Handle(65, 1));
    EXPECT_EQ(send(w).stat, std::uint32_t(AcceptStat::GarbageArgs)) << c.proc;
  }
  EXPECT_TRUE(fs->ops_seen().empty());
}

TEST_F(Nfs3, LookupAnswersHandleAndAttributesOrTheFolderOnFailure) {
  auto w = call(3);
  dirop(w, fh(1), "sub");
  XdrReader r = answer(w);
  EXPECT_EQ(r.u32(), 0u);
  auto h = r.opaque(64);
  EXPECT_EQ(Handle(h.begin(), h.end()), fh(3));
  // The attributes of the entry found come first, then those of the folder searched.
  EXPECT_EQ(post_op(r), FileId(3));
  EXPECT_EQ(post_op(r), FileId(1));
  EXPECT_TRUE(r.ok() && r.remaining() == 0);

  struct Case {
    FileId dir;
    std::string name;
    Stat status;
    std::optional<FileId> dir_attr;
  };
  // In the last case both the folder and the name are bad: NameTooLong instead of Stale shows that
  // the name is checked first. The 70000-byte name must also get an NFS status, not an RPC
  // decoding error.
  std::vector<Case> cases = {{1, "missing", Stat::NoEnt, 1},
                             {2, "x", Stat::NotDir, 2},
                             {99, "x", Stat::Stale, {}},
                             {1, std::string(255, 'x'), Stat::NoEnt, 1},
                             {1, std::string(256, 'x'), Stat::NameTooLong, 1},
                             {1, std::string(70000, 'x'), Stat::NameTooLong, 1},
                             {99, std::string(256, 'x'), Stat::NameTooLong, {}}};
  for (auto c : cases) {
    auto q = call(3);
    dirop(q, fh(c.dir), c.name);
    XdrReader f = answer(q);
    EXPECT_EQ(f.u32(), std::uint32_t(c.status)) << c.name.size();
    EXPECT_EQ(post_op(f), c.dir_attr) << c.name.size();
    EXPECT_TRUE(f.ok() && f.remaining() == 0) << c.name.size();
  }
  // Names over 255 bytes never reach the file system.
  auto ops = fs->ops_seen();
  // Five are the "sub" lookup and the four cases with names of up to 255 bytes; the other three
  // cases add none.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "lookup"), 5);
}

TEST_F(Nfs3, ReadGivesBytesAndEndOfFile) {
  struct Case {
    std::uint64_t offset;
    std::uint32_t count;
    std::string bytes;
    bool eof;
  };
  // The file is the 5 bytes "hello". Offset 1 with count 3 stops at 4, one short of the end, so
  // the flag is false; reading at or past the end succeeds with no bytes and the flag set.
  for (auto c : std::vector<Case>{{0, 100, "hello", true}, {1, 3, "ell", false}, {5, 10, "", true}, {9, 1, "", true}}) {
    auto w = call(6);
    w.opaque(fh(2));
    w.u64(c.offset);
    w.u32(c.count);
    XdrReader r = answer(w);
    EXPECT_EQ(r.u32(), 0u);
    EXPECT_EQ(post_op(r), FileId(2));
    // The length is sent twice, as this count and again in front of the data.
    EXPECT_EQ(r.u32(), c.bytes.size());
    EXPECT_EQ(r.boolean(), c.eof) << c.offset;
    EXPECT_EQ(r.string(100), c.bytes);
    EXPECT_TRUE(r.ok() && r.remaining() == 0);
  }
  auto w = call(6);
  w.opaque(fh(1));
  w.u64(0);
  w.u32(10);
  XdrReader r = answer(w);
  EXPECT_EQ(r.u32(), std::uint32_t(Stat::IsDir));
  EXPECT_EQ(post_op(r), FileId(1));
  EXPECT_TRUE(r.ok() && r.remaining() == 0);
}

TEST_F(Nfs3, ReaddirPagesByCookieAndRefusesAStaleOne) {
  for (bool plus : {false, true}) {
    std::vector<std::string> names;
    std::uint64_t cookie = 0;
    bool eof = false;
    int pages = 0;
    // The bound of 10 pages ends the loop if the cookie never advances or the end is never
    // reported.
    while (!eof && pages < 10) {
      auto w = call(plus ? 17 : 16);
      w.opaque(fh(1));
      w.u64(cookie);
      w.u64(0);
      // Room for the header and one entry only: every page holds one name.
      w.u32(plus ? 40 : 140);
      // A READDIR reply with "a.txt" alone takes 4 + 88 + 8 + 32 + 8 = 140 bytes, and "sub" needs
      // 28 more. With attributes and handles one entry makes 252 bytes and two make 392, over 280;
      // the names, ids and cookies alone take 28 and then 52, over 40.
      if (plus) w.u32(280);
      XdrReader r = answer(w);
      ASSERT_EQ(r.u32(), 0u);
      EXPECT_EQ(post_op(r), FileId(1));
      // The cookie verifier is skipped; later pages send 0 again and must still be accepted.
      r.fixed(8);
      while (r.boolean()) {
        FileId id = r.u64();
        names.push_back(r.string(255));
        cookie = r.u64();
        // The cookie is the id of the entry it follows, so the last one read is where the next
        // page resumes.
        EXPECT_EQ(cookie, id);
        if (plus) {
          EXPECT_EQ(post_op(r), id);
          EXPECT_TRUE(r.boolean());
          auto h = r.opaque(64);
          EXPECT_EQ(Handle(h.begin(), h.end()), fh(id));
        }
      }
      eof = r.boolean();
      EXPECT_TRUE(r.ok() && r.remaining() == 0);
      ++pages;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "sub"})) << plus;
    // The end must be reported along with the last name, not on a third, empty page.
    EXPECT_EQ(pages, 2) << plus;
  }

  auto w = call(16);
  w.opaque(fh(1));
  w.u64(77);  // never an entry of this folder
  w.u64(0);
  w.u32(4096);
  XdrReader r = answer(w);
  EXPECT_EQ(r.u32(), std::uint32_t(Stat::BadCookie));
  EXPECT_EQ(post_op(r), FileId(1));
  EXPECT_TRUE(r.ok() && r.remaining() == 0);

  auto tiny = call(16);
  tiny.opaque(fh(1));
  tiny.u64(0);
  tiny.u64(0);
  // Status, attributes and verifier already take 100 bytes, so 50 cannot hold even a page without
  // entries.
  tiny.u32(50);
  XdrReader t = answer(tiny);
  EXPECT_EQ(t.u32(), std::uint32_t(Stat::TooSmall));
}

TEST_F(Nfs3, InformationProcedures) {
  auto info = call(19);
  info.opaque(fh(1));
  XdrReader r = answer(info);
  EXPECT_EQ(r.u32(), 0u);
  EXPECT_EQ(post_op(r), FileId(1));
  std::vector<std::uint32_t> sizes;
  for (int i = 0; i < 7; ++i) sizes.push_back(r.u32());
  // In order: the largest, preferred and multiple sizes for reads, the same three for writes, then
  // the preferred READDIR size.
  EXPECT_EQ(sizes, (std::vector<std::uint32_t>{1048576, 131072, 4096, 1048576, 1048576, 4096, 65536}));
  EXPECT_EQ(r.u64(), UINT64_MAX);
  EXPECT_EQ(r.u32(), 0u);
  EXPECT_EQ(r.u32(), 1u);
  // Only the "homogeneous" property is set; the bits for hard and symbolic links are clear.
  EXPECT_EQ(r.u32(), 8u);
  EXPECT_TRUE(r.ok() && r.remaining() == 0);

  auto stat = call(18);
  stat.opaque(fh(2));
  XdrReader s = answer(stat);
  EXPECT_EQ(s.u32(), 0u);
  EXPECT_EQ(post_op(s), FileId(2));
  s.fixed(6 * 8 + 4);
  EXPECT_TRUE(s.ok() && s.remaining() == 0);

  auto conf = call(20);
  conf.opaque(fh(1));
  XdrReader c = answer(conf);
  EXPECT_EQ(c.u32(), 0u);
  EXPECT_EQ(post_op(c), FileId(1));
  EXPECT_EQ(c.u32(), 1u);
  // The longest name announced is the same 255 bytes that the name checks allow.
  EXPECT_EQ(c.u32(), 255u);
  c.fixed(16);
  EXPECT_TRUE(c.ok() && c.remaining() == 0);

  auto stale = call(19);
  stale.opaque(fh(99));
  XdrReader st = answer(stale);
  EXPECT_EQ(st.u32(), std::uint32_t(Stat::Stale));
  EXPECT_EQ(post_op(st), std::nullopt);

  // ACCESS: reading and looking up are granted on a 0555 folder, changes never.
  auto access = call(4);
  access.opaque(fh(1));
  access.u32(0x3f);
  XdrReader a = answer(access);
  EXPECT_EQ(a.u32(), 0u);
  EXPECT_EQ(post_op(a), FileId(1));
  // All six rights were asked for with 0x3f; 0x03 is read (1) plus lookup (2), so execute (0x20)
  // is withheld as well.
  EXPECT_EQ(a.u32(), 0x03u);

  auto link = call(5);
  link.opaque(fh(2));
  XdrReader l = answer(link);
  EXPECT_EQ(l.u32(), std::uint32_t(Stat::NotSupp));
  EXPECT_EQ(post_op(l), FileId(2));
}

TEST_F(Nfs3, DroppedConnectionCancelsALookup) {
  auto w = call(3);
  dirop(w, fh(1), "slow-name");
  client.send(w);
  // Waits up to about a second for the lookup to be running; closing earlier could drop the call
  // before there was anything to cancel.
  for (int i = 0; i < 500 && fs->started_slow == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(fs->started_slow, 1);
  client.socket.close();
  for (int i = 0; i < 500 && fs->cancelled == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(fs->cancelled, 1);
}

}  // namespace
}  // namespace kv::nfs::test

namespace kv::nfs::test {
namespace KV_UNITY_ID {

// File 2 ("a.txt") is read straight from a real file holding "hello", as the
// folder file system reads; `claimed` bytes are announced, however many the file has.
class FileBackedFs : public FakeFs {
 public:
  std::string path;
  std::uint32_t claimed = 0;
  // Ignores the id and the count: `claimed` alone sets the length. The result shares ownership of
  // the open file, which therefore outlives this coroutine.
  asio::awaitable<Answer<ReadResult>> read(FileId, std::uint64_t offset, std::uint32_t) override {
    ReadResult r;
    r.from_file = FileBytes{std::make_shared<const OpenFile>(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), offset, claimed};
    r.eof = true;
    co_return r;
  }
};

// A READ of file 2 with a NULL call right behind it (the reply's framing must hold for
// that one to be read): the READ's bytes and end-of-file flag.
struct ReadAnswer {
  std::string bytes;
  bool eof = false;
};
// Uses `xid` for the READ and `xid + 1` for the NULL, so callers step by two. Gives none if the
// connection ends before both replies have come.
std::optional<ReadAnswer> read_of_file_two(RawClient& client, FakeFs& fs, std::uint32_t xid, std::uint64_t offset,
                                           std::uint32_t count) {
  auto read = RawClient::call(xid, kNfsProgram, 3, 6);
  read.opaque(fs.id_to_fh(2));
  read.u64(offset);
  read.u32(count);
  auto null = RawClient::call(xid + 1, kNfsProgram, 3, 0);
  Bytes both = RawClient::framed(read.bytes());
  Bytes second = RawClient::framed(null.bytes());
  both.insert(both.end(), second.begin(), second.end());
  client.send_raw(both);
  std::optional<ReadAnswer> answer;
  // The two replies may come in either order, so both are received and told apart by xid.
  for (int k = 0; k < 2; ++k) {
    auto record = client.receive();
    if (!record) return std::nullopt;
    ParsedReply reply = parse_reply(std::move(*record));
    if (reply.xid == xid + 1) continue;
    EXPECT_EQ(reply.xid, xid);
    XdrReader r = reply.rest();
    EXPECT_EQ(r.u32(), 0u);
    EXPECT_EQ(post_op(r), FileId(2));
    const std::uint32_t n = r.u32();
    answer = ReadAnswer{};
    answer->eof = r.boolean();
    answer->bytes = r.string(100);
    EXPECT_EQ(answer->bytes.size(), n);
    EXPECT_TRUE(r.ok() && r.remaining() == 0);
  }
  return answer;
}

TEST(ReadFromFile, BytesComeStraightFromTheFileAndZerosStandInForWhatItLacks) {
  // A writable array, because mkstemp puts the real name in place of the X's.
  char tmpl[] = "/tmp/kv-nfs-file-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "hello", 5), 5);
  ::close(fd);
  auto fs = std::make_shared<FileBackedFs>();
  fs->path = tmpl;
  Served served(fs);
  RawClient client(served.port());
  struct Case {
    std::uint64_t offset;
    std::uint32_t claimed;
    std::string bytes;
  };
  // In the last case 9 bytes are announced but only 3 exist from offset 2, so six zeros must fill
  // the rest or the next reply would be misread. The explicit length 9 keeps the zeros in the
  // expected string.
  std::vector<Case> cases = {
      {0, 5, "hello"},                           // padded to 8
      {1, 4, "ello"},                            // no padding
      {3, 0, ""},                                // nothing
      {2, 9, std::string("llo\0\0\0\0\0\0", 9)},  // the file ends after 3
  };
  std::uint32_t xid = 1;
  for (const Case& c : cases) {
    fs->claimed = c.claimed;
    // The count of 100 is above each claimed length, so nothing is cut here.
    auto answer = read_of_file_two(client, *fs, xid, c.offset, 100);
    ASSERT_TRUE(answer) << c.offset;
    EXPECT_EQ(answer->bytes, c.bytes) << c.offset;
    EXPECT_TRUE(answer->eof);
    xid += 2;
  }
  ::unlink(tmpl);
}

// File 2 is read from memory that the file system keeps, sent as it is.
class MemoryBackedFs : public FakeFs {
 public:
  std::shared_ptr<const std::string> memory = std::make_shared<const std::string>("hello, world");
  // Hands over everything from `offset` on, whatever the count, and leaves the cutting to the
  // server. The offset must not exceed the 12 bytes held, or the subtraction would wrap.
  asio::awaitable<Answer<ReadResult>> read(FileId, std::uint64_t offset, std::uint32_t) override {
    ReadResult r;
    const auto* at = reinterpret_cast<const std::uint8_t*>(memory->data()) + offset;
    // The owner goes along with the span, so the bytes stay valid until the reply no longer needs
    // them.
    r.held = HeldBytes{memory, std::span<const std::uint8_t>(at, memory->size() - offset)};
    r.eof = true;
    co_return r;
  }
};

TEST(ReadFromMemory, HeldBytesAreSentAsTheyAreAndCutToTheCount) {
  auto fs = std::make_shared<MemoryBackedFs>();
  Served served(fs);
  RawClient client(served.port());
  struct Case {
    std::uint64_t offset;
    std::uint32_t count;
    std::string bytes;
    bool eof;
  };
  // The file system reports the end each time. For count 5 only 5 of the 12 bytes may go out, so
  // the server must also turn that flag to false, or the client would stop early.
  std::vector<Case> cases = {
      {0, 100, "hello, world", true},  // no padding
      {7, 100, "world", true},         // padded to 8
      {0, 5, "hello", false},          // cut: the rest is not the end
  };
  std::uint32_t xid = 1;
  for (const Case& c : cases) {
    auto answer = read_of_file_two(client, *fs, xid, c.offset, c.count);
    ASSERT_TRUE(answer) << c.offset;
    EXPECT_EQ(answer->bytes, c.bytes) << c.offset;
    EXPECT_EQ(answer->eof, c.eof) << c.offset;
    xid += 2;
  }
}

}  // namespace
}  // namespace kv::nfs::test
