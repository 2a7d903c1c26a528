#pragma once
// The one oracle for every derivative road: a table of small graphs (every
// unary and binary maths kind, reductions, shape operations, gather and
// scatter, matmul, solve, the linear-algebra kinds on tall, square, wide and
// batched inputs, Cholesky), each with a float64 point, checked against
// float64 central differences. A road (symbolic reverse or forward mode,
// numeric reverse or forward, hyper-dual, HVP, batching) adds its column by
// handing one function to the matching check below; it never copies the
// graphs.
//
// The checks are strict enough to find a transposed or sign-slipped rule:
// reverse roads are compared element by element of every input's gradient,
// forward roads element by element of the output tangent.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tensor_ir/plan.h"

namespace karvel::tensor_ir::oracle {

struct OracleCase {
  std::string name;
  TensorIr graph;
  NodeId output = 0;
  // The point: one float64 value per graph input.
  TensorValueMap point;
  // Relative tolerance against the differences, on the scale of the values.
  double tolerance = 1e-6;
  // Whether the case is smooth enough for the second-order column.
  bool second_order = true;
  // Whether reverse mode is defined (a while loop has forward mode only).
  bool reverse = true;
  // What the graph holds beyond plain operations, for roads that refuse some
  // of it: "custom_rule", "region:cond", "region:fori", "region:scan",
  // "region:while".
  std::vector<std::string> features = {};

  bool has(std::string_view feature) const {
    for (const std::string& f : features) {
      if (f == feature) return true;
    }
    return false;
  }
};

// Chooses the cases a road takes part in (a road that refuses custom rules
// or some region kinds by design); every case when empty.
using CaseFilter = std::function<bool(const OracleCase&)>;

// The whole table, built once.
const std::vector<OracleCase>& cases();

// Host value of one or several outputs of a graph (through a CPU plan).
DynamicTensor evaluate(const TensorIr& graph, NodeId output, const TensorValueMap& inputs);
std::vector<DynamicTensor> evaluate_many(const TensorIr& graph, const std::vector<NodeId>& outputs,
                                         const TensorValueMap& inputs);

// A reverse road: the gradient of every input of the case's graph for the
// output cotangent, keyed by input name.
using VjpRoad = std::function<TensorValueMap(const OracleCase&, const DynamicTensor& cotangent)>;
// A forward road: the output tangent for one direction per input.
using JvpRoad = std::function<DynamicTensor(const OracleCase&, const TensorValueMap& directions)>;
// A second-order road: the derivative, along the directions, of the gradient
// for a fixed cotangent, keyed by input name.
using SecondOrderRoad = std::function<TensorValueMap(
    const OracleCase&, const DynamicTensor& cotangent, const TensorValueMap& directions)>;

// Each check runs the road over every case of the table (second-order: the
// cases marked smooth; reverse: the cases that have a reverse mode) and
// reports every mismatch through GoogleTest with the road's and the case's
// names. A road that reports a service of another subsystem as "... is not
// available" skips that case with a note, so a column can land before its
// neighbours.
void expect_vjp_road_matches_differences(std::string_view road, const VjpRoad& vjp,
                                         const CaseFilter& applies = {});
void expect_jvp_road_matches_differences(std::string_view road, const JvpRoad& jvp,
                                         const CaseFilter& applies = {});
// The reference is the central difference of `first_order` itself.
void expect_second_order_road_matches_differences(std::string_view road,
                                                  const SecondOrderRoad& second,
                                                  const VjpRoad& first_order,
                                                  const CaseFilter& applies = {});

}  // namespace karvel::tensor_ir::oracle
