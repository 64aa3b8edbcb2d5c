"""The Python API of vorlin_chess against python-chess on the same work.

Each comparison first checks that both libraries give the same answer on the work it
times, then times a batch of it on both sides and reports python-chess time / our
time per item, best of several repeats.
"""

import random

import chess

from vorlin_chess import Board, MoveGenerator

from published import KIWIPETE, KIWIPETE_COUNTS
from report import Row
from timing import best_time, best_times, format_seconds

KIWIPETE_DEPTH_3 = KIWIPETE_COUNTS[2]


def random_game_positions(count, seed=20240601, max_plies=120):
    """FEN texts of `count` positions met along seeded random games from the start."""
    rng = random.Random(seed)
    fens = []
    while len(fens) < count:
        board = chess.Board()
        for _ in range(max_plies):
            fens.append(board.fen())
            if len(fens) == count:
                break
            moves = list(board.legal_moves)
            if not moves:
                break
            board.push(rng.choice(moves))
    return fens


class Workload:
    """The positions and objects that every comparison works on, built once."""

    def __init__(self, positions=300, seed=20240601):
        self.fens = random_game_positions(positions, seed)
        self.generator = MoveGenerator()
        self.ours = [Board(fen) for fen in self.fens]
        self.theirs = [chess.Board(fen) for fen in self.fens]
        rng = random.Random(seed + 1)
        # One legal move of each position that has any, as text.
        self.moves = []
        for index, board in enumerate(self.theirs):
            legal = [m.uci() for m in board.legal_moves]
            if legal:
                self.moves.append((index, rng.choice(legal)))


def _row(work, unit, items, ours, theirs, target, note=""):
    return Row(
        work=work,
        ours=f"{format_seconds(ours / items)}/{unit}",
        peer=f"{format_seconds(theirs / items)}/{unit}",
        ratio=theirs / ours,
        target=target,
        note=note,
    )


def bench_legal_moves(w, repeats):
    gen = w.generator
    ours_boards, their_boards = w.ours, w.theirs
    note = ""
    for board, peer in zip(ours_boards, their_boards):
        if sorted(gen(board)) != sorted(m.uci() for m in peer.legal_moves):
            note = f"move lists differ at {peer.fen()}"
            break

    def ours():
        for board in ours_boards:
            gen(board)

    def theirs():
        for board in their_boards:
            [m.uci() for m in board.legal_moves]

    t_ours, t_theirs = best_times(ours, theirs, repeats)
    return _row(f"legal moves, {len(ours_boards)} positions", "position",
                len(ours_boards), t_ours, t_theirs, 100, note)


def bench_perft(w, repeats):
    gen = w.generator

    def perft_ours(board, depth):
        if depth == 0:
            return 1
        nodes = 0
        for move in gen(board):
            board.push(move)
            nodes += perft_ours(board, depth - 1)
            board.pop()
        return nodes

    def perft_theirs(board, depth):
        if depth == 0:
            return 1
        nodes = 0
        for move in board.legal_moves:
            board.push(move)
            nodes += perft_theirs(board, depth - 1)
            board.pop()
        return nodes

    ours_board, their_board = Board(KIWIPETE), chess.Board(KIWIPETE)
    counts = {}
    t_ours, t_theirs = best_times(
        lambda: counts.__setitem__("ours", perft_ours(ours_board, 3)),
        lambda: counts.__setitem__("theirs", perft_theirs(their_board, 3)),
        repeats,
    )
    note = ""
    if counts["ours"] != KIWIPETE_DEPTH_3 or counts["theirs"] != KIWIPETE_DEPTH_3:
        note = f"node counts {counts['ours']} and {counts['theirs']}, not {KIWIPETE_DEPTH_3}"
    return _row("perft 3 Kiwipete, push/generate/pop", "node", KIWIPETE_DEPTH_3,
                t_ours, t_theirs, 40, note)


