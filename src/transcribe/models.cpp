#include "transcribe/models.h"

#include <algorithm>
#include <system_error>

#include "audio/storage_dir.h"
#include "base/private_dir.h"
#include "transcribe/sha256_file.h"

namespace tervanholt::transcribe {

namespace fs = std::filesystem;

std::uint64_t total_bytes(const std::vector<SpeakerModel>& models) {
  std::uint64_t total = 0;
  for (const auto& m : models) total += m.bytes;
  return total;
}

bool is_sha256_text(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

fs::path private_mode_dir() {
  const fs::path recordings = audio::storage_dir();
  const fs::path parent = recordings.parent_path();
  return parent.empty() ? recordings / "private-mode" : parent / "private-mode";
}

fs::path models_dir(const fs::path& private_mode) { return private_mode / "models"; }
fs::path tmp_dir(const fs::path& private_mode) { return private_mode / "tmp"; }

std::expected<void, TranscribeError> ensure_private_mode_folder(const fs::path& folder) {
  for (const fs::path& each : {folder.parent_path(), folder}) {
    if (auto made = base::ensure_private_dir(each); !made) return std::unexpected(TranscribeError::io(made.error()));
  }
  return {};
}

fs::path final_path(const fs::path& models, const SpeakerModel& model) { return models / model.file_name; }
fs::path partial_path(const fs::path& models, const SpeakerModel& model) {
  return models / (model.file_name + ".partial");
}

std::optional<std::uint64_t> file_len(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

std::expected<fs::path, TranscribeError> verified_path(const fs::path& models, const SpeakerModel& model) {
  fs::path path = final_path(models, model);
  if (file_len(path) != model.bytes) return std::unexpected(TranscribeError::simple(TranscribeError::Kind::ModelMissing));
  // Without a digest the file cannot be trusted, and deleting it would lose
  // a file this build merely cannot check.
  if (!is_sha256_text(model.sha256))
    return std::unexpected(TranscribeError::simple(TranscribeError::Kind::ModelMissing));
  auto digest = sha256_file(path);
  if (!digest) return std::unexpected(digest.error());
  if (*digest == model.sha256) return path;
  std::error_code ignored;
  fs::remove(path, ignored);
  return std::unexpected(TranscribeError::simple(TranscribeError::Kind::HashMismatch));
}

base::Json to_json(const ModelStatus& s) {
  base::Json j = base::Json::object();
  j["id"] = s.id;
  j["label"] = s.label;
  j["bytes"] = s.bytes;
  j["installed"] = s.installed;
  j["partialBytes"] = s.partial_bytes;
  return j;
}

std::vector<ModelStatus> model_statuses(const fs::path& models, const std::vector<SpeakerModel>& table) {
  std::vector<ModelStatus> out;
  out.reserve(table.size());
  for (const auto& m : table) {
    const auto final_size = file_len(final_path(models, m));
    out.push_back({m.id, m.label, m.bytes, final_size == m.bytes, file_len(partial_path(models, m)).value_or(0)});
  }
  return out;
}

std::expected<std::uint64_t, TranscribeError> delete_all(const fs::path& models, const std::vector<SpeakerModel>& table) {
  std::uint64_t removed = 0;
  for (const auto& m : table) {
    for (const fs::path& path : {final_path(models, m), partial_path(models, m)}) {
      const auto size = file_len(path);
      if (!size) continue;
      std::error_code ec;
      fs::remove(path, ec);
      if (ec) return std::unexpected(TranscribeError::from(ec));
      removed += *size;
    }
  }
  return removed;
}

}  // namespace tervanholt::transcribe
