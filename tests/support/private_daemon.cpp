/*
 * Runs a private PulseAudio or PipeWire server out of a fresh temporary folder and controls it as
 * an ordinary client over its native socket. Starting writes the configuration, spawns the
 * processes, waits until a client can connect, and leaves the null sink "speakers" and the pipe
 * source "microphone" as defaults. Control requests go through ask(), which opens a connection for
 * one request and blocks until a libpulse callback fills the Reply; request() turns its error into
 * a test failure. The spawned process ids are shared by starting, freezing, thawing and ending,
 * and their order is the start order.
 */
#include "support/private_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/process.h"
#include "support/session_bus.h"

#include "bridges/screen_capture_audio/pulse_client.h"


namespace tervanholt::test_support {

namespace {

// The answer of one request to the daemon.
struct Reply {
  // Must be set before the request is issued, because finish() wakes the waiter through it; ask()
  // does so, and its connection lasts only for that call.
  const pulse::Connection* connection = nullptr;
  bool done = false;
  bool ok = false;
  // Stays invalid until an answer brings an index, which is how on_owner() tells a device it found
  // from one it did not.
  std::uint32_t index = PA_INVALID_INDEX;
  void finish(bool success) {
    // The outcome is stored before `done`, since `done` is what the waiter tests once it is woken.
    ok = success;
    done = true;
    connection->wake();
  }
};

// Sends one request (`issue` starts it with the reply as its userdata) and
// waits for the answer: nothing when it succeeded, else why not.
template <class Issue>
std::optional<std::string> ask(const std::string& server, Reply& reply, Issue issue) {
  auto c = pulse::Connection::open("Tervanholt test control", server, std::chrono::seconds(5));
  if (!c) return c.error();
  // Declared after the connection so that it is released before the connection is destroyed.
  pulse::Connection::Guard guard(**c);
  reply.connection = c->get();
  pa_operation* op = issue((*c)->context(), &reply);
  if (!op) return (*c)->error_text();
  const bool answered = (*c)->wait_locked([&] { return reply.done; }, std::chrono::seconds(5));
  // Cancelling keeps a late answer from calling back into a Reply that may by then be gone from
  // the caller's stack. The server may still carry the request out.
  if (!answered) pa_operation_cancel(op);
  pa_operation_unref(op);
  if (!answered) return std::string("no answer");
  if (!reply.ok) return (*c)->error_text();
  return std::nullopt;
}

// ask(), with a test failure naming `what` when it fails.
template <class Issue>
bool request(const std::string& server, const std::string& what, Reply& reply, Issue issue) {
  if (auto error = ask(server, reply, issue)) {
    ADD_FAILURE() << what << ": " << *error;
    return false;
  }
  return true;
}

void on_success(pa_context*, int success, void* userdata) { static_cast<Reply*>(userdata)->finish(success != 0); }

void on_index(pa_context*, std::uint32_t index, void* userdata) {
  auto* reply = static_cast<Reply*>(userdata);
  reply->index = index;
  reply->finish(index != PA_INVALID_INDEX);
}

// The module that owns a sink or source, from its info answer.
template <class Info>
void on_owner(pa_context*, const Info* info, int eol, void* userdata) {
  // libpulse calls once with the device and once more without one to end the list, so only the
  // second call finishes. A sink owned by module 7 sets index 7, then eol = 1 gives success. An
  // unknown name gives a single call with a negative eol and fails, as does a device that no
  // module owns.
  auto* reply = static_cast<Reply*>(userdata);
  if (info) {
    reply->index = info->owner_module;
  } else {
    reply->finish(eol > 0 && reply->index != PA_INVALID_INDEX);
  }
}

bool load_module(const std::string& server, const std::string& name, const std::string& args) {
  Reply reply;
  // The new module's index only proves success and is not kept; unload() finds the module again
  // through its device.
  return request(server, "load-module " + name + " " + args, reply, [&](pa_context* c, Reply* r) {
    return pa_context_load_module(c, name.c_str(), args.c_str(), on_index, r);
  });
}

// True when a new connection is told that `sink`, and `source` unless it is
// empty, are the server's defaults.
bool reports_defaults(const std::string& server, const std::string& sink, const std::string& source = {}) {
  auto c = pulse::Connection::open("Tervanholt test probe", server, std::chrono::seconds(1));
  // A miss is no test failure here: callers poll this while the server is still settling.
  if (!c) return false;
  auto info = pulse::query_server_info(**c);
  return info && info->default_sink == sink && (source.empty() || info->default_source == source);
}

}  // namespace

std::string_view name_of(SoundServer kind) { return kind == SoundServer::PipeWire ? "PipeWire" : "PulseAudio"; }

PrivateDaemon::PrivateDaemon(SoundServer kind) : kind_(kind) {
  // mkdtemp() writes the final name into this array, so it cannot be a pointer to a literal.
  char tmpl[] = "/tmp/tervanholt-private-pulse.XXXXXX";
  if (mkdtemp(tmpl)) dir_ = tmpl;
  // pipewire-pulse listens in its runtime folder.
  server_ = kind_ == SoundServer::PipeWire ? "unix:" + dir_ + "/runtime/pulse/native" : "unix:" + dir_ + "/native";
}

PrivateDaemon::~PrivateDaemon() {
  // The processes end before the bus they use, and both before the folder is removed. The error
  // code keeps a failed removal from throwing out of the destructor.
  stop();
  bus_.reset();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

bool PrivateDaemon::available(SoundServer kind) {
  if (kind == SoundServer::PulseAudio) return access("/usr/bin/pulseaudio", X_OK) == 0;
  for (const char* program : {"/usr/bin/pipewire", "/usr/bin/pipewire-pulse", "/usr/bin/wireplumber"}) {
    if (access(program, X_OK) != 0) return false;
  }
  return PrivateSessionBus::available();
}

bool PrivateDaemon::start() {
  // The folder survives stop() and crash(), so this also serves a restart, which comes up at the
  // same address.
  std::filesystem::create_directories(dir_ + "/runtime");
  // Mode 0700, which the XDG rules ask of a runtime directory.
  std::filesystem::permissions(dir_ + "/runtime", std::filesystem::perms::owner_all);
  std::filesystem::create_directories(dir_ + "/home");
  // A crashed daemon leaves its FIFO behind, which the pipe source refuses to reuse.
  std::error_code ec;
  std::filesystem::remove(microphone_pipe(), ec);
  if (kind_ == SoundServer::PulseAudio ? start_pulseaudio() : start_pipewire()) return true;
  // Ends whatever part of the set was already spawned, such as pipewire when wireplumber could not
  // be started.
  stop();
  return false;
}

// Only a connection counts as being up. The processes are not watched, so one that exits at once
// is noticed only when the ten seconds have passed.
bool PrivateDaemon::answers() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pulse::Connection::open("Tervanholt test probe", server_, std::chrono::seconds(1))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "the private " << name_of(kind_) << " did not come up";
  return false;
}

bool PrivateDaemon::start_pulseaudio() {
  {
    // The inner block closes the stream, so the script is complete on disk before the daemon reads
    // it.
    std::ofstream pa(dir_ + "/default.pa");
    pa << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << dir_ << "/native\n"
       << "load-module module-null-sink sink_name=speakers\n"
       << "load-module module-pipe-source " << microphone_args() << "\n"
       << "set-default-sink speakers\nset-default-source microphone\n";
  }
  const std::string config = dir_ + "/default.pa";
  const std::string home = "HOME=" + dir_ + "/home";
  const std::string runtime = "XDG_RUNTIME_DIR=" + dir_ + "/runtime";
  const std::string log = "--log-target=file:" + dir_ + "/pulseaudio.log";
  // "-n" with "-F" runs only the script written above. Without daemonizing, the spawned pid stays
  // the server's own, which signals and waitpid() depend on; the idle time of -1 keeps it alive
  // while no client is connected.
  std::vector<std::string> args{"/usr/bin/pulseaudio", "-n",         "-F", config, "--daemonize=no", "--use-pid-file=no",
                                "--exit-idle-time=-1", "--disable-shm=yes", log};
  const pid_t pid = spawn_quiet(args, {"HOME=", "XDG_RUNTIME_DIR=", "PULSE_"}, {home, runtime});
  if (pid <= 0) {
    ADD_FAILURE() << "cannot start pulseaudio";
    return false;
  }
  pids_.push_back(pid);
  return answers();
}

bool PrivateDaemon::start_pipewire() {
  if (!bus_) {
    bus_ = std::make_unique<PrivateSessionBus>();
    if (!bus_->start()) return false;
  }
  const std::string home = dir_ + "/home";
  {
    // The session manager leaves the machine's sound cards, Bluetooth and
    // cameras alone: the test's devices are the server's own.
    std::filesystem::create_directories(home + "/.config/wireplumber/main.lua.d");
    std::filesystem::create_directories(home + "/.config/wireplumber/bluetooth.lua.d");
    // Each temporary stream closes at the end of its statement, so both files are complete before
    // wireplumber starts.
    std::ofstream(home + "/.config/wireplumber/main.lua.d/51-tervanholt-test.lua")
        << "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n";
    std::ofstream(home + "/.config/wireplumber/bluetooth.lua.d/51-tervanholt-test.lua")
        << "bluez_monitor.enabled = false\n";
  }
  const std::vector<std::string> env{"HOME=" + home,
                                     "XDG_RUNTIME_DIR=" + dir_ + "/runtime",
                                     "XDG_CONFIG_HOME=" + home + "/.config",
                                     "XDG_STATE_HOME=" + home + "/.local/state",
                                     "XDG_DATA_HOME=" + home + "/.local/share",
                                     "DBUS_SESSION_BUS_ADDRESS=" + bus_->address()};
  const std::vector<std::string> drop{"HOME=", "XDG_", "PULSE_", "DBUS_", "PIPEWIRE_", "WIREPLUMBER_", "DISPLAY="};
  for (const char* program : {"/usr/bin/pipewire", "/usr/bin/wireplumber", "/usr/bin/pipewire-pulse"}) {
    const pid_t pid = spawn_quiet({program}, drop, env);
    if (pid <= 0) {
      ADD_FAILURE() << "cannot start " << program;
      return false;
    }
    pids_.push_back(pid);
    if (std::string(program) == "/usr/bin/pipewire") {
      // The session manager and the PulseAudio server connect to its socket.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // Running out of time is not reported here; answers() below gives the verdict.
      while (!std::filesystem::exists(dir_ + "/runtime/pipewire-0") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  if (!answers()) return false;
  // The devices a PulseAudio daemon gets from its configuration.
  if (!load_sink("speakers") || !load_microphone()) return false;
  // WirePlumber makes them the defaults once it runs; until then the server
  // refuses (it has nowhere to keep them yet).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // Fresh replies each round, since a `done` left over from the last one would end the wait at
    // once. The results are ignored and ask() is used instead of request(), because refusals are
    // expected and must not fail the test.
    Reply sink, source;
    ask(server_, sink, [](pa_context* c, Reply* r) { return pa_context_set_default_sink(c, "speakers", on_success, r); });
    ask(server_, source,
        [](pa_context* c, Reply* r) { return pa_context_set_default_source(c, "microphone", on_success, r); });
    if (reports_defaults(server_, "speakers", "microphone")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "the private PipeWire did not take its devices as the defaults";
  return false;
}

void PrivateDaemon::end_all(int signal) {
  // Last started goes first, so PipeWire's clients end before PipeWire itself. Each process is
  // reaped before the next is signalled.
  for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
    kill(*it, signal);
    // SIGTERM stays pending in a stopped process, and without this the waitpid() below would block
    // for good.
    kill(*it, SIGCONT);  // a frozen server must run to end
    int status = 0;
    waitpid(*it, &status, 0);
  }
  // Makes a second call harmless: the destructor's stop() after a crash() signals no pid that the
  // system may have reused.
  pids_.clear();
}

void PrivateDaemon::stop() { end_all(SIGTERM); }

void PrivateDaemon::crash() { end_all(SIGKILL); }

void PrivateDaemon::freeze() {
  // Unlike after crash(), the clients' sockets stay open, but nothing answers on them.
  for (pid_t pid : pids_) kill(pid, SIGSTOP);
}

void PrivateDaemon::thaw() {
  for (pid_t pid : pids_) kill(pid, SIGCONT);
}

std::string PrivateDaemon::microphone_args() const {
  // Used by both kinds of server so their microphones match. Data written to the FIFO must be raw
  // 16-bit mono, 48000 * 2 = 96000 bytes for a second of sound.
  return "source_name=microphone file=" + microphone_pipe() + " format=s16le rate=48000 channels=1";
}

bool PrivateDaemon::load_sink(const std::string& name) {
  return load_module(server_, "module-null-sink", "sink_name=" + name);
}

bool PrivateDaemon::load_microphone() {
  std::error_code ec;
  // A writer that still holds the old FIFO open stays attached to the removed one, so it has to
  // open the path again after this.
  std::filesystem::remove(microphone_pipe(), ec);
  return load_module(server_, "module-pipe-source", microphone_args());
}

bool PrivateDaemon::unload(const std::string& name) {
  // The module that brought the device: a sink's, else a source's.
  Reply owner;
  // Not being a sink is an ordinary outcome, hence ask() without a test failure. Only the source
  // lookup that follows reports an unknown name.
  const bool sink = !ask(server_, owner, [&](pa_context* c, Reply* r) {
    return pa_context_get_sink_info_by_name(c, name.c_str(), on_owner<pa_sink_info>, r);
  });
  if (!sink) {
    // Clears `done` from the sink lookup, which would otherwise pass for the source's answer.
    owner = Reply{};
    const bool found = request(server_, "no sink or source " + name, owner, [&](pa_context* c, Reply* r) {
      return pa_context_get_source_info_by_name(c, name.c_str(), on_owner<pa_source_info>, r);
    });
    if (!found) return false;
  }
  Reply done;
  const auto index = owner.index;
  return request(server_, "unload-module " + std::to_string(index), done, [&](pa_context* c, Reply* r) {
    return pa_context_unload_module(c, index, on_success, r);
  });
}

bool PrivateDaemon::set_default_sink(const std::string& name) {
  Reply reply;
  if (!request(server_, "set-default-sink " + name, reply, [&](pa_context* c, Reply* r) {
        return pa_context_set_default_sink(c, name.c_str(), on_success, r);
      })) {
    return false;
  }
  // PipeWire takes the choice at once but its session manager applies it a
  // moment later; until then a new client is still told the old default.
  if (eventually([&] { return reports_defaults(server_, name); })) return true;
  ADD_FAILURE() << "the server did not make " << name << " its default sink";
  return false;
}

// Records from the sink's monitor until the first data arrives. The content is not looked at, so
// silence counts as well.
bool PrivateDaemon::prime_monitor(const std::string& sink) {
  auto c = pulse::Connection::open("Tervanholt test primer", server_, std::chrono::seconds(5));
  if (!c) {
    ADD_FAILURE() << "prime " << sink << ": " << c.error();
    return false;
  }
  pulse::Connection& conn = **c;
  pulse::Connection::Guard guard(conn);
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
  // Declared after the guard, so the stream is let go while the guard is still held.
  pulse::StreamPtr stream(pa_stream_new(conn.context(), "primer", &spec, nullptr));
  if (!stream) return false;
  struct Flow {
    const pulse::Connection* connection;
    bool heard = false;
  } flow{&conn};
  pa_stream_set_read_callback(
      stream.get(),
      [](pa_stream* s, std::size_t, void* userdata) {
        auto* f = static_cast<Flow*>(userdata);
        const void* data = nullptr;
        std::size_t bytes = 0;
        // Each fragment must be dropped before the next can be peeked, while an empty buffer (0
        // bytes) must not be dropped.
        while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) {
          pa_stream_drop(s);
          f->heard = true;
        }
        f->connection->wake();
      },
      &flow);
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // 20 ms is 960 frames of 2 channels * 4 bytes, so 7680 bytes per fragment; the maximum length of
  // -1 leaves that limit to the server.
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &spec));
  const std::string monitor = sink + ".monitor";
  // A zero return only means the request was sent, so the wait for data is the real proof.
  bool heard = pa_stream_connect_record(stream.get(), monitor.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) == 0 &&
               conn.wait_locked([&] { return flow.heard; }, std::chrono::seconds(5));
  // `flow` is destroyed before the stream, so the callback must not keep pointing to it.
  pa_stream_set_read_callback(stream.get(), nullptr, nullptr);
  // Only a stream that is connecting or ready can be disconnected; a failed one is just released.
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream.get()))) pa_stream_disconnect(stream.get());
  if (!heard) ADD_FAILURE() << "no audio from " << monitor;
  return heard;
}

}  // namespace tervanholt::test_support
