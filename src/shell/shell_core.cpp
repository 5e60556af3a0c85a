/*
 * Connects the program's handlers and handles with a front, by way of the main loop. Invocations,
 * events, progress and exit requests are posted there; window operations and closes run at once
 * when already on that thread. mutex_ guards the windows, handlers, menu, tray and opener, while
 * running_mutex_ guards only the count of running invocations. Handlers are copied under mutex_
 * and called after it is released, because they may call back into the core and the mutex is not
 * recursive. Posted work keeps the core alive, whereas window handles and progress channels hold
 * it weakly.
 */
#include "shell/shell_core.h"

#include <algorithm>
#include <exception>

#include "base/log.h"
#include "shell/errors.h"

namespace tervanholt::shell {

namespace {

spdlog::logger& log() { return base::logger("tervanholt::shell"); }

// A window by label; every operation goes through the core, so a handle may
// outlive its window.
class CoreWindow : public Window {
 public:
  using Op = std::function<void(const std::string&, WindowOp)>;
  CoreWindow(std::string label, std::weak_ptr<ShellCore> core, std::function<void(const std::string&)> close, Op op)
      : label_(std::move(label)), core_(std::move(core)), close_(std::move(close)), op_(std::move(op)) {}
  std::string label() const override { return label_; }
  void close() override { close_(label_); }
  void show() override { op_(label_, WindowOp::Show); }
  void hide() override { op_(label_, WindowOp::Hide); }
  void unminimize() override { op_(label_, WindowOp::Unminimize); }
  void set_focus() override { op_(label_, WindowOp::Focus); }
  void set_fullscreen(bool fullscreen) override {
    op_(label_, fullscreen ? WindowOp::EnterFullscreen : WindowOp::LeaveFullscreen);
  }
  std::optional<WindowState> state() const override {
    // A core that is gone and a label that is unknown both give nullopt.
    auto core = core_.lock();
    return core ? core->window_state(label_) : std::nullopt;
  }

 private:
  std::string label_;
  std::weak_ptr<ShellCore> core_;
  std::function<void(const std::string&)> close_;
  Op op_;
};

// Records what was asked for, touching one field; Show, for example, leaves minimized as it was.
void apply(WindowState& state, WindowOp op) {
  switch (op) {
    case WindowOp::Show: state.visible = true; break;
    case WindowOp::Hide: state.visible = false; break;
    case WindowOp::Unminimize: state.minimized = false; break;
    case WindowOp::Focus: state.focused = true; break;
    case WindowOp::EnterFullscreen: state.fullscreen = true; break;
    case WindowOp::LeaveFullscreen: state.fullscreen = false; break;
  }
}

// Runs a handler the program installed; nothing it throws reaches the front.
template <class F>
void guarded(const char* what, F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log().error("{} handler failed: {}", what, e.what());
  } catch (...) {
    log().error("{} handler failed", what);
  }
}

}  // namespace

// The core must be owned by a shared_ptr from the start: shared_from_this(), used by most
// operations that post work, throws otherwise. The private constructor makes this the way in.
std::shared_ptr<ShellCore> ShellCore::create(std::shared_ptr<base::MainLoop> loop, std::shared_ptr<Frontend> frontend,
                                             Paths paths, std::shared_ptr<Runtime> runtime) {
  return std::shared_ptr<ShellCore>(
      new ShellCore(std::move(loop), std::move(frontend), std::move(paths), std::move(runtime)));
}

// The "main" window gets no spec, so allow_navigation finds no hook for it and lets it navigate.
ShellCore::ShellCore(std::shared_ptr<base::MainLoop> loop, std::shared_ptr<Frontend> frontend, Paths paths,
                     std::shared_ptr<Runtime> runtime)
    : loop_(std::move(loop)),
      frontend_(std::move(frontend)),
      paths_(std::move(paths)),
      runtime_(std::move(runtime)),
      windows_{WindowEntry{"main", {}, std::nullopt}},
      opener_(platform::unavailable_opener()) {}

