"""Board pictures (vorlin_chess.svg): the SVG is well formed, draws what python-chess's
chess.svg draws where the two share a convention (piece and square places, last-move
tints, the checked king's square), and renders to the right colours at known pixels."""

import random
import struct
import xml.etree.ElementTree as ET
import zlib

import pytest
from vorlin_chess import Board, MoveGenerator
from vorlin_chess.game import Game
from vorlin_chess.svg import board

chess = pytest.importorskip("chess")
chess_svg = pytest.importorskip("chess.svg")

SVG = "{http://www.w3.org/2000/svg}"
XLINK = "{http://www.w3.org/1999/xlink}"
FOOLS_MATE = "rnb1kbnr/pppp1ppp/8/4p3/6Pq/5P2/PPPPP2P/RNBQKBNR w KQkq - 1 3"

LIGHT = (0xFF, 0xCE, 0x9E)
DARK = (0xD1, 0x8B, 0x47)
LIGHT_LASTMOVE = (0xCD, 0xD1, 0x6A)
MARGIN = (0x21, 0x21, 0x21)


def decode_png(data):
    """Width, height and the RGBA rows of a PNG of 8-bit RGBA, the kind resvg writes."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    position, chunks = 8, {}
    while position < len(data):
        (length,) = struct.unpack(">I", data[position : position + 4])
        kind = data[position + 4 : position + 8]
        chunks[kind] = chunks.get(kind, b"") + data[position + 8 : position + 8 + length]
        position += 12 + length
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunks[b"IHDR"])
    assert (depth, colour, interlace) == (8, 6, 0)
    raw, stride, rows = zlib.decompress(chunks[b"IDAT"]), width * 4, []
    previous = bytearray(stride)
    for y in range(height):
        kind, line = (
            raw[y * (stride + 1)],
            bytearray(raw[y * (stride + 1) + 1 : (y + 1) * (stride + 1)]),
        )
        for i in range(stride):
            left = line[i - 4] if i >= 4 else 0
            up, corner = previous[i], previous[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (
                    line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)
                ) & 255
        rows.append(bytes(line))
        previous = line
    return width, height, rows


@pytest.fixture
def render():
    """Renders SVG text and gives the RGB colour at a pixel, px(x, y)."""
    resvg_py = pytest.importorskip("resvg_py")

    def rendered(svg, size):
        width, height, rows = decode_png(bytes(resvg_py.svg_to_bytes(svg_string=svg)))
        assert (width, height) == (size, size)

        def px(x, y):
            r, g, b, a = rows[int(y)][int(x) * 4 : int(x) * 4 + 4]
            assert a == 255, f"pixel {x}, {y} is not opaque"
            return (r, g, b)

        return px

    return rendered


def corner(square, flipped=False, margin=0):
    """The top-left pixel of a square in a picture of 45 pixels a square."""
    file, rank = "abcdefgh".index(square[0]), int(square[1]) - 1
    column, row = (7 - file, rank) if flipped else (file, 7 - rank)
    return margin + 45 * column, margin + 45 * row


def close(found, wanted, tolerance=3):
    return all(abs(a - b) <= tolerance for a, b in zip(found, wanted))


@pytest.mark.parametrize(
    "position, options, box",
    [
        (Board(), {}, "0 0 390 390"),
        (Game(), {"coordinates": False, "size": 200}, "0 0 360 360"),
        (Game(FOOLS_MATE), {"check": True, "orientation": "black", "lastmove": "d8h4"}, None),
        (
            Board(FOOLS_MATE),
            {"arrows": [("d8", "h4"), (4, 4)], "squares": {"e1": "#ff000080", 5: "red"}},
            None,
        ),
        (Board("8/8/8/8/8/8/8/8 w - -"), {"squares": ["a1", 63], "lastmove": "a7a8q"}, None),
    ],
)
def test_the_picture_is_well_formed_svg(position, options, box):
    root = ET.fromstring(board(position, **options))
    assert root.tag == SVG + "svg"
    assert root.get("viewBox") == (box or "0 0 390 390")
    assert (
        root.get("width")
        == root.get("height")
        == (str(options["size"]) if "size" in options else None)
    )
    for use in root.iter(SVG + "use"):
        assert root.find(f".//{SVG}g[@id='{use.get('href')[1:]}']") is not None


def drawn(svg):
    """What two pictures share: each piece's place, each square's place, colour and
    classes, and the place of the checked king's square."""
    root = ET.fromstring(svg)
    pieces = sorted(
        (use.get("href"), use.get("transform").replace(" ", "")) for use in root.iter(SVG + "use")
    )
    squares, checks = [], []
    for rect in root.iter(SVG + "rect"):
        classes = (rect.get("class") or "").split()
        place = (rect.get("x"), rect.get("y"))
        if classes[:1] == ["square"]:
            squares.append((place, rect.get("fill"), sorted(classes)))
        elif classes[:1] == ["check"]:
            checks.append(place)
    return pieces, sorted(squares), checks


