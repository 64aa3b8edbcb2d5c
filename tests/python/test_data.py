"""vorlin_chess.data: the dataset gives back the rows of load_shard, one at a time or a
batch at once; the stream gives every position exactly once per epoch across workers
and ranks, in an order that the seed and the epoch decide."""

import pickle
import sys
import types

import pytest

np = pytest.importorskip("numpy")

from vorlin_chess import data, selfplay
from vorlin_chess.data import ShardDataset, ShardStream
from vorlin_chess.shards import ShardError, load_shard, write_shard

ENCODINGS = ["alphazero", "chess_v6", "planes"]


@pytest.fixture(scope="module", params=ENCODINGS)
def folder(request, tmp_path_factory):
    """Five shards of one to two random games each, of different lengths."""
    out = tmp_path_factory.mktemp(f"shards-{request.param}")
    selfplay.run(
        out,
        7,
        seed=3,
        max_plies=30,
        games_per_shard=2,
        encoding=request.param,
        move_layout="alphazero",
        targets="sparse",
        progress=False,
    )
    return out


def rows_of_load_shard(folder):
    """Every position of the folder as load_shard gives it, shard after shard."""
    shards = [load_shard(path, dense_targets=True) for path in sorted(folder.glob("*.npz"))]
    names = [n for n, a in shards[0].items() if len(a) == len(shards[0]["move"])]
    return {name: np.concatenate([s[name] for s in shards]) for name in names}


