#include "commands/library.h"

namespace tervanholt::commands::library {

Result get_local_retention(Queue) { return not_available("get_local_retention"); }
Result set_local_retention(Queue, tervanholt::upload::LocalRetention) { return not_available("set_local_retention"); }
Result get_recordings_folder() { return not_available("get_recordings_folder"); }
Result reveal_recordings_folder(App) { return not_available("reveal_recordings_folder"); }
Result get_meeting_local_recording(Queue, std::string) { return not_available("get_meeting_local_recording"); }
Result mark_local_recording_processed(Queue, std::string) { return not_available("mark_local_recording_processed"); }
Result reveal_meeting_recording(App, Queue, std::string) { return not_available("reveal_meeting_recording"); }
Result copy_meeting_recording_to_downloads(App, Queue, std::string) {
  return not_available("copy_meeting_recording_to_downloads");
}
Result discard_recording_file(Queue, std::string) { return not_available("discard_recording_file"); }
Result register_local_recording(Queue, std::string, std::string, std::string, std::optional<std::string>) {
  return not_available("register_local_recording");
}
Result save_meeting_markdown(Queue, std::string, std::string, std::string) {
  return not_available("save_meeting_markdown");
}

}  // namespace tervanholt::commands::library
