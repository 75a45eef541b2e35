/*
 * Runs callbacks for readable descriptors, one deadline and a start step from a GLib main loop.
 * The deadline is a custom GSource: GLib asks prepare for a poll time-out, asks check after the
 * poll, and dispatch then runs the callback installed in the constructor. That source reads the
 * deadline afresh on each pass, so wait_until() only has to store it and wake the context.
 * on_start() must come before run(), which looks at the start callback once, before entering the
 * loop.
 */
#include "platform/src/ui/main_loop.h"

#include <glib-unix.h>
#include <glib.h>

#include <memory>

namespace kv::platform::ui {

namespace {

// GLib allocates the whole struct from the size given to g_source_new and knows it only as a
// GSource, so `base` must stay the first member for the casts to hold.
struct DeadlineSource {
  GSource base;
  MainLoop* loop;
};

// With 1,200 µs left this gives (1200 + 999) / 1000 = 2 ms; plain division would give 1 and end
// the poll early.
gint64 ms_until(Clock& clock, Clock::TimePoint deadline) {
  auto left = deadline - clock.now();
  if (left <= Clock::Duration::zero()) return 0;
  // Round up, so the poll never returns just before the deadline.
  return (std::chrono::duration_cast<std::chrono::microseconds>(left).count() + 999) / 1000;
}

}  // namespace

struct MainLoop::Impl {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GSource* deadline_source = nullptr;
  guint start_id = 0;
  std::vector<guint> fd_ids;
  // Held through pointers because GLib keeps each function's address, which must not move when the
  // vector grows.
  std::vector<std::unique_ptr<std::function<void()>>> fd_callbacks;
};

static gboolean deadline_prepare(GSource* source, gint* timeout) {
  auto* self = reinterpret_cast<DeadlineSource*>(source);
  auto deadline = self->loop->deadline();
  // A time-out of -1 sets no limit on the poll, so only other sources or a wake-up end it.
  if (!deadline) {
    *timeout = -1;
    return FALSE;
  }
  gint64 ms = ms_until(self->loop->clock(), *deadline);
  if (ms <= 0) {
    *timeout = 0;
    return TRUE;
  }
  *timeout = ms > G_MAXINT ? G_MAXINT : static_cast<gint>(ms);
  return FALSE;
}

// Reads the clock again after the poll: a wake-up meant for another source can find the deadline
// reached, and a poll that ended too soon doesn't fire it.
static gboolean deadline_check(GSource* source) {
  auto* self = reinterpret_cast<DeadlineSource*>(source);
  auto deadline = self->loop->deadline();
  return deadline && self->loop->clock().now() >= *deadline;
}

static gboolean deadline_dispatch(GSource* source, GSourceFunc callback, gpointer data) {
  (void)source;
  return callback(data);
}

static GSourceFuncs deadline_funcs = {deadline_prepare, deadline_check, deadline_dispatch, nullptr, nullptr, nullptr};

MainLoop::MainLoop(Clock& clock) : clock_(clock), impl_(new Impl) {
  impl_->context = g_main_context_default();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  impl_->deadline_source = g_source_new(&deadline_funcs, sizeof(DeadlineSource));
  reinterpret_cast<DeadlineSource*>(impl_->deadline_source)->loop = this;
  g_source_set_callback(
      impl_->deadline_source,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<MainLoop*>(data);
        // Cleared before the handler runs; clearing it afterwards would wipe a deadline the
        // handler sets through wait_until().
        self->deadline_.reset();  // the handler sets the next one
        if (self->reached_) self->reached_();
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
  g_source_attach(impl_->deadline_source, impl_->context);
}

MainLoop::~MainLoop() {
  // The sources go before impl_ is deleted, since their callbacks point into fd_callbacks or at
  // this object.
  for (guint id : impl_->fd_ids) g_source_remove(id);
  if (impl_->start_id) g_source_remove(impl_->start_id);
  g_source_destroy(impl_->deadline_source);
  g_source_unref(impl_->deadline_source);
  g_main_loop_unref(impl_->loop);
  delete impl_;
}

void MainLoop::watch_fd(int fd, std::function<void()> ready) {
  auto callback = std::make_unique<std::function<void()>>(std::move(ready));
  guint id = g_unix_fd_add_full(
      G_PRIORITY_DEFAULT, fd, G_IO_IN,
      [](gint, GIOCondition, gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_CONTINUE;
      },
      callback.get(), nullptr);
  impl_->fd_ids.push_back(id);
  impl_->fd_callbacks.push_back(std::move(callback));
}

void MainLoop::on_start(std::function<void()> start) { start_ = std::move(start); }

void MainLoop::on_deadline(std::function<void()> reached) { reached_ = std::move(reached); }

void MainLoop::wait_until(std::optional<Clock::TimePoint> deadline) {
  deadline_ = deadline;
  // Ends a poll already under way, whose time-out was worked out from the old deadline.
  g_main_context_wakeup(impl_->context);
}

void MainLoop::exit(int code) {
  code_ = code;
  g_main_loop_quit(impl_->loop);
}

int MainLoop::run() {
  if (start_) {
    // The start runs as the loop's first dispatch, at a priority above everything else.
    impl_->start_id = g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<MainLoop*>(data);
          // The source goes away on return, so its id is forgotten here; the destructor would
          // otherwise try to remove a source that no longer exists.
          self->impl_->start_id = 0;
          self->start_();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }
  g_main_loop_run(impl_->loop);
  return code_;
}

}  // namespace kv::platform::ui
