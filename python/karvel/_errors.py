"""Exception classes raised by the native module."""


class TracerError(TypeError):
    """A symbolic tensor was used where a concrete value is needed, or escaped its trace."""


class UnsupportedOperationError(ValueError):
    """An operation that a backend, transform or program kind cannot perform."""

    def __init__(self, message, *, op=None, device=None):
        super().__init__(message)
        self.op = op
        self.device = device
