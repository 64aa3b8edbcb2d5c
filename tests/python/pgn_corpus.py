"""A PGN corpus built with python-chess for the reader's tests: random and engine-like
games with tags (escapes, non-ASCII text, ratings), comments on one line and across
lines, NAGs, nested variations, set-up positions, missing results, games without tags or
moves, CRLF line ends, escape and `;` lines, and faults put in on purpose (illegal,
ambiguous and malformed moves, null moves, refused FEN tags)."""

from __future__ import annotations

import io
import logging
import random

import chess
import chess.engine
import chess.pgn

# python-chess logs every error it records; the faults here are deliberate.
logging.getLogger("chess.pgn").setLevel(logging.CRITICAL)

NAMES = ["Müller, Jürgen", "Ødegaard", "Иванов", "李", 'O"Brien', "back\\slash", "Plain"]
COMMENTS = ["good move", "Ein Fehler — ♞", "two\nlines", "[%clk 0:01:02] [%eval 0.31]", "x"]
# Hand-written annotations, some of them faulty, among those python-chess writes.
ANNOTATIONS = [
    "[%eval #-2] oops [%emt 0:0:4]",
    "[%eval 1.5] [%eval x] [%clk 9]",
    "[%eval #+0] [%clk 0:00:00]",
    "[%eval 0.123] [%eval -.5]",
    "[%clk 0:0:7.25] [%clk 1:00]",
]
PIECE_VALUES = {chess.PAWN: 1, chess.KNIGHT: 3, chess.BISHOP: 3, chess.ROOK: 5, chess.QUEEN: 9}
FAULTS = ["illegal", "ambiguous", "malformed", "castling", "null", "fen"]


def play(rng: random.Random, board: chess.Board, plies: int, greedy: bool) -> list[chess.Move]:
    """Random moves, or engine-like ones (take the most valuable piece, else give check)."""
    moves = []
    while len(moves) < plies and not board.is_game_over():
        legal = list(board.legal_moves)
        move = rng.choice(legal)
        if greedy:
            captures = [m for m in legal if board.is_capture(m) and board.piece_at(m.to_square)]
            if captures:
                move = max(
                    captures,
                    key=lambda m: PIECE_VALUES.get(board.piece_at(m.to_square).piece_type, 0),
                )
            else:
                checks = [m for m in legal if board.gives_check(m)]
                if checks and rng.random() < 0.5:
                    move = rng.choice(checks)
        moves.append(move)
        board.push(move)
    return moves


def _add_variation(rng: random.Random, node: chess.pgn.GameNode, depth: int) -> None:
    """An alternative to node's move, a few moves long, perhaps with one inside it."""
    parent = node.parent
    if parent is None:
        return
    board = parent.board()
    others = [m for m in board.legal_moves if m != node.move]
    if not others:
        return
    line = parent.add_variation(rng.choice(others))
    if rng.random() < 0.4:
        line.comment = rng.choice(COMMENTS)
    board.push(line.move)
    for move in play(rng, board, rng.randint(0, 4), False):
        line = line.add_variation(move)
        if depth > 0 and rng.random() < 0.3:
            _add_variation(rng, line, depth - 1)


def _annotate(rng: random.Random, node: chess.pgn.GameNode) -> None:
    """An evaluation (now and then a mate, or none) and a clock, as python-chess writes
    them, with a csl command or some text around them; now and then hand-written ones."""
    kind = rng.random()
    if kind < 0.7:
        score: chess.engine.Score = chess.engine.Cp(rng.randint(-900, 900))
        node.set_eval(chess.engine.PovScore(score, chess.WHITE))
    elif kind < 0.9:
        mate = chess.engine.Mate(rng.choice([-1, 1]) * rng.randint(1, 12))
        node.set_eval(chess.engine.PovScore(mate, chess.WHITE), depth=rng.randint(1, 40))
    if rng.random() < 0.9:
        node.set_clock(rng.randint(0, 5400) + rng.choice([0, 0.5, 0.25]))
    extra = rng.random()
    if extra < 0.1:
        node.comments.append("[%csl Ga4] an aside")
    elif extra < 0.15:
        node.comments.append(rng.choice(ANNOTATIONS))


def _headers(rng: random.Random, index: int) -> dict[str, str]:
    headers = {
        "Event": f"Corpus {index}",
        "Site": rng.choice(["Zürich", "?", 'the "club"']),
        "Date": "2024.01.02",
        "Round": str(rng.randint(1, 9)),
        "White": rng.choice(NAMES),
        "Black": rng.choice(NAMES),
    }
    if rng.random() < 0.8:
        headers["WhiteElo"] = str(rng.randint(1000, 2800))
        headers["BlackElo"] = str(rng.randint(1000, 2800))
    if rng.random() < 0.5:
        headers["TimeControl"] = rng.choice(["300+3", "60+0", "-"])
    return headers


