# BLAKE3 from the reference C sources that Debian's librust-blake3-dev
# installs in its crate's c/ folder, compiled into a small static library.
# On x86-64 the Unix assembly of every SIMD level is linked and the library
# picks the widest one the CPU has at run time; elsewhere only portable C.
file(GLOB th_blake3_dirs LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT th_blake3_dirs COMPARE NATURAL ORDER DESCENDING)
find_path(TERVANHOLT_BLAKE3_DIR blake3.h blake3_dispatch.c HINTS ${th_blake3_dirs} NO_DEFAULT_PATH
          DOC "Folder of the BLAKE3 reference C sources")
if(NOT TERVANHOLT_BLAKE3_DIR)
  message(FATAL_ERROR "BLAKE3 C sources not found: install librust-blake3-dev (scripts/packages.txt)")
endif()

set(th_blake3_srcs ${TERVANHOLT_BLAKE3_DIR}/blake3.c ${TERVANHOLT_BLAKE3_DIR}/blake3_dispatch.c
                   ${TERVANHOLT_BLAKE3_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  enable_language(ASM)
  foreach(level sse2 sse41 avx2 avx512)
    list(APPEND th_blake3_srcs ${TERVANHOLT_BLAKE3_DIR}/blake3_${level}_x86-64_unix.S)
  endforeach()
  set(th_blake3_defs)
else()
  set(th_blake3_defs BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512 BLAKE3_USE_NEON=0)
endif()

add_library(tervanholt_blake3 STATIC ${th_blake3_srcs})
target_include_directories(tervanholt_blake3 SYSTEM PUBLIC ${TERVANHOLT_BLAKE3_DIR})
target_compile_definitions(tervanholt_blake3 PRIVATE ${th_blake3_defs})
# Someone else's code: our warning set is not its contract.
target_compile_options(tervanholt_blake3 PRIVATE $<$<COMPILE_LANGUAGE:C>:-w>)
set_target_properties(tervanholt_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
