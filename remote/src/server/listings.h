#pragma once
// Paged listings, for paired devices (folders of the drives and of the catalogue) and
// for share-link holders alike. A first page reads the whole folder once, on the
// server's reading pool when the holder's turn comes (`Readings`), or takes part in a
// reading of the same folder already under way; the listing is kept under a name of its
// own for each reader while it may ask for more (`HeldListings`), and its later pages
// are cut from it. What the readings and the kept listings hold in memory is counted
// against the holder's bound and the bound in all; a reading that finds no room waits
// until there is.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/src/error.h"
#include "remote/src/protocol/messages.h"
#include "remote/src/protocol/stream.h"
#include "remote/src/server/state.h"

namespace kv::remote::server {

// One page, and the name of the listing it was cut from when pages may follow. It holds
// its holder's turn to have pages cut and written until it is let go of: its answer is
// written as JSON before that (`answer_json`), and sent after.
template <class T>
struct Page {
  std::vector<T> items;
  std::optional<std::string> listing;
  std::shared_ptr<void> turn = {};
};

// Pages of one holder cut and written at once; more wait their turn, so that a holder's
// many readers at once take their turns with other holders, not all the server's time.
inline constexpr size_t kPagesAtOnce = 1;

struct PageAsk {
  // Whom the listing is held for: a paired device's id, or a share link's source.
  std::string holder;
  // What is listed; readings of one key under way at once are done once.
  std::string key;
  uint64_t offset = 0;
  // The listing the first page named, for a page past the first.
  std::optional<std::string> listing;
  size_t page = protocol::kListPage;
  // A page past the first that names no listing, when none of the key is kept, is cut
  // from a new reading (share links, whose offsets were always cut from a fresh one);
  // otherwise it is answered kListingGoneText.
  bool read_when_gone = false;
};

// A page of the listing of `folder` (without symbolic links when `skip_links`).
// `asker`, when given, is the stream the answer goes to: a first page whose asker went
// away before its reading began reads nothing.
asio::awaitable<Result<Page<protocol::Entry>>> folder_page(std::shared_ptr<State> state, PageAsk ask,
                                                           std::filesystem::path folder, bool skip_links,
                                                           protocol::SendStream* asker);
// A page of a folder of the catalogue, whose whole listing `list` gives.
asio::awaitable<Result<Page<protocol::CatalogItem>>> catalog_page(
    std::shared_ptr<State> state, PageAsk ask, std::function<Result<std::vector<protocol::CatalogItem>>()> list,
    protocol::SendStream* asker);

// The keys of the three kinds of listing.
std::string folder_key(const std::filesystem::path& folder);
std::string link_folder_key(const std::filesystem::path& folder);
std::string catalog_key(const std::string& drive, const std::string& path);

}  // namespace kv::remote::server
