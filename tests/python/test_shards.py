"""vorlin_chess.shards: the compact shard gives back, bit for bit, the arrays the
encoders produce and today's readers return, whole or a batch at a time; the writer is
atomic and flushes the folder; newer and foreign files are refused with ShardError."""

import json
import os
import random
import stat
import zipfile

import pytest

np = pytest.importorskip("numpy")

from vorlin_chess import shards
from vorlin_chess.game import Game
from vorlin_chess.observations import observations
from vorlin_chess.planes import planes, planes_from_fens
from vorlin_chess.policy import POLICY_SIZE, alphazero_index, alphazero_mask, move_to_index
from vorlin_chess.shards import ShardError, ShardReader, load_shard, shard_metadata, write_shard

# Starts that reach what random games from the start rarely do: castling rights of one
# side, counters beyond float16's whole numbers, an en-passant square.
STARTS = [
    None,
    None,
    None,
    "4k3/8/8/8/8/8/8/4K2R w K - 30 1500",
    "r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 99 70000",
    "rnbqkbnr/ppp1p1pp/8/3pPp2/8/8/PPPP1PPP/RNBQKBNR w KQkq f6 0 3",
]


def shuffle_back(game):
    """The move that undoes the mover's last one, when legal: repetitions come up."""
    moves = game.moves
    if len(moves) < 2:
        return None
    back = moves[-2][2:4] + moves[-2][0:2]
    return back if back in game.legal_moves() else None


@pytest.fixture(scope="module")
def played():
    """Positions of random games, every field of a self-play shard, each observation
    taken by vorlin_chess.observations as self-play takes it."""
    rng = random.Random(11)
    seen = {"alphazero": [], "chess_v6": []}
    boards, fens, moves, turns, game_of = [], [], [], [], []
    target_index, target_prob, games = [], [], []
    for number, start in enumerate(STARTS * 2):
        game = Game(start) if start else Game()
        for _ in range(rng.randrange(8, 90)):
            legal = game.legal_moves()
            if not legal or game.outcome() is not None:
                break
            for encoding, kept in seen.items():
                kept.append(observations([game], encoding)[0])
            board = game.board()
            boards.append(board)
            fens.append(game.fen())
            turns.append(game.turn == "black")
            game_of.append(len(games))
            mask = alphazero_mask([board])[0]
            index = np.flatnonzero(mask).astype(np.int16)
            target_index.append(index)
            target_prob.append(np.full(index.size, 1 / index.size, np.float32))
            move = (rng.random() < 0.3 and shuffle_back(game)) or rng.choice(legal)
            moves.append(alphazero_index(board, move))
            game.push(move)
        games.append((number, start or Game().fen(), len(game.moves)))
    result = np.array([rng.choice([-1, 0, 1]) for _ in games], np.int8)
    turn = np.array(turns, np.uint8)
    game = np.array(game_of, np.int32)
    common = {
        "turn": turn,
        "move": np.array(moves, np.int16),
        "result": result[game],
        "value": (result[game] * (1 - 2 * turn.astype(np.int8))).astype(np.int8),
        "game": game,
        "target_count": np.array([i.size for i in target_index], np.int16),
        "target_index": np.concatenate(target_index),
        "target_prob": np.concatenate(target_prob),
        "game_number": np.array([g[0] for g in games], np.int64),
        "game_fen": np.array([g[1] for g in games]),
        "game_plies": np.array([g[2] for g in games], np.int32),
        "game_ending": np.array([7] * len(games), np.int8),
        "game_result": result,
    }
    return {
        "common": common,
        "alphazero": np.stack(seen["alphazero"]),
        "chess_v6": np.stack(seen["chess_v6"]),
        "planes": planes(boards),
        "fens": fens,
    }


def shard_arrays(played, encoding):
    """What a front end hands the writer: its observations as they come, and the rest."""
    name = "planes" if encoding == "planes" else "observations"
    return {name: played[encoding], **played["common"]}


def dense(arrays, rows=None):
    counts = arrays["target_count"].astype(np.int64)
    out = np.zeros((counts.size, 4672), np.float32)
    out[np.repeat(np.arange(counts.size), counts), arrays["target_index"]] = arrays["target_prob"]
    return out if rows is None else out[rows]


