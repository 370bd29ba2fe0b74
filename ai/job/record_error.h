#pragma once

// Why a stored job record could not be read: the reader's message ("missing
// field `k`", "invalid type: null, expected f64", "trailing characters" ...)
// and where in the document the fault lies ("common.config.quantile_levels[2]";
// empty for the document itself). Callers wrap display() into their own errors.

#include <string>

namespace tavro::job {

struct RecordError {
  std::string message;
  std::string path;

  // "<path>: <message>", or the message alone at the document's root.
  std::string display() const { return path.empty() ? message : path + ": " + message; }
  bool operator==(const RecordError&) const = default;
};

}  // namespace tavro::job
