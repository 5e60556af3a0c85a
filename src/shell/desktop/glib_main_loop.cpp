#include "shell/desktop/glib_main_loop.h"

#include <glib.h>

#include <deque>
#include <mutex>
#include <thread>

namespace tervanholt::shell::desktop {

namespace {

// A source that is ready whenever work is queued; post() wakes the context.
struct QueueSource {
  GSource source;
  GLibMainLoop::State* state;
};

}  // namespace

struct GLibMainLoop::State {
  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  std::thread::id owner;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GSource* source = nullptr;

  bool pending() {
    std::lock_guard lock(mutex);
    return !queue.empty();
  }

  // Runs what was queued when it started; work posted meanwhile waits for the
  // next turn, so a busy poster cannot starve the toolkit.
  void drain() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex);
      batch.swap(queue);
    }
    for (auto& fn : batch) fn();
  }
};

namespace {

gboolean queue_prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  return reinterpret_cast<QueueSource*>(source)->state->pending();
}

gboolean queue_check(GSource* source) { return reinterpret_cast<QueueSource*>(source)->state->pending(); }

gboolean queue_dispatch(GSource* source, GSourceFunc, gpointer) {
  reinterpret_cast<QueueSource*>(source)->state->drain();
  return G_SOURCE_CONTINUE;
}

GSourceFuncs queue_funcs = {queue_prepare, queue_check, queue_dispatch, nullptr, nullptr, nullptr};

}  // namespace

GLibMainLoop::GLibMainLoop() : state_(std::make_unique<State>()) {
  state_->owner = std::this_thread::get_id();
  state_->context = g_main_context_default();
  state_->loop = g_main_loop_new(state_->context, FALSE);
  state_->source = g_source_new(&queue_funcs, sizeof(QueueSource));
  reinterpret_cast<QueueSource*>(state_->source)->state = state_.get();
  // After the toolkit's input and drawing (GDK draws at G_PRIORITY_HIGH_IDLE +
  // 20): a stream of answers and events never keeps the window from painting.
  g_source_set_priority(state_->source, G_PRIORITY_HIGH_IDLE + 30);
  g_source_attach(state_->source, state_->context);
}

GLibMainLoop::~GLibMainLoop() {
  g_source_destroy(state_->source);
  g_source_unref(state_->source);
  g_main_loop_unref(state_->loop);
}

void GLibMainLoop::post(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(fn));
  }
  g_main_context_wakeup(state_->context);
}

bool GLibMainLoop::is_main_thread() const { return std::this_thread::get_id() == state_->owner; }

void GLibMainLoop::run() {
  g_main_loop_run(state_->loop);
  while (state_->pending()) state_->drain();
}

void GLibMainLoop::quit() { g_main_loop_quit(state_->loop); }

}  // namespace tervanholt::shell::desktop