def test_an_item_is_the_row_of_load_shard(folder):
    dataset = ShardDataset(folder)
    whole = rows_of_load_shard(folder)
    assert len(dataset) == len(whole["move"]) and len(dataset.paths) == 4
    assert "target" in whole and whole["target"].shape[1] == 4672
    for index in [0, 1, len(dataset) // 2, len(dataset) - 1, -1]:
        item = dataset[index]
        assert set(item) == {*whole, "index"}
        assert item["index"] == index % len(dataset)
        for name, array in whole.items():
            assert item[name].dtype == array.dtype
            np.testing.assert_array_equal(item[name], array[index], err_msg=name)


def test_a_batch_equals_its_items_in_the_order_asked(folder):
    dataset = ShardDataset(folder)
    rows = np.random.default_rng(5).integers(0, len(dataset), 40)
    rows[:3] = [len(dataset) - 1, 0, len(dataset) - 1]  # repeats, ends, out of order
    batch = dataset.batch(rows)
    assert batch.keys() == dataset[0].keys()
    for name, array in batch.items():
        assert array.shape[0] == len(rows)
        np.testing.assert_array_equal(array, np.stack([dataset[int(r)][name] for r in rows]))
    for name, array in dataset[list(rows)].items():
        np.testing.assert_array_equal(array, batch[name])
    empty = dataset.batch([])
    assert all(len(a) == 0 and a.dtype == batch[n].dtype for n, a in empty.items())


def test_few_open_shards_give_the_same_rows(folder):
    wide, narrow = ShardDataset(folder), ShardDataset(folder, max_open_shards=1)
    rows = np.arange(len(wide))[::-1]
    for name, array in wide.batch(rows).items():
        np.testing.assert_array_equal(narrow.batch(rows)[name], array)
    assert len(narrow._readers) == 1


@pytest.mark.parametrize(
    "rows, error",
    [(10**6, IndexError), (-(10**6), IndexError), ([0.5], TypeError), ([[0, 1]], TypeError)],
)
def test_rows_outside_the_dataset_are_refused(folder, rows, error):
    with pytest.raises(error):
        ShardDataset(folder)[rows]


def positions_of(stream, workers):
    """Every position number the stream yields, worker after worker, as a DataLoader's
    workers would see them (worker info simulated)."""
    seen = []
    for worker in range(workers):
        info = types.SimpleNamespace(id=worker, num_workers=workers)
        fake = types.SimpleNamespace(get_worker_info=lambda info=info: info)
        sys.modules["torch.utils.data"] = fake
        try:
            for item in stream:
                seen.extend(np.atleast_1d(item["index"]).tolist())
        finally:
            del sys.modules["torch.utils.data"]
    return seen


@pytest.mark.parametrize("workers, world_size", [(1, 1), (2, 1), (1, 3), (3, 2), (4, 4)])
@pytest.mark.parametrize("batch_size", [None, 7])
def test_every_position_once_per_epoch_across_workers_and_ranks(
    folder, workers, world_size, batch_size
):
    total = len(ShardDataset(folder))
    for epoch in (0, 1):
        seen, sizes = [], []
        for rank in range(world_size):
            stream = ShardStream(
                folder,
                shuffle_buffer=10,
                seed=2,
                rank=rank,
                world_size=world_size,
                batch_size=batch_size,
            )
            stream.set_epoch(epoch)
            part = positions_of(stream, workers)
            sizes.append(len(part))
            seen.extend(part)
        assert sorted(seen) == list(range(total))
        assert max(sizes) - min(sizes) <= workers  # each worker's piece differs by one at most


def test_stream_items_are_the_dataset_items(folder):
    dataset = ShardDataset(folder)
    for batch in ShardStream(folder, batch_size=16, seed=4):
        for name, array in dataset.batch(batch["index"]).items():
            np.testing.assert_array_equal(batch[name], array)
    item = next(iter(ShardStream(folder, seed=4)))
    assert item.keys() == dataset[0].keys() and item["index"].shape == ()


def order(folder, **settings):
    epoch = settings.pop("epoch", 0)
    stream = ShardStream(folder, batch_size=5, **settings)
    stream.set_epoch(epoch)
    return [int(i) for batch in stream for i in batch["index"]]


def test_the_seed_and_the_epoch_decide_the_order(folder):
    first = order(folder, seed=1)
    assert order(folder, seed=1) == first
    assert order(folder, seed=1, epoch=1) != first
    assert order(folder, seed=2) != first
    assert order(folder, seed=1, shuffle_buffer=0) != first
    assert order(folder, shuffle=False) == list(range(len(first)))
    stream = ShardStream(folder, batch_size=5, seed=1)
    copied = pickle.loads(pickle.dumps(stream))
    assert [int(i) for batch in copied for i in batch["index"]] == first


def test_a_shuffled_order_mixes_the_shards(folder):
    dataset = ShardDataset(folder)
    first_batch = order(folder, seed=1)[:10]
    shards = np.searchsorted(dataset.starts, first_batch, side="right") - 1
    assert len(set(shards.tolist())) > 1


def empty_shard(path, targets=True):
    """A shard of no positions, like the fixture's but for its targets."""
    arrays = {
        "planes": np.zeros((0, 12, 64), bool),
        "turn": np.zeros(0, np.uint8),
        "move": np.zeros(0, np.int16),
        "result": np.zeros(0, np.int8),
        "value": np.zeros(0, np.int8),
        "game": np.zeros(0, np.int32),
        "game_number": np.zeros(0, np.int64),
        "game_result": np.zeros(0, np.int8),
    }
    if targets:
        arrays["target"] = np.zeros((0, 4672), np.float32)
    write_shard(path, arrays, encoding="planes", move_layout="alphazero")


def test_an_empty_shard_among_others_is_passed_over(tmp_path, folder):
    if ShardDataset(folder).encoding != "planes":
        pytest.skip("the empty shard is a planes shard")
    for path in sorted(folder.glob("*.npz")):
        (tmp_path / path.name).write_bytes(path.read_bytes())
    empty_shard(tmp_path / "shard-00001a.npz")
    dataset = ShardDataset(tmp_path)
    assert sorted(order(tmp_path, seed=3)) == list(range(len(dataset)))


@pytest.mark.parametrize(
    "settings, message",
    [
        ({"rank": 2, "world_size": 2}, "rank"),
        ({"batch_size": 0}, "batch_size"),
        ({"shuffle_buffer": -1}, "shuffle_buffer"),
    ],
)
def test_stream_settings_out_of_range_are_refused(folder, settings, message):
    with pytest.raises(ValueError, match=message):
        ShardStream(folder, **settings)


def test_folders_without_shards_or_of_disagreeing_shards_are_refused(tmp_path, folder):
    with pytest.raises(ValueError, match="holds no shards"):
        ShardDataset(tmp_path)
    with pytest.raises(FileNotFoundError):
        ShardStream(tmp_path / "missing")
    with pytest.raises(ValueError, match="no shards given"):
        ShardDataset([])
    other = tmp_path / "mixed"
    other.mkdir()
    empty_shard(other / "a.npz", targets=False)
    (other / "b.npz").write_bytes(next(folder.glob("*.npz")).read_bytes())
    with pytest.raises(ValueError, match="differs"):
        ShardDataset(other)


def test_a_stream_is_a_torch_iterable_dataset_when_torch_imports(folder, monkeypatch):
    """A stand-in torch: the stream subclasses its IterableDataset and still pickles by
    name, as DataLoader's spawned workers need."""
    torch = types.ModuleType("torch")
    utils = types.ModuleType("torch.utils")
    torch_data = types.ModuleType("torch.utils.data")

    class IterableDataset:
        pass

    torch_data.IterableDataset = IterableDataset
    torch_data.get_worker_info = lambda: None
    torch.utils, utils.data = utils, torch_data
    for name, module in [
        ("torch", torch),
        ("torch.utils", utils),
        ("torch.utils.data", torch_data),
    ]:
        monkeypatch.setitem(sys.modules, name, module)
    stream = ShardStream(folder, batch_size=5, seed=1)
    assert isinstance(stream, IterableDataset) and isinstance(stream, ShardStream)
    copied = pickle.loads(pickle.dumps(stream))
    assert type(copied) is type(stream)
    assert [int(i) for b in copied for i in b["index"]] == order(folder, seed=1)
    monkeypatch.delitem(sys.modules, "torch.utils.data")
    monkeypatch.setitem(sys.modules, "torch", None)  # torch not importable
    assert type(ShardStream(folder)) is ShardStream
    assert data._worker() == (0, 1)


def test_a_shard_rewritten_after_opening_is_refused(tmp_path, folder):
    for path in sorted(folder.glob("*.npz")):
        (tmp_path / path.name).write_bytes(path.read_bytes())
    dataset = ShardDataset(tmp_path)
    first = sorted(tmp_path.glob("*.npz"))
    first[0].write_bytes(first[-1].read_bytes())  # the last shard holds one game, not two
    assert dataset.lengths[0] != dataset.lengths[-1]
    with pytest.raises(ShardError, match="changed"):
        dataset[0]


@pytest.mark.parametrize("context", ["fork", "spawn"])
def test_a_real_dataloader_of_workers_gives_every_position_once(folder, context):
    """torch's own DataLoader, two worker processes, forked or spawned (the stream and
    the dataset pickled to them): each epoch every position once, the dataset's rows."""
    torch_data = pytest.importorskip("torch.utils.data")
    dataset = ShardDataset(folder)
    stream = ShardStream(folder, batch_size=4, seed=1)
    total, seen = len(dataset), {}
    for epoch in (0, 1):
        stream.set_epoch(epoch)
        loader = torch_data.DataLoader(
            stream, batch_size=None, num_workers=2, multiprocessing_context=context
        )
        seen[epoch] = [int(i) for batch in loader for i in batch["index"]]
        assert sorted(seen[epoch]) == list(range(total))
    assert seen[0] != seen[1]
    sampler = torch_data.BatchSampler(torch_data.RandomSampler(dataset), 4, False)
    loader = torch_data.DataLoader(
        dataset, sampler=sampler, batch_size=None, num_workers=2, multiprocessing_context=context
    )
    rows = rows_of_load_shard(folder)
    indices = []
    for batch in loader:
        picked = batch["index"].numpy()
        np.testing.assert_array_equal(batch["move"].numpy(), rows["move"][picked])
        indices.extend(picked.tolist())
    assert sorted(indices) == list(range(total))


def test_a_stream_keeps_open_the_shards_its_shuffle_buffer_reaches(tmp_path, monkeypatch):
    """Forty one-game shards, more than the 32 a stream used to keep open: the buffer's
    batches draw on all of them at once, and an epoch opens each shard once, not again
    after letting it go (which made every batch reopen shards)."""
    selfplay.run(tmp_path, 40, seed=5, max_plies=12, games_per_shard=1, progress=False)
    opened = []

    class CountingReader(data.ShardReader):
        def __init__(self, path):
            opened.append(path)
            super().__init__(path)

    monkeypatch.setattr(data, "ShardReader", CountingReader)
    stream = ShardStream(tmp_path, batch_size=16, seed=1)
    seen = [int(i) for batch in stream for i in batch["index"]]
    assert sorted(seen) == list(range(len(stream.dataset)))
    assert sorted(opened) == sorted(stream.dataset.paths)
