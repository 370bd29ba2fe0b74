#include "base/quoting.h"

#include <fmt/format.h>

#include <cctype>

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

std::string quote_mysql_ident(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('`');
  for (char c : name) {
    if (c == '`') out.push_back('`');
    out.push_back(c);
  }
  out.push_back('`');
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

std::string quote_string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::optional<std::vector<std::string>> parse_dotted_name(std::string_view name) {
  std::vector<std::string> parts;
  std::string part;
  bool quoted = false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < name.size() && name[i + 1] == '"') {
          part.push_back('"');
          ++i;
        } else {
          quoted = false;
        }
      } else {
        part.push_back(c);
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == '.') {
      parts.push_back(std::move(part));
      part.clear();
    } else {
      part.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  if (quoted) return std::nullopt;
  parts.push_back(std::move(part));
  for (const auto& p : parts) {
    if (p.empty()) return std::nullopt;
  }
  return parts;
}

std::optional<std::string> allowed_directories_statement(
    const std::vector<std::string>& directories) {
  if (directories.empty()) return std::nullopt;
  std::string list;
  for (const auto& d : directories) list += (list.empty() ? "" : ", ") + quote_string_literal(d);
  return "SET allowed_directories = [" + list + "]";
}

}  // namespace tavro