def bench_push_pop(w, repeats):
    ours_pairs = [(w.ours[i], text) for i, text in w.moves]
    their_pairs = [(w.theirs[i], text) for i, text in w.moves]
    from_uci = chess.Move.from_uci
    note = ""
    for (board, text), (peer, _) in zip(ours_pairs, their_pairs):
        before = board.fen()
        board.push(text)
        peer.push(from_uci(text))
        same = board.fen() == " ".join(peer.fen(en_passant="fen").split()[:4])
        board.pop()
        peer.pop()
        if not same or board.fen() != before:
            note = f"{text} differs at {peer.fen()}"
            break

    def ours():
        for board, text in ours_pairs:
            board.push(text)
            board.pop()

    def theirs():
        for board, text in their_pairs:
            board.push(from_uci(text))
            board.pop()

    t_ours, t_theirs = best_times(ours, theirs, repeats)
    return _row("push(text) + pop()", "move", len(ours_pairs), t_ours, t_theirs,
                20, note)


def bench_construct(w, repeats):
    fens = w.fens
    note = ""
    for fen in fens:
        if Board(fen).fen() != " ".join(fen.split()[:4]):
            note = f"FEN changed: {fen}"
            break

    def ours():
        for fen in fens:
            Board(fen)

    def theirs():
        for fen in fens:
            chess.Board(fen)

    t_ours, t_theirs = best_times(ours, theirs, repeats)
    return _row("Board(fen)", "board", len(fens), t_ours, t_theirs, 10, note)


def bench_fen(w, repeats):
    ours_boards, their_boards = w.ours, w.theirs
    note = ""
    for board, peer in zip(ours_boards, their_boards):
        if board.fen() != " ".join(peer.fen().split()[:4]):
            note = f"fen() differs at {peer.fen()}"
            break

    def ours():
        for board in ours_boards:
            board.fen()

    def theirs():
        for board in their_boards:
            board.fen()

    t_ours, t_theirs = best_times(ours, theirs, repeats)
    return _row("fen()", "board", len(ours_boards), t_ours, t_theirs, 50, note)


def bench_copy(w, repeats):
    ours_boards, their_boards = w.ours, w.theirs

    def ours():
        for board in ours_boards:
            board.copy()

    def theirs():
        for board in their_boards:
            board.copy()

    t_ours, t_theirs = best_times(ours, theirs, repeats)
    return _row("copy()", "board", len(ours_boards), t_ours, t_theirs, 5)


# Planes in our piece order: white pawn, knight, bishop, rook, queen, king, then black.
PLANE_ORDER = [(kind, color) for color in (chess.WHITE, chess.BLACK)
               for kind in (chess.PAWN, chess.KNIGHT, chess.BISHOP, chess.ROOK, chess.QUEEN,
                            chess.KING)]


def peer_planes(board):
    """Twelve lists of 64 bools from python-chess, square a1 first."""
    planes = []
    for kind, color in PLANE_ORDER:
        bits = format(board.pieces_mask(kind, color), "064b")[::-1]
        planes.append([bit == "1" for bit in bits])
    return planes


def bench_planes(w, repeats):
    ours_boards, their_boards = w.ours, w.theirs
    note = ""
    for board, peer in zip(ours_boards, their_boards):
        if board.bitboard() != peer_planes(peer):
            note = f"planes differ at {peer.fen()}"
            break

    def ours():
        for board in ours_boards:
            board.bitboard()

    def theirs():
        for board in their_boards:
            peer_planes(board)

    t_ours, t_theirs = best_times(ours, theirs, repeats)
    return _row("bitboard(): 12 x 64 bools", "board", len(ours_boards), t_ours,
                t_theirs, 30, note)


def bench_generator_construction(repeats=10):
    MoveGenerator()  # first call pays for the page faults of a fresh heap
    seconds = best_time(MoveGenerator, repeats)
    return Row(work="MoveGenerator() construction", ours=format_seconds(seconds), peer="-")


def run(repeats=15, perft_repeats=3, positions=300):
    w = Workload(positions)
    return [
        bench_legal_moves(w, repeats),
        bench_perft(w, perft_repeats),
        bench_push_pop(w, repeats),
        bench_construct(w, repeats),
        bench_fen(w, repeats),
        bench_copy(w, repeats),
        bench_planes(w, repeats),
        bench_generator_construction(),
    ]


if __name__ == "__main__":
    from report import format_table

    print(format_table(run()))