// A dispatch that has already copied the former handler still finishes with it.
void ShellCore::set_ipc_handler(IpcHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void ShellCore::set_menu_event_handler(MenuEventHandler handler) {
  std::lock_guard lock(mutex_);
  menu_handler_ = std::move(handler);
}

void ShellCore::set_window_event_handler(WindowEventHandler handler) {
  std::lock_guard lock(mutex_);
  window_handler_ = std::move(handler);
}

void ShellCore::set_opener(std::shared_ptr<platform::Opener> opener) {
  std::lock_guard lock(mutex_);
  // Passing null puts the unavailable opener back.
  opener_ = opener ? std::move(opener) : platform::unavailable_opener();
}

void ShellCore::set_exit_handler(std::function<void(ExitRequest)> handler) {
  std::lock_guard lock(mutex_);
  exit_handler_ = std::move(handler);
}

// Filled when the posted request runs, so it can still be empty just after exit() returns.
std::optional<ExitRequest> ShellCore::exit_request() const {
  std::lock_guard lock(mutex_);
  return exit_request_;
}

std::shared_ptr<platform::Opener> ShellCore::opener() {
  std::lock_guard lock(mutex_);
  return opener_;
}

void ShellCore::exit(int code) { request_exit({code, false}); }

void ShellCore::restart() { request_exit({0, true}); }

void ShellCore::request_exit(ExitRequest request) {
  auto self = shared_from_this();
  loop_->post([self, request] {
    std::function<void(ExitRequest)> handler;
    {
      std::lock_guard lock(self->mutex_);
      // Stored before the handler runs, so the handler can read it through exit_request(). A later
      // request replaces an earlier one.
      self->exit_request_ = request;
      handler = self->exit_handler_;
    }
    if (handler) handler(request);
    else log().error("the program was asked to end, but this front cannot end it");
  });
}

// The caller must hold mutex_ and drop the pointer before releasing it, since adding or erasing a
// window can move the entries.
ShellCore::WindowEntry* ShellCore::find_locked(std::string_view label) {
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](const WindowEntry& w) { return w.label == label; });
  return it == windows_.end() ? nullptr : &*it;
}

const ShellCore::WindowEntry* ShellCore::find_locked(std::string_view label) const {
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](const WindowEntry& w) { return w.label == label; });
  return it == windows_.end() ? nullptr : &*it;
}

void ShellCore::add_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  // A label already present keeps its state and spec.
  if (!find_locked(label)) windows_.push_back(WindowEntry{label, {}, std::nullopt});
}

std::vector<std::string> ShellCore::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& w : windows_) labels.push_back(w.label);
  return labels;
}

void ShellCore::invoke(std::string command, base::CheckedJson args, std::string window,
                       std::function<void(Answer)> on_answer) {
  auto self = shared_from_this();
  // Tells whether this invocation currently has a place in running_. The resolver and dispatch
  // share it, so the answer gives back a place only if one was taken.
  auto counted = std::make_shared<std::atomic<bool>>(false);
  // The resolver may fire on any thread; the answer is delivered on the main thread.
  Resolver resolver([self, counted, on_answer = std::move(on_answer)](Answer a) mutable {
    self->loop_->post([on_answer = std::move(on_answer), a = std::move(a)]() mutable { on_answer(std::move(a)); });
    // Posted first: whoever sees nothing running finds the answer queued.
    if (counted->exchange(false)) self->answered();
  });
  // Shared because its resolver is move-only; a closure holding the invocation by value could not
  // be copied.
  auto inv = std::make_shared<Invocation>();
  inv->command = std::move(command);
  inv->args = std::move(args.value);
  inv->duplicate_keys = std::move(args.duplicate_keys);
  inv->window = std::move(window);
  inv->app = self;
  inv->resolver = std::move(resolver);
  loop_->post([self, inv, counted] { self->dispatch(*inv, *counted); });
}

// Decides on the main thread whether to refuse, run or reject an invocation. One answered inline
// takes running_ from 0 to 1 and back to 0; a refused one leaves it at 0, because its answer finds
// counted still false.
void ShellCore::dispatch(Invocation& inv, std::atomic<bool>& counted) {
  if (refusing_.load()) {
    inv.resolver.reject(ending_error(inv.command));
    return;
  }
  {
    std::lock_guard lock(running_mutex_);
    // Counted before the handler is called, since the handler may answer at once or from another
    // thread. Counting later would let that answer pass without giving its place back, and
    // await_running would wait until its deadline.
    ++running_;
  }
  counted.store(true);
  IpcHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  bool handled = false;
  try {
    // With no handler set, this is false and the command is answered as unknown. A handler that
    // returns false must leave the resolver unanswered, or the rejection below becomes a second
    // answer.
    handled = handler && handler(inv);
  } catch (const std::exception& e) {
    log().error("IPC handler threw for {}: {}", inv.command, e.what());
    handled = true;
    // The handler may have answered before it threw; that answer stands.
    if (!inv.resolver.answered()) inv.resolver.reject(std::string("internal error: ") + e.what());
  } catch (...) {
    handled = true;
    if (!inv.resolver.answered()) inv.resolver.reject("internal error");
  }
  if (!handled) inv.resolver.reject(unknown_command_error(inv.command));
}

