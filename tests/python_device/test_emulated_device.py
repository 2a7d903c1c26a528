"""The control interface reaches the driver that the process loads, and
what the emulated driver does as a driver would shows through karvel."""

import ctypes
import gc
import os

import pytest

from _karvel import Tensor, float32, tensor_jit_cuda_fn

CUDA_ERROR_OUT_OF_MEMORY = 2


def _driver_call(name, *args):
    return getattr(ctypes.CDLL("libcuda.so.1"), name)(*args)


def test_control_interface_sees_the_driver_calls_of_the_process(emulator):
    assert emulator.device_count() == 2
    assert _driver_call("cuInit", 0) == 0
    context = ctypes.c_void_p()
    assert _driver_call("cuDevicePrimaryCtxRetain", ctypes.byref(context), 0) == 0
    assert _driver_call("cuCtxSetCurrent", context) == 0
    address = ctypes.c_ulonglong()
    size = ctypes.c_size_t(64)

    emulator.inject_failure("cuMemAlloc_v2", 1, CUDA_ERROR_OUT_OF_MEMORY)
    assert _driver_call("cuMemAlloc_v2", ctypes.byref(address), size) == CUDA_ERROR_OUT_OF_MEMORY
    assert _driver_call("cuMemAlloc_v2", ctypes.byref(address), size) == 0
    assert emulator.live_bytes(0) == 64
    host = (ctypes.c_char * 64)()
    assert _driver_call("cuMemcpyHtoD_v2", ctypes.c_ulonglong(address.value), host, size) == 0
    assert _driver_call("cuMemFree_v2", ctypes.c_ulonglong(address.value)) == 0

    counts = emulator.counters()
    assert counts["call:cuMemAlloc_v2"] == 2
    assert counts["injected_failure"] == 1
    assert counts["alloc"] == 1 and counts["free"] == 1
    [copy] = [op for op in emulator.ops() if op.kind == "memcpy_htod"]
    assert (copy.bytes, copy.device, copy.origin) == (64, 0, 0)
    assert _driver_call("cuDevicePrimaryCtxRelease_v2", 0) == 0


class _DlInfo(ctypes.Structure):
    _fields_ = [
        ("fname", ctypes.c_char_p),
        ("fbase", ctypes.c_void_p),
        ("sname", ctypes.c_char_p),
        ("saddr", ctypes.c_void_p),
    ]


def _defining_file(function):
    info = _DlInfo()
    dladdr = ctypes.CDLL(None).dladdr
    dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(_DlInfo)]
    assert dladdr(ctypes.cast(function, ctypes.c_void_p), ctypes.byref(info)) != 0
    return os.path.realpath(info.fname.decode())


def test_every_probed_file_name_opens_an_emulated_library():
    folder = os.path.realpath(os.environ["KARVEL_EMULATOR_DIR"])
    # The real NVRTC is in the system loader cache: each name the production
    # probe tries must open the wrapper of the emulator folder.
    names = {"libcuda.so.1": "cuInit", "libcuda.so": "cuInit"}
    for suffix in ["", ".13", ".12", ".11", ".10", ".9"]:
        names["libnvrtc.so" + suffix] = "nvrtcVersion"
    for name, symbol in names.items():
        function = getattr(ctypes.CDLL(name), symbol)
        assert os.path.dirname(_defining_file(function)) == folder, name


def _scaled_exp(x):
    return (x * 0.75).exp()


_SPECS = [("x", [4], float32)]


def _inputs():
    return {"x": Tensor([4], [0.5, -1.0, 2.0, 0.25]).astype(float32)}


def test_a_driver_older_than_nvrtc_refuses_its_ptx(emulator):
    version = ctypes.c_int()
    assert _driver_call("cuDriverGetVersion", ctypes.byref(version)) == 0
    assert version.value == emulator.driver_version() == 13000
    # NVRTC 13.0 writes PTX ISA 9.0, which a CUDA 12.4 driver does not know.
    emulator.set_driver_version(12040)
    assert _driver_call("cuDriverGetVersion", ctypes.byref(version)) == 0
    assert version.value == 12040
    with pytest.raises(ValueError, match="CUDA_ERROR_UNSUPPORTED_PTX_VERSION") as refused:
        tensor_jit_cuda_fn(_scaled_exp, _SPECS)(_inputs())
    assert "CUDA 12.4" in str(refused.value)
    assert emulator.counter("module_load") == 0
    emulator.set_driver_version(0)
    assert emulator.driver_version() == 13000
    value = tensor_jit_cuda_fn(_scaled_exp, _SPECS)(_inputs())
    assert value.shape == [4]
    assert emulator.counter("module_load") == 1


def test_dropping_every_device_program_resets_the_device_for_the_next(emulator):
    # The last program gives the primary context back, which destroys what
    # it held; a program made afterwards starts on a fresh context.
    gc.collect()
    start = emulator.live_allocations()
    before = tensor_jit_cuda_fn(_scaled_exp, _SPECS)
    expected = before(_inputs()).to_flat_list()
    del before
    gc.collect()
    assert emulator.live_allocations() == start
    after = tensor_jit_cuda_fn(_scaled_exp, _SPECS)
    for _ in range(2):
        assert after(_inputs()).to_flat_list() == expected
    del after
    gc.collect()
    assert emulator.live_allocations() == start
