#pragma once
// Owners of libcurl's handles. libcurl is initialised once per process by
// curl_ready(); it is never torn down, as nothing is at exit.
#include <memory>

#include <curl/curl.h>

namespace tervanholt::upload {

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

// Initialises libcurl on first call (thread-safe); false when that failed.
bool curl_ready();

}  // namespace tervanholt::upload
