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
    parser.addoption(
        "--shard",
        default=None,
        metavar="K/N",
        help="run only every N-th selected test from the K-th on (K from 0), so that N "
        "processes that each run one shard run the whole selection between them",
    )


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: deep perft or long differential run; needs --runslow")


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


# Last, so that a shard is cut from what -k, -m and --deselect have left.
@pytest.hookimpl(trylast=True)
def pytest_collection_modifyitems(config, items):
    _keep_shard(config, items)
    if _run_slow(config):
        return
    skip = pytest.mark.skip(reason="slow; use --runslow or VORLIN_RUN_SLOW=1")
    for item in items:
        if "slow" in item.keywords:
            item.add_marker(skip)


def _keep_shard(config, items):
    try:
        shard = config.getoption("--shard")
    except ValueError:
        return
    if not shard:
        return
    k, n = (int(part) for part in shard.split("/"))
    if not 0 <= k < n:
        raise pytest.UsageError(f"--shard {shard}: K must be from 0 to N-1")
    # Every N-th test rather than N blocks: neighbouring tests cost alike, so the
    # shards take about as long as each other.
    config.hook.pytest_deselected(items=[t for i, t in enumerate(items) if i % n != k])
    items[:] = items[k::n]


@pytest.fixture(scope="session")
def mg():
    """One generator for the whole run: its tables never change."""
    return vorlin_chess.MoveGenerator()


@pytest.fixture
def board():
    return vorlin_chess.Board()
