#include "framework/curl_library.hpp"

#include <curl/curl.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pv {
namespace {

TEST(CurlLibrary, OpensLibcurlAndNamesWhatFailsElsewhere) {
  struct Case {
    const char* file;
    std::vector<std::string> error_parts;  // empty: the file loads
  };
  const Case cases[] = {
      {kCurlLibraryFile, {}},
      // No such file: the loader's own reason is passed on.
      {"libpimvorra-absent.so.0",
       {"cannot load libpimvorra-absent.so.0: ", "cannot open shared object file"}},
      // A library that is not libcurl: the first function it lacks is named.
      {"libc.so.6", {"cannot load libc.so.6: ", "undefined symbol: curl_global_init"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto probed = probe_curl_library(c.file);
    if (c.error_parts.empty()) {
      EXPECT_TRUE(probed.has_value()) << probed.error();
      continue;
    }
    ASSERT_FALSE(probed.has_value());
    for (const auto& part : c.error_parts) EXPECT_NE(probed.error().find(part), std::string::npos);
  }
}

// Calls from several threads at once before anything loaded the library: each waits for the one
// load and gets a working library.
TEST(CurlLibrary, FirstCallsFromManyThreadsShareOneLoad) {
  preload_curl();
  std::vector<std::thread> threads;
  std::vector<int> made(8, 0);
  for (auto& slot : made) {
    threads.emplace_back([&slot] {
      CURL* handle = curl_easy_init();
      slot = handle ? 1 : 0;
      curl_easy_cleanup(handle);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(made, std::vector<int>(8, 1));
  EXPECT_TRUE(curl_library().has_value());
}

// The variadic calls hand each argument on as the type libcurl reads for that option; what went
// in comes back out.
TEST(CurlLibrary, VariadicCallsPassEachTypeThrough) {
  CURL* handle = curl_easy_init();
  ASSERT_NE(handle, nullptr);
  int marker = 0;
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_PRIVATE, &marker), CURLE_OK);
  char* back = nullptr;
  EXPECT_EQ(curl_easy_getinfo(handle, CURLINFO_PRIVATE, &back), CURLE_OK);
  EXPECT_EQ(static_cast<void*>(back), static_cast<void*>(&marker));

  long status = -1;
  EXPECT_EQ(curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status), CURLE_OK);
  EXPECT_EQ(status, 0);
  curl_off_t length = 0;
  EXPECT_EQ(curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length), CURLE_OK);
  EXPECT_EQ(length, -1);  // no transfer yet: not known

  EXPECT_EQ(curl_easy_setopt(handle, static_cast<CURLoption>(9999), 1L), CURLE_UNKNOWN_OPTION);
  // A long beyond an int arrives whole, so curl refuses it as too long a time-out; cut to an int
  // on the way it would be 1 s, and taken.
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_TIMEOUT, 0x100000001L), CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_TIMEOUT, 1L), CURLE_OK);
  // The same for a curl_off_t, whose negative values other than -1 are refused.
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, curl_off_t{-2}),
            CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, curl_off_t{1} << 40), CURLE_OK);
  curl_easy_cleanup(handle);

  CURLSH* share = curl_share_init();
  ASSERT_NE(share, nullptr);
  EXPECT_EQ(curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS), CURLSHE_OK);
  EXPECT_EQ(curl_share_setopt(share, CURLSHOPT_SHARE, 999), CURLSHE_BAD_OPTION);
  EXPECT_EQ(curl_share_setopt(share, static_cast<CURLSHoption>(99), nullptr), CURLSHE_BAD_OPTION);
  EXPECT_EQ(curl_share_cleanup(share), CURLSHE_OK);

  CURLM* multi = curl_multi_init();
  ASSERT_NE(multi, nullptr);
  EXPECT_EQ(curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 3L), CURLM_OK);
  EXPECT_EQ(curl_multi_setopt(multi, static_cast<CURLMoption>(9999), 1L), CURLM_UNKNOWN_OPTION);
  EXPECT_EQ(curl_multi_cleanup(multi), CURLM_OK);
}

}  // namespace
}  // namespace pv
