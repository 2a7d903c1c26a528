"""The compile, plan and training surface as Python sees it: every text
signature and the read-only properties, including those of classes that no
call can make on a machine without a GPU."""

import inspect

import pytest

import _karvel as k

SIGNATURES = [
    (k.Compiler, "()"),
    (k.Compiler.trace, "($self, function, input_specs)"),
    (k.Compiler.capability, "($self, target)"),
    (k.Compiler.capabilities, "($self)"),
    (k.Program.jvp, "($self, input_name)"),
    (k.Program.vjp, "($self, cotangent_name)"),
    (k.Program.compile, '($self, target="cpu", device_ordinal=0)'),
    (k.Program.lower_text, "($self)"),
    (k.Executable.evaluate, "($self, inputs)"),
    (k.Adam, "(learning_rate=1e-3, beta1=0.9, beta2=0.999, epsilon=1e-8)"),
    (k.Adam.step, "($self, parameters, gradients)"),
    (k.sum_gradients, "(gradient_sets, parameter_names=None)"),
    (k.TensorCpuExecutionPlan.evaluate, "($self, inputs)"),
    (k.TensorCpuExecutionPlan.evaluate_vjp, "($self, inputs, output_cotangent)"),
    (k.TensorCpuExecutionPlan.evaluate_value_and_vjp, "($self, inputs, output_cotangent)"),
    (k.TensorCpuExecutionPlan.evaluate_jvp, "($self, inputs, input_tangents)"),
    (
        k.TensorCpuExecutionPlan.value_and_grad_data_parallel,
        '($self, inputs, mapped_input_names, shard_count, reduction="mean")',
    ),
    (k.TensorCpuExecutionPlan.kernel_ir, "($self)"),
    (k.TensorCpuExecutionPlan.validate_kernel_ir, "($self)"),
    (k.TensorCpuExecutionPlan.buffer_plan, "($self)"),
    (k.TensorCpuExecutionPlan.fusion_regions, "($self)"),
    (k.TensorCudaExecutionPlan.evaluate, "($self, inputs)"),
    (k.TensorCudaExecutionPlan.evaluate_device, "($self, inputs, retained_input_names=None)"),
    (
        k.TensorCudaExecutionPlan.benchmark_device,
        "($self, inputs, iterations, retained_input_names=None)",
    ),
    (
        k.TensorCudaExecutionPlan.sgd_step,
        "($self, inputs, parameter_name, learning_rate, retained_input_names=None)",
    ),
    (
        k.TensorCudaExecutionPlan.adam_step,
        "($self, inputs, parameter_name, learning_rate, retained_input_names=None, beta1=0.9, "
        "beta2=0.999, epsilon=1e-8)",
    ),
    (k.TensorCudaExecutionPlan.retained_input, "($self, name)"),
    (
        k.TensorCudaExecutionPlan.sync_retained_input_to,
        "($self, source_name, target, target_name=None)",
    ),
    (k.TensorCudaExecutionPlan.synchronize, "($self)"),
    (k.TensorMlxExecutionPlan.evaluate, "($self, inputs)"),
    (k.TensorMlxExecutionPlan.evaluate_device, "($self, inputs)"),
    (k.TensorMlxExecutionPlan.retain_inputs, "($self, inputs, input_names)"),
    (k.TensorMlxExecutionPlan.clear_retained_inputs, "($self)"),
    (k.TensorCudaAdamOptimizer.step, "($self, inputs=None)"),
    (k.TensorCudaAdamOptimizer.loss, "($self, inputs=None)"),
    (k.TensorCudaAdamOptimizer.parameters, "($self)"),
    (k.TensorMlxAdamOptimizer.step, "($self, inputs=None)"),
    (k.TensorMlxAdamOptimizer.loss, "($self, inputs=None)"),
    (k.TensorMlxAdamOptimizer.parameters, "($self)"),
    (k.tensor_jit_cuda_fn, "(function, input_specs, device_ordinal=0)"),
    (
        k.cuda_adam_step,
        "(plans, inputs, learning_rate, retained_input_names=None, beta1=0.9, beta2=0.999, "
        "epsilon=1e-8)",
    ),
    (
        k.cuda_adam_optimizer,
        "(plans, inputs, learning_rate, retained_input_names=None, beta1=0.9, beta2=0.999, "
        "epsilon=1e-8)",
    ),
    (
        k.cuda_adam_loss_optimizer,
        "(loss, parameter_names, inputs, learning_rate, retained_input_names=None, beta1=0.9, "
        "beta2=0.999, epsilon=1e-8, device_ordinal=0)",
    ),
    (
        k.cuda_adam_vjp_optimizer,
        "(gradients, inputs, learning_rate, retained_input_names=None, beta1=0.9, beta2=0.999, "
        "epsilon=1e-8, device_ordinal=0)",
    ),
    (
        k._cuda_trainer_optimizer,
        "(loss, parameter_names, inputs, retained_input_names, optimizer, learning_rate, beta1, "
        "beta2, epsilon, weight_decay, clip_norm, precision, device_ordinal)",
    ),
    (
        k.mlx_adam_loss_optimizer,
        "(loss, parameter_names, inputs, learning_rate, retained_input_names=None, beta1=0.9, "
        "beta2=0.999, epsilon=1e-8)",
    ),
    (
        k._mlx_trainer_optimizer,
        "(loss, parameter_names, inputs, retained_input_names, optimizer, learning_rate, beta1, "
        "beta2, epsilon, weight_decay, clip_norm)",
    ),
    (
        k.tensor_value_and_grad_data_parallel_cuda_fn,
        '(function, input_specs, parameter_names, mapped_input_names, device_ordinals, '
        'reduction="mean")',
    ),
]


@pytest.mark.parametrize("member, signature", SIGNATURES, ids=lambda v: getattr(v, "__qualname__", ""))
def test_text_signatures(member, signature):
    assert member.__text_signature__ == signature
    inspect.signature(member)  # the text parses


PROPERTIES = {
    k.Program: {"output_shape", "output_shapes"},
    k.Executable: {"target", "node_count"},
    k.TensorCpuExecutionPlan: {"node_count", "output_shape"},
    k.TensorCudaExecutionPlan: {
        "node_count", "device_ordinal", "backend", "device_buffer_count",
        "fused_matmul_bias_tanh", "fused_region_count",
    },
    k.TensorMlxExecutionPlan: {"node_count", "backend", "retained_input_names"},
    k.TensorCudaAdamOptimizer: {"learning_rate", "device_buffer_count"},
    k.TensorMlxAdamOptimizer: {"learning_rate"},
}  # fmt: skip


@pytest.mark.parametrize("cls", list(PROPERTIES), ids=lambda c: c.__name__)
def test_properties(cls):
    descriptors = {
        name for name, value in vars(cls).items() if inspect.isgetsetdescriptor(value)
    }
    assert descriptors == PROPERTIES[cls]


def test_callables_and_not():
    assert callable(k.TensorCudaExecutionPlan.__call__)
    assert callable(k.TensorMlxExecutionPlan.__call__)
    assert callable(k.Executable.__call__)
    assert "__call__" not in vars(k.TensorCpuExecutionPlan)
    assert "__call__" not in vars(k.TensorCudaAdamOptimizer)
