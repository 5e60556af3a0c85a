#pragma once
// Speaks a tone into the test daemon's pipe source: mono s16le 48 kHz written
// into its FIFO in 20 ms blocks at the pace of real time (the source delivers
// nothing while nobody writes).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace recording_commands_test {

class MicrophoneTone {
 public:
  // Speaks for `seconds`, or until destroyed when seconds <= 0.
  MicrophoneTone(std::string pipe, double hz, double amplitude, double seconds = 0)
      : thread_([this, pipe = std::move(pipe), hz, amplitude, seconds] { run(pipe, hz, amplitude, seconds); }) {}

  // Speaks until destroyed, opening the pipe again whenever its reader (the
  // sound server) went away and came back; the tone goes on in real time.
  struct Reopening {};
  MicrophoneTone(std::string pipe, double hz, double amplitude, Reopening)
      : thread_([this, pipe = std::move(pipe), hz, amplitude] { run_reopening(pipe, hz, amplitude); }) {}
  ~MicrophoneTone() {
    stop_ = true;
    thread_.join();
  }
  MicrophoneTone(const MicrophoneTone&) = delete;
  MicrophoneTone& operator=(const MicrophoneTone&) = delete;

  // Waits until the whole tone was written.
  void wait() {
    while (!done_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  bool opened() const { return opened_; }

 private:
  void run(const std::string& pipe, double hz, double amplitude, double seconds) {
    const int fd = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
    opened_ = fd >= 0;
    // Every block goes in whole, waiting for room while the tone lasts but
    // no longer: a source that nobody records stops reading, and a write
    // into its full pipe would hold this thread, and the test's end that
    // joins it, for as long as the sound server runs.
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const auto begin = std::chrono::steady_clock::now();
    const std::size_t total = seconds > 0 ? static_cast<std::size_t>(48'000 * seconds) : SIZE_MAX;
    std::vector<std::int16_t> block(960);
    for (std::size_t done = 0, n = 0; fd >= 0 && !stop_ && done < total; done += block.size(), ++n) {
      for (std::size_t i = 0; i < block.size(); ++i) {
        const double t = static_cast<double>(done + i) / 48'000.0;
        block[i] = static_cast<std::int16_t>(amplitude * 32767.0 * std::sin(2 * M_PI * hz * t));
      }
      const auto* bytes = reinterpret_cast<const char*>(block.data());
      std::size_t left = block.size() * sizeof(std::int16_t);
      while (left > 0 && !stop_) {
        const auto w = ::write(fd, bytes, left);
        if (w < 0 && errno == EAGAIN) {
          pollfd room{fd, POLLOUT, 0};
          ::poll(&room, 1, 20);
          continue;
        }
        if (w < 0) break;
        bytes += w;
        left -= static_cast<std::size_t>(w);
      }
      std::this_thread::sleep_until(begin + std::chrono::milliseconds(20 * (n + 1)));
    }
    if (fd >= 0) ::close(fd);
    done_ = true;
  }

  void run_reopening(const std::string& pipe, double hz, double amplitude) {
    // A pipe whose reader went away fails the write instead of ending the test.
    ::signal(SIGPIPE, SIG_IGN);
    const auto begin = std::chrono::steady_clock::now();
    std::vector<std::int16_t> block(960);
    int fd = -1;
    for (std::size_t n = 0; !stop_; ++n) {
      std::this_thread::sleep_until(begin + std::chrono::milliseconds(20 * (n + 1)));
      if (fd < 0) {
        fd = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
        // A device hands over what it hears now. PulseAudio's pipe source
        // reads nothing while nobody records it, so a pipe one page long
        // keeps at most 40 ms of the past for the next recording.
        if (fd >= 0) ::fcntl(fd, F_SETPIPE_SZ, 4096);
      }
      if (fd < 0) continue;
      opened_ = true;
      for (std::size_t i = 0; i < block.size(); ++i) {
        const double t = static_cast<double>(n * block.size() + i) / 48'000.0;
        block[i] = static_cast<std::int16_t>(amplitude * 32767.0 * std::sin(2 * M_PI * hz * t));
      }
      if (::write(fd, block.data(), block.size() * sizeof(std::int16_t)) < 0 && errno != EAGAIN) {
        ::close(fd);
        fd = -1;
      }
    }
    if (fd >= 0) ::close(fd);
    done_ = true;
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::atomic<bool> opened_{false};
  std::thread thread_;
};

}  // namespace recording_commands_test
