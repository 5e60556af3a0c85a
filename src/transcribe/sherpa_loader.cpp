/*
 * Opens the sherpa-onnx library at run time and fills a table of its functions. load goes from
 * opening to symbol lookup to the version check, and a Library comes out only when all three
 * succeed. The Library owns the handle, and moving it passes that ownership on.
 */
#include "transcribe/sherpa_loader.h"

#include <dlfcn.h>

#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace tervanholt::transcribe::sherpa {
namespace {

// Fn is deduced from the pointer passed as `out`, and the cast believes it: the compiler cannot
// notice a name paired with the wrong field.
template <typename Fn>
std::expected<void, std::string> find(void* handle, const char* name, Fn& out) {
  dlerror();
  void* symbol = dlsym(handle, name);
  if (!symbol) return std::unexpected(fmt::format("sherpa-onnx has no {}", name));
  out = reinterpret_cast<Fn>(symbol);
  return {};
}

}  // namespace

std::filesystem::path library_dir() { return TERVANHOLT_SHERPA_ONNX_DIR; }

std::expected<Library, std::string> Library::load(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / "libsherpa-onnx-c-api.so";
  // dlopen reads the path only up to the first NUL, so it would open a different file than the one
  // named.
  if (file.native().find('\0') != std::string::npos) return std::unexpected(std::string("the library path holds a NUL"));
  // Owns the handle from here on, so each early return below closes it through the destructor.
  Library library;
  // RTLD_NODELETE: the code outlives the handle (see the destructor).
  library.handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!library.handle_) {
    const char* reason = dlerror();
    return std::unexpected(fmt::format("sherpa-onnx could not be loaded: {}", reason ? reason : file.string()));
  }
  GetVersionStrFn version = nullptr;
  Api& api = library.api_;
  // The list is built in full before the loop looks at it, so every lookup runs and the first
  // missing name in this order is reported.
  for (auto found : {find(library.handle_, "SherpaOnnxGetVersionStr", version),
                     find(library.handle_, "SherpaOnnxCreateOfflineSpeakerDiarization", api.create),
                     find(library.handle_, "SherpaOnnxDestroyOfflineSpeakerDiarization", api.destroy),
                     find(library.handle_, "SherpaOnnxOfflineSpeakerDiarizationGetSampleRate", api.sample_rate),
                     find(library.handle_, "SherpaOnnxOfflineSpeakerDiarizationProcess", api.process),
                     find(library.handle_, "SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments", api.num_segments),
                     find(library.handle_, "SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime",
                          api.sort_by_start_time),
                     find(library.handle_, "SherpaOnnxOfflineSpeakerDiarizationDestroySegment", api.destroy_segments),
                     find(library.handle_, "SherpaOnnxOfflineSpeakerDiarizationDestroyResult", api.destroy_result)}) {
    if (!found) return std::unexpected(found.error());
  }
  const char* loaded = version();
  // The match must be exact, because the declared struct layouts hold for that version alone.
  if (!loaded || std::strcmp(loaded, VERSION) != 0)
    return std::unexpected(fmt::format("sherpa-onnx {} was found where {} is needed", loaded ? loaded : "(unknown)", VERSION));
  return library;
}

// The source's handle becomes null, so its destructor closes nothing and the handle has one owner.
Library::Library(Library&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)), api_(other.api_) {}

Library& Library::operator=(Library&& other) noexcept {
  if (this != &other) {
    // The handle held so far is closed before it is overwritten, or it would leak.
    if (handle_) dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    api_ = other.api_;
  }
  return *this;
}

Library::~Library() {
  if (handle_) dlclose(handle_);
}

}  // namespace tervanholt::transcribe::sherpa
