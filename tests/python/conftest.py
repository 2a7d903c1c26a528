import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def build_python_dir():
    """The folder holding the built extensions (`<build>/python`)."""
    build = os.environ.get("KARVEL_BUILD_DIR")
    if build:
        return pathlib.Path(build) / "python"
    for entry in sys.path:
        path = pathlib.Path(entry or ".")
        if any(path.glob("_karvel.*.so")):
            return path
    raise RuntimeError("set KARVEL_BUILD_DIR to the build directory")


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter with a chosen import path.

    `paths` replaces PYTHONPATH (the build's extension folder always comes
    first), so a test decides whether the `karvel` package is importable.
    Returns the completed process; stdout and stderr are text.
    """

    def run(code, paths=(), env=None):
        environment = dict(os.environ)
        environment["PYTHONPATH"] = os.pathsep.join([str(build_python_dir()), *map(str, paths)])
        environment.update(env or {})
        return subprocess.run(
            [sys.executable, "-c", code],
            capture_output=True,
            text=True,
            env=environment,
            cwd=str(build_python_dir()),
            check=False,
        )

    return run


@pytest.fixture
def package_dir():
    """The source folder of the `karvel` package."""
    return ROOT / "python"
