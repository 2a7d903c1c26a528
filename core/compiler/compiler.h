#pragma once
// The compile facade: the one place where a Tensor IR graph becomes an
// executable for a backend. Every compile first freezes the graph with the
// top-level plan compiler; for the CPU that plan is the executable. For CUDA
// the plan is then compiled by the CUDA backend (cuda_seam.h) into a float32
// plan, or a float64 one when float64 is asked for and the frozen plan holds
// a float64 node. MLX is not built in: the checked entry points refuse it,
// the others wrap the frozen plan as an executable whose every run fails.
//
// The facade is stateless and never caches. Failures throw karvel::Error
// with the message; the checked entry points throw KarvelCompileError, which
// carries its kind.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "compiler/cuda_seam.h"
#include "compiler/mlx_backend.h"
#include "support/error.h"
#include "tensor_ir/plan.h"
#include "tensor_ir/tensor_ir.h"

namespace karvel::compiler {

using tensor_ir::TensorIr;

enum class KarvelTarget : uint8_t { Cpu = 0, Cuda = 1, Mlx = 2 };
// "cpu", "cuda", "mlx"
std::string_view target_name(KarvelTarget target);

// One output of a graph. Holds the graph's lists by shared reference.
struct KarvelProgram {
  TensorIr ir;
  NodeId output = 0;
  // "node {} does not exist"
  static KarvelProgram make(TensorIr ir, NodeId output);
};

// An ordered list of outputs (repeats kept) of a graph.
struct KarvelMultiOutputProgram {
  TensorIr ir;
  std::vector<NodeId> outputs;
  // "execution plan requires at least one output", then "node {} does not
  // exist" for the first missing id.
  static KarvelMultiOutputProgram make(TensorIr ir, std::vector<NodeId> outputs);
  // The frozen plan of every output; the plan compiler's messages.
  TensorExecutionPlan freeze() const;
};

// One compiled plan for one backend.
struct KarvelExecutable {
  struct Cpu {
    TensorExecutionPlan plan;
  };
  struct Cuda {
    SharedCudaPlan plan;  // float32
  };
  struct CudaF64 {
    SharedCudaPlan plan;  // float64
  };
  struct Mlx {
    TensorExecutionPlan plan;  // frozen, for a backend this build lacks
  };
  std::variant<Cpu, Cuda, CudaF64, Mlx> value;

  // "cpu", "cuda" or "mlx"
  std::string_view target() const;
  // The frozen plan the executable runs (for CUDA, the plan it was compiled from).
  const TensorExecutionPlan& frozen_plan() const;
};

// The executable of a multi-output program: one plan for the whole list.
struct KarvelMultiOutputExecutable {
  KarvelExecutable executable;
  size_t output_count = 0;

  // Every output in program order, repeats included: the evaluator's or the
  // CUDA plan's messages; the MLX-unavailable message without reading the
  // inputs.
  std::vector<DynamicTensor> execute(const TensorValueMap& inputs) const;
  size_t node_count() const { return executable.frozen_plan().node_count(); }
};

class KarvelCompileError : public Error {
 public:
  enum class Kind { TargetUnavailable, PlanCompile, Unsupported, BackendCompile };
  KarvelCompileError(Kind kind, std::string message, std::string op = {})
      : Error(std::move(message)), kind_(kind), op_(std::move(op)) {}
  Kind kind() const noexcept { return kind_; }
  // The refused operation of an `Unsupported` error.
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
  // Throw KarvelCompileError.
  static KarvelMultiOutputExecutable compile_many_checked(const KarvelMultiOutputProgram& program,
                                                          KarvelTarget target,
                                                          uint64_t device_ordinal) {
    return compile_many_checked_with_precision(program, target, device_ordinal, false);
  }
  static KarvelMultiOutputExecutable compile_many_checked_with_precision(
      const KarvelMultiOutputProgram& program, KarvelTarget target, uint64_t device_ordinal,
      bool float64);
};

// The float32 CUDA plan of a `Cuda` executable; any other kind fails with
// "compiler facade returned a {} executable for a {} target" (its target
// name, then "cuda").
SharedCudaPlan cuda_execution_plan(KarvelExecutable executable);
// The frozen plan of an `Mlx` executable with a new, empty retained-input
// store; the same message with "mlx" for any other kind.
MlxPlan mlx_execution_plan(KarvelExecutable executable);

// The message of every CUDA compile on a machine without the driver library.
extern const char* const kCudaDriverMissingMessage;

}  // namespace karvel::compiler
