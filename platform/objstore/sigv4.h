#pragma once

// AWS Signature Version 4 for S3 requests (internal). Signs host and the
// x-amz-* headers, with the query sorted by encoded key and value and the
// payload's SHA-256.

#include <chrono>
#include <string>

#include "platform/objstore/http.h"

namespace tavro::objstore::detail {

struct SigV4Key {
  Secret access_key_id;
  Secret secret_access_key;
  Secret session_token;
  std::string region;
};

[[nodiscard]] Status sign_v4(HttpRequest& req, const SigV4Key& key,
                             std::chrono::system_clock::time_point now);

}  // namespace tavro::objstore::detail
