#pragma once
// The messages that computers, devices and share-link recipients exchange, and the
// records inside them. Each message travels as one frame of compact JSON.
//
// `Request` (tag key "op") is the file protocol's request, `ShareRequest` (tag key
// "op") the share-link protocol's, and `Response` (tag key "kind") the one answer
// type of both. Writers put the tag first and the fields in declared order; readers
// take the tag anywhere, accept the positional array form, ignore unknown keys and
// refuse duplicate and missing fields with serde-style texts.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/error.h"

namespace kv::remote::protocol {

// The most entries one `entries` answer to list_dir carries, and the most items one
// `catalog_entries` answer carries: larger folders are read in pages, each asked for
// from an offset, and a page shorter than these is the last. Both keep an answer far
// below the largest message.
inline constexpr size_t kListPage = 5000;
inline constexpr size_t kCatalogPage = 1000;
// The answer to a page past the first when the listing that the first page was cut
// from is gone (given up, expired, or the computer started again): pages are never cut
// from another listing, so the reader lists the folder again from its first page.
inline constexpr const char* kListingGoneText = "the folder changed; list it again";
// The failure a listing gone is: of its own kind, so that a reader tells it without
// reading its text.
inline kv::Error listing_gone() { return kv::Error(kListingGoneText, ErrorKind::Stale); }
inline bool is_listing_gone(const kv::Error& e) { return e.kind() == ErrorKind::Stale; }

// The kind of a device: written as "computer" or "phone".
enum class DeviceKind : uint8_t { Computer, Phone };
std::string_view to_string(DeviceKind kind);

// One drive a computer offers.
struct RemoteDrive {
  std::string name;
  uint64_t total_bytes = 0;
  uint64_t available_bytes = 0;
  bool operator==(const RemoteDrive&) const = default;
};

// One thing inside a folder.
struct Entry {
  std::string name;
  bool is_dir = false;
  uint64_t size = 0;                  // 0 for a folder
  std::optional<uint64_t> modified;  // whole Unix seconds; none before 1970 or unknown
  bool operator==(const Entry&) const = default;
};

// One version of one file: equal when both sizes and both times (or both "none") are.
struct FileStamp {
  uint64_t size = 0;
  std::optional<uint64_t> modified;
  bool operator==(const FileStamp&) const = default;
};

// What a share link points at.
struct SharedItem {
  std::string name;
  bool is_dir = false;
  uint64_t size = 0;
  std::optional<uint64_t> modified;
  uint64_t expires = 0;  // the largest u64 for a share without end
  bool operator==(const SharedItem&) const = default;
};

// One file or folder as the media index knows it.
struct CatalogItem {
  std::string drive;
  std::string path;
  std::string name;
  bool is_dir = false;
  std::string kind;  // "image", "raw_image", "video", "audio", "document", "other"
  uint64_t size = 0;
  std::optional<uint64_t> modified;
  std::optional<int64_t> captured;
  bool online = false;
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  std::optional<uint64_t> duration_ms;
  bool has_thumbnail = false;
  std::string summary;
  std::optional<std::string> volume_id;
  std::optional<uint64_t> moment_ms;
  std::optional<std::string> snippet;
  bool operator==(const CatalogItem&) const = default;
};

// One drive the media index holds.
struct CatalogDrive {
  std::string name;
  std::optional<std::string> volume_id;
  bool online = false;
  uint64_t files = 0;
  uint64_t total_bytes = 0;
  std::optional<uint64_t> last_scanned;
  bool operator==(const CatalogDrive&) const = default;
};

// One timed piece of a speech transcript.
struct TranscriptSegment {
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;
  std::string text;
  bool operator==(const TranscriptSegment&) const = default;
};

namespace detail {
template <class Self, class Variant>
struct Tagged {
  Variant value;

  Tagged() = default;
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, Self> && std::is_constructible_v<Variant, T &&>)
  Tagged(T&& v) : value(std::forward<T>(v)) {}

  template <class T>
  bool is() const { return std::holds_alternative<T>(value); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&value); }
  template <class T>
  T* get_if() { return std::get_if<T>(&value); }
  size_t index() const { return value.index(); }
  bool operator==(const Tagged&) const = default;
};
}  // namespace detail

