/*
 * Opens the built shared library once per process, looks up its three functions and gives the
 * tests one call that returns parsed JSON. A test first checks that bridge() has a handle, since
 * transcribe() calls through the pointers unchecked. A Recorder passed along gathers the progress
 * reports, with the thread each came from, for the test to examine after the call.
 */
#pragma once
// The bridge's exported functions, loaded from the built shared library with
// dlopen, as a program that links it would call them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridges/speech_transcribe/th_speech.h"

namespace tervanholt::speech_test {

using nlohmann::json;

// decltype only names the functions' types, so the tests take their signatures from the header
// without linking to the library.
struct Bridge {
  void* handle = nullptr;
  decltype(&th_speech_is_available) is_available = nullptr;
  decltype(&th_speech_transcribe) transcribe = nullptr;
  decltype(&th_speech_free) free = nullptr;
};

inline const Bridge& bridge() {
  static const Bridge loaded = [] {
    Bridge b;
    b.handle = dlopen(TERVANHOLT_SPEECH_BRIDGE, RTLD_NOW | RTLD_LOCAL);
    // The pointers stay null here, and dlerror() still holds the reason for the caller to print.
    if (!b.handle) return b;
    b.is_available = reinterpret_cast<decltype(b.is_available)>(dlsym(b.handle, "th_speech_is_available"));
    b.transcribe = reinterpret_cast<decltype(b.transcribe)>(dlsym(b.handle, "th_speech_transcribe"));
    b.free = reinterpret_cast<decltype(b.free)>(dlsym(b.handle, "th_speech_free"));
    return b;
  }();
  return loaded;
}

struct Report {
  int stage;
  double fraction;
  std::thread::id thread;
};

struct Recorder {
  std::mutex mutex;
  std::vector<Report> reports;
  static void on_progress(std::int32_t stage, double fraction, void* context) {
    auto* self = static_cast<Recorder*>(context);
    // Reports arrive on a thread other than the caller's.
    std::lock_guard lock(self->mutex);
    self->reports.push_back({stage, fraction, std::this_thread::get_id()});
  }
};

// Calls the bridge and parses its answer.
inline json transcribe(const char* path, const char* locale, Recorder* recorder) {
  char* answer = bridge().transcribe(path, locale, recorder ? &Recorder::on_progress : nullptr, recorder);
  EXPECT_NE(answer, nullptr);
  if (!answer) return {};
  json parsed = json::parse(answer);
  // The answer goes back to the library that allocated it, once the parsed copy exists.
  bridge().free(answer);
  return parsed;
}

}  // namespace tervanholt::speech_test
