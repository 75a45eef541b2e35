/*
 * Reads a folder once into a compact, sorted listing and cuts pages out of it. read() fills
 * fixed-size blocks of records and of name text, then sorts an array of record positions, so the
 * records and names themselves stay put; cut() walks that array to build entries. Memory for the
 * listing is asked of `grow` first, and a refusal ends the read with "no room". The bytes_of
 * functions work out what pages of entries take.
 */
#include "remote/src/server/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>

#include "core/src/unicode.h"

namespace kv::remote::server {

namespace {

// A short text lives inside the string object and takes no block of its own. With an inline
// capacity of 15, a capacity of 15 counts 0 and one of 40 counts allocated(41), the extra byte
// being the NUL.
size_t text_bytes(const std::string& s) { return s.capacity() > std::string().capacity() ? allocated(s.capacity() + 1) : 0; }
size_t text_bytes(const std::optional<std::string>& s) { return s ? text_bytes(*s) : 0; }

// What glibc's DIR takes while a folder is read: its entries' buffer and itself.
constexpr size_t kDirBytes = allocated(32768) + allocated(64);

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool ascii(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

size_t bytes_of(const std::vector<protocol::Entry>& items) {
  size_t n = allocated(items.capacity() * sizeof(protocol::Entry));
  for (const auto& e : items) n += text_bytes(e.name);
  return n;
}

size_t bytes_of(const protocol::CatalogItem& c) {
  return sizeof(protocol::CatalogItem) + text_bytes(c.drive) + text_bytes(c.path) + text_bytes(c.name) +
         text_bytes(c.kind) + text_bytes(c.summary) + text_bytes(c.volume_id) + text_bytes(c.snippet);
}

size_t bytes_of(const std::vector<protocol::CatalogItem>& items) {
  size_t n = allocated(items.capacity() * sizeof(protocol::CatalogItem));
  // The items themselves are already counted in the vector's block, so only their texts are added.
  for (const auto& c : items) n += bytes_of(c) - sizeof(protocol::CatalogItem);
  return n;
}

Result<std::shared_ptr<const FolderListing>> FolderListing::read(const std::filesystem::path& folder,
                                                                 bool skip_links, const Grow& grow,
                                                                 std::shared_ptr<Unfreed> unfreed) {
  const Error no_room("no room");
  // Asked of `grow` directly, so it stays out of bytes_: the DIR is gone by the time the listing
  // is handed on.
  if (!grow(kDirBytes)) return no_room;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno).context("not a folder");
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    // fdopendir takes over the descriptor only when it succeeds, so it is closed here, with errno
    // saved first because close may change it.
    const int err = errno;
    ::close(fd);
    return Error::from_errno(err).context("not a folder");
  }
  auto out = std::unique_ptr<FolderListing>(new FolderListing);
  auto take = [&](size_t n) {
    if (!grow(n)) return false;
    out->bytes_ += n;
    return true;
  };
  // Makes room in a vector of block pointers for one more.
  auto room_for_block = [&](auto& blocks) {
    if (blocks.size() < blocks.capacity()) return true;
    const size_t more = std::max<size_t>(8, 2 * blocks.capacity());
    if (!take(allocated(more * sizeof(blocks[0])))) return false;
    blocks.reserve(more);
    return true;
  };
  size_t name_used = kNameBlock;  // the first name begins a block
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, and an
    // earlier fstatat may have left it set.
    errno = 0;
    dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) return Error::from_errno(errno);
      break;
    }
    const std::string_view raw = e->d_name;
    if (raw.empty() || raw[0] == '.') continue;
    struct stat st {};
    // An entry that can't be examined, such as one removed meanwhile, is left out without failing
    // the folder. A link is described as itself, so a link to a folder isn't marked as one.
    if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (skip_links && S_ISLNK(st.st_mode)) continue;
    const std::string name = unicode::from_utf8_lossy(raw);
    // The key that orders the name: its ASCII letters lowered, or else its own
    // lower-cased text, kept beside it.
    std::string lower;
    if (!ascii(name)) {
      lower = unicode::to_lower(name);
      // "ÉTÉ.TXT" keeps "été.txt" beside it, since lowering ASCII alone leaves É as it is;
      // "日本.TXT" needs no copy, since both ways give "日本.txt".
      if (lower == ascii_lowered(name)) lower.clear();
    }
    const size_t need = name.size() + lower.size();
    if (out->count_ == UINT32_MAX || name.size() >= kDir || lower.size() >= kDir) {
      return Error("the folder holds too many entries to be listed: more than " + std::to_string(out->count_));
    }
    if (out->count_ % kRecordBlock == 0) {
      if (!room_for_block(out->records_) || !take(allocated(kRecordBlock * sizeof(Record)))) return no_room;
      out->records_.push_back(std::make_unique_for_overwrite<Record[]>(kRecordBlock));
    }
    // A name and its lowered text stay together in one block, so a tail too short for both is left
    // unused.
    if (name_used + need > kNameBlock) {
      // Keeps name_at, a running offset over all the blocks, within 32 bits.
      if (out->names_.size() >= UINT32_MAX / kNameBlock) {
        return Error("the folder holds too many entries to be listed: more than " + std::to_string(out->count_));
      }
      if (!room_for_block(out->names_) || !take(allocated(kNameBlock))) return no_room;
      out->names_.push_back(std::make_unique_for_overwrite<char[]>(kNameBlock));
      name_used = 0;
    }
    char* at = out->names_.back().get() + name_used;
    std::memcpy(at, name.data(), name.size());
    std::memcpy(at + name.size(), lower.data(), lower.size());
    const bool is_dir = S_ISDIR(st.st_mode);
    Record& r = out->records_.back()[out->count_ % kRecordBlock];
    r.size = is_dir ? 0 : static_cast<uint64_t>(st.st_size);
    // A time before 1970 can't be held unsigned; cut() gives such an entry no time.
    r.modified = st.st_mtim.tv_sec >= 0 ? static_cast<uint64_t>(st.st_mtim.tv_sec) : kNoTime;
    r.name_at = static_cast<uint32_t>((out->names_.size() - 1) * kNameBlock + name_used);
    // The kDir bit of the length marks a folder; the check above keeps real lengths below it.
    r.name_len = static_cast<uint16_t>(name.size() | (is_dir ? kDir : 0));
    r.lower_len = static_cast<uint16_t>(lower.size());
    name_used += need;
    ++out->count_;
  }
  dir.reset();

  // The sorted order, as positions of the records; equal keys keep the order they came in.
  if (!take(allocated(out->count_ * sizeof(uint32_t)))) return no_room;
  out->order_.resize(out->count_);
  std::iota(out->order_.begin(), out->order_.end(), uint32_t{0});
  const FolderListing& l = *out;
  std::sort(out->order_.begin(), out->order_.end(), [&l](uint32_t a, uint32_t b) {
    const Record& ra = l.record(a);
    const Record& rb = l.record(b);
    const bool da = ra.name_len & kDir, db = rb.name_len & kDir;
    if (da != db) return da;
    const size_t la = ra.name_len & ~kDir, lb = rb.name_len & ~kDir;
    const char* pa = l.text(ra.name_at);
    const char* pb = l.text(rb.name_at);
    const bool fa = ra.lower_len == 0, fb = rb.lower_len == 0;
    // The key is the name itself, lowered while comparing, or the stored text that lies right
    // behind the name.
    const size_t na = fa ? la : ra.lower_len, nb = fb ? lb : rb.lower_len;
    if (!fa) pa += la;
    if (!fb) pb += lb;
    for (size_t i = 0, n = std::min(na, nb); i < n; ++i) {
      // Compared as unsigned bytes, so non-ASCII letters sort after ASCII ones: "zebra" comes
      // before "été".
      const auto ca = static_cast<unsigned char>(fa ? ascii_lower(pa[i]) : pa[i]);
      const auto cb = static_cast<unsigned char>(fb ? ascii_lower(pb[i]) : pb[i]);
      if (ca != cb) return ca < cb;
    }
    if (na != nb) return na < nb;
    // std::sort doesn't keep the order of equals by itself, so "README" and "readme" are settled
    // by position.
    return a < b;
  });
  const size_t bytes = out->bytes_;
  return std::shared_ptr<const FolderListing>(counted_elsewhere(std::move(out), bytes, std::move(unfreed)));
}

std::vector<protocol::Entry> FolderListing::cut(size_t from, size_t n) const {
  std::vector<protocol::Entry> out;
  if (from >= count_) return out;
  // `n` is cut before it is added, so the sum can't overflow: with 10 entries, `from` 8 and `n`
  // 500, the end is 10 and two entries come out.
  const size_t end = from + std::min(n, count_ - from);
  out.reserve(end - from);
  for (size_t i = from; i < end; ++i) {
    const Record& r = record(order_[i]);
    protocol::Entry e;
    e.name.assign(text(r.name_at), r.name_len & ~kDir);
    e.is_dir = r.name_len & kDir;
    e.size = r.size;
    if (r.modified != kNoTime) e.modified = r.modified;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace kv::remote::server
