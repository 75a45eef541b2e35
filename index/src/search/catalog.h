/*
 * Declares an adapter that answers the remote::Catalog interface from one Index, along with the
 * free functions that build its items and display text. The functions need no IndexCatalog, as
 * they work only on the values passed in.
 */
#pragma once
// The media index as the file server's catalogue: paired computers browse and search
// this computer's index through it.

#include <map>
#include <memory>
#include <string>

#include "index/src/index.h"
#include "remote/src/catalog.h"

namespace kv::index {

class IndexCatalog final : public remote::Catalog {
 public:
  // The index must not be null: the methods use it without checking.
  explicit IndexCatalog(std::shared_ptr<Index> index) : index_(std::move(index)) {}

  Result<std::vector<remote::protocol::CatalogItem>> search(const std::string& query, uint32_t limit,
                                                            uint32_t offset) override;
  Result<std::optional<remote::CatalogImage>> thumbnail(const std::string& drive, const std::string& path,
                                                        uint32_t max_px) override;
  // Fails with NotFound when the index has no such file.
  Result<remote::CatalogFileInfo> file_info(const std::string& drive, const std::string& path) override;
  Result<std::vector<remote::protocol::CatalogDrive>> drives() override;
  // Stops with an error as soon as room refuses an item, giving no partial list.
  Result<std::vector<remote::protocol::CatalogItem>> list(const std::string& drive, const std::string& path,
                                                          const remote::CatalogRoom& room) override;
  Result<std::optional<remote::CatalogImage>> frame_thumbnail(const std::string& drive, const std::string& path,
                                                              uint64_t t_ms, uint32_t max_px) override;
  Result<remote::CatalogTranscript> transcript(const std::string& drive, const std::string& path) override;

 private:
  // Shared ownership keeps the index alive for as long as this catalogue exists.
  std::shared_ptr<Index> index_;
};

namespace catalog {

remote::protocol::CatalogItem item_from_hit(const SearchHit& hit);
// The drive and its online state are used for folders only; a file's hit carries its own.
remote::protocol::CatalogItem item_from_entry(const std::string& drive, const IndexedEntry& entry, bool drive_online);
std::string summary_line(const SearchHit& hit);
std::map<std::string, std::string> details(const media::MediaInfo& info);
std::string trim_float(double x);

}  // namespace catalog

}  // namespace kv::index
