#include "ai/pipeline/context/split_filter.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "platform/engine/duckdb_access.h"

#include <duckdb/parser/expression/list.hpp>
#include <duckdb/parser/parsed_expression_iterator.hpp>
#include <duckdb/parser/parser.hpp>

namespace tavro::pipeline::context {
namespace {

// Arithmetic, and LIKE with its negation and case-insensitive forms, which
// the parser writes as functions.
constexpr std::array<std::string_view, 10> kOperatorFunctions = {"+", "-",  "*",   "/",   "//",
                                                                 "%", "~~", "!~~", "~~*", "!~~*"};

bool is_literal(const duckdb::ParsedExpression& e) {
  if (e.GetExpressionClass() == duckdb::ExpressionClass::CONSTANT) return true;
  // A negative number parses as unary minus over its magnitude.
  if (e.GetExpressionClass() != duckdb::ExpressionClass::FUNCTION) return false;
  const auto& f = e.Cast<duckdb::FunctionExpression>();
  return f.is_operator && f.function_name == "-" && f.children.size() == 1 &&
         f.children[0]->GetExpressionClass() == duckdb::ExpressionClass::CONSTANT;
}

std::optional<std::string> refusal(const duckdb::ParsedExpression& e) {
  using C = duckdb::ExpressionClass;
  using T = duckdb::ExpressionType;
  switch (e.GetExpressionClass()) {
    case C::CONSTANT: return std::nullopt;
    case C::COLUMN_REF: {
      const auto& c = e.Cast<duckdb::ColumnRefExpression>();
      if (c.column_names.size() != 1)
        return fmt::format("`{}` is not a bare column name", c.ToString());
      return std::nullopt;
    }
    case C::COMPARISON:
    case C::CONJUNCTION:
    case C::BETWEEN: break;
    case C::OPERATOR: {
      const auto& op = e.Cast<duckdb::OperatorExpression>();
      switch (e.GetExpressionType()) {
        case T::OPERATOR_NOT:
        case T::OPERATOR_IS_NULL:
        case T::OPERATOR_IS_NOT_NULL: break;
        case T::COMPARE_IN:
        case T::COMPARE_NOT_IN:
          for (std::size_t i = 1; i < op.children.size(); ++i)
            if (!is_literal(*op.children[i]))
              return fmt::format("IN lists hold literals only, got `{}`",
                                 op.children[i]->ToString());
          break;
        default: return fmt::format("the operator in `{}` is not allowed", e.ToString());
      }
      break;
    }
    case C::FUNCTION: {
      const auto& f = e.Cast<duckdb::FunctionExpression>();
      const bool allowed = f.catalog.empty() && f.schema.empty() &&
                           std::find(kOperatorFunctions.begin(), kOperatorFunctions.end(),
                                     f.function_name) != kOperatorFunctions.end();
      if (!allowed) return fmt::format("function `{}` is not allowed", f.function_name);
      break;
    }
    case C::SUBQUERY: return "a subquery is not allowed";
    default: return fmt::format("`{}` is not allowed", e.ToString());
  }
  std::optional<std::string> first;
  duckdb::ParsedExpressionIterator::EnumerateChildren(e, [&](const duckdb::ParsedExpression& c) {
    if (!first) first = refusal(c);
  });
  return first;
}

}  // namespace

std::expected<std::string, std::string> checked_split_expression(std::string_view split) {
  try {
    auto parsed = duckdb::Parser::ParseExpressionList(std::string(split));
    if (parsed.size() != 1)
      return std::unexpected(
          fmt::format("a split is exactly one expression, got {}", parsed.size()));
    if (auto bad = refusal(*parsed[0])) return std::unexpected(std::move(*bad));
    return parsed[0]->ToString();
  } catch (const std::exception& e) {
    return std::unexpected(duckdb::ErrorData(e).Message());
  }
}

}  // namespace tavro::pipeline::context
