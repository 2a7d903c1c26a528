// The classes `TraceGraph`, `TraceMatrix`, `TraceResult` and
// `CpuExecutionPlan`, and the conversions and tracing entry shared with the
// transforms (trace_transforms.cpp). Every method converts its arguments,
// calls the core and wraps the result; no graph lock is held while a Python
// object is made.

#include "trace.h"

#include <fmt/format.h>

#include "module.h"
#include "support/error.h"

namespace karvel::python {

using binding::Object;
using trace::CpuExecutionPlan;
using trace::MatrixMap;
using trace::TraceGraph;
using trace::TraceResult;

// Builds a name-to-matrix map from a Python dict by walking it with PyDict_Next, which yields
// borrowed key and value references and advances the opaque cursor in position from 0. Every key
// must be a str and every value a Matrix; the first entry that fails either check throws a
// conversion error and the partial map is dropped. Each matrix is copied into the map, and an
// empty dict gives an empty map.
trace::MatrixMap extract_matrix_map(PyObject* dict) {
  MatrixMap map;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &position, &key, &value)) {
    if (!PyUnicode_Check(key)) binding::throw_conversion_error(key, "str");
    std::string name(binding::utf8(key));
    const PyMatrix* matrix = as_matrix(value);
    if (!matrix) binding::throw_conversion_error(value, "Matrix");
    map.insert_or_assign(std::move(name), *matrix);
  }
  return map;
}

// Builds a new Python dict in the map's iteration order. PyDict_SetItem takes its own references,
// so key and value are released when each iteration ends, and a failing insert throws through
// check_status while the Object frees the partial dict.
Object matrix_dict(const MatrixMap& map) {
  Object dict = binding::check(PyDict_New());
  for (const auto& [name, matrix] : map) {
    Object key = binding::str(name);  // names may hold NUL characters
    Object value = make_matrix(matrix);
    binding::check_status(PyDict_SetItem(dict.get(), key.get(), value.get()));
  }
  return dict;
}

// Traces a Python callable: a fresh graph gets one input node per spec, in spec order, and the
// function is called with the matching TraceMatrix objects as positional arguments. Its return
// value must be a TraceMatrix of this same graph, which becomes the result's output. The specs are
// taken by value, so their names can be moved into the graph.
trace::TraceResult trace_python_function(PyObject* function, std::vector<trace::InputSpec> specs) {
  TraceGraph graph;
  std::vector<TraceMatrix> inputs;
  inputs.reserve(specs.size());
  for (trace::InputSpec& spec : specs) {
    inputs.push_back(graph.add_input(std::move(spec.name), spec.rows, spec.cols));
  }
  // PyTuple_SET_ITEM steals the reference it is given, hence release(); the tuple is new, so no
  // slot held an item that would leak.
  Object arguments = binding::check(PyTuple_New(static_cast<Py_ssize_t>(inputs.size())));
  for (size_t i = 0; i < inputs.size(); ++i) {
    PyTuple_SET_ITEM(arguments.get(), static_cast<Py_ssize_t>(i),
                     make_trace_matrix(inputs[i]).release());
  }
  Object returned = binding::check(PyObject_Call(function, arguments.get(), nullptr));
  // The pointer refers into the returned object and stays valid only while returned is alive, so
  // it is dereferenced before returning.
  const TraceMatrix* output = as_trace_matrix(returned.get());
  if (!output) {
    // None gets its own message rather than the generic conversion error, since a function that
    // forgets to return is the usual way to get here.
    if (returned.get() == Py_None) {
      throw binding::Error::with_message(PyExc_TypeError,
                                         "'None' is not an instance of 'TraceMatrix'");
    }
    binding::throw_conversion_error(returned.get(), "TraceMatrix");
  }
  // A matrix kept from another trace names a node of that trace: compiled
  // against this graph it would evaluate whatever node has the same id.
  trace::check_trace_output(graph, *output);
  // The graph is moved into the result and the output matrix is copied out of the Python object.
  return TraceResult{std::move(graph), *output};
}

namespace {

// (rows, cols) given as a tuple of two non-negative integers.
struct Extents {
  // Filled by Converter<Extents> from the two items of a shape tuple, e.g. (3, 4) gives rows 3 and
  // cols 4.
  uint64_t rows;
  uint64_t cols;
};

}  // namespace
}  // namespace karvel::python

