// The as-of merge against a brute-force reference on random sorted inputs
// (groups with null keys, null times, ties at one instant, tolerances, every
// direction and boundary), the fixed cases that pin its choices, and the
// key checks with the texts they leave.

#include "ai/compute/asof_join.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "tests/support/assert_ok.h"

namespace tavro::compute {
namespace {

using store::AsofBoundary;
using store::AsofDirection;
using store::AsofTolerance;
using Opt = std::optional<std::int64_t>;

// One row of either side: by values (an integer and a text), the time, and
// for the facts a tie-break value and the row's own id.
struct Row {
  Opt k;
  std::optional<std::string> s;
  Opt t;
  Opt seq;
  std::int64_t id = 0;
};

// Ascending, nulls last: the order the engine gives each input.
template <typename T>
int cmp_null_last(const std::optional<T>& a, const std::optional<T>& b) {
  if (!a && !b) return 0;
  if (!a) return 1;
  if (!b) return -1;
  return *a < *b ? -1 : (*b < *a ? 1 : 0);
}

void sort_rows(std::vector<Row>& rows, bool by_k, bool by_s) {
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    int c = by_k ? cmp_null_last(a.k, b.k) : 0;
    if (!c && by_s) c = cmp_null_last(a.s, b.s);
    if (!c) c = cmp_null_last(a.t, b.t);
    if (!c) c = cmp_null_last(a.seq, b.seq);
    return c < 0;
  });
}

arrow::Array ints(const std::vector<Row>& rows, Opt Row::*member) {
  arrow::PrimitiveBuilder<std::int64_t> b(arrow::int64());
  for (const auto& r : rows) b.append_optional(r.*member);
  return *b.finish();
}

arrow::RecordBatch batch(const std::vector<Row>& rows, bool facts) {
  arrow::BinaryBuilder s(arrow::utf8());
  arrow::PrimitiveBuilder<std::int64_t> id(arrow::int64());
  for (const auto& r : rows) {
    r.s ? s.append(*r.s) : s.append_null();
    id.append(r.id);
  }
  std::vector<arrow::FieldPtr> fields = {arrow::field("k", arrow::int64()),
                                         arrow::field("s", arrow::utf8()),
                                         arrow::field(facts ? "ft" : "t", arrow::int64())};
  std::vector<arrow::Array> cols = {ints(rows, &Row::k), *s.finish(), ints(rows, &Row::t)};
  if (facts) {
    fields.push_back(arrow::field("seq", arrow::int64()));
    cols.push_back(ints(rows, &Row::seq));
  }
  fields.push_back(arrow::field(facts ? "fid" : "sid", arrow::int64()));
  cols.push_back(*id.finish());
  return *arrow::RecordBatch::make(arrow::schema(fields), std::move(cols),
                                   static_cast<std::int64_t>(rows.size()));
}

struct Shape {
  bool by_k = true;
  bool by_s = false;
  AsofDirection direction = AsofDirection::Backward;
  AsofBoundary boundary = AsofBoundary::Inclusive;
  std::optional<std::int64_t> tolerance;
  bool refuse_ties = false;
};

AsofJoinSpec spec_of(const Shape& shape) {
  AsofJoinSpec spec;
  if (shape.by_k) spec.left.by.push_back("k"), spec.right.by.push_back("k");
  if (shape.by_s) spec.left.by.push_back("s"), spec.right.by.push_back("s");
  spec.left.time = "t";
  spec.right.time = "ft";
  spec.direction = shape.direction;
  spec.boundary = shape.boundary;
  if (shape.tolerance)
    spec.tolerance = AsofTolerance{AsofTolerance::Kind::Duration, *shape.tolerance};
  spec.tie_break = shape.refuse_ties
                       ? job::AsofTieBreak{job::AsofTieBreak::Kind::Error, ""}
                       : job::AsofTieBreak{job::AsofTieBreak::Kind::ByColumnDesc, "seq"};
  spec.project = {"fid"};
  return spec;
}

// The merge's output: the matched fact id per spine row, or the error.
struct Outcome {
  std::vector<Opt> fid;
  std::optional<std::string> error;
  bool operator==(const Outcome&) const = default;
};

std::string show(const Outcome& o) {
  if (o.error) return "error: " + *o.error;
  std::string out;
  for (const auto& f : o.fid) out += f ? fmt::format("{} ", *f) : "- ";
  return out;
}

