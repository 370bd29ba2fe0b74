#pragma once

// Internal to ai/fine_tune: one tensor operation of a training step, its
// library failure caught where it happens and named by the step's tag
// ("GradClip sqr: ", "Loss scale: "), so a failed step says which operation
// failed and why, never only the library's text.

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include <c10/util/Exception.h>

#include "base/tavro_error.h"

namespace tavro::fine_tune::detail {

inline TavroError step_failure(std::string_view tag, std::string_view why) {
  return TavroError::FineTune{std::string(tag) + std::string(why)};
}

// The text of a library failure, without its backtrace.
inline std::string library_text(const std::exception& e) {
  if (const auto* c = dynamic_cast<const c10::Error*>(&e)) return c->what_without_backtrace();
  return e.what();
}

// The text of an inner error as a step tag is followed by it: the raw text
// of the kinds that carry one, else the display form.
std::string inner_text(const TavroError& e);

template <typename F>
auto tensor_step(std::string_view tag, F&& op) -> Result<std::invoke_result_t<F>> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      op();
      return {};
    } else {
      return op();
    }
  } catch (const std::exception& e) {
    return fail(step_failure(tag, library_text(e)));
  }
}

}  // namespace tavro::fine_tune::detail