def test_the_fixture_reaches_every_kind_of_plane(played):
    # Repetitions, both colours, castling rights and counters the float16 of today's
    # shards rounds: what the round trips below must carry.
    x = played["alphazero"]
    assert x[..., 12].any() and x[..., 112].any() and not x[..., 112].all()
    assert x[..., 114:118].any() and not x[..., 114:118].all()
    assert (x[..., 113] > 2048).any() and x[..., 118].max() > 90


@pytest.mark.parametrize("encoding", ["alphazero", "chess_v6", "planes"])
def test_a_shard_gives_back_the_arrays_it_was_given(tmp_path, played, encoding):
    path = tmp_path / "shard.npz"
    given = shard_arrays(played, encoding)
    layout = "alphazero"  # the targets' indices
    write_shard(path, given, encoding=encoding, move_layout=layout, meta={"seed": 3})
    loaded = load_shard(path)
    assert sorted(loaded) == sorted(given)
    for name, array in given.items():
        assert loaded[name].dtype == array.dtype, name
        assert loaded[name].shape == array.shape, name
        assert loaded[name].tobytes() == array.tobytes(), name
    meta = shard_metadata(path)
    assert meta["format_version"] == shards.FORMAT_VERSION
    assert (meta["encoding"], meta["move_layout"], meta["targets"], meta["seed"]) == (
        encoding,
        layout,
        "sparse",
        3,
    )


def test_alphazero_planes_equal_todays_float16_shards_where_those_are_exact(tmp_path, played):
    # Today's self-play stores float16 and widens: the same arrays below move 2048.
    write_shard(
        tmp_path / "s.npz",
        shard_arrays(played, "alphazero"),
        encoding="alphazero",
        move_layout="alphazero",
    )
    ours = load_shard(tmp_path / "s.npz")["observations"]
    small = (played["alphazero"][:, 0, 0, 113] < 2048) & (played["alphazero"][:, 0, 0, 118] < 2048)
    assert small.any() and not small.all()
    today = played["alphazero"][small].astype(np.float16).astype(np.float32)
    assert ours[small].tobytes() == today.tobytes()
    assert np.array_equal(ours, played["alphazero"])  # and exact beyond


def test_converter_shards_give_back_the_piece_planes_of_the_fens(tmp_path, played):
    fens = played["fens"]
    count = len(fens)
    # Today's converter packs planes_from_fens and its reader unpacks them.
    today = np.unpackbits(
        np.packbits(planes_from_fens(fens), axis=-1, bitorder="little"), axis=-1, bitorder="little"
    ).astype(np.bool_)
    games = played["common"]["game_result"].size
    arrays = {
        "planes": planes_from_fens(fens),
        "turn": np.array([fen.split()[1] == "b" for fen in fens], np.uint8),
        "move": np.array([move_to_index("e2e4")] * count, np.int16),
        "result": played["common"]["result"],
        "game": played["common"]["game"],
        "game_number": np.arange(1, games + 1),
        "game_offset": np.arange(games) * 1000,
        "game_white_elo": np.full(games, 2100, np.int16),
        "game_black_elo": np.full(games, -1, np.int16),
        "game_result": played["common"]["game_result"],
        "game_time_control": np.array(["300+0"] * games),
        "source": np.array("games.pgn.zst"),
    }
    write_shard(tmp_path / "games-00000-0000.npz", arrays, encoding="planes")
    loaded = load_shard(tmp_path / "games-00000-0000.npz")
    assert loaded["planes"].dtype == np.bool_ and loaded["planes"].tobytes() == today.tobytes()
    assert str(loaded["source"]) == "games.pgn.zst"
    assert loaded["game_time_control"].tolist() == ["300+0"] * games
    assert shard_metadata(tmp_path / "games-00000-0000.npz")["targets"] == "none"


ROWS = [
    slice(None),
    slice(5, 40),
    slice(None, None, -3),
    slice(0, 0),
    [0, -1, 3, 3],
    "random",
    "mask",
]


