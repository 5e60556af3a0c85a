/*
 * Locates the model files, opens their folder, and checks, lists or deletes what lies in it.
 * open_private_mode_folder is the common entry: the other functions that touch files take its
 * descriptor and name files relative to it. verified_path reads the whole file and compares its
 * digest, while model_statuses goes by size alone, so a model listed as installed can still fail
 * verification.
 */
#include "transcribe/models.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "audio/storage_dir.h"
#include "base/os_error.h"
#include "base/private_dir.h"
#include "transcribe/sha256_file.h"

namespace tervanholt::transcribe {

namespace fs = std::filesystem;

std::uint64_t total_bytes(const std::vector<SpeakerModel>& models) {
  std::uint64_t total = 0;
  for (const auto& m : models) total += m.bytes;
  return total;
}

// Upper-case digits are refused, as is an empty text, which marks a model whose file cannot be
// checked.
bool is_sha256_text(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

fs::path private_mode_dir() {
  const fs::path recordings = audio::storage_dir();
  const fs::path parent = recordings.parent_path();
  // "/a/rec" gives "/a/private-mode", beside the recordings. A bare "rec" has no parent path, so
  // the folder goes inside it: "rec/private-mode".
  return parent.empty() ? recordings / "private-mode" : parent / "private-mode";
}

fs::path models_dir(const fs::path& private_mode) { return private_mode / "models"; }
fs::path tmp_dir(const fs::path& private_mode) { return private_mode / "tmp"; }

// Expects a path ending in two folders, as models_dir and tmp_dir build it, and opens them one by
// one, each relative to the descriptor of the one above. With make false nothing is created, and a
// missing folder is an error.
std::expected<base::UniqueFd, base::EntryError> open_private_mode_folder(const fs::path& folder, bool make) {
  const fs::path private_mode = folder.parent_path();
  fs::path above = private_mode.parent_path();
  // For a relative "private-mode/models" nothing is left above, which stands for the current
  // directory.
  if (above.empty()) above = ".";
  // The folders above "private-mode" are the user's to arrange (a link to
  // another disk, say) and are followed.
  if (make) {
    if (auto made = base::make_private_folders(above); !made)
      return std::unexpected(base::EntryError{0, above.string() + " could not be made: " + made.error()});
  }
  // O_PATH is enough for a starting point of relative opens and needs no read permission on that
  // folder.
  base::UniqueFd top(::open(above.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top) {
    // Saved at once, since building the text below may change errno.
    const int err = errno;
    return std::unexpected(base::EntryError{err, above.string() + " could not be opened: " + base::os_error_text(err)});
  }
  auto outer = base::open_own_folder(top.get(), private_mode.filename(), make, ::geteuid());
  if (!outer) return std::unexpected(base::EntryError{outer.error().errnum, outer.error().about(private_mode)});
  auto inner = base::open_own_folder(outer->get(), folder.filename(), make, ::geteuid());
  if (!inner) return std::unexpected(base::EntryError{inner.error().errnum, inner.error().about(folder)});
  // The two outer descriptors close on return; the inner one stays usable without them.
  return std::move(*inner);
}

std::expected<void, TranscribeError> ensure_private_mode_folder(const fs::path& folder) {
  // Only the folder's existence matters here, so the descriptor is closed again on return.
  auto opened = open_private_mode_folder(folder, true);
  if (!opened) return std::unexpected(TranscribeError::io(opened.error().text));
  return {};
}

fs::path final_path(const fs::path& models, const SpeakerModel& model) { return models / model.file_name; }
std::string partial_file_name(const SpeakerModel& model) { return model.file_name + ".partial"; }
fs::path partial_path(const fs::path& models, const SpeakerModel& model) { return models / partial_file_name(model); }

std::expected<fs::path, TranscribeError> verified_path(const fs::path& models, const SpeakerModel& model) {
  const auto missing = [] { return std::unexpected(TranscribeError::simple(TranscribeError::Kind::ModelMissing)); };
  auto folder = open_private_mode_folder(models, false);
  if (!folder) {
    if (folder.error().missing()) return missing();
    return std::unexpected(TranscribeError::io(folder.error().text));
  }
  const std::string& name = model.file_name;
  // A file of the wrong size, or one that cannot be measured, counts as missing, which spares
  // reading it for the digest.
  const auto size = base::own_file_size(folder->get(), name, ::geteuid(), base::Planted::Remove);
  if (!size || *size != model.bytes) return missing();
  // Without a digest the file cannot be trusted, and deleting it would lose
  // a file this build merely cannot check.
  if (!is_sha256_text(model.sha256)) return missing();
  auto file = base::open_own_file(folder->get(), name, O_RDONLY, ::geteuid());
  if (!file) {
    if (file.error().missing()) return missing();
    return std::unexpected(TranscribeError::io(file.error().about(final_path(models, model))));
  }
  // Measured again on the opened file, as another may have taken the name since the first look.
  // The digest is then read from this same descriptor.
  if (file->size != model.bytes) return missing();
  auto digest = sha256_fd(file->fd.get());
  // A failed read proves nothing about the contents, so the file is kept.
  if (!digest) return std::unexpected(digest.error());
  if (*digest == model.sha256) return final_path(models, model);
  ::unlinkat(folder->get(), name.c_str(), 0);
  // The bad file has just been removed, so a later call reports the model as missing instead.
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
  // A folder that cannot be opened is no error here: each model is then listed as not installed,
  // with 0 partial bytes.
  auto folder = open_private_mode_folder(models, false);
  // Looks only: whatever lies under a name stays as it is.
  const auto size_of = [&](const std::string& name) -> std::optional<std::uint64_t> {
    if (!folder) return std::nullopt;
    auto size = base::own_file_size(folder->get(), name, ::geteuid(), base::Planted::Keep);
    return size ? *size : std::nullopt;
  };
  std::vector<ModelStatus> out;
  out.reserve(table.size());
  // An absent size equals no number, so a missing file never counts as installed.
  for (const auto& m : table)
    out.push_back({m.id, m.label, m.bytes, size_of(m.file_name) == m.bytes, size_of(partial_file_name(m)).value_or(0)});
  return out;
}

std::expected<std::uint64_t, TranscribeError> delete_all(const fs::path& models, const std::vector<SpeakerModel>& table) {
  auto folder = open_private_mode_folder(models, false);
  if (!folder) {
    // No folder means nothing to delete, which is a success with 0 bytes.
    if (folder.error().missing()) return 0;
    return std::unexpected(TranscribeError::io(folder.error().text));
  }
  std::uint64_t removed = 0;
  for (const auto& m : table) {
    for (const std::string& name : {m.file_name, partial_file_name(m)}) {
      struct stat st {};
      // A link is examined and deleted as itself, leaving its target alone. Names that cannot be
      // examined are skipped, as are folders, which unlinkat would refuse.
      if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
      // The first failure ends the work; what was deleted before it stays deleted, though its
      // bytes are not reported.
      if (::unlinkat(folder->get(), name.c_str(), 0) != 0)
        return std::unexpected(TranscribeError::io(base::os_error_text(errno)));
      // Links and other special files are removed as well but add nothing to the sum.
      if (S_ISREG(st.st_mode)) removed += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return removed;
}

}  // namespace tervanholt::transcribe
