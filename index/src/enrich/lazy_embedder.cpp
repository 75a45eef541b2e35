/*
 * Stands in for the real embedder and forwards work to a model that is loaded on demand. Loading
 * once up front fixes the id and dimension, which are then answered without the model. Each
 * embedding or tagging call fetches the model through one mutex-guarded slot and stamps the time
 * of use; the idle thread looks at that stamp periodically and empties the slot once it is old
 * enough.
 */
#include "index/src/enrich/lazy_embedder.h"

#include "core/src/clock_wait.h"
#include "platform/src/thread.h"

namespace kv::index {

// Wakes the idle thread when its embedder goes.
struct IdleStop {
  // Shared by the embedder and its thread, since a detached thread still reads it after the
  // embedder is gone.
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
};

LazyEmbedder::LazyEmbedder(ModelSource source, std::filesystem::path dir, Clock& clock)
    : source_(std::move(source)), dir_(std::move(dir)), clock_(&clock),
      stop_(std::make_shared<IdleStop>()) {}

Result<std::shared_ptr<LazyEmbedder>> LazyEmbedder::load(ModelSource source, Clock::Duration idle, Clock& clock) {
  auto dir = source.find ? source.find() : std::nullopt;
  std::error_code ec;
  // No folder gives an ok result holding a null pointer, so callers must test the pointer as well
  // as the status.
  if (!dir || !std::filesystem::exists(*dir, ec)) return std::shared_ptr<LazyEmbedder>();
  KV_TRY(auto model, source.load(*dir));
  std::shared_ptr<LazyEmbedder> e(new LazyEmbedder(std::move(source), *dir, clock));
  e->id_ = model->id();
  e->dim_ = model->dim();
  if (e->id_.rfind("siglip", 0) == 0) e->min_similarity_ = 0.03f;
  e->model_ = std::move(model);
  e->last_used_ = clock.now();
  try {
    // The thread gets a weak pointer; a strong one would keep the embedder alive for good.
    e->idle_thread_ = std::thread(unload_when_idle, std::weak_ptr<LazyEmbedder>(e), idle, &clock, e->last_used_, e->stop_);
  } catch (const std::system_error& err) {
    return Error::from_errno(err.code().value(), "couldn't start the thread that unloads the idle model");
  }
  return e;
}

LazyEmbedder::~LazyEmbedder() {
  {
    std::lock_guard lock(stop_->mu);
    stop_->stop = true;
  }
  stop_->cv.notify_all();
  if (idle_thread_.joinable()) {
    // The idle thread may hold the last reference for a moment.
    if (idle_thread_.get_id() == std::this_thread::get_id()) idle_thread_.detach();
    else idle_thread_.join();
  }
}

void LazyEmbedder::unload_when_idle(std::weak_ptr<LazyEmbedder> weak, Clock::Duration idle, Clock* clock,
                                    Clock::TimePoint start, std::shared_ptr<IdleStop> stop) {
  platform::set_thread_name("tarvolk-model-idle");
  // A quarter of the idle time, at least 50 ms: with 60 s the looks come every 15 s, so the model
  // goes between 60 and about 75 s after its last use.
  Clock::Duration period = std::max<Clock::Duration>(idle / 4, std::chrono::milliseconds(50));
  // Looks come every period from the start, however late this thread got going.
  auto next = start + period;
  for (;;) {
    {
      std::unique_lock lock(stop->mu);
      if (wait_until(*clock, stop->cv, lock, next, [&] { return stop->stop; })) return;
    }
    auto now = clock->now();
    while (next <= now) next += period;
    auto self = weak.lock();
    if (!self) return;
    // Declared outside the lock's scope, so the model is freed after `slot_mu_` is released and
    // callers don't wait for it.
    std::shared_ptr<Embedder> dropped;
    {
      std::lock_guard lock(self->slot_mu_);
      if (self->model_ && clock->now() - self->last_used_ >= idle) dropped = std::move(self->model_);
    }
  }
}

// The lock is held while loading, so simultaneous callers share one load. The returned pointer
// keeps the model alive for its caller even if the idle thread empties the slot meanwhile.
Result<std::shared_ptr<Embedder>> LazyEmbedder::model() {
  std::lock_guard lock(slot_mu_);
  last_used_ = clock_->now();
  if (model_) return model_;
  KV_TRY(auto loaded, source_.load(dir_));
  if (loaded->id() != id_) return Error("the search model changed on disk (" + id_ + " → " + loaded->id() + ")");
  model_ = loaded;
  return loaded;
}

bool LazyEmbedder::loaded() {
  std::lock_guard lock(slot_mu_);
  return model_ != nullptr;
}

Result<Vector> LazyEmbedder::embed_image(std::string_view bytes) {
  KV_TRY(auto m, model());
  return m->embed_image(bytes);
}

Result<Vector> LazyEmbedder::embed_text(std::string_view text) {
  KV_TRY(auto m, model());
  return m->embed_text(text);
}

std::vector<Result<Vector>> LazyEmbedder::embed_images(const std::vector<std::string>& pictures) {
  auto m = model();
  // One error per picture, so results still match the pictures by position.
  if (!m.ok()) return std::vector<Result<Vector>>(pictures.size(), Error(m.error().to_string()));
  return (*m)->embed_images(pictures);
}

Result<Tags> LazyEmbedder::tags_for(const Vector& vector, uint32_t max) {
  KV_TRY(auto m, model());
  return m->tags_for(vector, max);
}

}  // namespace kv::index