@pytest.fixture(scope="module", params=["alphazero", "chess_v6", "planes"])
def written(request, played, tmp_path_factory):
    encoding = request.param
    path = tmp_path_factory.mktemp("shards") / f"{encoding}.npz"
    write_shard(path, shard_arrays(played, encoding), encoding=encoding, move_layout="alphazero")
    return path, load_shard(path), load_shard(path, dense_targets=True)


@pytest.mark.parametrize("rows", ROWS, ids=str)
def test_a_batch_decodes_as_those_rows_of_the_whole(written, rows):
    path, whole, whole_dense = written
    count = len(whole["move"])
    if rows == "random":
        rows = np.random.default_rng(1).permutation(count)[: count // 3]
    elif rows == "mask":
        rows = np.arange(count) % 4 == 1
    picked = np.arange(count)[rows]
    with ShardReader(path) as reader:
        batch = reader.decode(rows)
        batch_dense = reader.decode(rows, dense_targets=True)
        alone = reader.observations(rows)
    name = reader.encoding == "planes" and "planes" or "observations"
    for key in ("turn", "move", "result", "value", "game", name):
        assert batch[key].dtype == whole[key].dtype
        assert batch[key].tobytes() == whole[key][picked].tobytes(), key
    assert alone.tobytes() == whole[name][picked].tobytes()
    assert batch["target_count"].tolist() == whole["target_count"][picked].tolist()
    assert np.array_equal(dense(batch), dense(whole, picked))
    assert batch_dense["target"].tobytes() == whole_dense["target"][picked].tobytes()


def test_a_batch_decodes_into_a_buffer_of_the_caller(written):
    path, whole, _ = written
    with ShardReader(path) as reader:
        name = "planes" if reader.encoding == "planes" else "observations"
        stored = [reader.arrays[member] for member in ("packed", "flags", "scalars")]
        buffer = np.empty((16, *whole[name].shape[1:]), whole[name].dtype)
        got = shards.decode_observations(reader.encoding, *stored, slice(16, 32), out=buffer)
        assert got is buffer and buffer.tobytes() == whole[name][16:32].tobytes()
        for wrong in (buffer.astype(np.float64), buffer[:15], np.asfortranarray(buffer)[:, ::-1]):
            with pytest.raises(ValueError, match="out must be a C-contiguous"):
                shards.decode_observations(reader.encoding, *stored, slice(16, 32), out=wrong)


@pytest.mark.parametrize("compress", [False, True])
def test_dense_targets_are_stored_sparse_and_come_back_dense(tmp_path, played, compress):
    given = shard_arrays(played, "alphazero")
    sparse = {name: given.pop(name) for name in ("target_count", "target_index", "target_prob")}
    given["target"] = dense(sparse)
    path = tmp_path / "dense.npz"
    write_shard(path, given, encoding="alphazero", move_layout="alphazero", compress=compress)
    assert shard_metadata(path)["targets"] == "dense"
    loaded = load_shard(path)
    assert loaded["target"].tobytes() == given["target"].tobytes()
    assert loaded["observations"].tobytes() == given["observations"].tobytes()
    back = load_shard(path, dense_targets=False)
    assert all(back[name].tobytes() == sparse[name].tobytes() for name in sparse)
    with zipfile.ZipFile(path) as archive:
        methods = {info.compress_type for info in archive.infolist()}
    assert methods == {zipfile.ZIP_DEFLATED if compress else zipfile.ZIP_STORED}


def test_an_alphazero_position_with_sparse_targets_takes_at_most_1500_bytes(tmp_path, played):
    # Every legal move in the target, as a search's visit counts have it.
    path = tmp_path / "shard.npz"
    arrays = shard_arrays(played, "alphazero")
    write_shard(path, arrays, encoding="alphazero", move_layout="alphazero")
    positions = len(played["alphazero"])
    assert played["common"]["target_index"].size > 20 * positions
    assert os.path.getsize(path) <= 1500 * positions


def test_the_same_arrays_give_the_same_bytes(tmp_path, played):
    for name in ("a.npz", "b.npz"):
        arrays = shard_arrays(played, "chess_v6")
        write_shard(tmp_path / name, arrays, encoding="chess_v6", move_layout="alphazero")
    assert (tmp_path / "a.npz").read_bytes() == (tmp_path / "b.npz").read_bytes()


# ---------------------------------------------------------------------------------------
# The atomic writer


def small_shard():
    return {
        "planes": np.zeros((2, 12, 64), bool),
        "turn": np.array([0, 1], np.uint8),
        "move": np.array([1, 2], np.int16),
        "result": np.zeros(2, np.int8),
        "game": np.zeros(2, np.int32),
        "game_number": np.array([0]),
        "game_result": np.array([0], np.int8),
    }


def fail_writing_arrays(monkeypatch, error):
    write_array = np.lib.format.write_array
    calls = []

    def failing(file, array, *args, **kwargs):
        calls.append(1)
        if len(calls) == 3:  # some members written already
            file.write(b"partial")
            raise error
        write_array(file, array, *args, **kwargs)

    monkeypatch.setattr(np.lib.format, "write_array", failing)


@pytest.mark.parametrize(
    "error", [OSError(28, "No space left on device"), KeyboardInterrupt(), RuntimeError("bug")]
)
def test_a_failed_write_leaves_no_temporary_and_the_old_shard(tmp_path, monkeypatch, error):
    path = tmp_path / "shard-00000.npz"
    write_shard(path, small_shard(), encoding="planes")
    before = path.read_bytes()
    fail_writing_arrays(monkeypatch, error)
    changed = {**small_shard(), "move": np.array([3, 4], np.int16)}
    with pytest.raises(type(error)):
        write_shard(path, changed, encoding="planes")
    assert os.listdir(tmp_path) == ["shard-00000.npz"]
    assert path.read_bytes() == before


def test_a_failed_rename_leaves_no_temporary(tmp_path, monkeypatch):
    def refuse(source, target):
        raise PermissionError(13, "Permission denied")

    monkeypatch.setattr(os, "replace", refuse)
    with pytest.raises(PermissionError):
        write_shard(tmp_path / "shard.npz", small_shard(), encoding="planes")
    assert os.listdir(tmp_path) == []


def test_the_file_is_flushed_before_its_rename_and_the_folder_after(tmp_path, monkeypatch):
    events = []
    fsync, replace = os.fsync, os.replace

    def recording_fsync(descriptor):
        status = os.fstat(descriptor)
        events.append(("fsync", stat.S_ISDIR(status.st_mode), status.st_ino))
        fsync(descriptor)

    def recording_replace(source, target):
        events.append(("rename", os.path.basename(source), os.path.basename(target)))
        replace(source, target)

    monkeypatch.setattr(os, "fsync", recording_fsync)
    monkeypatch.setattr(os, "replace", recording_replace)
    path = tmp_path / "shard.npz"
    write_shard(path, small_shard(), encoding="planes")
    folder = os.stat(tmp_path).st_ino
    assert [event[0] for event in events] == ["fsync", "rename", "fsync"]
    assert events[0][1] is False and events[0][2] == os.stat(path).st_ino
    assert events[1][1].startswith(".shard.npz.") and events[1][1].endswith(".part")
    assert events[1][2] == "shard.npz"
    assert events[2][1:] == (True, folder)


# ---------------------------------------------------------------------------------------
# Refusals


def rewrite_meta(path, **changes):
    with np.load(path) as data:
        arrays = {name: data[name] for name in data.files}
    meta = {**json.loads(str(arrays["meta"])), **changes}
    arrays["meta"] = np.array(json.dumps({k: v for k, v in meta.items() if v is not None}))
    with open(path, "wb") as file:
        np.savez(file, **arrays)


@pytest.mark.parametrize(
    "change, message",
    [
        (dict(format_version=shards.FORMAT_VERSION + 1), "newer than this vorlin_chess reads"),
        (dict(format_version=2), "older vorlin_chess"),
        (dict(format_version=None), "no format_version"),
        (dict(encoding="pixels"), "no known encoding"),
    ],
)
def test_readers_refuse_a_shard_of_another_version(tmp_path, change, message):
    path = tmp_path / "shard.npz"
    write_shard(path, small_shard(), encoding="planes")
    rewrite_meta(path, **change)
    for read in (shard_metadata, load_shard, ShardReader):
        with pytest.raises(ShardError, match=message):
            read(path)


def todays_converter_shard(path):
    np.savez(path, planes=np.zeros((1, 12, 8), np.uint8), move=np.zeros(1, np.int16))


def truncated(path):
    write_shard(path, small_shard(), encoding="planes")
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 2])