void ShellCore::answered() {
  {
    std::lock_guard lock(running_mutex_);
    --running_;
  }
  // The waiter must look at running_ again under the lock, so notifying after the unlock loses
  // nothing.
  running_cv_.notify_all();
}

// Invocations posted but not yet dispatched do not count here. Calling refuse_invocations() first
// makes later dispatches reject them instead of raising the count during the wait.
bool ShellCore::await_running(base::Clock& clock, base::Clock::MonoTime deadline) {
  std::unique_lock lock(running_mutex_);
  return clock.wait_until(lock, running_cv_, deadline, {}, [&] { return running_ == 0; });
}

// Affects dispatches that come after it; invocations already running go on and can still answer.
void ShellCore::refuse_invocations() { refusing_.store(true); }

// On the main thread fn has finished when this returns. Never call it with mutex_ held: the
// closures passed by close_window and window_op lock it themselves and would deadlock.
void ShellCore::on_main(std::function<void()> fn) {
  if (loop_->is_main_thread()) fn();
  else loop_->post(std::move(fn));
}

void ShellCore::emit(std::string_view event, Json payload) {
  auto self = shared_from_this();
  // The view is copied into a string because its text may be gone by the time the loop runs this.
  loop_->post([self, event = std::string(event), payload = std::move(payload)] {
    self->frontend_->deliver_event(event, payload);
  });
}

void ShellCore::emit_to(std::string_view label, std::string_view event, Json payload) {
  auto self = shared_from_this();
  loop_->post([self, label = std::string(label), event = std::string(event), payload = std::move(payload)] {
    {
      std::lock_guard lock(self->mutex_);
      // Tested at delivery, not when emit_to is called, so an event for a window closed in between
      // is dropped.
      if (!self->find_locked(label)) return;
    }
    self->frontend_->deliver_event_to(label, event, payload);
  });
}

// Does not check the label; callers that care look it up first. Once the core is gone, the two
// callbacks do nothing.
std::shared_ptr<Window> ShellCore::window_handle(const std::string& label) {
  std::weak_ptr<ShellCore> weak = shared_from_this();
  return std::make_shared<CoreWindow>(
      label, weak,
      [weak](const std::string& l) {
        if (auto self = weak.lock()) self->close_window(l);
      },
      [weak](const std::string& l, WindowOp op) {
        if (auto self = weak.lock()) self->window_op(l, op);
      });
}

std::shared_ptr<Window> ShellCore::get_window(std::string_view label) {
  {
    std::lock_guard lock(mutex_);
    if (!find_locked(label)) return nullptr;
  }
  return window_handle(std::string(label));
}

// Claims the label, lets the front build the window, and takes the entry back if that fails. Test
// and insertion share one lock, so two callers cannot both claim a label. The lock is released
// while the front builds, because allow_navigation needs it for the first navigation.
std::expected<std::shared_ptr<Window>, ShellError> ShellCore::create_window(WindowSpec spec) {
  const std::string label = spec.label;
  {
    std::lock_guard lock(mutex_);
    if (find_locked(label)) return std::unexpected(ShellError{ShellError::Kind::WindowExists, label});
    // Registered before the front builds it, so the window's first navigation finds its hook.
    windows_.push_back(WindowEntry{label, {}, spec});
  }
  auto opened = frontend_->open_window(spec);
  if (!opened) {
    std::lock_guard lock(mutex_);
    // Frees the label, so the same one can be tried again.
    std::erase_if(windows_, [&](const WindowEntry& w) { return w.label == label; });
    return std::unexpected(opened.error());
  }
  return window_handle(label);
}

// Validates, shows, then stores. A failure in either of the first two steps leaves the former
// menu_ in place.
std::expected<void, ShellError> ShellCore::set_menu(Menu menu) {
  auto valid = validate_menu(menu);
  if (!valid) return valid;
  auto shown = frontend_->show_menu(menu);
  if (!shown) return shown;
  std::lock_guard lock(mutex_);
  menu_ = std::move(menu);
  return {};
}

// Ids are checked within the tray's own menu, so one may repeat an id of the menu bar; the two
// report through different handlers.
std::expected<void, ShellError> ShellCore::set_tray(Tray tray) {
  auto valid = validate_menu_items(tray.menu);
  if (!valid) return valid;
  auto shown = frontend_->show_tray(tray);
  if (!shown) return shown;
  std::lock_guard lock(mutex_);
  tray_ = std::move(tray);
  return {};
}

void ShellCore::close_window(const std::string& label) {
  auto self = shared_from_this();
  on_main([self, label] { self->request_close(label); });
}