def random_games(count, seed):
    rng = random.Random(seed)
    for _ in range(count):
        reference = chess.Board()
        for _ in range(rng.randrange(0, 80)):
            moves = list(reference.legal_moves)
            if not moves:
                break
            reference.push(rng.choice(moves))
        yield reference


@pytest.mark.parametrize("orientation", ["white", "black"])
@pytest.mark.parametrize("coordinates", [True, False])
def test_places_agree_with_python_chess(orientation, coordinates):
    for reference in random_games(40, seed=2 * ("white", "black").index(orientation) + coordinates):
        game = Game(reference.fen())
        last = reference.peek() if reference.move_stack else None
        king = reference.king(reference.turn) if reference.is_check() else None
        theirs = chess_svg.board(
            reference,
            orientation=orientation == "white",
            lastmove=last,
            check=king,
            coordinates=coordinates,
        )
        ours = board(
            game,
            orientation=orientation,
            lastmove=last.uci() if last else None,
            check=True,
            coordinates=coordinates,
        )
        assert drawn(ours) == drawn(theirs), reference.fen()


def test_start_position_colours(render):
    px = render(board(Board(), size=360, coordinates=False), 360)
    x, y = corner("a1")
    assert close(px(x + 3, y + 3), DARK)
    x, y = corner("h1")
    assert close(px(x + 3, y + 3), LIGHT)
    x, y = corner("e1")  # the white king's body, outlined in black
    assert close(px(x + 22, y + 34), (255, 255, 255))
    assert close(px(x + 22, y + 36), (0, 0, 0))
    x, y = corner("e8")
    assert close(px(x + 22, y + 34), (0, 0, 0))
    x, y = corner("e4")  # empty
    assert close(px(x + 22, y + 22), LIGHT)


@pytest.mark.parametrize(
    "piece, fen",
    [
        ("pawn", "8/8/8/8/8/8/4P3/8 w - -"),
        ("knight", "8/8/8/8/8/8/4N3/8 w - -"),
        ("bishop", "8/8/8/8/8/8/4B3/8 w - -"),
        ("rook", "8/8/8/8/8/8/4R3/8 w - -"),
        ("queen", "8/8/8/8/8/8/4Q3/8 w - -"),
    ],
)
def test_each_white_piece_is_white_inside(render, piece, fen):
    px = render(board(Board(fen), size=360, coordinates=False), 360)
    x, y = corner("e2")
    assert close(px(x + 22, y + 26), (255, 255, 255)), piece


def test_black_at_the_bottom_flips_the_board(render):
    px = render(board(Game(), size=360, coordinates=False, orientation="black"), 360)
    x, y = corner("a1", flipped=True)
    assert (x, y) == (315, 0)
    assert close(px(x + 3, y + 3), DARK)
    x, y = corner("h1", flipped=True)
    assert close(px(x + 3, y + 3), LIGHT)
    x, y = corner("e1", flipped=True)  # the white king, top row, fourth from the left
    assert (x, y) == (135, 0)
    assert close(px(x + 22, y + 34), (255, 255, 255))
    x, y = corner("e8", flipped=True)
    assert close(px(x + 22, y + 34), (0, 0, 0))


@pytest.mark.parametrize("orientation", ["white", "black"])
def test_lastmove_tints_both_squares(render, orientation):
    game = Game()
    game.push("e2e4")
    flipped = orientation == "black"
    px = render(
        board(game, size=360, coordinates=False, lastmove="e2e4", orientation=orientation), 360
    )
    for square, colour in [
        ("e2", LIGHT_LASTMOVE),
        ("e4", LIGHT_LASTMOVE),
        ("e3", DARK),
        ("d3", LIGHT),
    ]:
        x, y = corner(square, flipped)
        assert close(px(x + 3, y + 3), colour), square


def test_coordinates_false_fills_the_picture(render):
    px = render(board(Board(), size=360, coordinates=False), 360)
    assert close(px(0, 0), LIGHT)  # a8
    assert close(px(359, 359), LIGHT)  # h1
    assert close(px(0, 359), DARK)  # a1
    px = render(board(Board(), size=390), 390)
    assert close(px(2, 2), MARGIN) and close(px(388, 388), MARGIN)
    assert close(px(15 + 2, 15 + 2), LIGHT)  # a8 inside the margin
    assert close(px(15 + 2, 390 - 15 - 3), DARK)  # a1


