#include "upload/supabase_config.h"

#ifndef TERVANHOLT_SUPABASE_URL
#error "TERVANHOLT_SUPABASE_URL must be defined by the build"
#endif
#ifndef TERVANHOLT_SUPABASE_PUBLISHABLE_KEY
#error "TERVANHOLT_SUPABASE_PUBLISHABLE_KEY must be defined by the build"
#endif

namespace tervanholt::upload {

SupabaseConfig SupabaseConfig::defaults() {
  SupabaseConfig config;
  config.base_url = TERVANHOLT_SUPABASE_URL;
  config.publishable_key = TERVANHOLT_SUPABASE_PUBLISHABLE_KEY;
  return config;
}

}  // namespace tervanholt::upload
