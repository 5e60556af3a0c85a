#pragma once
// A relay in front of a sound server's socket, for a client whose connection
// stops hearing from the server while new connections work (as PipeWire's
// PulseAudio server may leave a client of long standing on an old view). Each
// connection it accepts is carried to the server with its ancillary data
// (credentials, descriptors), so the client sees no difference.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"

namespace tervanholt::test_support {

class SocketRelay {
 public:
  // Relays to `server` ("unix:<socket>").
  explicit SocketRelay(const std::string& server);
  // Closes every connection and the socket, and joins the relay thread.
  ~SocketRelay();
  SocketRelay(const SocketRelay&) = delete;
  SocketRelay& operator=(const SocketRelay&) = delete;

  // "unix:<socket>" of the relay; empty when it could not listen.
  const std::string& server() const { return server_; }
  // From now on, nothing the server sends reaches the connections open now;
  // what they send still reaches the server.
  void hold_replies();
  // Connections accepted so far.
  std::size_t accepted() const { return accepted_; }

 private:
  struct Pair {
    base::UniqueFd client;
    base::UniqueFd server;
    bool held = false;
  };
  void run();

  std::string target_;
  std::string dir_;
  std::string server_;
  base::UniqueFd listener_;
  base::UniqueFd wake_read_;
  base::UniqueFd wake_write_;
  std::mutex mutex_;
  std::vector<Pair> pairs_;
  std::atomic<std::size_t> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace tervanholt::test_support
