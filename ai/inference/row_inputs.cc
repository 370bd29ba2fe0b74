#include "ai/inference/row_inputs.h"

#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>

namespace tavro::inference {

namespace fs = std::filesystem;

namespace {

TavroError inference(std::string text) {
  return TavroError::Inference{std::move(text)};
}

bool is_text(const arrow::DataType& t) {
  return t.is_string_like();
}

Result<arrow::Array> cast_to_text(const arrow::Array& column) {
  const auto type = column.type()->to_string();
  auto cast = arrow::safe_cast(column, arrow::utf8());
  if (!cast) {
    return fail(inference(
        fmt::format("text embedding input column has type {}, which cannot be cast to text: {}",
                    type, cast.error().display())));
  }
  for (std::int64_t i = 0; i < column.length(); ++i) {
    if (cast->is_null(i) && !column.is_null(i)) {
      return fail(inference(fmt::format(
          "text embedding input column has type {}; casting it to text introduced a null value "
          "the source column did not have — refusing to silently drop data",
          type)));
    }
  }
  return std::move(*cast);
}

// Whether `path` lies below `root`, both lexically normal and absolute.
bool is_below(const fs::path& path, const fs::path& root) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// The file a path cell names, when one of the roots holds it: judged on the
// text alone first, then again once links are followed.
std::optional<fs::path> confined_path(std::string_view text, const std::vector<fs::path>& roots) {
  fs::path asked(text);
  if (!asked.is_absolute()) return std::nullopt;
  const fs::path normal = asked.lexically_normal();
  for (const auto& root : roots) {
    const fs::path base = root.lexically_normal();
    if (!is_below(normal, base)) continue;
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(normal, ec);
    const fs::path real_root = fs::weakly_canonical(base, ec);
    if (!ec && is_below(real, real_root)) return real;
  }
  return std::nullopt;
}

struct MediumTexts {
  std::string_view word;
  std::string_view no_column;
  std::string_view unreadable;
  std::string_view refused;
  std::string_view bytes_kind;
};

MediumTexts texts_of(Medium m) {
  if (m == Medium::Audio)
    return {"audio", "No audio columns provided", "Failed to read audio file '{}': {}",
            "Unsupported column type for audio input: {}. Expected Utf8 (file paths) or Binary "
            "(audio bytes)",
            "audio"};
  return {"image", "No image columns provided", "Failed to read image file '{}': {}",
          "Unsupported column type for image input: {}. Expected Utf8 (file paths) or Binary "
          "(image bytes)",
          "image"};
}

// A regular file read whole, never a FIFO or device: those could block or
// stream without end.
Result<std::string> read_regular_file(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec) return fail(TavroError::io(ec.value()));
  if (!fs::is_regular_file(status)) return fail(TavroError::io(EINVAL));
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(TavroError::io(errno));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return fail(TavroError::io(errno));
  return s.str();
}

}  // namespace

Result<arrow::Array> check_text_input_column(const arrow::Array& column) {
  if (column.type()->is_binary_like()) {
    return fail(inference(fmt::format(
        "text embedding input column has type {}, which holds raw binary bytes, not text — "
        "refusing to silently embed the bytes as an empty string for every row",
        column.type()->to_string())));
  }
  if (is_text(*column.type())) return column;
  return cast_to_text(column);
}

Result<arrow::Array> coerce_text_column(const arrow::Array& column) {
  if (column.type()->is_binary_like() || is_text(*column.type())) return column;
  return cast_to_text(column);
}

Result<std::vector<std::string>> text_inputs_from_columns(
    const std::vector<arrow::Array>& columns) {
  if (columns.empty()) return fail(inference("No content columns provided"));
  std::vector<arrow::Array> text;
  text.reserve(columns.size());
  for (const auto& c : columns) {
    auto t = check_text_input_column(c);
    if (!t) return fail(std::move(t.error()));
    text.push_back(std::move(*t));
  }
  const auto rows = text.front().length();
  std::vector<std::string> out(static_cast<std::size_t>(rows));
  for (std::int64_t i = 0; i < rows; ++i) {
    bool first = true;
    for (const auto& c : text) {
      if (i >= c.length() || c.is_null(i)) continue;
      if (!first) out[i] += ' ';
      out[i] += c.bytes(i);
      first = false;
    }
  }
  return out;
}

Result<TextRows> text_rows(const std::vector<arrow::Array>& columns) {
  auto texts = text_inputs_from_columns(columns);
  if (!texts) return fail(std::move(texts.error()));
  TextRows rows;
  rows.texts = std::move(*texts);
  rows.row_status.reserve(rows.texts.size());
  rows.row_errors.reserve(rows.texts.size());
  for (std::size_t i = 0; i < rows.texts.size(); ++i) {
    const bool usable = !rows.texts[i].empty();
    if (usable) rows.positions.push_back(static_cast<std::uint32_t>(i));
    rows.row_status.push_back(usable ? 1 : 0);
    rows.row_errors.emplace_back(usable ? "" : kEmptyTextRow);
  }
  return rows;
}

