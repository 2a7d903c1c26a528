"""The emulated CUDA device's control interface, through ctypes.

Loads the emulated libcuda.so.1 that tools/with-emulated-device put first on
the loader path, so it is the same driver instance that karvel's own loader
opens in this process.
"""

import ctypes
import os


class Op(ctypes.Structure):
    """One entry of the operation log (karvel_emu_op of emu_control.h)."""

    _fields_ = [
        ("kind_bytes", ctypes.c_char * 32),
        ("name_bytes", ctypes.c_char * 96),
        ("stream", ctypes.c_ulonglong),
        ("device", ctypes.c_int),
        ("origin", ctypes.c_int),
        ("grid", ctypes.c_uint * 3),
        ("block", ctypes.c_uint * 3),
        ("bytes", ctypes.c_ulonglong),
        ("ndims", ctypes.c_int),
        ("dims_array", ctypes.c_longlong * 16),
    ]

    @property
    def kind(self):
        return self.kind_bytes.decode()

    @property
    def name(self):
        return self.name_bytes.decode()

    @property
    def dims(self):
        return list(self.dims_array[: self.ndims])


def _load():
    folder = os.environ.get("KARVEL_EMULATOR_DIR")
    if not folder:
        raise RuntimeError("run under tools/with-emulated-device")
    # By soname, so that the loader hands back the driver already loaded.
    lib = ctypes.CDLL("libcuda.so.1")
    path = os.path.join(folder, "libcuda.so.1")
    if not hasattr(lib, "karvel_emu_reset"):
        raise RuntimeError(f"libcuda.so.1 is not the emulated driver of {path}")
    sig = {
        "karvel_emu_device_count": (ctypes.c_int, []),
        "karvel_emu_set_device_count": (None, [ctypes.c_int]),
        "karvel_emu_counter": (ctypes.c_longlong, [ctypes.c_char_p]),
        "karvel_emu_counter_name": (ctypes.c_char_p, [ctypes.c_size_t]),
        "karvel_emu_live_bytes": (ctypes.c_ulonglong, [ctypes.c_int]),
        "karvel_emu_live_allocations": (ctypes.c_longlong, [ctypes.c_int]),
        "karvel_emu_op_count": (ctypes.c_size_t, []),
        "karvel_emu_op_at": (ctypes.c_int, [ctypes.c_size_t, ctypes.POINTER(Op)]),
        "karvel_emu_inject_failure": (None, [ctypes.c_char_p, ctypes.c_longlong, ctypes.c_int]),
        "karvel_emu_inject_dev_info": (None, [ctypes.c_char_p, ctypes.c_int]),
        "karvel_emu_set_deferred": (None, [ctypes.c_int]),
        "karvel_emu_set_poison": (None, [ctypes.c_int]),
        "karvel_emu_set_memory_pools": (None, [ctypes.c_int]),
        "karvel_emu_set_memory_cap": (None, [ctypes.c_ulonglong]),
        "karvel_emu_set_exact_arithmetic": (None, [ctypes.c_int]),
        "karvel_emu_set_driver_version": (None, [ctypes.c_int]),
        "karvel_emu_driver_version": (ctypes.c_int, []),
        "karvel_emu_register_model_missing": (ctypes.c_char_p, []),
        "karvel_emu_last_fault": (ctypes.c_char_p, []),
        "karvel_emu_reset": (None, []),
    }
    for name, (result, args) in sig.items():
        fn = getattr(lib, name)
        fn.restype = result
        fn.argtypes = args
    return lib


_lib = None


def driver():
    """The emulated driver library (ctypes.CDLL), loaded once."""
    global _lib
    if _lib is None:
        _lib = _load()
    return _lib


def device_count():
    return driver().karvel_emu_device_count()


def set_device_count(count):
    driver().karvel_emu_set_device_count(count)


def counter(name):
    """A counter by name: "launch", "launch:<kernel>", "alloc", "gemm", ..."""
    return driver().karvel_emu_counter(name.encode())


def counters():
    """Every counter that is not zero, by name."""
    result, index = {}, 0
    while True:
        name = driver().karvel_emu_counter_name(index)
        if name is None:
            return result
        result[name.decode()] = counter(name.decode())
        index += 1


def live_bytes(device=-1):
    return driver().karvel_emu_live_bytes(device)


def live_allocations(device=-1):
    return driver().karvel_emu_live_allocations(device)


def ops():
    """The operation log, oldest first."""
    result = []
    for index in range(driver().karvel_emu_op_count()):
        op = Op()
        if driver().karvel_emu_op_at(index, ctypes.byref(op)) == 0:
            result.append(op)
    return result


def inject_failure(entry_point, call, status):
    """The call-th call of entry_point from now returns status, once."""
    driver().karvel_emu_inject_failure(entry_point.encode(), call, status)


def inject_dev_info(kind, value):
    driver().karvel_emu_inject_dev_info(kind.encode(), value)


def set_deferred(on):
    driver().karvel_emu_set_deferred(1 if on else 0)


def set_poison(on):
    driver().karvel_emu_set_poison(1 if on else 0)


def set_memory_pools(on):
    driver().karvel_emu_set_memory_pools(1 if on else 0)


def set_memory_cap(nbytes):
    driver().karvel_emu_set_memory_cap(nbytes)


def set_exact_arithmetic(on):
    """Modules loaded from now on never fuse a*b+c, whatever the options."""
    driver().karvel_emu_set_exact_arithmetic(1 if on else 0)


def set_driver_version(version):
    """The CUDA version the driver reports, 1000 * major + 10 * minor (0: the
    default 13000); module loading refuses PTX newer than that driver's."""
    driver().karvel_emu_set_driver_version(version)


def driver_version():
    return driver().karvel_emu_driver_version()


def register_model_missing():
    """None when ptxas checks each module and bounds blocks by their
    registers; otherwise the reason it does not."""
    reason = driver().karvel_emu_register_model_missing()
    return None if reason is None else reason.decode()


def last_fault():
    return driver().karvel_emu_last_fault().decode()


def reset():
    driver().karvel_emu_reset()