def member_cut_short(path):
    # A whole ZIP whose packed member says it holds more than it does.
    write_shard(path, small_shard(), encoding="planes")
    with np.load(path) as data:
        arrays = {name: data[name] for name in data.files}
    arrays["packed"] = arrays["packed"][:1]
    with open(path, "wb") as file:
        np.savez(file, **arrays)


def retyped(path):
    write_shard(path, small_shard(), encoding="planes")
    with np.load(path) as data:
        arrays = {name: data[name] for name in data.files}
    arrays["move"] = arrays["move"].astype(np.float64)
    with open(path, "wb") as file:
        np.savez(file, **arrays)


def compressed_and_damaged(path):
    arrays = {**small_shard(), "planes": np.ones((2, 12, 64), bool)}
    write_shard(path, arrays, encoding="planes", compress=True)
    data = bytearray(path.read_bytes())
    with zipfile.ZipFile(path) as archive:
        info = archive.getinfo("packed.npy")
    middle = info.header_offset + 30 + len("packed.npy") + 20 + info.compress_size // 2
    data[middle] ^= 0xFF
    path.write_bytes(bytes(data))


@pytest.mark.parametrize(
    "make, message",
    [
        (todays_converter_shard, "no meta"),
        (retyped, "move is float64, not int16"),
        (compressed_and_damaged, "packed cannot be read"),
        (lambda path: path.write_bytes(b"not a zip at all"), "not a shard"),
        (truncated, "not a shard"),
        (member_cut_short, "packed has"),
    ],
)
def test_readers_refuse_what_is_not_a_shard_of_the_format(tmp_path, make, message):
    path = tmp_path / "shard.npz"
    make(path)
    with pytest.raises(ShardError, match=message):
        load_shard(path)


