# Read by ctest after the discovered test_shutdown cases were added.
foreach(test_name IN LISTS test_shutdown_TESTS)
  set_tests_properties("${test_name}" PROPERTIES RUN_SERIAL TRUE)
endforeach()
