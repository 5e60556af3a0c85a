/*
 * Keeps the result of the first set-up; a failed one is never retried.
 */
#include "upload/supabase_curl.h"

namespace tervanholt::upload {

bool curl_ready() {
  static const bool READY = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return READY;
}

}  // namespace tervanholt::upload