Outcome run_merge(const std::vector<Row>& spine, const std::vector<Row>& facts,
                  const AsofJoinSpec& spec) {
  auto sb = batch(spine, false);
  auto fb = batch(facts, true);
  auto type = check_asof_time_keys(spec, *sb.schema(), *fb.schema());
  if (!type) return {{}, type.error().into_tavro_error().display()};
  auto projection = resolve_asof_projection(spec, *fb.schema());
  if (!projection) return {{}, projection.error().into_tavro_error().display()};
  auto out_schema = asof_output_schema(*sb.schema(), *fb.schema(), *projection);
  auto left = prepare_asof_side(sb, spec.left.by, spec.left.time, std::nullopt, "left");
  auto right =
      prepare_asof_side(fb, spec.right.by, spec.right.time, asof_tie_break_column(spec), "right");
  if (!left || !right) return {{}, "prepare failed"};
  auto merged = asof_merge(*left, *right, spec, *projection, out_schema);
  if (!merged) return {{}, merged.error().into_tavro_error().display()};
  Outcome o;
  const auto& col = merged->column(merged->num_columns() - 1);
  for (std::int64_t i = 0; i < merged->num_rows(); ++i)
    o.fid.push_back(col.is_null(i) ? Opt{} : Opt{col.value<std::int64_t>(i)});
  return o;
}

// Every candidate looked at afresh for every spine row.
Outcome reference(const std::vector<Row>& spine, const std::vector<Row>& facts,
                  const Shape& shape) {
  const auto same_group = [&](const Row& a, const Row& b) {
    if (shape.by_k && (!a.k || !b.k || *a.k != *b.k)) return false;
    if (shape.by_s && (!a.s || !b.s || *a.s != *b.s)) return false;
    return true;
  };
  const bool keyed = shape.by_k || shape.by_s;
  const bool incl = shape.boundary == AsofBoundary::Inclusive;
  if (shape.refuse_ties) {
    // Groups in spine order; the first equal pair of times within each.
    for (std::size_t r = 0; r < spine.size(); ++r) {
      if (r > 0 && same_group(spine[r - 1], spine[r])) continue;
      if (keyed && ((shape.by_k && !spine[r].k) || (shape.by_s && !spine[r].s))) continue;
      std::vector<const Row*> group;
      for (const auto& f : facts)
        if (!keyed || same_group(spine[r], f)) group.push_back(&f);
      for (std::size_t i = 1; i < group.size(); ++i)
        if (group[i - 1]->t && group[i]->t && *group[i - 1]->t == *group[i]->t)
          return {
              {},
              TavroError(TavroError::AmbiguousAsofMatch{std::to_string(*group[i]->t)}).display()};
      if (!keyed) break;
    }
  }
  Outcome o;
  for (const auto& s : spine) {
    const Row* back = nullptr;
    const Row* fwd = nullptr;
    if (s.t) {
      for (const auto& f : facts) {
        if (!f.t || (keyed && !same_group(s, f))) continue;
        if (incl ? *f.t <= *s.t : *f.t < *s.t) {
          if (!back || *f.t >= *back->t) back = &f;  // the last in order at the latest instant
        }
        if (incl ? *f.t >= *s.t : *f.t > *s.t) {
          if (!fwd || *f.t < *fwd->t) fwd = &f;  // the first in order at the earliest
        }
      }
    }
    const Row* chosen = nullptr;
    switch (shape.direction) {
      case AsofDirection::Backward: chosen = back; break;
      case AsofDirection::Forward: chosen = fwd; break;
      case AsofDirection::Nearest:
        chosen = back;
        if (fwd && (!back || *fwd->t - *s.t < *s.t - *back->t)) chosen = fwd;
        break;
    }
    if (chosen && shape.tolerance && std::abs(*chosen->t - *s.t) > *shape.tolerance)
      chosen = nullptr;
    o.fid.push_back(chosen ? Opt{chosen->id} : Opt{});
  }
  return o;
}

std::vector<Row> random_rows(std::mt19937_64& rng, std::size_t n, std::int64_t first_id) {
  std::uniform_int_distribution<int> pct(0, 99);
  std::uniform_int_distribution<std::int64_t> key(0, 3), time(0, 30), seq(0, 2);
  static const char* kTexts[] = {"a", "b", "ab"};
  std::vector<Row> rows;
  for (std::size_t i = 0; i < n; ++i) {
    Row r;
    if (pct(rng) >= 8) r.k = key(rng);
    if (pct(rng) >= 8) r.s = kTexts[key(rng) % 3];
    if (pct(rng) >= 8) r.t = time(rng);
    if (pct(rng) >= 10) r.seq = seq(rng);
    r.id = first_id + static_cast<std::int64_t>(i);
    rows.push_back(std::move(r));
  }
  return rows;
}

