#include "db/index/vector_aggregate.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "duckdb/common/arrow/arrow_converter.hpp"
#include "platform/arrow/arrow.h"
#include "platform/engine/duckdb_access.h"

namespace tavro::index {
namespace {

struct VectorAggData final : duckdb::FunctionData {
  VectorAggData(VectorReduce r, duckdb::idx_t w) : reduce(r), width(w) {}
  VectorReduce reduce;
  duckdb::idx_t width;
  duckdb::unique_ptr<duckdb::FunctionData> Copy() const override {
    return duckdb::make_uniq<VectorAggData>(reduce, width);
  }
  bool Equals(const duckdb::FunctionData& other) const override {
    const auto& o = other.Cast<VectorAggData>();
    return reduce == o.reduce && width == o.width;
  }
};

// One group: its lanes (allocated at the first vector) and the number of
// vectors folded in.
struct VectorAggState {
  double* lanes;
  std::uint64_t count;
};

// The argument type in the columnar layer's display form.
std::string arrow_type_text(const duckdb::LogicalType& type, duckdb::ClientContext& context) {
  ArrowSchema c_schema;
  duckdb::vector<duckdb::LogicalType> types{type};
  duckdb::vector<std::string> names{"v"};
  auto properties = context.GetClientProperties();
  duckdb::ArrowConverter::ToArrowSchema(&c_schema, types, names, properties);
  auto schema = arrow::import_schema(&c_schema);
  if (!schema || (*schema)->fields().empty()) return type.ToString();
  return (*schema)->fields().front()->type()->to_string();
}

template <VectorReduce R>
duckdb::unique_ptr<duckdb::FunctionData> bind(
    duckdb::ClientContext& context, duckdb::AggregateFunction& function,
    duckdb::vector<duckdb::unique_ptr<duckdb::Expression>>& arguments) {
  if (arguments.size() != 1)
    throw duckdb::BinderException(
        fmt::format("{} takes exactly one argument, got {}", sql_name(R), arguments.size()));
  const duckdb::LogicalType& type = arguments[0]->return_type;
  if (type.id() != duckdb::LogicalTypeId::ARRAY ||
      duckdb::ArrayType::GetChildType(type).id() != duckdb::LogicalTypeId::FLOAT)
    throw duckdb::BinderException(
        fmt::format("vector aggregate requires a FixedSizeList<Float32> argument, got {}",
                    arrow_type_text(type, context)));
  const duckdb::idx_t width = duckdb::ArrayType::GetSize(type);
  function.arguments = {type};
  function.return_type = duckdb::LogicalType::ARRAY(duckdb::LogicalType::FLOAT, width);
  return duckdb::make_uniq<VectorAggData>(R, width);
}

duckdb::idx_t state_size(const duckdb::AggregateFunction&) {
  return sizeof(VectorAggState);
}

void initialize(const duckdb::AggregateFunction&, duckdb::data_ptr_t state) {
  auto* s = reinterpret_cast<VectorAggState*>(state);
  s->lanes = nullptr;
  s->count = 0;
}

const VectorAggData& data_of(duckdb::AggregateInputData& input) {
  return input.bind_data->Cast<VectorAggData>();
}

double* lanes_of(VectorAggState& s, const VectorAggData& d) {
  if (!s.lanes) {
    s.lanes =
        static_cast<double*>(std::malloc(std::max<duckdb::idx_t>(d.width, 1) * sizeof(double)));
    if (!s.lanes) throw std::bad_alloc();
    const double start =
        d.reduce == VectorReduce::Max ? -std::numeric_limits<double>::infinity() : 0.0;
    for (duckdb::idx_t k = 0; k < d.width; ++k) s.lanes[k] = start;
  }
  return s.lanes;
}

// A NaN never replaces a number under max; it spreads through sums.
inline void fold(VectorReduce reduce, double& lane, double value) {
  if (reduce == VectorReduce::Max) {
    if (std::isnan(lane) || value > lane) lane = value;
  } else {
    lane += value;
  }
}

// The argument's rows as one flat child of `width` floats per row.
const float* flat_rows(duckdb::Vector& input, duckdb::idx_t count, const VectorAggData& d) {
  if (input.GetType().id() != duckdb::LogicalTypeId::ARRAY)
    throw duckdb::InvalidInputException("vector aggregate: argument is not a FixedSizeList");
  const duckdb::idx_t size = duckdb::ArrayType::GetSize(input.GetType());
  if (size != d.width)
    throw duckdb::InvalidInputException(
        fmt::format("vector aggregate: expected vector width {}, got {}", d.width, size));
  input.Flatten(count);
  auto& child = duckdb::ArrayVector::GetEntry(input);
  if (child.GetType().id() != duckdb::LogicalTypeId::FLOAT)
    throw duckdb::InvalidInputException("vector aggregate: unexpected child array type");
  child.Flatten(count * d.width);
  return duckdb::FlatVector::GetData<float>(child);
}

void fold_row(VectorAggState& s, const VectorAggData& d, const float* row) {
  double* lanes = lanes_of(s, d);
  for (duckdb::idx_t k = 0; k < d.width; ++k) fold(d.reduce, lanes[k], static_cast<double>(row[k]));
  ++s.count;
}

void update(duckdb::Vector inputs[], duckdb::AggregateInputData& aggr, duckdb::idx_t input_count,
            duckdb::Vector& states, duckdb::idx_t count) {
  if (input_count != 1)
    throw duckdb::InvalidInputException("vector aggregate takes exactly one argument");
  const VectorAggData& d = data_of(aggr);
  const float* rows = flat_rows(inputs[0], count, d);
  auto& validity = duckdb::FlatVector::Validity(inputs[0]);
  duckdb::UnifiedVectorFormat sdata;
  states.ToUnifiedFormat(count, sdata);
  auto** state = reinterpret_cast<VectorAggState**>(sdata.data);
  for (duckdb::idx_t i = 0; i < count; ++i) {
    if (!validity.RowIsValid(i)) continue;
    fold_row(*state[sdata.sel->get_index(i)], d, rows + i * d.width);
  }
}

void simple_update(duckdb::Vector inputs[], duckdb::AggregateInputData& aggr,
                   duckdb::idx_t input_count, duckdb::data_ptr_t state, duckdb::idx_t count) {
  if (input_count != 1)
    throw duckdb::InvalidInputException("vector aggregate takes exactly one argument");
  const VectorAggData& d = data_of(aggr);
  const float* rows = flat_rows(inputs[0], count, d);
  auto& validity = duckdb::FlatVector::Validity(inputs[0]);
  auto& s = *reinterpret_cast<VectorAggState*>(state);
  for (duckdb::idx_t i = 0; i < count; ++i)
    if (validity.RowIsValid(i)) fold_row(s, d, rows + i * d.width);
}

void combine(duckdb::Vector& source, duckdb::Vector& target, duckdb::AggregateInputData& aggr,
             duckdb::idx_t count) {
  const VectorAggData& d = data_of(aggr);
  auto** from = duckdb::FlatVector::GetData<VectorAggState*>(source);
  auto** to = duckdb::FlatVector::GetData<VectorAggState*>(target);
  for (duckdb::idx_t i = 0; i < count; ++i) {
    // A partial state without a vector adds nothing.
    if (!from[i]->lanes) continue;
    double* lanes = lanes_of(*to[i], d);
    for (duckdb::idx_t k = 0; k < d.width; ++k) fold(d.reduce, lanes[k], from[i]->lanes[k]);
    to[i]->count += from[i]->count;
  }
}

void finalize(duckdb::Vector& states, duckdb::AggregateInputData& aggr, duckdb::Vector& result,
              duckdb::idx_t count, duckdb::idx_t offset) {
  const VectorAggData& d = data_of(aggr);
  duckdb::UnifiedVectorFormat sdata;
  states.ToUnifiedFormat(count, sdata);
  auto** state = reinterpret_cast<VectorAggState**>(sdata.data);
  auto& child = duckdb::ArrayVector::GetEntry(result);
  auto* out = duckdb::FlatVector::GetData<float>(child);
  auto& validity = duckdb::FlatVector::Validity(result);
  for (duckdb::idx_t i = 0; i < count; ++i) {
    const VectorAggState& s = *state[sdata.sel->get_index(i)];
    const duckdb::idx_t row = offset + i;
    if (s.count == 0 || !s.lanes) {
      validity.SetInvalid(row);
      for (duckdb::idx_t k = 0; k < d.width; ++k) out[row * d.width + k] = 0.0f;
      continue;
    }
    const double n = static_cast<double>(s.count);
    for (duckdb::idx_t k = 0; k < d.width; ++k)
      out[row * d.width + k] =
          static_cast<float>(d.reduce == VectorReduce::Mean ? s.lanes[k] / n : s.lanes[k]);
  }
}

void destroy(duckdb::Vector& states, duckdb::AggregateInputData&, duckdb::idx_t count) {
  auto** state = duckdb::FlatVector::GetData<VectorAggState*>(states);
  for (duckdb::idx_t i = 0; i < count; ++i) {
    std::free(state[i]->lanes);
    state[i]->lanes = nullptr;
  }
}

template <VectorReduce R>
db::QueryFunction make() {
  auto fn = std::make_shared<duckdb::AggregateFunction>(
      std::string(sql_name(R)), duckdb::vector<duckdb::LogicalType>{},
      duckdb::LogicalType::ARRAY(duckdb::LogicalType::FLOAT, 1), state_size, initialize, update,
      combine, finalize, duckdb::FunctionNullHandling::SPECIAL_HANDLING, simple_update, bind<R>,
      destroy);
  // Arity is checked by the bind, with the function's own message.
  fn->varargs = duckdb::LogicalType::ANY;
  fn->order_dependent = duckdb::AggregateOrderDependent::NOT_ORDER_DEPENDENT;
  return db::QueryFunction{db::QueryFunction::Aggregate{std::move(fn), {}}};
}

}  // namespace

std::string_view sql_name(VectorReduce reduce) {
  switch (reduce) {
    case VectorReduce::Mean: return "vector_mean";
    case VectorReduce::Sum: return "vector_sum";
    case VectorReduce::Max: return "vector_max";
  }
  return "";
}

std::vector<db::QueryFunction> vector_aggregate_functions() {
  return {make<VectorReduce::Mean>(), make<VectorReduce::Sum>(), make<VectorReduce::Max>()};
}

}  // namespace tavro::index