namespace karvel::binding {
namespace {

// The two items of a tuple that must hold exactly two.
std::pair<PyObject*, PyObject*> tuple_pair(PyObject* object) {
  // PyTuple_Check also accepts tuple subclasses, so those convert too; lists and other sequences
  // do not.
  if (!PyTuple_Check(object)) throw_conversion_error(object, "tuple");
  if (PyTuple_GET_SIZE(object) != 2) {
    throw Error::with_message(PyExc_TypeError, fmt::format("expected a tuple of 2 items, got {}",
                                                           PyTuple_GET_SIZE(object)));
  }
  // Both items are borrowed references owned by the tuple and are only valid while it is alive.
  return {PyTuple_GET_ITEM(object, 0), PyTuple_GET_ITEM(object, 1)};
}

}  // namespace

template <>
struct Converter<python::Extents> {
  // Converts the two tuple items independently with to_uint64, rows first, so a bad rows item is
  // reported before cols is looked at.
  static python::Extents convert(PyObject* object) {
    auto [rows, cols] = tuple_pair(object);
    return {to_uint64(rows), to_uint64(cols)};
  }
};

// Converts a spec given as (name, (rows, cols)); for ("x", (3, 4)) the result has name "x", rows 3
// and cols 4. The name is copied into a std::string before the shape is converted.
trace::InputSpec Converter<trace::InputSpec>::convert(PyObject* object) {
  auto [name, shape] = tuple_pair(object);
  std::string text(to_string_view(name));
  python::Extents extents = Converter<python::Extents>::convert(shape);
  return {std::move(text), extents.rows, extents.cols};
}

}  // namespace karvel::binding

namespace karvel::python {
// Returns the Python pair (value, tangent); PyTuple_Pack adds its own references, so a and b drop
// theirs on return.
Object value_and_tangent(PyMatrix value, PyMatrix tangent) {
  Object a = make_matrix(std::move(value));
  Object b = make_matrix(std::move(tangent));
  return binding::check(PyTuple_Pack(2, a.get(), b.get()));
}

// Returns the Python pair (value, gradients), where gradients becomes a dict keyed by input name.
Object value_and_gradients(PyMatrix value, const MatrixMap& gradients) {
  Object a = make_matrix(std::move(value));
  Object b = matrix_dict(gradients);
  return binding::check(PyTuple_Pack(2, a.get(), b.get()));
}

namespace {

// ---- TraceGraph ----

TraceGraph construct_graph() {
  return TraceGraph();
}

// add_input is callable on a const graph, which is why the binding can take self as const while a
// node is still recorded.
Object graph_input(const TraceGraph& self, std::string name, Extents shape) {
  return make_trace_matrix(self.add_input(std::move(name), shape.rows, shape.cols));
}

std::vector<std::string> graph_describe(const TraceGraph& self) {
  return self.describe();
}

// An attribute holds either an integer or a double; the integer alternative is tried first and
// anything else is read with std::get<double>.
Object attr_value(const trace::IrAttrValue& value) {
  if (const auto* integer = std::get_if<uint64_t>(&value)) return binding::to_python(*integer);
  return binding::to_python(std::get<double>(value));
}

// PyDict_SetItemString does not steal, so value keeps its reference and the caller's Object still
// owns it.
void set_item(PyObject* dict, const char* key, const Object& value) {
  binding::check_status(PyDict_SetItemString(dict, key, value.get()));
}

// A listing entry's dict with its first four keys, in their order.
template <typename Entry>
Object entry_dict(const Entry& entry) {
  // Shared by IrNode and AdIrNode entries, which both carry id, op, rows, cols and inputs; callers
  // then add their own optional keys after these four.
  Object dict = binding::check(PyDict_New());
  set_item(dict.get(), "id", binding::to_python(entry.id));
  set_item(dict.get(), "op", binding::str(entry.op));
  set_item(dict.get(), "shape", shape_tuple(entry.rows, entry.cols));
  set_item(dict.get(), "inputs", binding::to_python(entry.inputs));
  return dict;
}

// Lists the graph's IR as one dict per node. The "name" key appears only for named nodes and
// "attrs" only when there are attributes, so a plain node has just the four shared keys.
Object graph_ir(const TraceGraph& self) {
  std::vector<trace::IrNode> records = self.ir_nodes();
  Object list = binding::check(PyList_New(static_cast<Py_ssize_t>(records.size())));
  for (size_t i = 0; i < records.size(); ++i) {
    const trace::IrNode& record = records[i];
    Object dict = entry_dict(record);
    if (record.name) set_item(dict.get(), "name", binding::str(*record.name));
    if (!record.attrs.empty()) {
      Object attrs = binding::check(PyDict_New());
      for (const auto& [key, value] : record.attrs)
        set_item(attrs.get(), key.c_str(), attr_value(value));
      set_item(dict.get(), "attrs", attrs);
    }
    // PyList_New leaves every slot null and PyList_SET_ITEM steals the dict's reference; the loop
    // fills each slot before the list is returned.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), dict.release());
  }
  return list;
}

// Renders text from the same node records that ir() exposes, so both views list the same nodes.
std::string graph_lower_text(const TraceGraph& self) {
  std::vector<trace::IrNode> records = self.ir_nodes();
  return trace::lower_text(records);
}

CpuExecutionPlan graph_compile_cpu(const TraceGraph& self, uint64_t output_node_id) {
  return self.compile_cpu(output_node_id);
}

// Lists the reverse-mode IR for the given output node; "target" is added only for entries that
// have one.
Object graph_vjp_ir(const TraceGraph& self, uint64_t output_node_id) {
  std::vector<trace::AdIrNode> entries = self.vjp_ir_nodes(output_node_id);
  Object list = binding::check(PyList_New(static_cast<Py_ssize_t>(entries.size())));
  for (size_t i = 0; i < entries.size(); ++i) {
    const trace::AdIrNode& entry = entries[i];
    Object dict = entry_dict(entry);
    if (entry.target) set_item(dict.get(), "target", binding::to_python(*entry.target));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), dict.release());
  }
  return list;
}

