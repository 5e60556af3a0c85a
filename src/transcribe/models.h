#pragma once
// The speaker-model store: the table of the two diarization models, the
// "private-mode" folder with its "models" and "tmp" folders, and the checks
// and removals of the model files in the models folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/json.h"
#include "base/own_entries.h"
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

// Opens a folder of private mode ("models", "tmp") and the "private-mode"
// folder above it without following either: both must be real folders of the
// user's, so nothing planted there leads the files elsewhere. With `make`,
// what is missing is made (0700, with the parents of "private-mode"), and a
// folder that others may enter or read is narrowed to 0700: they hold meeting
// audio. The error's text names the folder at fault.
std::expected<base::UniqueFd, base::EntryError> open_private_mode_folder(const std::filesystem::path& folder,
                                                                         bool make);

// open_private_mode_folder with `make`, for its effect; io naming the folder
// at fault on failure.
std::expected<void, TranscribeError> ensure_private_mode_folder(const std::filesystem::path& folder);

// Where a model lives in the models folder, and its file during a download.
std::filesystem::path final_path(const std::filesystem::path& models, const SpeakerModel& model);
std::filesystem::path partial_path(const std::filesystem::path& models, const SpeakerModel& model);
// The partial file's name alone: the file name followed by ".partial".
std::string partial_file_name(const SpeakerModel& model);

// The model's final file when it is the user's regular file with the
// expected size and digest. A file of the right size whose digest differs is
// deleted (hash_mismatch), and so is a link, FIFO or socket under its name
// (model_missing); anything else is model_missing and left alone, and so is
// any file of a model the build has no digest for. A models folder that is
// not a real folder of the user's is io.
std::expected<std::filesystem::path, TranscribeError> verified_path(const std::filesystem::path& models,
                                                                    const SpeakerModel& model);

struct ModelStatus {
  std::string id;
  std::string label;
  std::uint64_t bytes = 0;
  // The final file is the user's regular file of exactly the expected size
  // (no digest check); a link is never followed.
  bool installed = false;
  // Size of the partial file when it is the user's regular file, else 0.
  std::uint64_t partial_bytes = 0;
};
base::Json to_json(const ModelStatus& status);

// One status per model, in table order; a models folder that is not a real
// folder of the user's holds none. Never fails.
std::vector<ModelStatus> model_statuses(const std::filesystem::path& models, const std::vector<SpeakerModel>& table);

// Deletes every model's final file, then its partial file, in table order,
// where the name holds a regular file, and a link, FIFO or socket planted
// there (its bytes are not counted); a folder is skipped. The first failed
// deletion ends it with io and leaves the later names alone, and so does a
// models folder that is not a real folder of the user's. Answers the number
// of bytes removed.
std::expected<std::uint64_t, TranscribeError> delete_all(const std::filesystem::path& models,
                                                         const std::vector<SpeakerModel>& table);

}  // namespace tervanholt::transcribe