TEST(AsofMerge, MatchesTheBruteForceReferenceOnRandomInputs) {
  std::mt19937_64 rng(20261219);
  const AsofDirection directions[] = {AsofDirection::Backward, AsofDirection::Forward,
                                      AsofDirection::Nearest};
  const AsofBoundary boundaries[] = {AsofBoundary::Inclusive, AsofBoundary::Exclusive};
  const std::optional<std::int64_t> tolerances[] = {std::nullopt, 0, 3, -1};
  int compared = 0, refused = 0;
  for (int round = 0; round < 40; ++round) {
    for (int keys = 0; keys < 3; ++keys) {
      for (auto d : directions) {
        for (auto b : boundaries) {
          for (auto tol : tolerances) {
            for (bool ties : {false, true}) {
              Shape shape{keys >= 1, keys == 2, d, b, tol, ties};
              std::uniform_int_distribution<std::size_t> size(0, 24);
              auto spine = random_rows(rng, size(rng), 0);
              auto facts = random_rows(rng, size(rng), 1000);
              sort_rows(spine, shape.by_k, shape.by_s);
              sort_rows(facts, shape.by_k, shape.by_s);
              auto got = run_merge(spine, facts, spec_of(shape));
              auto want = reference(spine, facts, shape);
              ASSERT_EQ(show(got), show(want))
                  << "round " << round << " keys " << keys << " direction " << store::as_str(d)
                  << " boundary " << store::as_str(b) << " tolerance "
                  << (tol ? std::to_string(*tol) : "none") << " ties refused " << ties;
              ++compared;
              refused += want.error.has_value();
            }
          }
        }
      }
    }
  }
  // Both outcomes were exercised, not just one.
  EXPECT_GT(refused, 0);
  EXPECT_LT(refused, compared);
}

Row fact(std::int64_t t, std::int64_t id, Opt seq = std::nullopt, Opt k = 1) {
  return Row{k, "a", t, seq, id};
}
Row at(Opt t, Opt k = 1) {
  return Row{k, "a", t, std::nullopt, 0};
}

TEST(AsofMerge, PinnedChoices) {
  struct Case {
    const char* name;
    Shape shape;
    std::vector<Row> spine;
    std::vector<Row> facts;
    std::string expected;
  };
  using D = AsofDirection;
  using B = AsofBoundary;
  const Case cases[] = {
      {"backward inclusive",
       {true, false, D::Backward, B::Inclusive, {}, false},
       {at(10), at(20)},
       {fact(5, 5), fact(10, 10), fact(15, 15)},
       "10 15 "},
      {"backward exclusive",
       {true, false, D::Backward, B::Exclusive, {}, false},
       {at(10), at(20)},
       {fact(5, 5), fact(10, 10), fact(15, 15)},
       "5 15 "},
      {"nearest tie goes backward",
       {true, false, D::Nearest, B::Inclusive, {}, false},
       {at(10)},
       {fact(5, 5), fact(15, 15)},
       "5 "},
      {"nearest exclusive passes the instant",
       {true, false, D::Nearest, B::Exclusive, {}, false},
       {at(10)},
       {fact(8, 8), fact(10, 10), fact(11, 11)},
       "11 "},
      {"tolerance kept at its bound",
       {true, false, D::Backward, B::Inclusive, 7, false},
       {at(10)},
       {fact(3, 3)},
       "3 "},
      {"tolerance drops beyond it",
       {true, false, D::Backward, B::Inclusive, 6, false},
       {at(10)},
       {fact(3, 3)},
       "- "},
      {"null time and null key never match",
       {true, false, D::Backward, B::Inclusive, {}, false},
       {at(10), at(std::nullopt), at(10, std::nullopt)},
       {fact(3, 3), fact(3, 4, {}, {})},
       "3 - - "},
      {"backward takes the largest tie-break",
       {true, false, D::Backward, B::Inclusive, {}, false},
       {at(9)},
       {fact(7, 1, 1), fact(7, 2, 2)},
       "2 "},
      {"forward takes the smallest tie-break",
       {true, false, D::Forward, B::Inclusive, {}, false},
       {at(6)},
       {fact(7, 1, 1), fact(7, 2, 2)},
       "1 "},
      {"refused ties anywhere in the group",
       {true, false, D::Backward, B::Inclusive, {}, true},
       {at(100)},
       {fact(7, 1), fact(7, 2), fact(50, 3)},
       "error: as-of join: more than one fact at matched instant 7 in one group; name a "
       "tie_break_column to choose among them"},
      {"empty spine ignores refused ties",
       {true, false, D::Backward, B::Inclusive, {}, true},
       {},
       {fact(7, 1), fact(7, 2)},
       ""},
      {"spine without by columns sees every fact",
       {false, false, D::Backward, B::Inclusive, {}, false},
       {at(10, 1)},
       {fact(4, 4, {}, 2), fact(6, 6, {}, 3)},
       "6 "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(run_merge(c.spine, c.facts, spec_of(c.shape))), c.expected) << c.name;
  }
}

