#pragma once
// The media index as the file server sees it. Paired devices browse and search the
// index through these seven operations, drives that are not plugged in included.
//
// The server hands every call a drive name exactly as the peer sent it, a path already
// normalised to "/"-separated components without "." and ".." (empty for the drive's
// top folder), a `limit` of 1..500 and a `max_px` of 16..2048. Calls are blocking and
// run on the runtime's blocking pool, several at once: implementations must be safe to
// call from many threads. "Nothing to show" is the empty option (the server turns it
// into its own text); real failures are errors.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/src/error.h"
#include "remote/src/protocol/messages.h"

namespace kv::remote {

// What every catalogue request gets while no index is installed.
inline constexpr const char* kNotIndexedText = "this computer hasn't indexed its drives yet";

// A JPEG picture with its size in pixels.
struct CatalogImage {
  std::string bytes;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const CatalogImage&) const = default;
};

// One file's record with its labelled facts (ordered by label) and its tags.
struct CatalogFileInfo {
  protocol::CatalogItem item;
  std::map<std::string, std::string> details;
  std::vector<std::string> tags;
  bool operator==(const CatalogFileInfo&) const = default;
};

// A speech transcript: its language when known, and its timed pieces.
struct CatalogTranscript {
  std::optional<std::string> language;
  std::vector<protocol::TranscriptSegment> segments;
  bool operator==(const CatalogTranscript&) const = default;
};

// Asked before each item of a folder's listing is taken into memory: false when there
// is no room for it, and the listing stops ("no room").
using CatalogRoom = std::function<bool(const protocol::CatalogItem& item)>;

class Catalog {
 public:
  virtual ~Catalog() = default;

  virtual Result<std::vector<protocol::CatalogItem>> search(const std::string& query, uint32_t limit,
                                                            uint32_t offset) = 0;
  virtual Result<std::optional<CatalogImage>> thumbnail(const std::string& drive, const std::string& path,
                                                        uint32_t max_px) = 0;
  virtual Result<CatalogFileInfo> file_info(const std::string& drive, const std::string& path) = 0;
  virtual Result<std::vector<protocol::CatalogDrive>> drives() = 0;
  // The children of a folder as the index knows them, each asked `room` for before it is
  // taken into the listing.
  virtual Result<std::vector<protocol::CatalogItem>> list(const std::string& drive, const std::string& path,
                                                          const CatalogRoom& room) = 0;
  virtual Result<std::optional<CatalogImage>> frame_thumbnail(const std::string& drive, const std::string& path,
                                                              uint64_t t_ms, uint32_t max_px) = 0;
  virtual Result<CatalogTranscript> transcript(const std::string& drive, const std::string& path) = 0;
};

// The catalogue of a computer whose index isn't open: every operation answers
// "this computer hasn't indexed its drives yet". A catalogue that answers only some
// operations may leave the others to it.
class NoCatalog : public Catalog {
 public:
  Result<std::vector<protocol::CatalogItem>> search(const std::string&, uint32_t, uint32_t) override {
    return Error(kNotIndexedText);
  }
  Result<std::optional<CatalogImage>> thumbnail(const std::string&, const std::string&, uint32_t) override {
    return Error(kNotIndexedText);
  }
  Result<CatalogFileInfo> file_info(const std::string&, const std::string&) override { return Error(kNotIndexedText); }
  Result<std::vector<protocol::CatalogDrive>> drives() override { return Error(kNotIndexedText); }
  Result<std::vector<protocol::CatalogItem>> list(const std::string&, const std::string&,
                                                  const CatalogRoom&) override {
    return Error(kNotIndexedText);
  }
  Result<std::optional<CatalogImage>> frame_thumbnail(const std::string&, const std::string&, uint64_t,
                                                      uint32_t) override {
    return Error(kNotIndexedText);
  }
  Result<CatalogTranscript> transcript(const std::string&, const std::string&) override {
    return Error(kNotIndexedText);
  }
};

}  // namespace kv::remote
