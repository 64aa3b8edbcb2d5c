import os

import pytest

import vorlin_chess


def pytest_addoption(parser):
    parser.addoption(
        "--runslow",
        action="store_true",
        default=False,
        help="also run the deep perft walks and long random games",
    )


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "slow: deep perft or long differential run; needs --runslow"
    )


def _run_slow(config):
    if "slow" in (config.getoption("markexpr", "") or ""):
        return True
    try:
        if config.getoption("--runslow"):
            return True
    except ValueError:
        # The option is only registered when this directory is on the command line.
        pass
    return os.environ.get("VORLIN_RUN_SLOW") == "1"


def pytest_collection_modifyitems(config, items):
    if _run_slow(config):
        return
    skip = pytest.mark.skip(reason="slow; use --runslow or VORLIN_RUN_SLOW=1")
    for item in items:
        if "slow" in item.keywords:
            item.add_marker(skip)


@pytest.fixture(scope="session")
def mg():
    """One generator for the whole run: its tables never change."""
    return vorlin_chess.MoveGenerator()


@pytest.fixture
def board():
    return vorlin_chess.Board()
