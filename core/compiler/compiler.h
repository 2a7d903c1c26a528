#pragma once
// The compile facade: the one place where a Tensor IR graph becomes an
// executable for a backend. Every compile first freezes the graph with the
// top-level plan compiler; for the CPU that plan is the executable. MLX is
// not built in: the checked entry points refuse it, the others wrap the plan
// as an executable whose every run fails. CUDA compiles need the CUDA
// backend, which this build reaches only as far as its driver check.
//
// Failures throw karvel::Error with the message; the checked entry points
// throw KarvelCompileError, which carries its kind.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/error.h"
#include "tensor_ir/plan.h"
#include "tensor_ir/tensor_ir.h"

namespace karvel::compiler {

using tensor_ir::NodeId;
using tensor_ir::TensorExecutionPlan;
using tensor_ir::TensorIr;

enum class KarvelTarget : uint8_t { Cpu = 0, Cuda = 1, Mlx = 2 };
// "cpu", "cuda", "mlx"
std::string_view target_name(KarvelTarget target);

struct KarvelProgram {
  TensorIr ir;
  NodeId output = 0;
  // "node {} does not exist"
  static KarvelProgram make(TensorIr ir, NodeId output);
};

struct KarvelMultiOutputProgram {
  TensorIr ir;
  std::vector<NodeId> outputs;  // order and repeats kept
  // "execution plan requires at least one output", "node {} does not exist"
  static KarvelMultiOutputProgram make(TensorIr ir, std::vector<NodeId> outputs);
  TensorExecutionPlan freeze() const;
};

// One compiled plan for one backend.
struct KarvelExecutable {
  struct Cpu {
    TensorExecutionPlan plan;
  };
  // The CUDA plans belong to the CUDA backend, which this build does not
  // compile; the arms keep their place in the union.
  struct Cuda {
    std::shared_ptr<const void> plan;
  };
  struct CudaF64 {
    std::shared_ptr<const void> plan;
  };
  struct Mlx {
    TensorExecutionPlan plan;
  };
  std::variant<Cpu, Cuda, CudaF64, Mlx> value;

  // "cpu", "cuda" or "mlx"
  std::string_view target() const;
};

struct KarvelMultiOutputExecutable {
  KarvelExecutable executable;
  size_t output_count = 0;

  // Every output in program order, repeats included; "missing input {}" and
  // the other evaluator messages.
  std::vector<tensor_ir::DynamicTensor> execute(const tensor_ir::TensorValueMap& inputs) const;
  // The node count of the frozen plan.
  size_t node_count() const;
};

class KarvelCompileError : public Error {
 public:
  enum class Kind { TargetUnavailable, PlanCompile, Unsupported, BackendCompile };
  KarvelCompileError(Kind kind, std::string message, std::string op = {})
      : Error(std::move(message)), kind_(kind), op_(std::move(op)) {}
  Kind kind() const noexcept { return kind_; }
  const std::string& op() const noexcept { return op_; }

 private:
  Kind kind_;
  std::string op_;
};

struct KarvelCompiler {
  static KarvelProgram program(TensorIr ir, NodeId output) {
    return KarvelProgram::make(std::move(ir), output);
  }
  static KarvelExecutable compile_without_build_check(const KarvelProgram& program,
                                                      KarvelTarget target, uint64_t device_ordinal);
  static KarvelMultiOutputExecutable compile_many_without_build_check(
      const KarvelMultiOutputProgram& program, KarvelTarget target, uint64_t device_ordinal);
  // "{} target is unavailable in this build" for MLX.
  static KarvelMultiOutputExecutable compile_many(const KarvelMultiOutputProgram& program,
                                                  KarvelTarget target, uint64_t device_ordinal);
  // Throws KarvelCompileError.
  static KarvelMultiOutputExecutable compile_many_checked_with_precision(
      const KarvelMultiOutputProgram& program, KarvelTarget target, uint64_t device_ordinal,
      bool float64);
};

// The message of every CUDA compile on a machine without the driver library.
extern const char* const kCudaDriverMissingMessage;

}  // namespace karvel::compiler
