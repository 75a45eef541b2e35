#pragma once
// The embedder the program installs: it remembers which model the index was built with,
// loads the model when an operation needs it, and a thread of its own drops the model
// after a time without use, so the network takes memory only while it works.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/src/clock.h"
#include "core/src/error.h"
#include "index/src/embed.h"

namespace kv::index {

// Where the model comes from: the installed model folder (none without one), and the
// loading of a folder into an embedder over the loaded model.
struct ModelSource {
  std::function<std::optional<std::filesystem::path>()> find;
  std::function<Result<std::shared_ptr<Embedder>>(const std::filesystem::path&)> load;
};

class LazyEmbedder final : public Embedder, public std::enable_shared_from_this<LazyEmbedder> {
 public:
  // None when no model is installed (or its folder vanished); an error when it does not
  // load or the idle thread can't start. The model stays loaded until `idle` passes
  // without use, measured on `clock`.
  static Result<std::shared_ptr<LazyEmbedder>> load(ModelSource source, Clock::Duration idle,
                                                    Clock& clock = system_clock());
  ~LazyEmbedder() override;

  // The loaded model, loading it first when needed.
  Result<std::shared_ptr<Embedder>> model();
  // Whether the model is in memory now (tests).
  bool loaded();

  std::string id() const override { return id_; }
  uint32_t dim() const override { return dim_; }
  Result<Vector> embed_image(std::string_view bytes) override;
  Result<Vector> embed_text(std::string_view text) override;
  std::vector<Result<Vector>> embed_images(const std::vector<std::string>& pictures) override;
  std::optional<float> min_similarity() const override { return min_similarity_; }
  Result<Tags> tags_for(const Vector& vector, uint32_t max) override;

 private:
  LazyEmbedder(ModelSource source, std::filesystem::path dir, Clock& clock);
  static void unload_when_idle(std::weak_ptr<LazyEmbedder> weak, Clock::Duration idle, Clock* clock,
                               Clock::TimePoint start, std::shared_ptr<struct IdleStop> stop);

  ModelSource source_;
  std::filesystem::path dir_;
  std::string id_;
  uint32_t dim_ = 0;
  std::optional<float> min_similarity_;
  Clock* clock_;
  std::mutex slot_mu_;
  std::shared_ptr<Embedder> model_;
  Clock::TimePoint last_used_;
  std::shared_ptr<struct IdleStop> stop_;
  std::thread idle_thread_;
};

}  // namespace kv::index
