import pathlib

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
DATA = REPO / "examples" / "data"
MAMMALS = DATA / "mammals-37taxa-424genes.tre"
SIMULATED = DATA / "simulated-100taxa-2500trees.tre"


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: one of the few heaviest cases")


@pytest.fixture
def tree_file(tmp_path):
    """Writes the given text (str or bytes) to a fresh file and returns its path."""
    counter = iter(range(1_000_000))

    def write(content):
        path = tmp_path / f"trees-{next(counter)}.tre"
        if isinstance(content, str):
            content = content.encode()
        path.write_bytes(content)
        return path

    return write


def failure_of(call):
    """Runs `call`, which must raise norvane's internal failure; returns the exception."""
    with pytest.raises(BaseException) as caught:
        call()
    assert type(caught.value).__name__ == "InternalFailure", repr(caught.value)
    return caught.value