@pytest.mark.parametrize(
    "change, message",
    [
        (dict(extra=np.zeros(2)), "not arrays of a shard: extra"),
        (dict(game_result=None), "needs game_result"),
        (dict(move=np.array([1, 40000])), "move holds values that do not fit int16"),
        (dict(turn=np.zeros(3, np.uint8)), "turn has"),
        (dict(root_value=np.zeros(3, np.float32)), "root_value has"),
        (dict(game=np.array([0, 1], np.int32)), "game must be a row"),
        (dict(target_count=np.array([1, 1], np.int16)), "sparse targets need"),
        (dict(planes=np.full((2, 12, 64), 2, np.uint8)), "must hold only 0 and 1"),
        (dict(planes=np.zeros((2, 8, 8, 12), bool)), r"must be \(N, \(12, 64\)\)"),
        (dict(packed=np.zeros((2, 12, 8), np.uint8)), "give planes or packed"),
    ],
)
def test_the_writer_refuses_arrays_outside_the_schema(tmp_path, change, message):
    arrays = {**small_shard(), **change}
    arrays = {name: value for name, value in arrays.items() if value is not None}
    with pytest.raises(ValueError, match=message):
        write_shard(tmp_path / "shard.npz", arrays, encoding="planes")
    assert os.listdir(tmp_path) == []


def test_the_writer_refuses_metadata_that_contradicts_the_arrays(tmp_path):
    with pytest.raises(ValueError, match="meta gives targets 'dense'"):
        write_shard(tmp_path / "s.npz", small_shard(), encoding="planes", meta={"targets": "dense"})


