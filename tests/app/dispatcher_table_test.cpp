/*
 * Pins the command table that the dispatcher builds from the default handlers, reading its rows
 * without running a command. One test checks counts and special answer forms across the table, the
 * other which rows are marked in_order. Adding, removing or reclassifying a command means updating
 * the numbers and names here too.
 */
#include <gtest/gtest.h>

#include <set>

#include "app/dispatcher.h"

using namespace tervanholt;
using app::AnswerForm;
using app::Area;
using app::ErrorForm;
using app::RunMode;

TEST(CommandTable, HoldsTheWholeSurfaceOnce) {
  app::Dispatcher d(commands::default_handlers());
  const auto& rows = d.rows();
  ASSERT_EQ(rows.size(), 57u);
  std::set<std::string> names;
  std::map<RunMode, int> modes;
  std::map<Area, int> areas;
  std::set<std::string> code_rows, byte_rows;
  for (const auto& r : rows) {
    // insert gives false for a name already in the set, so the failure text shows the duplicate.
    EXPECT_TRUE(names.insert(r.name).second) << r.name;
    ++modes[r.mode];
    ++areas[r.area];
    if (r.error_form == ErrorForm::CodeMessage) code_rows.insert(r.name);
    if (r.answer_form == AnswerForm::Bytes) byte_rows.insert(r.name);
    for (const auto& k : r.keys) EXPECT_FALSE(k.empty()) << r.name;
  }
  EXPECT_EQ(modes[RunMode::Sync], 28);
  EXPECT_EQ(modes[RunMode::Task], 29);
  // The areas split the same 57 rows as the modes do: 23 + 21 + 6 + 7 and 28 + 29.
  EXPECT_EQ(areas[Area::Recording], 23);
  EXPECT_EQ(areas[Area::LibraryUpload], 21);
  EXPECT_EQ(areas[Area::Transcription], 6);
  EXPECT_EQ(areas[Area::AppCore], 7);
  EXPECT_EQ(code_rows, (std::set<std::string>{"transcribe_recording", "download_speaker_models", "delete_speaker_models"}));
  EXPECT_EQ(byte_rows, std::set<std::string>{"read_recording_file"});
}

TEST(CommandTable, TheEngineStateCommandsRunInArrivalOrder) {
  app::Dispatcher d(commands::default_handlers());
  std::set<std::string> in_order;
  for (const auto& r : d.rows()) {
    if (!r.in_order) continue;
    in_order.insert(r.name);
    EXPECT_EQ(r.mode, RunMode::Task) << r.name;
  }
  EXPECT_EQ(in_order, (std::set<std::string>{"start_recording", "stop_recording", "pause_recording",
                                             "resume_recording", "cancel_recording", "save_chunk",
                                             "stop_recording_for_recovery", "restart_microphone_capture",
                                             "recover_session", "dismiss_recovery", "request_permissions"}));
}
