# Read by ctest after the discovered test_recording_commands cases were added.
foreach(test_name IN LISTS test_recording_commands_TESTS)
  if(test_name MATCHES "^Pulse")
    set_tests_properties("${test_name}" PROPERTIES RUN_SERIAL TRUE)
  endif()
endforeach()
