#pragma once
// Loads sherpa-onnx 2.0.3 with dlopen. Only the transcription worker child
// loads it: the library ends the whole process (_Exit) on some bad model
// files, and it brings ONNX Runtime and its threads along.
#include <expected>
#include <filesystem>
#include <string>

#include "transcribe/sherpa_onnx.h"

namespace tervanholt::transcribe::sherpa {

// The folder that the build names for the unpacked libraries.
std::filesystem::path library_dir();

struct Api {
  CreateOfflineSpeakerDiarizationFn create = nullptr;
  DestroyOfflineSpeakerDiarizationFn destroy = nullptr;
  GetSampleRateFn sample_rate = nullptr;
  ProcessFn process = nullptr;
  ResultGetNumSegmentsFn num_segments = nullptr;
  ResultSortByStartTimeFn sort_by_start_time = nullptr;
  DestroySegmentFn destroy_segments = nullptr;
  DestroyResultFn destroy_result = nullptr;
};

class Library {
 public:
  // Loads "libsherpa-onnx-c-api.so" from `dir` (its ONNX Runtime beside it),
  // finds every function and checks that the version is 2.0.3. Fails with the
  // reason: the loader's text, a missing function, or the version found.
  static std::expected<Library, std::string> load(const std::filesystem::path& dir);

  Library(Library&& other) noexcept;
  Library& operator=(Library&& other) noexcept;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  // Drops the handle; the code stays mapped for the life of the process,
  // because ONNX Runtime cannot be unloaded safely.
  ~Library();

  const Api& api() const { return api_; }

 private:
  Library() = default;
  void* handle_ = nullptr;
  Api api_;
};

}  // namespace tervanholt::transcribe::sherpa
