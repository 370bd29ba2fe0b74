#include "lora/lora_error.h"

#include "base/overloaded.h"

namespace tavro::lora {

std::string LoraError::display() const {
  return std::visit(overloaded{
                        [](const Tensor& e) { return "LoRA tensor: " + e.text; },
                        [](const Io& e) { return "I/O: " + e.text; },
                        [](const Serialisation& e) { return "Serialisation: " + e.text; },
                        [](const Configuration& e) { return "Configuration: " + e.text; },
                        [](const EpilogueAdmission& e) {
                          return "LoRA epilogue admission: " + e.error.display();
                        },
                    },
                    payload());
}

}  // namespace tavro::lora
