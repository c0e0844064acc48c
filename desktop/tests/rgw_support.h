// Helpers of the tests that use the RADOS Gateway of the rgw CTest fixture (tests/storage/rgw.sh): its
// address and test keys, and bucket creation, which the client under test does not offer.
#pragma once

#include <curl/curl.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "util/data_file.h"

namespace halvane::testing {

inline constexpr const char* rgw_access_key = "TESTACCESSKEY";
inline constexpr const char* rgw_secret_key = "testsecretkey123";

// "http://127.0.0.1:PORT" from the fixture's folder (HALVANE_TEST_RGW_DIR); "" without the fixture.
inline std::string rgw_endpoint() {
    const char* dir = std::getenv("HALVANE_TEST_RGW_DIR");
    if (!dir) return "";
    std::string endpoint = read_text_file(std::filesystem::path(dir) / "endpoint").value_or("");
    while (!endpoint.empty() && endpoint.back() == '\n') endpoint.pop_back();
    return endpoint;
}

// Creates a bucket with a signed PUT; a failure fails the running test.
inline void create_bucket(const std::string& endpoint, const std::string& bucket) {
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(
        nullptr, "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    std::string url = endpoint + "/" + bucket;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, "aws:amz:auto:s3");
    curl_easy_setopt(curl, CURLOPT_USERNAME, rgw_access_key);
    curl_easy_setopt(curl, CURLOPT_PASSWORD, rgw_secret_key);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    EXPECT_EQ(code, CURLE_OK) << "create bucket " << bucket;
    EXPECT_EQ(status, 200) << "create bucket " << bucket;
}

}  // namespace halvane::testing