// Evaluates the graph's nodes up to output_node_id with input values looked up by name from the
// converted dict.
Object graph_evaluate(const TraceGraph& self, uint64_t output_node_id, MatrixDict inputs) {
  MatrixMap values = extract_matrix_map(inputs.object);
  return make_matrix(trace::evaluate_forward_nodes(self.nodes(), output_node_id, values));
}

// Values and tangents are converted as two separate name-keyed maps and handed to the core
// together; the result comes back as the pair (value, tangent).
Object graph_evaluate_jvp(const TraceGraph& self, uint64_t output_node_id, MatrixDict inputs,
                          MatrixDict input_tangents) {
  MatrixMap values = extract_matrix_map(inputs.object);
  MatrixMap tangents = extract_matrix_map(input_tangents.object);
  auto [value, tangent] =
      trace::evaluate_value_and_jvp(self.nodes(), output_node_id, values, tangents);
  return value_and_tangent(std::move(value), std::move(tangent));
}

// Pulls output_cotangent back through the graph and returns the gradients as a dict keyed by input
// name.
Object graph_evaluate_vjp(const TraceGraph& self, uint64_t output_node_id, MatrixDict inputs,
                          const PyMatrix& output_cotangent) {
  MatrixMap values = extract_matrix_map(inputs.object);
  return matrix_dict(trace::evaluate_vjp(self.nodes(), output_node_id, values, output_cotangent));
}

Object graph_evaluate_value_and_vjp(const TraceGraph& self, uint64_t output_node_id,
                                    MatrixDict inputs, const PyMatrix& output_cotangent) {
  MatrixMap values = extract_matrix_map(inputs.object);
  auto [value, gradients] =
      trace::evaluate_value_and_vjp(self.nodes(), output_node_id, values, output_cotangent);
  return value_and_gradients(std::move(value), gradients);
}

// ---- TraceMatrix ----

// A TraceMatrix operand as it is (of whatever graph), or a number recorded
// as a constant of the receiver's shape in the receiver's graph.
TraceMatrix trace_matrix_or_scalar_operand(const TraceMatrix& receiver, PyObject* operand) {
  // A TraceMatrix is taken as is and checked first. Otherwise a number becomes a constant of the
  // receiver's shape, so for a 3x4 m, m + 2.0 records a 3x4 constant of 2.0 before the add.
  if (const TraceMatrix* matrix = as_trace_matrix(operand)) return *matrix;
  if (std::optional<double> value = as_float(operand)) {
    return receiver.try_scalar_constant(*value);
  }
  // Anything that is neither a TraceMatrix nor convertible to a float ends here as a Python
  // TypeError.
  throw TypeError("expected TraceMatrix or numeric scalar operand");
}

