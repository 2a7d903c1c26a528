import pathlib
import re

QUICKSTART = pathlib.Path(__file__).resolve().parents[2] / "examples" / "quickstart.py"


def test_quickstart_trains_the_network(run_python, package_dir):
    result = run_python(QUICKSTART.read_text(), paths=[package_dir])
    assert result.returncode == 0, result.stderr
    losses = [float(v) for v in re.findall(r"mean squared error (\d+\.\d+)", result.stdout)]
    assert len(losses) == 7 and losses[-1] < losses[0] / 20
    assert "[5.0, 3.0, 5.0, 1.7320508075688772]" in result.stdout
    assert "[4.0, 2.0, 0.0]" in result.stdout