@pytest.mark.parametrize("targets", ["sparse", "dense", "none", "dens"])
def test_targets_says_how_sparse_targets_come_back(tmp_path, played, targets):
    given = shard_arrays(played, "chess_v6")
    path = tmp_path / "shard.npz"
    if targets not in ("sparse", "dense"):
        with pytest.raises(ValueError, match="targets must be 'sparse' or 'dense'"):
            write_shard(path, given, encoding="chess_v6", move_layout="alphazero", targets=targets)
        assert os.listdir(tmp_path) == []
        return
    write_shard(path, given, encoding="chess_v6", move_layout="alphazero", targets=targets)
    assert shard_metadata(path)["targets"] == targets
    loaded = load_shard(path)
    if targets == "dense":
        assert loaded["target"].tobytes() == dense(given).tobytes()
        assert "target_count" not in loaded
    else:
        assert loaded["target_index"].tobytes() == given["target_index"].tobytes()


def test_targets_is_refused_for_a_shard_without_targets(tmp_path):
    with pytest.raises(ValueError, match="targets='dense' for a shard without targets"):
        write_shard(tmp_path / "s.npz", small_shard(), encoding="planes", targets="dense")
    assert os.listdir(tmp_path) == []


def test_a_search_runs_root_values_come_back_with_their_rows(tmp_path, played):
    given = shard_arrays(played, "alphazero")
    # Values no float16 holds, of both signs.
    root_value = np.linspace(-1, 1, len(given["move"]), dtype=np.float32) + np.float32(1e-7)
    path = tmp_path / "shard.npz"
    write_shard(
        path, {**given, "root_value": root_value}, encoding="alphazero", move_layout="alphazero"
    )
    loaded = load_shard(path)
    assert loaded["root_value"].dtype == np.float32
    assert loaded["root_value"].tobytes() == root_value.tobytes()
    with ShardReader(path) as reader:
        rows = np.array([5, 0, len(root_value) - 1])
        assert reader.decode(rows)["root_value"].tobytes() == root_value[rows].tobytes()
    plain = tmp_path / "plain.npz"
    write_shard(plain, given, encoding="alphazero", move_layout="alphazero")
    assert "root_value" not in load_shard(plain)


@pytest.mark.parametrize(
    "encoding, plane, values, message",
    [
        ("alphazero", 3, "half", "only 0 and 1"),
        ("alphazero", 112, "one square", "constant over the board"),
        ("alphazero", 113, "half", "whole int32 numbers"),
        ("alphazero", 118, "huge", "whole int32 numbers"),
        ("chess_v6", 4, "one square", "constant over the board"),
    ],
)
def test_planes_the_layout_cannot_give_back_are_refused(played, encoding, plane, values, message):
    x = played[encoding][:4].copy()
    if values == "half":
        x[..., plane] = 0.5
    elif values == "huge":
        x[..., plane] = 2.0**40
    else:
        x[:, 3, 3, plane] = not x[0, 0, 0, plane]
    with pytest.raises(ValueError, match=message):
        shards.encode_observations(encoding, x)


# ---------------------------------------------------------------------------------------
# The summary, and the tables the format shares with the rest of the package


def test_a_summary_counts_shards_and_merges_parts(played):
    one = shards.Summary()
    one.add_shard(played["common"])
    games = played["common"]["game_result"]
    assert (one.shards, one.games, one.positions) == (1, games.size, len(played["alphazero"]))
    assert one.white_wins + one.black_wins + one.draws == games.size
    assert one.endings == {shards.Ending.PLY_CAP: games.size}
    conversion = shards.Summary(read=12, games=9, faulty=2, short=1, bytes=2_000_000, seconds=2)
    conversion.add(one)
    assert conversion.read == 12 and conversion.games == 9 + games.size
    assert conversion.seconds == 2
    assert conversion.text().startswith(f"12 games read, {9 + games.size} converted (skipped: ")
    assert "1.0 MB/s" in conversion.text()
    assert one.text().startswith(f"{games.size} games, {one.positions} positions in 1 shards")
    assert one.text().endswith(f"endings: ply cap {games.size}")
    # A conversion that read nothing yet still says so, and stays one when merged.
    stopped = shards.Summary(conversion=True)
    stopped.add(shards.Summary())
    assert stopped.conversion and stopped.text().startswith("0 games read, 0 converted")


