#include "base/quoting.h"

#include <fmt/format.h>

namespace tavro {

std::string quote_ident(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string quote_dotted_name(std::string_view name) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = name.find('.', start);
    out += quote_ident(
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    out.push_back('.');
    start = dot + 1;
  }
  return out;
}

std::string quoted_table_reference(std::string_view catalog, std::string_view table) {
  return fmt::format("{}.public.{}", quote_ident(catalog), quote_ident(table));
}

}  // namespace tavro