arrow::SchemaPtr schema_of(std::vector<std::pair<std::string, arrow::DataTypePtr>> columns) {
  std::vector<arrow::FieldPtr> fields;
  for (auto& [n, t] : columns) fields.push_back(arrow::field(n, t));
  return arrow::schema(std::move(fields));
}

TEST(AsofKeys, RefusalsNameTheColumnAndTheSide) {
  using arrow::TimeUnit;
  const auto i64 = arrow::int64();
  struct Case {
    const char* name;
    arrow::SchemaPtr spine, facts;
    std::vector<std::string> left_by, right_by, project;
    std::string expected;
  };
  const auto facts =
      schema_of({{"k", i64}, {"ts", i64}, {"price", arrow::float64()}, {"source", arrow::utf8()}});
  const Case cases[] = {
      {"float time",
       schema_of({{"k", i64}, {"ts", arrow::float64()}}),
       facts,
       {"k"},
       {"k"},
       {},
       "Schema error: table \"asof_join\" column \"ts\": expected a totally ordered temporal key: "
       "a "
       "timestamp, date or integer, got Float64"},
      {"integer widths differ",
       schema_of({{"k", i64}, {"ts", i64}}),
       schema_of({{"k", i64}, {"ts", arrow::int32()}}),
       {"k"},
       {"k"},
       {},
       "Schema error: table \"asof_join\" column \"<time>\": expected spine and facts temporal "
       "keys of "
       "one type, got Int64 vs Int32"},
      {"timestamp units differ",
       schema_of({{"k", i64}, {"ts", arrow::timestamp(TimeUnit::Millisecond)}}),
       schema_of({{"k", i64}, {"ts", arrow::timestamp(TimeUnit::Microsecond)}}),
       {"k"},
       {"k"},
       {},
       "Schema error: table \"asof_join\" column \"<time>\": expected spine and facts temporal "
       "keys "
       "of one type, got Timestamp(Millisecond, None) vs Timestamp(Microsecond, None)"},
      {"missing by before the time",
       schema_of({{"ts", arrow::float64()}}),
       facts,
       {"k"},
       {"k"},
       {},
       "Schema error: table \"asof_join\" column \"k\": expected a column of the relation, got no "
       "such column on the left side"},
      {"missing projected column",
       schema_of({{"k", i64}, {"ts", i64}}),
       facts,
       {"k"},
       {"k"},
       {"nope"},
       "Schema error: table \"asof_join\" column \"nope\": expected a column of the relation, "
       "got no such column on the right side"},
      {"default projection",
       schema_of({{"k", i64}, {"ts", i64}}),
       facts,
       {"k"},
       {"k"},
       {},
       "price,source"},
  };
  for (const auto& c : cases) {
    AsofJoinSpec spec;
    spec.left = {c.left_by, "ts"};
    spec.right = {c.right_by, "ts"};
    spec.project = c.project;
    std::string got;
    if (auto t = check_asof_time_keys(spec, *c.spine, *c.facts); !t) {
      got = t.error().into_tavro_error().display();
    } else if (auto p = resolve_asof_projection(spec, *c.facts); !p) {
      got = p.error().into_tavro_error().display();
    } else {
      for (int i : *p) got += (got.empty() ? "" : ",") + c.facts->field(i)->name();
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(AsofMerge, InstantsPrintAsDecimalsOfEitherSign) {
  EXPECT_EQ(instant_text(0), "0");
  EXPECT_EQ(instant_text(-7), "-7");
  EXPECT_EQ(instant_text(Instant(INT64_MIN) * 4), "-36893488147419103232");
}

}  // namespace
}  // namespace tavro::compute
