/*
 * Adapts the index, the indexer and the lazily loaded embedder to the interfaces the shell works
 * with. The service opens an index and hands it out wrapped; when that wrapper is given back to
 * start the indexer, the service takes the shared index out again, so both work on the same one.
 * The wrappers keep no state besides the object they forward to.
 */
#include "index/src/index_service.h"

#include <utility>

#include "index/src/db.h"
#include "index/src/search/catalog.h"

namespace kv::index {

namespace {

class RealOpenIndex final : public OpenIndex {
 public:
  explicit RealOpenIndex(std::shared_ptr<Index> index) : index_(std::move(index)) {}

  Result<IndexTotals> stats() override {
    // An error from the index goes straight back to the caller; on success only the file and drive
    // counts are passed on.
    KV_TRY(IndexStats s, index_->stats());
    return IndexTotals{s.files, s.drives};
  }
  void set_embedder(std::shared_ptr<Embedder> embedder) override {
    // No embedder leaves the index as it is: enrichment without search by meaning.
    if (!embedder) return;
    index_->set_embedder(std::move(embedder));
  }
  void model_failed(const std::string& why) override { index_->set_model_failure(why); }
  std::shared_ptr<remote::Catalog> catalog() override { return std::make_shared<IndexCatalog>(index_); }
  std::shared_ptr<Index> index() override { return index_; }
  std::optional<kv::fs::SetAside> set_aside() override { return index_->set_aside(); }
  bool damage_found() override { return index_->damage_found(); }

 private:
  std::shared_ptr<Index> index_;
};

class RealRunningIndexer final : public RunningIndexer {
 public:
  // Dropping it stops the indexer thread.
  explicit RealRunningIndexer(std::unique_ptr<Indexer> indexer) : indexer_(std::move(indexer)) {}
  IndexerStatus status() override { return indexer_->status(); }
  void rescan_now() override { indexer_->rescan_now(); }
  void drives_changed() override { indexer_->drives_changed(); }

 private:
  std::unique_ptr<Indexer> indexer_;
};

class RealIndexService final : public IndexService {
 public:
  RealIndexService(std::shared_ptr<PreviewRenderer> renderer, ModelSource models, engines::Engines engines)
      : renderer_(std::move(renderer)), models_(std::move(models)), engines_(std::move(engines)) {}
  Result<std::shared_ptr<OpenIndex>> open_default() override {
    KV_TRY(auto opened, Index::open_default());
    // Without a renderer this step is skipped, while the engines below are handed over even when
    // they are the default ones.
    if (renderer_) opened->set_renderer(renderer_);
    opened->set_engines(engines_);
    return std::shared_ptr<OpenIndex>(std::make_shared<RealOpenIndex>(std::move(opened)));
  }
  Result<std::shared_ptr<Embedder>> load_lazy_embedder(std::chrono::seconds idle) override {
    // Finding and loading are both needed, so a source that lacks either gives the no-model error
    // before anything is tried.
    if (!models_.find || !models_.load) return Error(kNoModelText);
    KV_TRY(auto lazy, LazyEmbedder::load(models_, idle));
    // Loading can succeed and still give no embedder; that becomes the same error, so a successful
    // result is not null.
    if (!lazy) return Error(kNoModelText);
    return std::shared_ptr<Embedder>(std::move(lazy));
  }
  std::unique_ptr<RunningIndexer> start_indexer(std::shared_ptr<OpenIndex> index) override {
    // A null wrapper, or one without an index, gives no indexer, so the caller must check the
    // result for null.
    auto idx = index ? index->index() : nullptr;
    if (!idx) return nullptr;
    return std::make_unique<RealRunningIndexer>(Indexer::start(std::move(idx), drives::external_drives(), {}));
  }

 private:
  std::shared_ptr<PreviewRenderer> renderer_;
  ModelSource models_;
  engines::Engines engines_;
};

}  // namespace

std::shared_ptr<IndexService> real_index_service(std::shared_ptr<PreviewRenderer> renderer, ModelSource models,
                                                 engines::Engines engines) {
  return std::make_shared<RealIndexService>(std::move(renderer), std::move(models), std::move(engines));
}

}  // namespace kv::index
