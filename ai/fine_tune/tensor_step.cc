#include "ai/fine_tune/tensor_step.h"

namespace tavro::fine_tune::detail {

std::string inner_text(const TavroError& e) {
  if (const auto* o = e.as<TavroError::Other>()) return o->text;
  if (const auto* f = e.as<TavroError::FineTune>()) return f->text;
  return e.display();
}

}  // namespace tavro::fine_tune::detail