TraceMatrix trace_add(const TraceMatrix& self, PyObject* rhs) {
  return self.try_add(trace_matrix_or_scalar_operand(self, rhs));
}
TraceMatrix trace_sub(const TraceMatrix& self, PyObject* rhs) {
  return self.try_sub(trace_matrix_or_scalar_operand(self, rhs));
}
TraceMatrix trace_mul(const TraceMatrix& self, PyObject* rhs) {
  return self.try_mul(trace_matrix_or_scalar_operand(self, rhs));
}
TraceMatrix trace_gt(const TraceMatrix& self, PyObject* rhs) {
  return self.try_gt(trace_matrix_or_scalar_operand(self, rhs));
}
// Unlike add, sub, mul and gt, matmul accepts only another TraceMatrix and no number.
TraceMatrix trace_matmul(const TraceMatrix& self, const TraceMatrix& rhs) {
  return self.try_matmul(rhs);
}
// An absent axis (None from Python) is passed on as an empty optional.
TraceMatrix trace_sum(const TraceMatrix& self, std::optional<uint64_t> axis) {
  return self.try_sum(axis);
}
TraceMatrix trace_mean(const TraceMatrix& self, std::optional<uint64_t> axis) {
  return self.try_mean(axis);
}
TraceMatrix trace_transpose(const TraceMatrix& self) {
  return self.try_transpose();
}
TraceMatrix trace_reshape(const TraceMatrix& self, uint64_t rows, uint64_t cols) {
  return self.try_reshape(rows, cols);
}
TraceMatrix trace_tanh(const TraceMatrix& self) {
  return self.try_tanh();
}
TraceMatrix trace_exp(const TraceMatrix& self) {
  return self.try_exp();
}
TraceMatrix trace_log(const TraceMatrix& self) {
  return self.try_log();
}
TraceMatrix trace_sqrt(const TraceMatrix& self) {
  return self.try_sqrt();
}
TraceMatrix trace_sin(const TraceMatrix& self) {
  return self.try_sin();
}
TraceMatrix trace_cos(const TraceMatrix& self) {
  return self.try_cos();
}
Object trace_shape(const TraceMatrix& self) {
  return shape_tuple(self.rows, self.cols);
}
uint64_t trace_node_id(const TraceMatrix& self) {
  return self.node_id;
}
std::string trace_repr(const TraceMatrix& self) {
  return fmt::format("TraceMatrix(node_id={}, shape=({}, {}))", self.node_id, self.rows, self.cols);
}
// Negation is recorded as a multiplication by -1.0 rather than as an op of its own.
TraceMatrix trace_negative(const TraceMatrix& self) {
  return self.try_mul_scalar(-1.0);
}

// Number slots: each records through the operations above; a number
// becomes a constant of the other operand's shape (reflected `-` records the
// constant first, keeping the order of the expression).
struct TraceMatrixOps {
  using Value = TraceMatrix;
  static constexpr const char* kName = "TraceMatrix";
  // Forwards to trace_sub, so a numeric right operand becomes a constant through the same path as
  // the sub() method.
  static TraceMatrix sub(const TraceMatrix& a, PyObject* rhs) { return trace_sub(a, rhs); }
  // For 5 - m the constant of m's shape is recorded first and m is then subtracted from it, so the
  // node computes 5 - m and not m - 5.
  static TraceMatrix reflected_sub(const TraceMatrix& b, double x) {
    return b.try_scalar_constant(x).try_sub(b);
  }
  static TraceMatrix matmul(const TraceMatrix& a, const TraceMatrix& b) { return a.try_matmul(b); }
  static TraceMatrix div(const TraceMatrix& a, const TraceMatrix& b) { return a.try_div(b); }
  static TraceMatrix div_scalar(const TraceMatrix& a, double d) { return a.try_div_scalar(d); }
  // Integer exponents go to try_power and other numbers to try_powf.
  static TraceMatrix power(const TraceMatrix& a, uint32_t n) { return a.try_power(n); }
  static TraceMatrix powf(const TraceMatrix& a, double p) { return a.try_powf(p); }
};
using Slots = NumberSlots<TraceMatrixOps>;

// ---- TraceResult ----

Object result_graph(const TraceResult& self) {
  // Wraps the result's graph in a Python TraceGraph instance on each access of the graph getter.
  return binding::make_instance<TraceGraph>(self.graph);
}
Object result_output(const TraceResult& self) {
  return make_trace_matrix(self.output);
}
std::string result_repr(const TraceResult& self) {
  return fmt::format("TraceResult(output_node_id={}, output_shape=({}, {}))", self.output.node_id,
                     self.output.rows, self.output.cols);
}

