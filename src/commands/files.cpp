/*
 * Writes bytes handed over by the caller into a new file in the downloads folder, under a
 * sanitised form of the given name, and answers the path reported by the writer.
 */
#include "commands/files.h"

#include "base/json.h"
#include "upload/downloads_dir.h"
#include "upload/file_names.h"
#include "upload/new_files.h"

namespace tervanholt::commands::files {

Result save_download(App app, std::string file_name, std::vector<std::uint8_t> contents) {
  auto folder = upload::downloads_dir(*app);
  if (!folder) return std::unexpected(folder.error().message());
  auto saved = upload::write_new_file(*folder, upload::sanitize_file_name(file_name), contents);
  if (!saved) return std::unexpected(saved.error().message());
  return Json(base::path_text(*saved));
}

}  // namespace tervanholt::commands::files
