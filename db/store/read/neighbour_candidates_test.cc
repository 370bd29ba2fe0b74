// The small operations other subsystems call: ranking a node's neighbour
// candidates and finding a row's first text value.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>

#include "db/store/read/context_vector.h"
#include "db/store/read/neighbour_candidates.h"
#include "db/store/read/row_text.h"

namespace tavro::store {
namespace {

// A candidate at cosine distance d from (1, 0): the unit vector at angle
// acos(1 - d).
NeighbourCandidate at(std::string key, double d) {
  const double angle = std::acos(1.0 - d);
  return {std::move(key),
          {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))}};
}

std::string ranked(const std::vector<NeighbourCandidate>& candidates, std::size_t k,
                   const std::string& self = "n") {
  auto r = rank_neighbour_candidates({self, {1.0f, 0.0f}}, candidates, k);
  if (!r) return "ERROR: " + std::move(r.error()).into_store_error().display();
  std::string out;
  for (const auto& [key, d] : *r)
    out += (out.empty() ? "" : ",") + key + (std::isnan(d) ? ":nan" : "");
  return out;
}

TEST(NeighbourCandidates, RankNearestFirstTiesByKeyWithoutTheNodeItself) {
  // A vector with a NaN component: distance NaN. Its key sorts before the
  // others, so only the rule for NaN puts it last. A zero vector is at
  // distance exactly 1.
  const NeighbourCandidate nan{"0z", {std::nanf(""), 0.0f}};
  const NeighbourCandidate zero{"0y", {0.0f, 0.0f}};
  struct Case {
    std::vector<NeighbourCandidate> candidates;
    std::size_t k;
    std::string want;
  };
  const Case cases[] = {
      {{at("b", 0.3), at("c", 0.1), at("a", 0.1)}, 5, "a,c,b"},
      {{at("b", 0.3), at("n", 0.0), at("c", 0.1)}, 2, "c,b"},
      {{at("b", 0.3), at("c", 0.1)}, 0, ""},
      {{at("b", 0.3)}, 3, "b"},
      // A distance that does not compare goes after every number, wherever
      // it started; NaNs among themselves by key.
      {{nan, at("b", 0.3), at("a", 0.1)}, 5, "a,b,0z:nan"},
      {{at("b", 0.3), nan, NeighbourCandidate{"0x", {0.0f, std::nanf("")}}, at("a", 0.1)},
       5,
       "a,b,0x:nan,0z:nan"},
      {{zero, at("b", 1.5), at("a", 0.1)}, 5, "a,0y,b"},
      {{at("a", 0.1), NeighbourCandidate{"bad", {1.0f}}}, 5, "ERROR: "},
  };
  for (const auto& c : cases) {
    const std::string got = ranked(c.candidates, c.k);
    if (c.want == "ERROR: ") {
      EXPECT_TRUE(got.starts_with("ERROR: ") && got.find("node 'bad'") != std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// Many NaN distances among numbers: the sort's order must be a strict weak
// order, or the result depends on where the NaNs happened to stand.
TEST(NeighbourCandidates, NanDistancesNeverDisturbTheOrderOfTheOthers) {
  std::vector<NeighbourCandidate> candidates;
  for (int i = 0; i < 200; ++i) {
    if (i % 3 == 0) {
      candidates.push_back({fmt::format("a{:03}", i), {0.0f, 0.0f}});
    } else {
      candidates.push_back(at(fmt::format("k{:03}", i), (199 - i) / 200.0));
    }
  }
  auto r = rank_neighbour_candidates({"n", {1.0f, 0.0f}}, candidates, candidates.size());
  ASSERT_TRUE(r);
  bool in_nan = false;
  for (std::size_t i = 1; i < r->size(); ++i) {
    const auto& [pk, pd] = (*r)[i - 1];
    const auto& [key, d] = (*r)[i];
    if (std::isnan(d)) {
      in_nan = true;
      if (std::isnan(pd)) {
        EXPECT_LT(pk, key);
      }
    } else {
      EXPECT_FALSE(in_nan) << key << " after a NaN distance";
      EXPECT_LE(pd, d) << pk << " before " << key;
    }
  }
}

TEST(RowText, TheFirstNonNullStringColumnOfTheRow) {
  auto ints = *arrow::make_array<std::int64_t>(arrow::make_type(arrow::TypeId::Int64), {1, 2});
  auto view = *arrow::make_string_array(arrow::make_type(arrow::TypeId::Utf8View),
                                        {std::string("img-a.png"), std::nullopt});
  auto large = *arrow::make_string_array(arrow::make_type(arrow::TypeId::LargeUtf8),
                                         {std::nullopt, std::nullopt});
  auto text = *arrow::make_string_array(arrow::utf8(), {std::string("first"), std::string("b")});
  EXPECT_EQ(first_text_in_row({ints, view, text}, 0), "img-a.png");
  EXPECT_EQ(first_text_in_row({ints, view, text}, 1), "b");
  EXPECT_EQ(first_text_in_row({ints, large}, 0), std::nullopt);
  EXPECT_EQ(first_text_in_row({ints}, 1), std::nullopt);
}

arrow::RecordBatch one_column(arrow::Array column) {
  auto schema = arrow::schema({arrow::field("context_vector", column.type())});
  return *arrow::RecordBatch::make(schema, {std::move(column)});
}

// A fixed-size list of two Float64 values per row.
arrow::Array doubles(std::vector<double> values) {
  auto type = arrow::fixed_size_list(
      arrow::field("item", arrow::make_type(arrow::TypeId::Float64), false), 2);
  auto child =
      std::make_unique<arrow::PrimitiveBuilder<double>>(arrow::make_type(arrow::TypeId::Float64));
  auto* c = child.get();
  arrow::ListBuilder b(type, std::move(child));
  for (std::size_t i = 0; i < values.size(); i += 2) {
    c->append(values[i]);
    c->append(values[i + 1]);
    b.append();
  }
  return *b.finish();
}

arrow::RecordBatch vectors(std::vector<float> values, std::vector<bool> valid = {}) {
  return one_column(*arrow::make_embedding_array(2, values, valid));
}

TEST(ContextVector, TheFirstRowOfTheFirstBatchWithRows) {
  struct Case {
    std::vector<arrow::RecordBatch> batches;
    std::string want;
  };
  const auto f64 = arrow::fixed_size_list(
      arrow::field("item", arrow::make_type(arrow::TypeId::Float64), false), 2);
  const Case cases[] = {
      {{}, "absent"},
      {{vectors({}), vectors({})}, "absent"},
      {{vectors({}), vectors({1, 2}, {false})}, "absent"},
      {{vectors({}), vectors({1, 2, 3, 4}), vectors({5, 6})}, "1,2"},
      // A null first row is absent before its element type is looked at.
      {{one_column(*arrow::make_null_array(f64, 1))}, "absent"},
      {{one_column(doubles({1, 2}))},
       "Schema error: table \"emb\" column \"context_vector\": expected FixedSizeList<Float32>, "
       "got Float64"},
      {{one_column(*arrow::make_array<float>(arrow::make_type(arrow::TypeId::Float32), {1.0f}))},
       "Schema error: table \"emb\" column \"context_vector\": expected FixedSizeList<Float32>, "
       "got Float32"},
  };
  for (const auto& c : cases) {
    auto got = read_context_vector(c.batches, "emb");
    std::string text;
    if (!got) {
      text = got.error().display();
    } else if (!*got) {
      text = "absent";
    } else {
      for (float v : **got) text += (text.empty() ? "" : ",") + fmt::format("{}", v);
    }
    EXPECT_EQ(text, c.want);
  }
}

}  // namespace
}  // namespace tavro::store