std::vector<std::string_view> gather_row_texts(const TextRows& rows) {
  std::vector<std::string_view> out;
  out.reserve(rows.positions.size());
  for (auto p : rows.positions) out.emplace_back(rows.texts[p]);
  return out;
}

TavroError annotate_decode_error(TavroError error, std::string_view medium, std::uint64_t row,
                                 const std::optional<std::string>& path) {
  if (!path) return error;
  const std::string text = error.display();
  const std::string marker = fmt::format("row {}: ", row);
  const auto at = text.find(marker);
  if (at == std::string::npos) return error;
  return inference(fmt::format("Failed to decode {} at row {}: {} (path '{}')", medium, row,
                               text.substr(at + marker.size()), *path));
}

std::string_view medium_word(Medium medium) {
  return texts_of(medium).word;
}

Result<MediaScan> scan_media_column(const std::vector<arrow::Array>& columns, Medium medium,
                                    const std::vector<fs::path>& roots) {
  const auto t = texts_of(medium);
  if (columns.empty()) return fail(inference(std::string(t.no_column)));
  const auto& column = columns.front();
  const auto id = column.type()->id();
  const bool binary = id == arrow::TypeId::Binary || id == arrow::TypeId::LargeBinary ||
                      id == arrow::TypeId::BinaryView;
  const bool text = is_text(*column.type());
  MediaScan scan;
  scan.null_rows.reserve(static_cast<std::size_t>(column.length()));
  for (std::int64_t i = 0; i < column.length(); ++i) {
    if (column.is_null(i)) {
      scan.null_rows.push_back(true);
      continue;
    }
    scan.null_rows.push_back(false);
    if (binary) {
      scan.row_ids.push_back(static_cast<std::uint64_t>(i));
      scan.bytes.emplace_back(column.bytes(i));
      scan.paths.emplace_back();
      continue;
    }
    if (!text) {
      return fail(
          inference(fmt::vformat(t.refused, fmt::make_format_args(column.type()->to_string()))));
    }
    const std::string path(column.bytes(i));
    // Outside every root the answer is one text, whether or not the file
    // exists: nothing about the rest of the file system leaks.
    auto confined = confined_path(path, roots);
    Result<std::string> content =
        confined ? read_regular_file(*confined)
                 : Result<std::string>(std::unexpected(
                       TavroError::Inference{"the path is not below a [sources] roots entry"}));
    if (!content) {
      const std::string why =
          confined ? content.error().display() : "the path is not below a [sources] roots entry";
      return fail(inference(fmt::vformat(t.unreadable, fmt::make_format_args(path, why))));
    }
    scan.row_ids.push_back(static_cast<std::uint64_t>(i));
    scan.bytes.push_back(std::move(*content));
    scan.paths.emplace_back(path);
  }
  return scan;
}

Result<std::vector<float>> BackendOutput::embedding_at(std::size_t row) const {
  if (head_shapes.empty()) return fail(inference("BackendOutput has no output-head shape"));
  const auto [rows, dim] = head_shapes.front();
  if (rows == 0) return fail(inference("BackendOutput has zero rows (no embedding output)"));
  if (dim == 0 || float_outputs.empty())
    return fail(inference("BackendOutput's float-embedding head has dim 0 (no embedding output)"));
  if (row < row_status.size() && row_status[row] == 0)
    return fail(inference(row < row_errors.size() ? row_errors[row] : std::string()));
  if (row >= rows) return fail(inference(fmt::format("row {} is outside the output", row)));
  const auto& head = float_outputs.front();
  return std::vector<float>(head.begin() + static_cast<std::ptrdiff_t>(row * dim),
                            head.begin() + static_cast<std::ptrdiff_t>((row + 1) * dim));
}

Result<BackendOutput> build_embedding_output(std::vector<std::uint32_t> positions,
                                             std::vector<std::uint8_t> row_status,
                                             std::vector<std::string> row_errors, std::uint64_t dim,
                                             const std::vector<std::vector<float>>& vectors) {
  BackendOutput out;
  const std::uint64_t n = row_status.size();
  if (n == 0) {
    out.float_outputs.emplace_back();
    out.head_shapes.emplace_back(0, 0);
    return out;
  }
  if (vectors.size() != positions.size()) {
    return fail(inference(
        fmt::format("{} vector(s) for {} row(s) with input", vectors.size(), positions.size())));
  }
  for (std::size_t k = 0; k < vectors.size(); ++k) {
    if (vectors[k].size() != dim) {
      return fail(inference(
          fmt::format("row {} has width {}, expected {}", positions[k], vectors[k].size(), dim)));
    }
  }
  if (dim != 0 && n > std::numeric_limits<std::size_t>::max() / dim)
    return fail(inference(fmt::format("rows*dim overflows (rows={}, dim={})", n, dim)));
  std::vector<float> head(n * dim, 0.0f);
  for (std::size_t k = 0; k < vectors.size(); ++k)
    std::copy(vectors[k].begin(), vectors[k].end(), head.begin() + positions[k] * dim);
  out.float_outputs.push_back(std::move(head));
  out.row_status = std::move(row_status);
  out.row_errors = std::move(row_errors);
  out.head_shapes.emplace_back(n, dim);
  return out;
}

}  // namespace tavro::inference