// The file protocol's request. A variant without fields is written as the tag alone.
struct RequestVariants {
  struct Pair {
    std::string code;
    std::string device_name;
    std::optional<DeviceKind> kind;  // left out of the JSON when absent
    bool operator==(const Pair&) const = default;
  };
  struct ListDrives {
    bool operator==(const ListDrives&) const = default;
  };
  struct ListDir {
    std::string drive;
    std::string path;
    // The first entry wanted of the sorted listing (written only when not 0); a listing
    // answers at most kListPage entries, so larger folders are read in pages.
    uint64_t offset = 0;
    // For a page past the first: the listing the first page named, which the page is
    // cut from (written only when given). Without it, the newest listing of the folder.
    std::optional<std::string> listing;
    bool operator==(const ListDir&) const = default;
  };
  struct Read {
    std::string drive;
    std::string path;
    uint64_t offset = 0;
    std::optional<uint64_t> len;  // none: to the end of the file
    bool operator==(const Read&) const = default;
  };
  struct Search {
    std::string query;
    uint32_t limit = 0;
    uint32_t offset = 0;
    bool operator==(const Search&) const = default;
  };
  struct Thumbnail {
    std::string drive;
    std::string path;
    uint32_t max_px = 0;
    bool operator==(const Thumbnail&) const = default;
  };
  struct FileInfo {
    std::string drive;
    std::string path;
    bool operator==(const FileInfo&) const = default;
  };
  struct CatalogDrives {
    bool operator==(const CatalogDrives&) const = default;
  };
  struct CatalogList {
    std::string drive;
    std::string path;
    // Paged as ListDir is, by at most kCatalogPage items.
    uint64_t offset = 0;
    std::optional<std::string> listing;
    bool operator==(const CatalogList&) const = default;
  };
  struct FrameThumbnail {
    std::string drive;
    std::string path;
    uint64_t t_ms = 0;
    uint32_t max_px = 0;
    bool operator==(const FrameThumbnail&) const = default;
  };
  struct Transcript {
    std::string drive;
    std::string path;
    bool operator==(const Transcript&) const = default;
  };
  struct BackupTargets {
    bool operator==(const BackupTargets&) const = default;
  };
  struct BackupBegin {
    std::string drive;
    std::string sha256;
    uint64_t size = 0;
    std::string name;
    std::optional<int64_t> created;
    bool operator==(const BackupBegin&) const = default;
  };
  struct Authenticate {
    std::string certificate;
    bool operator==(const Authenticate&) const = default;
  };
  struct AddCompanion {
    std::string id;
    std::string name;
    bool operator==(const AddCompanion&) const = default;
  };
  // Followed on the stream by exactly `len` raw bytes, which are not part of the value.
  struct BackupWrite {
    std::string drive;
    std::string sha256;
    uint64_t offset = 0;
    uint64_t len = 0;
    bool operator==(const BackupWrite&) const = default;
  };
  using Value = std::variant<Pair, ListDrives, ListDir, Read, Search, Thumbnail, FileInfo, CatalogDrives, CatalogList,
                             FrameThumbnail, Transcript, BackupTargets, BackupBegin, Authenticate, AddCompanion,
                             BackupWrite>;
};

struct Request : RequestVariants, detail::Tagged<Request, RequestVariants::Value> {
  using Tagged::Tagged;
  // The "op" text.
  std::string_view op() const;
};

// The share-link protocol's request; every one carries its own credentials.
struct ShareRequestVariants {
  struct Info {
    std::string share;
    std::string secret;  // empty: none (left out of the JSON)
    std::optional<std::string> statement;
    bool operator==(const Info&) const = default;
  };
  struct List {
    std::string share;
    std::string secret;
    std::optional<std::string> statement;
    std::string path;
    // The first entry wanted of the sorted listing (written only when not 0); a
    // listing answers at most 5,000 entries, so larger folders are read in pages.
    uint64_t offset = 0;
    // For a page past the first: the listing the first page named, as for ListDir
    // (written only when given). Without it, the newest listing of the folder.
    std::optional<std::string> listing;
    bool operator==(const List&) const = default;
  };
  struct Read {
    std::string share;
    std::string secret;
    std::optional<std::string> statement;
    std::string path;
    uint64_t offset = 0;
    uint64_t len = 0;
    std::optional<FileStamp> expect;
    bool operator==(const Read&) const = default;
  };
  struct AskForAccess {
    std::string share;
    std::string statement;
    bool operator==(const AskForAccess&) const = default;
  };
  using Value = std::variant<Info, List, Read, AskForAccess>;
};

