#pragma once

// Catalog results: every catalog operation returns BResult, whose error is the
// backend error kind of the database layer; to_tavro lifts it to a TavroError.

#include <expected>
#include <type_traits>
#include <utility>

#include "base/tavro_error.h"

namespace tavro::catalog {

template <typename T>
using BResult = std::expected<T, BackendError>;

inline std::unexpected<BackendError> bfail(BackendError e) {
  return std::unexpected(std::move(e));
}

// Result -> TavroError of kind BackendDriver.
template <typename T>
[[nodiscard]] Result<T> to_tavro(BResult<T> r) {
  if (r) {
    if constexpr (std::is_void_v<T>)
      return {};
    else
      return std::move(*r);
  }
  return fail(TavroError::backend(std::move(r.error())));
}

}  // namespace tavro::catalog
