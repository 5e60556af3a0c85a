// The test executable doubles as the worker child of the parent under test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripted_worker.h"
#include "transcribe/job.h"

int main(int argc, char** argv) {
  if (tervanholt::transcribe::wants_transcribe_worker(std::vector<std::string>(argv, argv + argc))) tervanholt::test::run_scripted_worker(argc, argv);
  if (argc == 3 && std::string(argv[1]) == "--orphan-parent") tervanholt::test::run_orphan_parent(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
