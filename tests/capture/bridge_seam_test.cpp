// The bridge's own races, on the real bridge code with a scripted stream in
// place of the sound server's, in virtual time.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "bridges/screen_capture_audio/audio_bridge.h"
#include "log_capture.h"

namespace {

using namespace std::chrono_literals;
using tervanholt::base::ManualClock;
using tervanholt::sc_bridge::AudioBridge;
using tervanholt::sc_bridge::AudioBuffer;
using tervanholt::sc_bridge::BufferOutput;
using tervanholt::sc_bridge::CaptureBackend;
using tervanholt::sc_bridge::CaptureStream;
using tervanholt::sc_bridge::Completion;
using tervanholt::sc_bridge::FailureOutput;
using tervanholt::testing::LogCapture;

// Completes a start only when the test says so, and a stop as well unless confirm_stop_at_once is
// set. Callbacks are taken out under mutex_ and called after it is released, because the bridge
// may call back into the stream from inside one.
class ScriptedStream : public CaptureStream {
 public:
  // output is copied into output_ first and then moved into server_output_. That follows the
  // declaration order of the members, so swapping them would copy from a moved-from function.
  ScriptedStream(BufferOutput output, FailureOutput failed, bool confirm_stop_at_once)
      : output_(output),
        server_output_(std::move(output)),
        failed_(std::move(failed)),
        confirm_stop_at_once_(confirm_stop_at_once) {}

  void start(Completion done) override {
    std::lock_guard lock(mutex_);
    start_done_ = std::move(done);
  }
  void stop(Completion done) override {
    {
      std::lock_guard lock(mutex_);
      ++stop_calls_;
      // A completion still held here means confirm_start() has not run, which records whether the
      // bridge stopped the stream too early.
      stopped_while_start_pending_ = static_cast<bool>(start_done_);
      if (!confirm_stop_at_once_) {
        stop_done_ = std::move(done);
        return;
      }
    }
    done(std::nullopt);
  }
  // Detaches just the output used by deliver(). server_output_ remains, so deliver_late() can
  // still play a buffer that was already under way.
  void remove_output() override {
    std::lock_guard lock(mutex_);
    output_ = nullptr;
  }

  // An error travels on two paths, first through the failure output and then through the
  // completion. The call needs a pending start, or the assertion fails.
  void confirm_start(std::optional<std::string> error = std::nullopt) {
    Completion done;
    {
      std::lock_guard lock(mutex_);
      done = std::move(start_done_);
      // A moved-from std::function has an unspecified state; clearing it makes stop() see that no
      // start is pending.
      start_done_ = nullptr;
    }
    ASSERT_TRUE(done);
    if (error) fail(*error);
    done(error);
  }
  // The stream fails, as the server reports it.
  void fail(const std::string& error) {
    FailureOutput failed;
    {
      std::lock_guard lock(mutex_);
      // The exchange empties failed_, so a stream reports failure at most once however often this
      // is called.
      failed = std::exchange(failed_, nullptr);
    }
    if (failed) failed(error);
  }
  void confirm_stop() {
    Completion done;
    {
      std::lock_guard lock(mutex_);
      done = std::move(stop_done_);
    }
    // Without a held stop this does nothing, as after a stop that was confirmed at once.
    if (done) done(std::nullopt);
  }
  // A buffer through the stream's attached output.
  void deliver(const AudioBuffer& b) {
    BufferOutput out;
    {
      std::lock_guard lock(mutex_);
      out = output_;
    }
    if (out) out(b);
  }
  // A buffer the server had already handed over before the output was removed.
  void deliver_late(const AudioBuffer& b) { server_output_(b); }

  int stop_calls() {
    std::lock_guard lock(mutex_);
    return stop_calls_;
  }
  bool stopped_while_start_pending() {
    std::lock_guard lock(mutex_);
    return stopped_while_start_pending_;
  }

 private:
  std::mutex mutex_;
  BufferOutput output_;
  // Being const, it can be read in deliver_late() without taking the mutex.
  const BufferOutput server_output_;
  FailureOutput failed_;
  const bool confirm_stop_at_once_;
  Completion start_done_;
  Completion stop_done_;
  int stop_calls_ = 0;
  bool stopped_while_start_pending_ = false;
};

// Keeps queries and streams in the order they arrive and never removes them, so tests address them
// by index. The two indexes can differ: a start that was overtaken leaves a query but no stream,
// and then query 1 builds stream 0.
class ScriptedBackend : public CaptureBackend {
 public:
  // Copied into each stream when it is created, so a test has to change it before the session
  // starts.
  bool confirm_stop_at_once = true;

