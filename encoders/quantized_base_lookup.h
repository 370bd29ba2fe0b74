#pragma once

// The frozen bases a GGUF checkpoint keeps apart from its densified weights:
// the encoder builders take each linear's base from the loader's layer map
// by module path, quantized layers staying in their block format.

#include <map>
#include <memory>
#include <string>

#include "ai/model/gguf_densify.h"
#include "encoders/encoder_error.h"

namespace tavro::encoders {

// A WeightSource over the map: none for a path it does not hold (exact
// match); tensors are handed out as new handles onto the map's data, which
// the lookup keeps alive.
WeightSource quantized_base_lookup(
    std::shared_ptr<const std::map<std::string, model::GgufLinear>> layers);

}  // namespace tavro::encoders
