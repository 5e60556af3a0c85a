# Read by ctest after the discovered test_engine cases were added.
foreach(test_name IN LISTS test_engine_TESTS)
  if(test_name MATCHES "^Pulse")
    set_tests_properties("${test_name}" PROPERTIES RUN_SERIAL TRUE)
  endif()
endforeach()
