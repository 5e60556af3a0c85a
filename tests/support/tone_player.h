#pragma once
// Plays a sine tone into a sink of a sound server, generated as the server
// asks for it, from construction until destruction.
#include <memory>
#include <string>

namespace tervanholt::test_support {

struct Tone {
  // The server ("unix:/path"); empty: libpulse's own lookup (PULSE_SERVER).
  std::string server;
  // The sink; empty: the default sink.
  std::string sink;
  double hz = 440.0;
  float amplitude = 0.5f;
  // Ends with its sink instead of moving to another one, as a stream that
  // belongs to a device would (a call in a headset, say).
  bool stay_on_sink = false;
};

class TonePlayer {
 public:
  explicit TonePlayer(const Tone& tone);
  TonePlayer(const std::string& sink, float amplitude) : TonePlayer(Tone{.sink = sink, .amplitude = amplitude}) {}
  ~TonePlayer();
  TonePlayer(const TonePlayer&) = delete;
  TonePlayer& operator=(const TonePlayer&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tervanholt::test_support