  void query_content(std::function<void(std::expected<std::string, std::string>)> done) override {
    std::lock_guard lock(mutex_);
    queries_.push_back(std::move(done));
  }
  std::expected<std::shared_ptr<CaptureStream>, std::string> create_stream(const std::string& source,
                                                                           BufferOutput output,
                                                                           FailureOutput failed) override {
    std::lock_guard lock(mutex_);
    sources_.push_back(source);
    streams_.push_back(std::make_shared<ScriptedStream>(std::move(output), std::move(failed), confirm_stop_at_once));
    // The backend keeps a share of the stream, so a test can still deliver buffers after the
    // bridge has let go of it.
    return streams_.back();
  }
  std::optional<std::string> lost_connection() override {
    std::lock_guard lock(mutex_);
    return lost_;
  }
  void set_lost_connection(std::optional<std::string> lost) {
    std::lock_guard lock(mutex_);
    lost_ = std::move(lost);
  }
  // No value means the default is unknown, while an empty string means there is no default sink.
  std::optional<std::string> current_content() override {
    std::lock_guard lock(mutex_);
    return current_;
  }
  // What the server's defaults now say (as the watch would have heard).
  void set_current_content(std::optional<std::string> content) {
    std::lock_guard lock(mutex_);
    current_ = std::move(content);
  }
  std::optional<std::string> source_gone(const std::string& source) override {
    std::lock_guard lock(mutex_);
    // Counted before the comparison, so questions answered with "still there" count too.
    ++gone_questions_;
    if (source != gone_) return std::nullopt;
    return "the output device is no longer available (No such entity)";
  }
  // The server no longer has `source`.
  void remove_source(std::string source) {
    std::lock_guard lock(mutex_);
    gone_ = std::move(source);
  }
  int gone_questions() {
    std::lock_guard lock(mutex_);
    return gone_questions_;
  }

  void answer(std::size_t query, std::expected<std::string, std::string> content) {
    std::function<void(std::expected<std::string, std::string>)> done;
    {
      std::lock_guard lock(mutex_);
      ASSERT_LT(query, queries_.size());
      // The function is copied out and called after the lock ends, because the bridge may call
      // create_stream() from inside it and that takes the same mutex.
      done = queries_[query];
    }
    done(content);
  }
  std::shared_ptr<ScriptedStream> stream(std::size_t i) {
    std::lock_guard lock(mutex_);
    // An index past the end gives null, which a test can assert on before using the stream.
    return i < streams_.size() ? streams_[i] : nullptr;
  }
  std::size_t stream_count() {
    std::lock_guard lock(mutex_);
    return streams_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::function<void(std::expected<std::string, std::string>)>> queries_;
  std::vector<std::string> sources_;
  std::vector<std::shared_ptr<ScriptedStream>> streams_;
  std::optional<std::string> lost_;
  std::optional<std::string> current_;
  std::string gone_;
  int gone_questions_ = 0;
};

struct Collector {
  std::mutex mutex;
  std::vector<float> samples;
  int calls = 0;
  // The context pointer carries the Collector through a plain function pointer. count is the
  // number of floats and not of frames, so two stereo frames arrive as 4.
  static void callback(const float* samples, std::uint32_t count, void* context) {
    auto* self = static_cast<Collector*>(context);
    std::lock_guard lock(self->mutex);
    ++self->calls;
    self->samples.insert(self->samples.end(), samples, samples + count);
  }
  int call_count() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

const float kFrames[] = {0.5f, -0.5f, 0.25f, -0.25f};
// Two frames of two channels use all four floats. This is the one format the bridge passes on:
// 48000 Hz, stereo, 32-bit float, interleaved.
AudioBuffer target_buffer() { return AudioBuffer{kFrames, 2, 48000, 2, 32, true, false}; }

// GoogleTest builds a new fixture for each test, so query and stream indexes start at 0 every
// time. clock and backend have to stay ahead of bridge, whose initialiser uses them.
class BridgeSeam : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  std::shared_ptr<AudioBridge> bridge = AudioBridge::create(backend, clock);
  LogCapture log{"sc_audio_bridge"};
  Collector collector;