@pytest.mark.parametrize(
    "given",
    [
        lambda x: x.astype(np.uint8),
        lambda x: x.astype(np.float32),
        lambda x: np.asfortranarray(x),
        lambda x: np.repeat(x, 2, axis=0)[::2],
    ],
    ids=["uint8", "float32", "fortran order", "strided"],
)
def test_piece_planes_of_any_type_and_layout_encode_alike(played, given):
    # Boolean planes take a packing pass of their own; the rest the checked one.
    x = played["planes"]
    ours = shards.encode_observations("planes", given(x))
    expected = shards.encode_observations("planes", x)
    assert ours.keys() == expected.keys()
    for name, array in ours.items():
        assert array.shape == expected[name].shape and array.dtype == expected[name].dtype
        assert array.tobytes() == expected[name].tobytes(), name
    unpacked = np.unpackbits(expected["packed"], axis=-1, bitorder="little")
    assert np.array_equal(unpacked.view(np.bool_), x)


@pytest.mark.parametrize(
    "encoding, left_out",
    [("planes", {"flags", "scalars"}), ("chess_v6", {"scalars"}), ("alphazero", set())],
)
def test_compact_members_of_no_width_are_not_stored(tmp_path, played, encoding, left_out):
    path = tmp_path / "shard.npz"
    write_shard(path, shard_arrays(played, encoding), encoding=encoding, move_layout="alphazero")
    with zipfile.ZipFile(path) as archive:
        stored = {name.removesuffix(".npy") for name in archive.namelist()}
    assert {"packed", "flags", "scalars"} - stored == left_out
    layout = shards.LAYOUTS[encoding]
    with ShardReader(path) as reader:
        flags, scalars = reader.arrays["flags"], reader.arrays["scalars"]
        assert flags.shape == (len(reader), layout.flag_bytes) and flags.dtype == np.uint8
        assert scalars.shape == (len(reader), len(layout.scalars)) and scalars.dtype == np.int32
        # What the reader gives back writes the same file again.
        again = {name: np.array(array) for name, array in reader.arrays.items()}
    write_shard(tmp_path / "again.npz", again, encoding=encoding, move_layout="alphazero")
    assert (tmp_path / "again.npz").read_bytes() == path.read_bytes()


def test_the_move_layouts_have_the_policy_modules_sizes():
    assert shards.MOVE_LAYOUTS == {"vorlin": POLICY_SIZE, "alphazero": 4672, "leela": 1858}


@pytest.mark.parametrize("encoding", ["alphazero", "chess_v6", "planes"])
def test_a_shard_of_games_over_at_their_start_holds_no_position(tmp_path, played, encoding):
    # Each array cut to no row, the per-game ones kept: as self-play writes such games.
    given = {
        name: array[:0] if not name.startswith("game_") else array
        for name, array in shard_arrays(played, encoding).items()
    }
    path = tmp_path / "empty.npz"
    assert write_shard(path, given, encoding=encoding, move_layout="alphazero") == 0
    loaded = load_shard(path, dense_targets=True)
    name = "planes" if encoding == "planes" else "observations"
    assert loaded[name].shape == given[name].shape and loaded[name].dtype == given[name].dtype
    assert loaded["target"].shape == (0, 4672)
    assert loaded["game_plies"].tolist() == given["game_plies"].tolist()
    with ShardReader(path) as reader:
        assert len(reader) == 0 and reader.decode(slice(0, 10))["move"].size == 0


def test_ending_codes_stay_those_stored_in_shards():
    from vorlin_chess import _native, outcome

    assert shards.Ending is outcome.Termination is _native.Termination
    assert [(ending.name, int(ending)) for ending in shards.Ending] == [
        ("CHECKMATE", 0),
        ("STALEMATE", 1),
        ("INSUFFICIENT_MATERIAL", 2),
        ("SEVENTYFIVE_MOVES", 3),
        ("FIVEFOLD_REPETITION", 4),
        ("FIFTY_MOVES", 5),
        ("THREEFOLD_REPETITION", 6),
        ("PLY_CAP", 7),
        ("ILLEGAL_ACTION", 8),
    ]
