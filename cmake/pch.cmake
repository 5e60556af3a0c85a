# Precompiled headers: the standard library, fmt, spdlog and nlohmann json are
# parsed once per target instead of once per file, which is most of a debug
# build's time on a small machine. TERVANHOLT_PCH=OFF builds without them (a
# check that every file includes what it uses).
option(TERVANHOLT_PCH "Precompile the common headers" ON)

set(TH_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstring>
  <expected> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set>
  <span> <string> <string_view> <system_error> <thread> <utility> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)
# Only for targets that link spdlog, whose definitions select the external fmt.
set(TH_PCH_LOG_HEADERS <spdlog/spdlog.h>)
set(TH_PCH_TEST_HEADERS <gtest/gtest.h> <gmock/gmock.h>)

# th_use_pch(TARGET [TEST] [NO_LOG]): the common headers for TARGET's C++
# files; TEST adds GoogleTest's, NO_LOG leaves spdlog out.
function(th_use_pch target)
  if(NOT TERVANHOLT_PCH)
    return()
  endif()
  set(headers ${TH_PCH_HEADERS})
  if(NOT "NO_LOG" IN_LIST ARGN)
    list(APPEND headers ${TH_PCH_LOG_HEADERS})
  endif()
  if("TEST" IN_LIST ARGN)
    list(APPEND headers ${TH_PCH_TEST_HEADERS})
  endif()
  list(TRANSFORM headers PREPEND "$<$<COMPILE_LANGUAGE:CXX>:")
  list(TRANSFORM headers APPEND ">")
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()