  // Starts and lets the stream come up fully.
  std::shared_ptr<ScriptedStream> run_session(std::size_t query = 0, Collector* c = nullptr) {
    bridge->start(Collector::callback, c ? c : &collector);
    backend->answer(query, std::string("speakers.monitor"));
    auto stream = backend->stream(backend->stream_count() - 1);
    stream->confirm_start();
    return stream;
  }

  // Runs stop() on another thread once it waits, advancing virtual time by `advance`.
  bool stop_after(std::chrono::seconds advance, const std::function<void()>& while_waiting = {}) {
    bool result = false;
    std::thread stopper([&] { result = bridge->stop(); });
    // Time may move only once stop() is waiting. An advance made earlier would fall before its
    // deadline was set, and the stopper could then wait forever.
    EXPECT_TRUE(clock->await_waiters(1));
    if (while_waiting) while_waiting();
    if (advance.count()) clock->advance(advance);
    // The join also makes result readable here without a lock.
    stopper.join();
    return result;
  }
};

// The call runs on the test thread and nothing moves the clock, so a stop that waited would hang
// the test.
TEST_F(BridgeSeam, StopWithNothingStartedReturnsTrueAtOnce) { EXPECT_TRUE(bridge->stop()); }

TEST_F(BridgeSeam, BuffersPassTheGateUntilStopClosesIt) {
  auto stream = run_session();
  stream->deliver(target_buffer());
  EXPECT_EQ(collector.samples, std::vector<float>(std::begin(kFrames), std::end(kFrames)));

  EXPECT_TRUE(bridge->stop());
  EXPECT_EQ(stream->stop_calls(), 1);
  // deliver() goes through the attached output and deliver_late() around its removal. The second
  // therefore depends on the bridge's own gate, and the count must stay at the one earlier buffer.
  stream->deliver(target_buffer());
  stream->deliver_late(target_buffer());
  EXPECT_EQ(collector.call_count(), 1);
  EXPECT_EQ(log.count("[SCAudioBridge] System audio capture started (48kHz stereo f32)"), 1u);
  EXPECT_EQ(log.count("[SCAudioBridge] System audio capture stopped"), 1u);
}

TEST_F(BridgeSeam, StopBeforeTheContentAnswerCancelsTheStart) {
  bridge->start(Collector::callback, &collector);
  EXPECT_TRUE(bridge->stop());
  // The backend still holds the query's callback after the stop, so the bridge has to recognise
  // the answer as belonging to a cancelled start.
  backend->answer(0, std::string("speakers.monitor"));
  EXPECT_EQ(backend->stream_count(), 0u);
  EXPECT_EQ(log.count("[SCAudioBridge] start was cancelled before the stream was built \xE2\x80\x94 not starting"), 1u);
}

TEST_F(BridgeSeam, StopWaitsForAStartThatTheStreamHasNotConfirmed) {
  bridge->start(Collector::callback, &collector);
  backend->answer(0, std::string("speakers.monitor"));
  auto stream = backend->stream(0);
  ASSERT_TRUE(stream);
  // The start completes while stop() waits for it; stop then stops the stream.
  EXPECT_TRUE(stop_after(0s, [&] { stream->confirm_start(); }));
  EXPECT_EQ(stream->stop_calls(), 1);
  // Together with the single stop call, this fixes the order: the stream confirmed its start first
  // and was stopped afterwards.
  EXPECT_FALSE(stream->stopped_while_start_pending());
}

TEST_F(BridgeSeam, AStartThatNeverCompletesIsStoppedAnywayAndReportedAsUnconfirmed) {
  bridge->start(Collector::callback, &collector);
  backend->answer(0, std::string("speakers.monitor"));
  auto stream = backend->stream(0);
  // The stream confirms the stop at once, so the false result stems from the start that never
  // completed. Advancing by exactly kStartWait is enough to end the wait.
  EXPECT_FALSE(stop_after(AudioBridge::kStartWait));
  EXPECT_EQ(stream->stop_calls(), 1);
  EXPECT_EQ(log.count("[SCAudioBridge] startCapture did not complete within the timeout \xE2\x80\x94 stopping anyway"),
            1u);
}

TEST_F(BridgeSeam, AnUnconfirmedStopReturnsFalseAndLaterBuffersReachNobody) {
  // Set before run_session(), since the stream takes the value at creation.
  backend->confirm_stop_at_once = false;
  auto stream = run_session();
  EXPECT_FALSE(stop_after(AudioBridge::kStopWait));
  EXPECT_EQ(log.count("[SCAudioBridge] stopCapture did not confirm within the timeout"), 1u);
  // The gate closes even though the stop was never confirmed, so neither path reaches the
  // callback.
  stream->deliver(target_buffer());
  stream->deliver_late(target_buffer());
  stream->confirm_stop();  // a late confirmation changes nothing
  EXPECT_EQ(collector.call_count(), 0);
}

TEST_F(BridgeSeam, JustUnderTheStopWaitIsStillConfirmed) {
  backend->confirm_stop_at_once = false;
  auto stream = run_session();
  EXPECT_TRUE(stop_after(0s, [&] {
    // The callback moves the clock itself and stop_after() adds nothing, so the confirmation
    // arrives one millisecond before the deadline.
    clock->advance(AudioBridge::kStopWait - 1ms);
    stream->confirm_stop();
  }));
}

TEST_F(BridgeSeam, ASecondStartStopsTheFirstAndDeliversToTheNewCallback) {
  auto first = run_session(0);
  Collector second_collector;
  bridge->start(Collector::callback, &second_collector);
  // The first stream confirms its stop at once, so this start can run on the test thread without
  // blocking.
  EXPECT_EQ(first->stop_calls(), 1);
  EXPECT_EQ(log.count("[SCAudioBridge] start called while a session is active \xE2\x80\x94 stopping it first"), 1u);
  backend->answer(1, std::string("speakers.monitor"));
  auto second = backend->stream(1);
  second->confirm_start();
  // A late buffer of the first session must reach neither collector. The single call counted for
  // the second one comes from its own stream.
  first->deliver_late(target_buffer());
  second->deliver(target_buffer());
  EXPECT_EQ(collector.call_count(), 0);
  EXPECT_EQ(second_collector.call_count(), 1);
  EXPECT_TRUE(bridge->stop());
}

TEST_F(BridgeSeam, ALateAnswerToAnOvertakenStartBuildsNothing) {
  bridge->start(Collector::callback, &collector);
  Collector second_collector;
  bridge->start(Collector::callback, &second_collector);  // first query still pending
  // Query 0 belongs to the start that was overtaken. Its answer builds nothing, so the stream made
  // by query 1 gets index 0.
  backend->answer(0, std::string("speakers.monitor"));
  EXPECT_EQ(backend->stream_count(), 0u);
  backend->answer(1, std::string("speakers.monitor"));
  ASSERT_EQ(backend->stream_count(), 1u);
  backend->stream(0)->confirm_start();
  backend->stream(0)->deliver(target_buffer());
  EXPECT_EQ(collector.call_count(), 0);
  EXPECT_EQ(second_collector.call_count(), 1);
  EXPECT_TRUE(bridge->stop());
}

TEST_F(BridgeSeam, FailuresBeforeTheStreamAreLoggedAndShowInTheStatus) {
  struct Case {
    // An empty error text is reported as "unknown". An empty name is a successful answer without a
    // default sink, which reads as FAILED and not as NO_SERVER.
    std::expected<std::string, std::string> content;
    const char* line;
    std::int32_t state;
    const char* detail;
  } cases[] = {
      {std::unexpected(std::string("Connection refused")),
       "[SCAudioBridge] Failed to get shareable content: Connection refused", SC_AUDIO_BRIDGE_NO_SERVER,
       "Connection refused"},
      {std::unexpected(std::string()), "[SCAudioBridge] Failed to get shareable content: unknown",
       SC_AUDIO_BRIDGE_NO_SERVER, "unknown"},
      {std::string(), "[SCAudioBridge] No default sink found", SC_AUDIO_BRIDGE_FAILED, "No default audio output device found"},
  };
  std::size_t query = 0;
  for (const auto& c : cases) {
    bridge->start(Collector::callback, &collector);
    EXPECT_EQ(bridge->status().state, SC_AUDIO_BRIDGE_STARTING);
    // Every start adds a query, so the index grows with each row even though no stream is ever
    // built.
    backend->answer(query++, c.content);
    EXPECT_EQ(log.count(c.line), 1u) << c.line;
    EXPECT_EQ(bridge->status().state, c.state) << c.line;
    EXPECT_EQ(bridge->status().detail, c.detail);
    // A start that failed still needs a stop, which brings the status back to idle before the next
    // row.
    EXPECT_TRUE(bridge->stop());
    EXPECT_EQ(bridge->status().state, SC_AUDIO_BRIDGE_IDLE);
  }
  EXPECT_EQ(backend->stream_count(), 0u);
}

TEST_F(BridgeSeam, TheStatusFollowsTheStreamAndTheServerConnection) {
  EXPECT_EQ(bridge->status().state, SC_AUDIO_BRIDGE_IDLE);
  auto stream = run_session(0);
  EXPECT_EQ(bridge->status().state, SC_AUDIO_BRIDGE_RUNNING);
  // A connection that broke under a running stream reads as a lost server
  // before the stream's own failure arrives, and after it.
  backend->set_lost_connection("Connection terminated");
  // The stream has reported nothing yet, so this state comes from asking the backend about the
  // connection while the status is read.
  EXPECT_EQ(bridge->status().state, SC_AUDIO_BRIDGE_SERVER_LOST);
  EXPECT_EQ(bridge->status().detail, "Connection terminated");
  stream->fail("Connection terminated");
  EXPECT_EQ(bridge->status().state, SC_AUDIO_BRIDGE_SERVER_LOST);
  EXPECT_TRUE(bridge->stop());

  // With the connection up, a stream that ran and failed lost its output.
  backend->set_lost_connection(std::nullopt);
  auto second = run_session(1);
  second->fail("the output device is no longer available (Entity killed)");
  EXPECT_EQ(log.count("[SCAudioBridge] The capture stream failed: the output device is no longer available"), 1u);
  EXPECT_EQ(bridge->status().state, SC_AUDIO_BRIDGE_OUTPUT_LOST);
  EXPECT_EQ(bridge->status().detail, "the output device is no longer available (Entity killed)");
  // A server that shuts down removes its outputs before its connections.
  backend->set_lost_connection("Connection terminated");
  // The same failed session read OUTPUT_LOST just before. The connection is consulted again on
  // each reading and outranks the stream's failure.
  EXPECT_EQ(bridge->status().state, SC_AUDIO_BRIDGE_SERVER_LOST);
  EXPECT_TRUE(bridge->stop());
  EXPECT_EQ(bridge->status().state, SC_AUDIO_BRIDGE_IDLE);

  // A start that failed on a connection that broke never reached the server.
  backend->set_lost_connection(std::nullopt);
  bridge->start(Collector::callback, &collector);
  backend->answer(2, std::string("speakers.monitor"));
  // Set after the answer, so the stream exists and its start is pending when the connection
  // breaks.
  backend->set_lost_connection("Connection refused");
  backend->stream(2)->confirm_start(std::string("Connection terminated"));
  // The stream never ran, which makes this NO_SERVER where a running one would give SERVER_LOST.
  // The detail is the connection's error and not the one passed to the completion.
  EXPECT_EQ(bridge->status().state, SC_AUDIO_BRIDGE_NO_SERVER);
  EXPECT_EQ(bridge->status().detail, "Connection refused");
  EXPECT_TRUE(bridge->stop());
}

TEST_F(BridgeSeam, ARunningSessionTellsWhenTheDefaultOutputIsAnotherOne) {
  auto stream = run_session(0);  // records "speakers.monitor"
  struct Case {
    std::optional<std::string> now;
    std::int32_t state;
    const char* detail;
  } cases[] = {
      {std::nullopt, SC_AUDIO_BRIDGE_RUNNING, ""},  // not known yet, or the server is away
      {std::string("speakers.monitor"), SC_AUDIO_BRIDGE_RUNNING, ""},
      {std::string(""), SC_AUDIO_BRIDGE_RUNNING, ""},  // no default sink: the stream's own failure tells
      {std::string("headset.monitor"), SC_AUDIO_BRIDGE_OUTPUT_CHANGED, "headset.monitor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now.value_or("unknown"));
    // The session stays on the output it recorded at its start; each row changes just what the
    // backend names as the default.
    backend->set_current_content(c.now);
    EXPECT_EQ(bridge->status().state, c.state);
    EXPECT_EQ(bridge->status().detail, c.detail);
  }
  // The server is asked once whether the recorded output is still there.
  EXPECT_EQ(backend->gone_questions(), 1);
  // Buffers still flow until the caller follows the change.
  stream->deliver(target_buffer());
  EXPECT_EQ(collector.call_count(), 1);
  // A lost output or server outranks the change.
  stream->fail("the output device is no longer available (Entity killed)");
  EXPECT_EQ(bridge->status().state, SC_AUDIO_BRIDGE_OUTPUT_LOST);
  EXPECT_TRUE(bridge->stop());

  // A session that starts now records the new default and reads running.
  bridge->start(Collector::callback, &collector);
  backend->answer(1, std::string("headset.monitor"));
  backend->stream(1)->confirm_start();
  EXPECT_EQ(bridge->status().state, SC_AUDIO_BRIDGE_RUNNING);

  // A default that moved because the recorded output went away is a loss,
  // even before the server ends the stream.
  backend->remove_source("headset.monitor");
  backend->set_current_content("dock.monitor");
  EXPECT_EQ(bridge->status().state, SC_AUDIO_BRIDGE_OUTPUT_LOST);
  EXPECT_EQ(bridge->status().detail, "the output device is no longer available (No such entity)");
  backend->stream(1)->fail("the output device is no longer available (Entity killed)");
  // The reason found first is kept; the stream's later failure with "Entity killed" does not
  // replace it.
  EXPECT_EQ(bridge->status().detail, "the output device is no longer available (No such entity)");
  EXPECT_TRUE(bridge->stop());
}

TEST_F(BridgeSeam, FirstBufferIsLoggedOncePerStartAndOtherFormatsAreDropped) {
  auto stream = run_session(0);
  const std::int16_t pcm[] = {1, 2, 3, 4};
  // Each buffer departs from the accepted format in one respect: 44100 Hz, one channel, 16-bit
  // integers, and separate channel planes.
  const AudioBuffer other_formats[] = {
      {kFrames, 2, 44100, 2, 32, true, false},
      {kFrames, 4, 48000, 1, 32, true, false},
      {pcm, 2, 48000, 2, 16, false, false},
      {kFrames, 2, 48000, 2, 32, true, true},
  };
  for (const auto& b : other_formats) stream->deliver(b);
  stream->deliver(target_buffer());
  EXPECT_EQ(collector.call_count(), 1);
  // Each of the four buffers logs its own line, and the single callback belongs to the matching
  // buffer after them.
  EXPECT_EQ(log.count("[SCAudioBridge] Failed to build converter"), 4u);
  // The first buffer is logged with its own rate of 44100 although it is then dropped, so the line
  // describes what arrived and not what was delivered.
  EXPECT_EQ(log.count("[SCAudioBridge] First audio buffer \xE2\x80\x94 rate=44100.0, channels=2, bits=32, float=true, "
                      "nonInterleaved=false \xE2\x86\x92 normalizing to 48kHz/2ch/f32 interleaved"),
            1u);
  EXPECT_TRUE(bridge->stop());
  auto again = run_session(1);
  again->deliver(target_buffer());
  // The count covers both sessions, one line each: the second start logs its first buffer anew.
  EXPECT_EQ(log.count("[SCAudioBridge] First audio buffer"), 2u);
  EXPECT_TRUE(bridge->stop());
}

TEST_F(BridgeSeam, AFailedStartIsLoggedAndStopStillSucceeds) {
  bridge->start(Collector::callback, &collector);
  backend->answer(0, std::string("speakers.monitor"));
  backend->stream(0)->confirm_start(std::string("No such entity"));
  // confirm_start() sends the error through the failure output and the completion, yet the log
  // must hold this line once.
  EXPECT_EQ(log.count("[SCAudioBridge] Failed to start capture: No such entity"), 1u);
  // The backend reports no lost connection, so the failure stays with the stream and does not read
  // as NO_SERVER.
  EXPECT_EQ(bridge->status().state, SC_AUDIO_BRIDGE_FAILED);
  EXPECT_TRUE(bridge->stop());
}

}  // namespace
