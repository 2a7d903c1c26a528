"""karvel: tensor computation and differentiation."""

from _karvel import *  # noqa: F401,F403
from _karvel import __all__, __version__  # noqa: F401
