#pragma once

// Test-only. The message of a tokenizer error, which is always a Model
// error with an empty model id; any other error fails the calling test.

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "base/tavro_error.h"

namespace tavro::tokenizers::testing {

inline std::string model_message(const TavroError& e) {
  const auto* m = std::get_if<TavroError::Model>(&e.payload());
  EXPECT_NE(m, nullptr) << e.display();
  if (m == nullptr) return e.display();
  EXPECT_EQ(m->model_id, "");
  return m->message;
}

}  // namespace tavro::tokenizers::testing