struct ShareRequest : ShareRequestVariants, detail::Tagged<ShareRequest, ShareRequestVariants::Value> {
  using Tagged::Tagged;
  std::string_view op() const;
};

// The one answer type of both protocols.
struct ResponseVariants {
  struct Paired {
    std::string server_name;
    bool operator==(const Paired&) const = default;
  };
  struct Drives {
    std::vector<RemoteDrive> drives;
    bool operator==(const Drives&) const = default;
  };
  struct Entries {
    std::vector<Entry> entries;
    // The listing the page was cut from, when more pages may follow: later pages ask
    // for it by this name (written only when given).
    std::optional<std::string> listing;
    bool operator==(const Entries&) const = default;
  };
  // Followed on the stream by exactly `len` raw bytes of the file, from `offset` on.
  struct FileData {
    uint64_t size = 0;
    uint64_t offset = 0;
    uint64_t len = 0;
    bool operator==(const FileData&) const = default;
  };
  // A failure's text with its causes joined by ": "; never followed by raw bytes.
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };
  struct SearchResults {
    std::vector<CatalogItem> items;
    bool operator==(const SearchResults&) const = default;
  };
  // Followed on the stream by exactly `len` bytes of one JPEG picture.
  struct ThumbnailData {
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t len = 0;
    bool operator==(const ThumbnailData&) const = default;
  };
  struct FileDetails {
    CatalogItem item;
    std::map<std::string, std::string> details;  // written in ascending byte order of the keys
    std::vector<std::string> tags;
    bool operator==(const FileDetails&) const = default;
  };
  struct CatalogDrives {
    std::vector<CatalogDrive> drives;
    bool operator==(const CatalogDrives&) const = default;
  };
  struct CatalogEntries {
    std::vector<CatalogItem> entries;
    std::optional<std::string> listing;  // as Entries has it
    bool operator==(const CatalogEntries&) const = default;
  };
  struct TranscriptSegments {
    std::optional<std::string> language;
    std::vector<TranscriptSegment> segments;
    bool operator==(const TranscriptSegments&) const = default;
  };
  struct BackupTargets {
    bool allowed = false;
    std::vector<RemoteDrive> drives;
    std::string folder;
    std::vector<uint64_t> room;
    bool operator==(const BackupTargets&) const = default;
  };
  struct BackupStatus {
    uint64_t received = 0;
    std::optional<std::string> done;
    bool operator==(const BackupStatus&) const = default;
  };
  struct Authenticated {
    std::string certificate;
    bool operator==(const Authenticated&) const = default;
  };
  // The item's fields stand inline in the answer object, after the tag.
  struct Shared {
    SharedItem item;
    bool operator==(const Shared&) const = default;
  };
  struct AccessAsked {
    bool operator==(const AccessAsked&) const = default;
  };
  using Value = std::variant<Paired, Drives, Entries, FileData, Error, SearchResults, ThumbnailData, FileDetails,
                             CatalogDrives, CatalogEntries, TranscriptSegments, BackupTargets, BackupStatus,
                             Authenticated, Shared, AccessAsked>;
};

struct Response : ResponseVariants, detail::Tagged<Response, ResponseVariants::Value> {
  using Tagged::Tagged;
  std::string_view kind() const;
};

// Writers: compact JSON, tag first, fields in declared order.
std::string to_json(const Request& request);
std::string to_json(const ShareRequest& request);
std::string to_json(const Response& response);

// Readers: exactly one JSON value of the message type, or the failure with its
// position (" at line L column C").
Result<Request> parse_request(std::string_view body);
Result<ShareRequest> parse_share_request(std::string_view body);
Result<Response> parse_response(std::string_view body);

// An answerer's failure as the answer to send: the text with its causes, joined by ": ".
Response error_answer(const kv::Error& failure);
// A requester's view of an answer: `error` becomes a failure whose text is exactly its message.
Result<Response> answer_or_failure(Response answer);
// "unexpected response: {}" with the answer's JSON.
kv::Error unexpected_response(const Response& answer);

}  // namespace kv::remote::protocol
