#pragma once

// Between the backward passes of one optimizer step and the update: merging
// each pass into the step's store, and the gang-wide sum. Both walk the
// variables in canonical order, so every rank sees the same variables in the
// same order with identical reduced values.

#include <vector>

#include "ai/fine_tune/collective/collective.h"
#include "ai/fine_tune/optimizer/gradient_store.h"
#include "base/tavro_error.h"

namespace tavro::fine_tune {

// Adds `incoming` into `acc` for the listed variables (a gradient acc lacks
// is adopted); gradients of unlisted variables are dropped with `incoming`.
// A failed addition ("Grad acc: ") stops the merge; earlier ones stay.
[[nodiscard]] Status accumulate_gradients(GradientStore& acc, GradientStore incoming,
                                          const std::vector<TrainableVar>& vars);

// The plain sum over the gang (no division by the rank count). Every rank
// sends a tensor for every variable, zeros where it has none, and a presence
// flag beside it, in two collective rounds however many variables there are;
// a variable no rank has a gradient for stays absent everywhere, which keeps
// a zero gradient apart from none. `grads` is rewritten only once both rounds
// succeeded.
[[nodiscard]] Status canonical_reduce(Collective& collective, const std::vector<TrainableVar>& vars,
                                      GradientStore& grads);

}  // namespace tavro::fine_tune