// ---- CpuExecutionPlan ----

uint64_t plan_node_count(const CpuExecutionPlan& self) {
  // Counts the nodes the compiled plan holds.
  return self.nodes.size();
}
uint64_t plan_output_node_id(const CpuExecutionPlan& self) {
  return self.output_node_id;
}
// Reads the shape from the plan's output node, the one picked by compile_cpu.
Object plan_output_shape(const CpuExecutionPlan& self) {
  return shape_tuple(self.output_node().rows, self.output_node().cols);
}
// Plan methods take no output_node_id because the plan was compiled for a single output node.
Object plan_evaluate(const CpuExecutionPlan& self, MatrixDict inputs) {
  return make_matrix(self.evaluate(extract_matrix_map(inputs.object)));
}
Object plan_evaluate_jvp(const CpuExecutionPlan& self, MatrixDict inputs,
                         MatrixDict input_tangents) {
  MatrixMap values = extract_matrix_map(inputs.object);
  MatrixMap tangents = extract_matrix_map(input_tangents.object);
  // Values and tangents are both converted before the plan runs, so a bad entry in either dict
  // fails before any evaluation.
  auto [value, tangent] = self.evaluate_jvp_cpu(values, tangents);
  return value_and_tangent(std::move(value), std::move(tangent));
}
Object plan_evaluate_vjp(const CpuExecutionPlan& self, MatrixDict inputs,
                         const PyMatrix& output_cotangent) {
  return matrix_dict(self.evaluate_vjp_cpu(extract_matrix_map(inputs.object), output_cotangent));
}
// Returns the pair (value, gradients) from a single call on the plan.
Object plan_evaluate_value_and_vjp(const CpuExecutionPlan& self, MatrixDict inputs,
                                   const PyMatrix& output_cotangent) {
  auto [value, gradients] =
      self.evaluate_value_and_vjp_cpu(extract_matrix_map(inputs.object), output_cotangent);
  return value_and_gradients(std::move(value), gradients);
}
std::string plan_repr(const CpuExecutionPlan& self) {
  return fmt::format("CpuExecutionPlan(output_node_id={}, output_shape=({}, {}))",
                     self.output_node_id, self.output_node().rows, self.output_node().cols);
}

}  // namespace
}  // namespace karvel::python

