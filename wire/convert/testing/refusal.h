#pragma once

// Internal to wire/convert's tests: the message of a refused conversion,
// checked to be a plain InvalidArgument without details; the empty text
// when the conversion passed.

#include <string>

#include <gtest/gtest.h>

#include "wire/convert/conversions.h"

namespace tavro::wire::testing {

template <typename T>
std::string refusal(const WireResult<T>& r) {
  if (r) return "";
  EXPECT_EQ(r.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_TRUE(r.error().error_details().empty());
  return r.error().error_message();
}

}  // namespace tavro::wire::testing
