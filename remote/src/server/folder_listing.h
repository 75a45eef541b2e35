#pragma once
// Whole listings held between the pages a reader is given, and what each holds in
// memory. A folder's listing of the file system is held compactly: fixed records in
// blocks and the names packed beside them, with the sorted order as indices, so that a
// folder of 200,000 entries takes a few megabytes rather than tens. Every allocation is
// asked for before it is made, so a reading can be held to a bound in real bytes as it
// grows, and stopped when there is no room.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/src/error.h"
#include "core/src/memory.h"
#include "remote/src/protocol/messages.h"
#include "remote/src/server/held_listings.h"

namespace kv::remote::server {

// What an allocation of `n` bytes takes from the allocator, its own bookkeeping
// included.
constexpr size_t allocated(size_t n) { return n == 0 ? 0 : (n + 8 + 15) / 16 * 16; }

// A sorted listing to cut pages from.
template <class T>
class Listed {
 public:
  virtual ~Listed() = default;
  virtual size_t size() const = 0;
  // At most `n` items from `from` on; none when `from` is at or past the end.
  virtual std::vector<T> cut(size_t from, size_t n) const = 0;
  // The bytes it holds.
  virtual size_t bytes() const = 0;
};

// Room asked for before memory is taken: false when there is none, and the reading
// stops.
using Grow = std::function<bool(size_t bytes)>;

// Items in a vector: a catalogue's listing, or the last page of a listing.
template <class T>
class Items final : public Listed<T> {
 public:
  Items(std::vector<T> items, size_t bytes) : items_(std::move(items)), bytes_(bytes) {}
  size_t size() const override { return items_.size(); }
  std::vector<T> cut(size_t from, size_t n) const override {
    if (from >= items_.size()) return {};
    const auto first = items_.begin() + static_cast<std::ptrdiff_t>(from);
    return std::vector<T>(first, first + static_cast<std::ptrdiff_t>(std::min(n, items_.size() - from)));
  }
  size_t bytes() const override { return bytes_; }

 private:
  std::vector<T> items_;
  size_t bytes_;
};

// The bytes of a vector of entries or catalogue items: the vector's and its texts'.
size_t bytes_of(const std::vector<protocol::Entry>& items);
size_t bytes_of(const std::vector<protocol::CatalogItem>& items);
// The bytes of one catalogue item in a vector of them.
size_t bytes_of(const protocol::CatalogItem& item);

// Held so that its memory is freed off the caller's thread (`free_elsewhere`), and
// given back to `unfreed` (when given) once it is. It is counted there by whoever takes
// it into its care (`HeldListings`), before anything may free it.
template <class T>
std::shared_ptr<T> counted_elsewhere(std::unique_ptr<T> object, size_t bytes, std::shared_ptr<Unfreed> unfreed) {
  if (!unfreed) return freed_elsewhere(std::move(object), bytes);
  return std::shared_ptr<T>(object.release(), [bytes, unfreed = std::move(unfreed)](T* p) {
    free_elsewhere(
        [p, bytes, unfreed] {
          delete p;
          unfreed->freed(bytes);
        },
        bytes);
  });
}

template <class T>
std::shared_ptr<const Listed<T>> held_items(std::vector<T> items, std::shared_ptr<Unfreed> unfreed = nullptr) {
  const size_t bytes = bytes_of(items);
  return counted_elsewhere(std::make_unique<Items<T>>(std::move(items), bytes), bytes, std::move(unfreed));
}

// A folder's entries as the file system gives them, sorted: folders before everything
// else, then by the name lower-cased (full Unicode mapping) compared byte by byte, a
// name that is a prefix of another first; entries with equal keys keep the order they
// came in. Hidden entries (a name beginning with ".") are left out, and so are entries
// whose details can't be read, and symbolic links when asked.
class FolderListing final : public Listed<protocol::Entry> {
 public:
  // Reads and sorts `folder`, asking `grow` for room before each allocation. Fails with
  // "not a folder" and the system's reason when it can't be opened, with the system's
  // text when reading fails, and with "no room" when `grow` says there is none.
  // The listing made is given back to `unfreed`, when given, once its memory is freed
  // (counted there as the reading ends: `HeldListings::end_reading`).
  static Result<std::shared_ptr<const FolderListing>> read(const std::filesystem::path& folder, bool skip_links,
                                                            const Grow& grow,
                                                            std::shared_ptr<Unfreed> unfreed = nullptr);

  size_t size() const override { return count_; }
  std::vector<protocol::Entry> cut(size_t from, size_t n) const override;
  size_t bytes() const override { return bytes_; }

  // One record per entry, names packed in blocks beside them.
  struct Record {
    uint64_t size;
    uint64_t modified;   // kNoTime when none
    uint32_t name_at;    // block * kNameBlock + offset
    uint16_t name_len;   // kDir set for a folder
    uint16_t lower_len;  // 0: the name's ASCII letters lowered are its key; else its key follows the name
  };
  static constexpr uint64_t kNoTime = UINT64_MAX;
  static constexpr uint16_t kDir = 0x8000;
  static constexpr size_t kRecordBlock = 4096;  // 96 KiB of records
  static constexpr size_t kNameBlock = 65536;

 private:
  class Builder;
  const Record& record(size_t i) const { return records_[i / kRecordBlock][i % kRecordBlock]; }
  const char* text(uint32_t at) const { return names_[at / kNameBlock].get() + at % kNameBlock; }

  std::vector<std::unique_ptr<Record[]>> records_;
  std::vector<std::unique_ptr<char[]>> names_;
  std::vector<uint32_t> order_;  // positions of the records in sorted order
  size_t count_ = 0;
  size_t bytes_ = 0;
};

}  // namespace kv::remote::server
