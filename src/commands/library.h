/*
 * Declares the commands that list, keep, show, copy and discard local recordings and save a
 * meeting's notes. The Queue argument gives access to the database, the App to the opener and the
 * downloads folder; failures come back as text in the Result.
 */
#pragma once
// Handlers of the local-library commands.
#include <optional>
#include <string>

#include "commands/result.h"
#include "upload/local_retention.h"

namespace tervanholt::commands::library {

Result get_local_retention(Queue queue);
// Spelled from tervanholt because a commands::upload namespace, once declared, would be found
// first.
Result set_local_retention(Queue queue, tervanholt::upload::LocalRetention retention);
Result get_recordings_folder();
Result reveal_recordings_folder(App app);
Result get_meeting_local_recording(Queue queue, std::string meeting_id);
Result mark_local_recording_processed(Queue queue, std::string meeting_id);
Result reveal_meeting_recording(App app, Queue queue, std::string meeting_id);
Result copy_meeting_recording_to_downloads(App app, Queue queue, std::string meeting_id);
Result discard_recording_file(Queue queue, std::string file_path);
Result register_local_recording(Queue queue, std::string meeting_id, std::string user_id, std::string file_path,
                                std::optional<std::string> display_name);
Result save_meeting_markdown(Queue queue, std::string meeting_id, std::string suggested_stem, std::string contents);

}  // namespace tervanholt::commands::library
