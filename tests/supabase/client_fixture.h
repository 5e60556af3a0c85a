/*
 * Gives each test its own backend, client and folder, torn down with the fixture object. The
 * configuration takes its address and key from the running backend, so the backend must exist
 * before the client is built.
 */
#pragma once
// A SupabaseClient aimed at a fresh loopback backend that knows one token,
// with short time-outs, and a private folder for files to upload.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_backend.h"
#include "upload/supabase.h"

namespace tervanholt::upload {

inline constexpr const char* TOKEN = "tok-1";

inline SupabaseConfig loopback_config(const test::FakeBackend& backend) {
  SupabaseConfig config;
  config.base_url = backend.base_url();
  config.publishable_key = backend.publishable_key();
  config.connect_timeout = std::chrono::seconds(5);
  config.request_timeout = std::chrono::seconds(5);
  config.upload_stall_limit = std::chrono::seconds(30);
  return config;
}

class SupabaseTest : public ::testing::Test {
 protected:
  SupabaseTest() {
    backend_.add_token(TOKEN);
    std::string pattern = (std::filesystem::temp_directory_path() / "supabase-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name only after
    // this call.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
  }
  ~SupabaseTest() override {
    // With an error code remove_all reports a failure without throwing, which a destructor must
    // not do.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path write_file(const std::string& name, const std::string& bytes) {
    const auto path = dir_ / name;
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Members are built in this order: client_ reads the address of backend_, and is destroyed
  // before it.
  test::FakeBackend backend_;
  SupabaseClient client_{loopback_config(backend_)};
  std::filesystem::path dir_;
};

}  // namespace tervanholt::upload
