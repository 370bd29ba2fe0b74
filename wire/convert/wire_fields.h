#pragma once

// Internal to wire/convert: the refusals every request conversion shares
// and the move of a repeated text field into a list.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>
#include <grpcpp/support/status.h>

namespace tavro::wire::detail {

inline grpc::Status invalid(std::string text) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(text));
}

// "{field} is required"
inline grpc::Status required(std::string_view field) {
  return invalid(std::string(field) + " is required");
}

inline std::vector<std::string> take_strings(
    google::protobuf::RepeatedPtrField<std::string>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (auto& v : values) out.push_back(std::move(v));
  return out;
}

}  // namespace tavro::wire::detail
