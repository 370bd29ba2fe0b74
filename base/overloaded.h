#pragma once

// The visitor of std::visit built from lambdas, one per alternative:
//   std::visit(overloaded{[](const A&) {...}, [](const B&) {...}}, v);

namespace tavro {

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace tavro
