/*
 * Turns a message into one JSON line and puts it on the stream. The variant's case selects a
 * fields overload, and emit_progress shares the same writer after limiting its fraction.
 */
#include "transcribe/worker_message.h"

#include <algorithm>
#include <cmath>

namespace tervanholt::transcribe {

namespace {

using base::Json;

Json fields(const WorkerMessage::Progress& p) {
  Json out = Json::object();
  out["type"] = "progress";
  out["stage"] = p.stage;
  // JSON has no NaN or infinity, and a message built without emit_progress may carry one.
  out["fraction"] = finite_number(p.fraction);
  return out;
}

Json fields(const WorkerMessage::Done& d) {
  Json out = Json::object();
  out["type"] = "done";
  out["transcript"] = to_json(d.transcript);
  return out;
}

Json fields(const WorkerMessage::Error& e) {
  Json out = Json::object();
  out["type"] = "error";
  out["code"] = e.code;
  out["message"] = e.message;
  return out;
}

}  // namespace

Json to_json(const WorkerMessage& message) {
  // A new case without its own fields overload fails to compile here.
  return std::visit([](const auto& m) { return fields(m); }, message.value);
}

void write_worker_message(const WorkerMessage& message, std::FILE* out) {
  // The line is built before the lock is taken, so other threads wait only for the output itself.
  std::string line = base::dump_json(to_json(message));
  line += '\n';
  // The lock is recursive, so the locking calls below nest under it.
  flockfile(out);
  (void)std::fwrite(line.data(), 1, line.size(), out);
  (void)std::fflush(out);
  funlockfile(out);
}

void emit_progress(std::string_view stage, double fraction, std::FILE* out) {
  // NaN is tested first because clamp would pass it through; 1.2 becomes 1.
  const double limited = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
  write_worker_message(WorkerMessage::progress(std::string(stage), limited), out);
}

}  // namespace tervanholt::transcribe
