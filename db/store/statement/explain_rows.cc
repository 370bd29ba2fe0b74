#include "db/store/statement/explain_rows.h"

namespace tavro::store {

arrow::SchemaPtr explain_schema() {
  return arrow::schema({arrow::field("plan_type", arrow::utf8(), false),
                        arrow::field("plan", arrow::utf8(), false)});
}

void set_explain_rows(engine::RoadOutcome& out,
                      const std::vector<std::optional<std::string>>& types,
                      const std::vector<std::optional<std::string>>& lines) {
  out.schema = explain_schema();
  auto a = arrow::make_string_array(arrow::utf8(), types);
  auto b = arrow::make_string_array(arrow::utf8(), lines);
  if (a && b) {
    auto batch = arrow::RecordBatch::make(out.schema, {std::move(*a), std::move(*b)});
    if (batch) out.rows.push_back(std::move(*batch));
  }
}

}  // namespace tavro::store