def _fault(rng: random.Random, board: chess.Board, kind: str, game_moves: list[chess.Move]) -> str:
    """A token that python-chess refuses (or a null move) in the position."""
    if kind == "ambiguous":
        # Two of one kind of piece that reach one square, written without the origin.
        for move in board.legal_moves:
            san = board.san(move)
            piece = board.piece_at(move.from_square)
            if (
                piece
                and piece.piece_type != chess.PAWN
                and len(san.rstrip("+#")) >= 4
                and "x" not in san
            ):
                short = san[0] + san.rstrip("+#")[-2:]
                try:
                    board.parse_san(short)
                except chess.AmbiguousMoveError:
                    return short
                except ValueError:
                    pass
        kind = "illegal"
    if kind == "malformed":
        return "P@e4"
    if kind == "castling":
        try:
            board.parse_san("O-O-O")
        except chess.IllegalMoveError:
            return "O-O-O"
        kind = "illegal"
    if kind == "null":
        return "--"
    for text in ["Qh8", "Nd4", "Ra3", "Kb5", "e5", "Bb7", "h3", "Nf6"]:
        try:
            board.parse_san(text)
        except chess.IllegalMoveError:
            return text
        except ValueError:
            continue
    return "Kxa9"  # never reached in practice: one of the above is illegal


def game_text(rng: random.Random, index: int) -> str:
    """One game of the corpus as PGN text, ending with a blank line."""
    greedy = rng.random() < 0.5
    board = chess.Board()
    setup = rng.random() < 0.15
    if setup:
        play(rng, board, rng.randint(4, 30), False)
        if board.is_game_over():
            board = chess.Board()
            setup = False
    start = board.copy()
    moves = play(rng, board, rng.randint(0, 120), greedy)
    game = chess.pgn.Game()
    headers = _headers(rng, index)
    for name, value in headers.items():
        game.headers[name] = value
    if setup:
        game.setup(start)
    outcome = board.outcome()
    game.headers["Result"] = (
        outcome.result() if outcome else rng.choice(["1-0", "0-1", "1/2-1/2", "*"])
    )

    fault = rng.choice(FAULTS) if rng.random() < 0.15 else None
    cut = rng.randint(0, len(moves)) if fault else len(moves)
    node: chess.pgn.GameNode = game
    if rng.random() < 0.2:
        game.comment = rng.choice(COMMENTS)
    # As the online databases write them: an evaluation and a clock after each move. The
    # draws come from a generator of their own, so that the rest of the corpus stays.
    annotator = random.Random(f"annotations {index}")
    annotated = annotator.random() < 0.25
    for ply, move in enumerate(moves[:cut]):
        node = node.add_variation(move)
        if rng.random() < 0.08:
            node.comment = rng.choice(COMMENTS)
        if annotated:
            _annotate(annotator, node)
        if rng.random() < 0.05:
            node.nags.add(rng.choice([1, 2, 3, 4, 5, 6, 14, 18]))
        if ply > 0 and rng.random() < 0.05:
            _add_variation(rng, node, 2)

    exporter = chess.pgn.StringExporter(headers=True, variations=True, comments=True)
    text = game.accept(exporter)
    head, _, movetext = text.partition("\n\n")
    if fault == "fen":
        bad = rng.choice(
            ["8/8/8/8 w - - 0 1", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR x KQkq - 0 1"]
        )
        kept = [line for line in head.split("\n") if not line.startswith(("[FEN ", "[SetUp "))]
        head = "\n".join(kept + ['[SetUp "1"]', f'[FEN "{bad}"]'])
    if fault and fault != "fen":
        position = start.copy()
        for move in moves[:cut]:
            position.push(move)
        bad = _fault(rng, position, fault, moves)
        result = game.headers["Result"]
        movetext = movetext.rsplit(None, 1)[0] if movetext.split() else ""
        number = f"{position.fullmove_number}{'.' if position.turn else '...'}"
        tail = " ".join(position.san(m) for m in list(position.legal_moves)[:1])
        movetext = f"{movetext} {number} {bad} {tail} {result}".strip()

    style = rng.random()
    if style < 0.05:
        text = movetext + "\n\n"  # no tags
    elif style < 0.1:
        text = head + "\n\n"  # tags, then a second blank line: a game without moves
    elif style < 0.15 and not fault:
        text = head + "\n\n" + movetext.rsplit(None, 1)[0] + "\n\n"  # no result marker
    else:
        text = head + "\n\n" + movetext + "\n\n"
    if rng.random() < 0.05:
        text = "% an escape line\n" + text
    if rng.random() < 0.05 and "\n\n" in text:
        first, _, rest = text.partition("\n\n")
        text = first + "\n\n" + rest.replace("\n", " ; a rest-of-line comment\n", 1)
    if rng.random() < 0.1:
        text = text.replace("\n", "\r\n")
    return text


def corpus(games: int, seed: int) -> str:
    """The text of `games` games, with a byte-order mark in front."""
    rng = random.Random(seed)
    return "\ufeff" + "".join(game_text(rng, index) for index in range(games))


def python_chess_games(text: str) -> list[chess.pgn.Game]:
    """Every game python-chess's read_game finds in the text."""
    # Universal newlines, as python-chess sees a file opened in text mode.
    handle = io.StringIO(text, newline=None)
    games = []
    while (game := chess.pgn.read_game(handle)) is not None:
        games.append(game)
    return games
