#pragma once
// The speaker-model store: the table of the two diarization models, the
// "private-mode" folder with its "models" and "tmp" folders, and the checks
// and removals of the model files in the models folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "transcribe/error.h"

namespace tervanholt::transcribe {

struct SpeakerModel {
  std::string id;
  std::string file_name;
  std::string url;
  // Expected SHA-256 of the file as 64 lowercase hex digits; empty when the
  // build was given none, and then the file is never downloaded or trusted.
  std::string sha256;
  std::string label;
  std::uint64_t bytes = 0;
};

// The program's two models, in download order: the speech segmentation model,
// then the speaker-embedding model. URLs and digests are build settings.
const std::vector<SpeakerModel>& SPEAKER_MODELS();

// Sum of the expected sizes of a table's models.
std::uint64_t total_bytes(const std::vector<SpeakerModel>& models);

// True for 64 lowercase hex digits.
bool is_sha256_text(const std::string& text);

// The "private-mode" folder beside the recordings folder (inside it when the
// recordings folder has no parent). Not created.
std::filesystem::path private_mode_dir();
// Its "models" and "tmp" folders. Not created.
std::filesystem::path models_dir(const std::filesystem::path& private_mode);
std::filesystem::path tmp_dir(const std::filesystem::path& private_mode);

// Creates a folder of private mode ("models", "tmp") with its missing parents,
// readable by the owner only (0700), and narrows the folder and the
// private-mode folder above it to 0700 where others may enter or read them:
// they hold meeting audio. io with the system's text on failure.
std::expected<void, TranscribeError> ensure_private_mode_folder(const std::filesystem::path& folder);

// Where a model lives in the models folder, and its file during a download.
std::filesystem::path final_path(const std::filesystem::path& models, const SpeakerModel& model);
std::filesystem::path partial_path(const std::filesystem::path& models, const SpeakerModel& model);

// The size when the path names a regular file (links followed), else nothing.
std::optional<std::uint64_t> file_len(const std::filesystem::path& path);

// The model's final file when it has the expected size and digest. A file of
// the right size whose digest differs is deleted (hash_mismatch); a missing,
// irregular or wrongly sized file is model_missing and left alone, and so is
// any file of a model the build has no digest for.
std::expected<std::filesystem::path, TranscribeError> verified_path(const std::filesystem::path& models,
                                                                    const SpeakerModel& model);

struct ModelStatus {
  std::string id;
  std::string label;
  std::uint64_t bytes = 0;
  // The final file is a regular file of exactly the expected size (no digest check).
  bool installed = false;
  // Size of the partial file when it is a regular file, else 0.
  std::uint64_t partial_bytes = 0;
};
base::Json to_json(const ModelStatus& status);

// One status per model, in table order. Never fails.
std::vector<ModelStatus> model_statuses(const std::filesystem::path& models, const std::vector<SpeakerModel>& table);

// Deletes every model's final file, then its partial file, in table order,
// where the path names a regular file; anything else there is skipped. The
// first failed deletion ends it with io and leaves the later paths alone.
// Answers the number of bytes removed.
std::expected<std::uint64_t, TranscribeError> delete_all(const std::filesystem::path& models,
                                                         const std::vector<SpeakerModel>& table);

}  // namespace tervanholt::transcribe
