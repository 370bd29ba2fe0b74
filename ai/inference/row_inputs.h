#pragma once

// A batch's content columns as a model reads them, and a model's output
// rows. Text models read one text per row (the row's non-null values joined
// by one space); a binary column is refused rather than embedded as empty
// text, and a cast to text that would turn a value into null is refused
// rather than drop it. Media models read the first column: encoded bytes,
// or a path to a file, which is read only when it lies below a `[sources]
// roots` entry (decided on the text before the file system is touched, so a
// refusal says nothing about what exists). Every row comes out again at its
// own position: rows that cannot be used carry status 0 and their error
// text, and zeros in the output.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/tavro_error.h"
#include "platform/arrow/arrow.h"

namespace tavro::inference {

inline constexpr std::string_view kEmptyTextRow = "Empty or null text input";

// A binary column refused; a text column unchanged; any other cast to Utf8,
// refused when the cast fails or makes a value null.
Result<arrow::Array> check_text_input_column(const arrow::Array& column);
// Binary and text columns unchanged; any other cast to Utf8 as above.
Result<arrow::Array> coerce_text_column(const arrow::Array& column);

// One text per row of the first column's length.
Result<std::vector<std::string>> text_inputs_from_columns(const std::vector<arrow::Array>& columns);

struct TextRows {
  std::vector<std::string> texts;
  std::vector<std::uint32_t> positions;  // usable rows, ascending
  std::vector<std::uint8_t> row_status;  // 1 usable, 0 not
  std::vector<std::string> row_errors;   // empty for usable rows
};
Result<TextRows> text_rows(const std::vector<arrow::Array>& columns);
std::vector<std::string_view> gather_row_texts(const TextRows& rows);

// The error of a media cell read from `path`, rewritten to name the file.
TavroError annotate_decode_error(TavroError error, std::string_view medium, std::uint64_t row,
                                 const std::optional<std::string>& path);

enum class Medium : std::uint8_t { Audio, Image };

// One decoded item from its encoded bytes; filled in by the media issues'
// decoders.
template <typename T>
using MediaDecoder = std::function<Result<T>(std::string_view bytes)>;

// Per row: null, a decoded item, or the error that decoding it produced.
template <typename T>
using MediaEntry = std::variant<std::monostate, T, TavroError>;

// What the scan of the first column found: per non-null row its number, its
// bytes and (for a path cell) the path.
struct MediaScan {
  std::vector<bool> null_rows;
  std::vector<std::uint64_t> row_ids;
  std::vector<std::string> bytes;
  std::vector<std::optional<std::string>> paths;
};
Result<MediaScan> scan_media_column(const std::vector<arrow::Array>& columns, Medium medium,
                                    const std::vector<std::filesystem::path>& roots);
std::string_view medium_word(Medium medium);

template <typename T>
Result<std::vector<MediaEntry<T>>> media_inputs_from_columns(
    const std::vector<arrow::Array>& columns, Medium medium, const MediaDecoder<T>& decode,
    const std::vector<std::filesystem::path>& roots) {
  auto scan = scan_media_column(columns, medium, roots);
  if (!scan) return std::unexpected(std::move(scan.error()));
  std::vector<MediaEntry<T>> out;
  out.reserve(scan->null_rows.size());
  std::size_t next = 0;
  for (bool is_null : scan->null_rows) {
    if (is_null) {
      out.emplace_back(std::monostate{});
      continue;
    }
    const auto k = next++;
    auto item = decode(scan->bytes[k]);
    if (item) {
      out.emplace_back(std::move(*item));
      continue;
    }
    TavroError e = TavroError::Inference{
        std::string("Failed to decode ") + std::string(medium_word(medium)) + " at row " +
        std::to_string(scan->row_ids[k]) + ": " + item.error().display()};
    out.emplace_back(
        annotate_decode_error(std::move(e), medium_word(medium), scan->row_ids[k], scan->paths[k]));
  }
  return out;
}

// A chunk's media entries split into the batch of decoded items (with
// their chunk rows) and every row's status and error text: a null cell
// gets `null_text`, an undecodable one its error's display text.
template <typename T>
struct MediaRows {
  std::vector<std::uint32_t> positions;
  std::vector<std::uint64_t> row_ids;
  std::vector<T> items;
  std::vector<std::uint8_t> row_status;
  std::vector<std::string> row_errors;
};

template <typename T>
MediaRows<T> split_media_entries(std::vector<MediaEntry<T>> entries, std::string_view null_text) {
  MediaRows<T> out;
  out.row_status.assign(entries.size(), 1);
  out.row_errors.assign(entries.size(), std::string());
  for (std::size_t r = 0; r < entries.size(); ++r) {
    if (auto* item = std::get_if<T>(&entries[r])) {
      out.positions.push_back(static_cast<std::uint32_t>(r));
      out.row_ids.push_back(r);
      out.items.push_back(std::move(*item));
      continue;
    }
    out.row_status[r] = 0;
    const auto* error = std::get_if<TavroError>(&entries[r]);
    out.row_errors[r] = error ? error->display() : std::string(null_text);
  }
  return out;
}

// The result of one forward; every list is indexed by chunk row.
struct BackendOutput {
  std::vector<std::vector<float>> float_outputs;  // row-major, rows x width
  std::vector<std::vector<std::string>> string_outputs;
  std::vector<std::uint8_t> row_status;
  std::vector<std::string> row_errors;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> head_shapes;

  // The float embedding of one row; refused for an output without an
  // embedding head, with zero rows, of width 0, or for a failed row (that
  // row's error text).
  Result<std::vector<float>> embedding_at(std::size_t row) const;
};

// The vectors of the usable rows scattered into a rows x dim zero matrix.
Result<BackendOutput> build_embedding_output(std::vector<std::uint32_t> positions,
                                             std::vector<std::uint8_t> row_status,
                                             std::vector<std::string> row_errors, std::uint64_t dim,
                                             const std::vector<std::vector<float>>& vectors);

}  // namespace tavro::inference
