# The speaker models' download addresses and SHA-256 digests are settings of
# the build. The defaults are the published files' digests; a deployment that
# serves other files sets its own. A build given an empty digest refuses to
# download (or trust) that model rather than fetch an unchecked file.
set(TERVANHOLT_SEGMENTATION_MODEL_URL
    "https://huggingface.co/csukuangfj/sherpa-onnx-pyannote-segmentation-3-0/resolve/main/model.onnx"
    CACHE STRING "Download address of the speech segmentation model")
set(TERVANHOLT_SEGMENTATION_MODEL_SHA256 "220ad67ca923bef2fa91f2390c786097bf305bceb5e261d4af67b38e938e1079" CACHE STRING
    "SHA-256 of the speech segmentation model (64 lowercase hex digits)")
set(TERVANHOLT_EMBEDDING_MODEL_URL
    "https://github.com/k2-fsa/sherpa-onnx/releases/download/speaker-recongition-models/nemo_en_titanet_small.onnx"
    CACHE STRING "Download address of the speaker-embedding model")
set(TERVANHOLT_EMBEDDING_MODEL_SHA256 "ad4a1802485d8b34c722d2a9d04249662f2ece5d28a7a039063ca22f515a789e" CACHE STRING
    "SHA-256 of the speaker-embedding model (64 lowercase hex digits)")

foreach(th_model SEGMENTATION EMBEDDING)
  if(NOT TERVANHOLT_${th_model}_MODEL_URL MATCHES "^https://[^/?#]+/")
    message(FATAL_ERROR "TERVANHOLT_${th_model}_MODEL_URL must be an https address: ${TERVANHOLT_${th_model}_MODEL_URL}")
  endif()
  if(TERVANHOLT_${th_model}_MODEL_URL MATCHES "[\"\\\\ ]")
    message(FATAL_ERROR "TERVANHOLT_${th_model}_MODEL_URL holds a quote, a backslash or a blank")
  endif()
  if(NOT TERVANHOLT_${th_model}_MODEL_SHA256 STREQUAL "" AND
     NOT TERVANHOLT_${th_model}_MODEL_SHA256 MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "TERVANHOLT_${th_model}_MODEL_SHA256 must be 64 lowercase hex digits")
  endif()
  string(LENGTH "${TERVANHOLT_${th_model}_MODEL_SHA256}" th_digest_length)
  if(NOT th_digest_length EQUAL 0 AND NOT th_digest_length EQUAL 64)
    message(FATAL_ERROR "TERVANHOLT_${th_model}_MODEL_SHA256 must be 64 lowercase hex digits")
  endif()
endforeach()

set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/models_table.cpp PROPERTIES COMPILE_DEFINITIONS
  "TERVANHOLT_SEGMENTATION_MODEL_URL=\"${TERVANHOLT_SEGMENTATION_MODEL_URL}\";TERVANHOLT_SEGMENTATION_MODEL_SHA256=\"${TERVANHOLT_SEGMENTATION_MODEL_SHA256}\";TERVANHOLT_EMBEDDING_MODEL_URL=\"${TERVANHOLT_EMBEDDING_MODEL_URL}\";TERVANHOLT_EMBEDDING_MODEL_SHA256=\"${TERVANHOLT_EMBEDDING_MODEL_SHA256}\"")

target_link_libraries(tervanholt_transcribe PUBLIC tervanholt_platform tervanholt_upload
                      PkgConfig::CURL PkgConfig::SODIUM PkgConfig::UUID)
