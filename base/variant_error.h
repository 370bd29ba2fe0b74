#pragma once

// The common shape of our error classes whose kinds are alternatives of a
// variant. A class declares its kinds as structs in a Kinds struct, with the
// variant of them as Kinds::Payload, and derives from both:
//
//   struct FooErrorKinds {
//     struct Missing { std::string name; };
//     using Payload = std::variant<Missing, ...>;
//   };
//   class FooError : public FooErrorKinds, public VariantError<FooErrorKinds::Payload> {
//    public:
//     using VariantError::VariantError;
//     std::string display() const;
//   };
//
// so that FooError::Missing{...} names a kind and converts to a FooError.

#include <type_traits>
#include <utility>
#include <variant>

namespace tavro {

template <typename PayloadT>
class VariantError {
 public:
  template <typename T>
  requires std::is_constructible_v<PayloadT, T&&> VariantError(T&& payload)
      : payload_(std::forward<T>(payload)) {}

  const PayloadT& payload() const { return payload_; }
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&payload_);
  }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(payload_);
  }

 private:
  PayloadT payload_;
};

}  // namespace tavro