def test_highlights_check_and_arrows(render):
    svg = board(
        Board(),
        size=360,
        coordinates=False,
        squares={"d4": "#0000ff", 36: "#00ff00"},
        check="e5",
        arrows=[("a2", "a5"), ("h3", "h3")],
    )
    px = render(svg, 360)
    x, y = corner("d4")
    assert px(x + 3, y + 3) == (0, 0, 255)
    x, y = corner("e5")  # 36; the check's red centre over the green
    assert px(x + 3, y + 3) == (0, 255, 0)
    r, g, b = px(x + 22, y + 22)
    assert r > 200 and g < 60 and b < 60
    x, y = corner("a4")  # the arrow's shaft crosses a4 (dark), green over it
    r, g, b = px(x + 22, y + 22)
    assert g > r and not close((r, g, b), DARK, 20)
    x, y = corner("a6")  # past the head
    assert close(px(x + 22, y + 22), LIGHT)
    x, y = corner("h3")  # a ring round the square's centre, not over it
    assert close(px(x + 22, y + 22), LIGHT) and not close(px(x + 22, y + 3), LIGHT, 20)
    px = render(board(Board(), size=360, coordinates=False, squares=["d4"]), 360)
    x, y = corner("d4")
    assert not close(px(x + 3, y + 3), LIGHT, 20)


def test_check_true_finds_the_king_in_check():
    for position in (Game(FOOLS_MATE), Board(FOOLS_MATE)):
        assert [place for place in drawn(board(position, check=True))[2]] == [("195", "330")]
    assert drawn(board(Game(), check=True))[2] == []
    assert drawn(board(Game(FOOLS_MATE), check=False))[2] == []


def test_game_shows_itself_in_notebooks():
    game = Game()
    assert game._repr_svg_() == board(game, size=390, check=True)
    for move in ["f2f3", "e7e5", "g2g4", "d8h4"]:
        game.push(move)
    assert game._repr_svg_() == board(game, size=390, lastmove="d8h4", check=True)
    assert board(game)._repr_svg_() == board(game)
    assert not hasattr(Board(), "_repr_svg_")  # the extension's classes keep their surface


@pytest.mark.parametrize(
    "options, error, message",
    [
        ({"size": 0}, ValueError, "size: 0 is not a positive"),
        ({"size": -10}, ValueError, "size: -10"),
        ({"size": 1.5}, TypeError, "size: expected an int"),
        ({"size": True}, TypeError, "size: expected an int"),
        ({"orientation": "up"}, ValueError, "orientation: expected 'white' or 'black'"),
        ({"orientation": True}, ValueError, "orientation"),
        ({"coordinates": "inside"}, TypeError, "coordinates: expected True or False"),
        ({"check": "i9"}, ValueError, "check: 'i9' is not a square name"),
        ({"check": "E1"}, ValueError, "check: 'E1'"),
        ({"check": 64}, ValueError, "check: square 64 is out of range"),
        ({"check": 4.0}, TypeError, "check: a square is an int or a str"),
        ({"lastmove": "e2"}, ValueError, "lastmove: 'e2' is not a move"),
        ({"lastmove": "e2e9"}, ValueError, "lastmove: 'e9' is not a square name"),
        ({"lastmove": "e7e8k"}, ValueError, "lastmove: 'e7e8k'"),
        ({"lastmove": 12}, TypeError, "lastmove: a move is coordinate text"),
        ({"arrows": [("e2",)]}, TypeError, "arrows: ('e2',) is not a (from, to) pair"),
        ({"arrows": "e2e4"}, TypeError, "arrows: expected a list"),
        ({"arrows": [("e2", -1)]}, ValueError, "arrows: square -1 is out of range"),
        ({"squares": "e4"}, TypeError, "squares: expected a mapping"),
        ({"squares": ["z1"]}, ValueError, "squares: 'z1'"),
        ({"squares": {"e4": 3}}, TypeError, "squares: a colour is a str"),
    ],
)
def test_bad_arguments_are_refused(options, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        board(Board(), **options)


def test_bad_positions_are_refused():
    with pytest.raises(TypeError, match="position: expected a Board or a Game, not str"):
        board("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -")
    with pytest.raises(TypeError, match="not MoveGenerator"):
        board(MoveGenerator())
    kingless = Board("8/8/8/8/8/8/8/8 w - -")
    board(kingless)  # drawn as it is
    with pytest.raises(ValueError, match="check=True needs a valid position"):
        board(kingless, check=True)


def test_colours_are_escaped():
    svg = board(Board(), squares={"e4": '"/><script/>'})
    root = ET.fromstring(svg)
    assert root.find(f".//{SVG}script") is None