namespace karvel::trace {

// The definition is built once, on first call, in a function-local static and then reused. Each
// "name(...)\n--\n\n" docstring puts the signature before the -- separator, where CPython reads it
// for __text_signature__.
const binding::ClassDef& TraceGraph::python_class() {
  using namespace karvel::python;
  static const binding::ClassDef definition = [] {
    binding::ClassDef d;
    d.name = "TraceGraph";
    d.doc = "TraceGraph()\n--\n\n";
    d.constructor = binding::constructor<&construct_graph>("TraceGraph()\n--\n\n");
    // Each entry binds one of the graph_ functions above, with self as the graph.
    d.methods = {
        binding::method<&graph_input>("input($self, name, shape)\n--\n\n"),
        binding::method<&graph_describe>("describe($self)\n--\n\n"),
        binding::method<&graph_ir>("ir($self)\n--\n\n"),
        binding::method<&graph_lower_text>("lower_text($self)\n--\n\n"),
        binding::method<&graph_compile_cpu>("compile_cpu($self, output_node_id)\n--\n\n"),
        binding::method<&graph_vjp_ir>("vjp_ir($self, output_node_id)\n--\n\n"),
        binding::method<&graph_evaluate_vjp>(
            "evaluate_vjp($self, output_node_id, inputs, output_cotangent)\n--\n\n"),
        binding::method<&graph_evaluate>("evaluate($self, output_node_id, inputs)\n--\n\n"),
        binding::method<&graph_evaluate_jvp>(
            "evaluate_jvp($self, output_node_id, inputs, input_tangents)\n--\n\n"),
        binding::method<&graph_evaluate_value_and_vjp>(
            "evaluate_value_and_vjp($self, output_node_id, inputs, output_cotangent)\n--\n\n"),
    };
    return d;
  }();
  return definition;
}

// Named methods record nodes the same way the operator slots do; add, sub, mul and gt accept
// numbers as well as TraceMatrix operands.
const binding::ClassDef& TraceMatrix::python_class() {
  using namespace karvel::python;
  static const binding::ClassDef definition = [] {
    binding::ClassDef d;
    d.name = "TraceMatrix";
    d.methods = {
        binding::method<&trace_add>("add($self, rhs)\n--\n\n"),
        binding::method<&trace_sub>("sub($self, rhs)\n--\n\n"),
        binding::method<&trace_mul>("mul($self, rhs)\n--\n\n"),
        binding::method<&trace_sum>("sum($self, axis=None)\n--\n\n"),
        binding::method<&trace_mean>("mean($self, axis=None)\n--\n\n"),
        binding::method<&trace_transpose>("transpose($self)\n--\n\n"),
        binding::method<&trace_reshape>("reshape($self, rows, cols)\n--\n\n"),
        binding::method<&trace_tanh>("tanh($self)\n--\n\n"),
        binding::method<&trace_exp>("exp($self)\n--\n\n"),
        binding::method<&trace_log>("log($self)\n--\n\n"),
        binding::method<&trace_sqrt>("sqrt($self)\n--\n\n"),
        binding::method<&trace_sin>("sin($self)\n--\n\n"),
        binding::method<&trace_cos>("cos($self)\n--\n\n"),
        binding::method<&trace_gt>("gt($self, rhs)\n--\n\n"),
        binding::method<&trace_matmul>("matmul($self, rhs)\n--\n\n"),
    };
    // The "T" getter reuses trace_transpose, so each read of m.T calls try_transpose just as
    // m.transpose() does.
    d.getters = {binding::getter<&trace_shape>("shape"), binding::getter<&trace_node_id>("node_id"),
                 binding::getter<&trace_transpose>("T")};
    // Add and multiply go through Slots::commutative so a number may be on either side, while
    // subtract is given its own slot so that a number on the left uses the reflected form. Power
    // is installed directly because nb_power takes three arguments.
    d.slots = {
        binding::slot(Py_tp_repr, &binding::unary<&trace_repr>),
        binding::slot(Py_nb_negative, &binding::unary<&trace_negative>),
        binding::slot(Py_nb_add, &binding::binary<&Slots::commutative<&trace_add>>),
        binding::slot(Py_nb_subtract, &binding::binary<&Slots::subtract>),
        binding::slot(Py_nb_multiply, &binding::binary<&Slots::commutative<&trace_mul>>),
        binding::slot(Py_nb_matrix_multiply, &binding::binary<&Slots::matrix_multiply>),
        binding::slot(Py_nb_true_divide, &binding::binary<&Slots::true_divide>),
        binding::slot(Py_nb_power, &Slots::power),
    };
    return d;
  }();
  return definition;
}

// Exposes only read-only getters and a repr; the graph and output come from a finished trace.
const binding::ClassDef& TraceResult::python_class() {
  using namespace karvel::python;
  static const binding::ClassDef definition = [] {
    binding::ClassDef d;
    d.name = "TraceResult";
    d.getters = {binding::getter<&result_graph>("graph"),
                 binding::getter<&result_output>("output")};
    d.slots = {binding::slot(Py_tp_repr, &binding::unary<&result_repr>)};
    return d;
  }();
  return definition;
}

// Wraps a plan returned by TraceGraph.compile_cpu; its methods evaluate the fixed output node with
// inputs given by name.
const binding::ClassDef& CpuExecutionPlan::python_class() {
  using namespace karvel::python;
  static const binding::ClassDef definition = [] {
    binding::ClassDef d;
    d.name = "CpuExecutionPlan";
    d.methods = {
        binding::method<&plan_evaluate>("evaluate($self, inputs)\n--\n\n"),
        binding::method<&plan_evaluate_jvp>("evaluate_jvp($self, inputs, input_tangents)\n--\n\n"),
        binding::method<&plan_evaluate_vjp>(
            "evaluate_vjp($self, inputs, output_cotangent)\n--\n\n"),
        binding::method<&plan_evaluate_value_and_vjp>(
            "evaluate_value_and_vjp($self, inputs, output_cotangent)\n--\n\n"),
    };
    d.getters = {binding::getter<&plan_node_count>("node_count"),
                 binding::getter<&plan_output_node_id>("output_node_id"),
                 binding::getter<&plan_output_shape>("output_shape")};
    d.slots = {binding::slot(Py_tp_repr, &binding::unary<&plan_repr>)};
    return d;
  }();
  return definition;
}

}  // namespace karvel::trace
