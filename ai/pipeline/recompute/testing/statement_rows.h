#pragma once

// Test-only: the rows a statement answers as one text, for comparing a
// table's contents before and after a replay: columns joined by '|', rows
// by ',', NULL for a null; the error's display text after "ERROR: " when
// the statement failed.

#include <string>
#include <vector>

#include "ai/session/inference_session.h"

namespace tavro::pipeline::recompute::testing {

inline std::string statement_rows(const ai::InferenceSession& ai, const ai::RequestContext& ctx,
                                  const std::string& sql) {
  auto batches = ai.execute_statement(ctx, sql);
  if (!batches) return "ERROR: " + batches.error().display();
  std::string out;
  for (const auto& b : *batches)
    for (std::int64_t r = 0; r < b.num_rows(); ++r) {
      std::string line;
      for (std::size_t c = 0; c < b.num_columns(); ++c)
        line += (c ? "|" : "") +
                (b.column(c).is_null(r) ? std::string("NULL") : b.column(c).value_to_string(r));
      out += (out.empty() ? "" : ",") + line;
    }
  return out;
}

}  // namespace tavro::pipeline::recompute::testing
