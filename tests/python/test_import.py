import _karvel


def test_version():
    assert _karvel.__version__ == "0.6.1"
