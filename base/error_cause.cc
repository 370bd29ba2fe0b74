#include "base/error_cause.h"

#include "base/display_forms.h"

#include <fmt/format.h>

#include <cstring>

namespace tavro {

std::string ErrorCause::debug() const {
  return quote_literal(display());
}

std::shared_ptr<IoError> IoError::from_errno(int err, std::string context) {
  return std::make_shared<IoError>(std::error_code(err, std::generic_category()),
                                   std::move(context));
}

std::string IoError::display() const {
  std::string base = code_.category() == std::generic_category()
                         ? os_error_text(code_.value())
                         : fmt::format("{} (os error {})", code_.message(), code_.value());
  return context_.empty() ? base : fmt::format("{}: {}", context_, base);
}

std::string IoError::debug() const {
  return fmt::format("Os {{ code: {}, message: {}, context: {} }}", code_.value(),
                     quote_literal(code_.message()), quote_literal(context_));
}

std::string TomlError::display() const {
  if (line_ > 0) return fmt::format("{} at line {}, column {}", message_, line_, column_);
  return message_;
}

std::string TomlError::debug() const {
  return fmt::format("TomlError {{ message: {}, line: {}, column: {} }}", quote_literal(message_),
                     line_, column_);
}

std::string JsonError::debug() const {
  return fmt::format("JsonError({})", quote_literal(message_));
}

std::string EngineError::display() const {
  return message_;
}

std::string EngineError::debug() const {
  return fmt::format("EngineError {{ type: {}, message: {} }}", quote_literal(type_),
                     quote_literal(message_));
}

bool EngineError::is_out_of_memory() const {
  return type_ == "Out of Memory";
}

std::string DriverError::debug() const {
  return fmt::format("DriverError {{ library: {}, code: {}, message: {} }}",
                     quote_literal(library_), quote_literal(code_), quote_literal(message_));
}

std::string quote_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace tavro