void ShellCore::window_op(const std::string& label, WindowOp op) {
  auto self = shared_from_this();
  on_main([self, label, op] {
    {
      std::lock_guard lock(self->mutex_);
      auto* entry = self->find_locked(label);
      if (!entry) return;
      // Updated before the front is told, so a query made from there already sees the new state. A
      // later update_window_state replaces it whole.
      apply(entry->state, op);
    }
    self->frontend_->apply_window_op(label, op);
  });
}

// Looks the window up, asks the handler, then removes the entry and tells the front. With no
// handler installed the window simply closes.
bool ShellCore::request_close(const std::string& label) {
  WindowEventHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (!find_locked(label)) return false;
    handler = window_handler_;
  }
  if (handler) {
    WindowEvent event(WindowEvent::Kind::CloseRequested);
    auto window = window_handle(label);
    // An exception does not hold the window open by itself; only a close prevented before the
    // throw does. The handle passed here is local, but it is shared.
    guarded("window-event", [&] { handler(*this, *window, event); });
    if (event.close_prevented()) return false;
  }
  {
    std::lock_guard lock(mutex_);
    // The handler may have closed it meanwhile.
    if (!find_locked(label)) return false;
    std::erase_if(windows_, [&](const WindowEntry& w) { return w.label == label; });
  }
  // Called after the entry is gone and the lock released, so the front can query the core and no
  // longer finds this label.
  frontend_->window_closed(label);
  return true;
}

// Neither asks the handler nor calls window_closed, since the front is the one reporting the loss.
// An unknown label is ignored.
void ShellCore::window_destroyed(const std::string& label) {
  std::lock_guard lock(mutex_);
  std::erase_if(windows_, [&](const WindowEntry& w) { return w.label == label; });
}

void ShellCore::update_window_state(const std::string& label, WindowState state) {
  std::lock_guard lock(mutex_);
  // A report arriving after the window was removed is ignored and does not bring the entry back.
  if (auto* entry = find_locked(label)) entry->state = state;
}

std::optional<WindowState> ShellCore::window_state(const std::string& label) const {
  std::lock_guard lock(mutex_);
  const auto* entry = find_locked(label);
  if (!entry) return std::nullopt;
  // Returned as a copy, which stays valid when the entry changes or goes.
  return entry->state;
}

std::optional<WindowSpec> ShellCore::window_spec(const std::string& label) const {
  std::lock_guard lock(mutex_);
  const auto* entry = find_locked(label);
  if (!entry) return std::nullopt;
  return entry->spec;
}

bool ShellCore::allow_navigation(const std::string& label, const std::string& url) {
  std::function<bool(const std::string&)> hook;
  {
    std::lock_guard lock(mutex_);
    const auto* entry = find_locked(label);
    if (!entry || !entry->spec || !entry->spec->on_navigation) return true;
    // Copied out so that the hook survives even if the window closes while it runs.
    hook = entry->spec->on_navigation;
  }
  // A hook that fails keeps the window where it is.
  bool allow = false;
  guarded("navigation", [&] { allow = hook(url); });
  return allow;
}

// The id is passed on as reported, without being looked up in menu_.
void ShellCore::menu_event(const std::string& id) {
  MenuEventHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = menu_handler_;
  }
  if (handler) guarded("menu-event", [&] { handler(*this, id); });
}

void ShellCore::tray_menu_event(const std::string& id) {
  std::function<void(AppHandle&, const std::string&)> handler;
  {
    std::lock_guard lock(mutex_);
    // The copy lets the handler call set_tray: replacing tray_ would otherwise destroy the
    // function while it runs. Without a tray the handler stays empty and the event is dropped.
    if (tray_) handler = tray_->on_menu_event;
  }
  if (handler) guarded("tray menu", [&] { handler(*this, id); });
}

void ShellCore::tray_icon_event(const TrayIconEvent& event) {
  std::function<void(AppHandle&, const TrayIconEvent&)> handler;
  {
    std::lock_guard lock(mutex_);
    if (tray_) handler = tray_->on_icon_event;
  }
  if (handler) guarded("tray icon", [&] { handler(*this, event); });
}

std::optional<Menu> ShellCore::menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}

std::optional<Tray> ShellCore::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

// A channel may outlive the core; its messages are then dropped. While the core lives, a message
// can be sent from a worker thread, since delivery is posted to the main loop.
ProgressChannel ShellCore::progress_channel(std::uint64_t id) {
  std::weak_ptr<ShellCore> weak = shared_from_this();
  return ProgressChannel(id, [weak](std::uint64_t channel, Json message) {
    auto self = weak.lock();
    if (!self) return;
    self->loop_->post([self, channel, message = std::move(message)] {
      self->frontend_->deliver_progress(channel, message);
    });
  });
}

}  // namespace tervanholt::shell
