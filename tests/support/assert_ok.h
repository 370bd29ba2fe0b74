#pragma once

// ASSERT_OK(expr) and EXPECT_OK(expr): the check that an operation succeeded,
// printing the error's display text when it did not. They take any of our
// result types (Result<T>, Status, BResult<T>, StorageResult<T>, ...): a
// std::expected whose error has display(). Further context streams as with
// any assertion: ASSERT_OK(st) << sql;

#include <gtest/gtest.h>

namespace tavro::testing {

template <typename R>
::testing::AssertionResult is_ok(const char* text, const R& result) {
  if (result.has_value()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << text << " failed: " << result.error().display();
}

}  // namespace tavro::testing

#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::tavro::testing::is_ok, expr)
#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::tavro::testing::is_ok, expr)
