# Every system library comes from Debian's -dev packages (scripts/packages.txt).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(OGG REQUIRED IMPORTED_TARGET ogg)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(SQLITE REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)

# PocketSphinx and its US-English model (the speech bridge).
pkg_check_modules(POCKETSPHINX REQUIRED pocketsphinx)
# Debian's pocketsphinx.pc names /usr/include/sphinxbase, which does not
# exist and which an imported target refuses; only the folders that exist.
add_library(th_pocketsphinx INTERFACE)
foreach(dir ${POCKETSPHINX_INCLUDE_DIRS})
  if(EXISTS ${dir})
    target_include_directories(th_pocketsphinx INTERFACE ${dir})
  endif()
endforeach()
target_link_libraries(th_pocketsphinx INTERFACE ${POCKETSPHINX_LINK_LIBRARIES})
pkg_get_variable(POCKETSPHINX_MODELDIR pocketsphinx modeldir)
pkg_get_variable(POCKETSPHINX_DATADIR pocketsphinx datadir)
set(TERVANHOLT_SPEECH_MODEL_DIR "${POCKETSPHINX_MODELDIR}/en-us" CACHE PATH "The speech model folder")

# sherpa-onnx's prebuilt libraries, unpacked by scripts/bootstrap; loaded at
# run time from this folder, by the transcription worker only.
set(TERVANHOLT_SHERPA_ONNX_DIR "${PROJECT_SOURCE_DIR}/third_party/sherpa-onnx-2.0.3" CACHE PATH
    "The folder holding libsherpa-onnx-c-api.so 2.0.3")
