# Stubs of the private extension vorlin_chess._native, imported by the helper modules:
# the game layer (vorlin_chess.outcome, vorlin_chess.game), the PGN reader of
# vorlin_chess.pgn, and the encodings and games of vorlin_chess.planes, vorlin_chess.policy
# and vorlin_chess.env.
import enum
from collections.abc import Buffer, Callable, Iterable, Mapping, Sequence
from typing import Any, SupportsIndex, final

from vorlin_chess import Board, MoveGenerator
from vorlin_chess.game import Game as Game
from vorlin_chess.outcome import Outcome

class Termination(enum.IntEnum):
    CHECKMATE = 0
    STALEMATE = 1
    INSUFFICIENT_MATERIAL = 2
    SEVENTYFIVE_MOVES = 3
    FIVEFOLD_REPETITION = 4
    FIFTY_MOVES = 5
    THREEFOLD_REPETITION = 6
    PLY_CAP = 7
    ILLEGAL_ACTION = 8

# The vocabulary shared with the core: the standard start in six fields, the piece letters
# in plane order (P N B R Q K p n b r q k), the sizes of the move layouts ("vorlin",
# "alphazero", "leela") and the plane counts of the encodings ("planes", "chess_v6",
# "alphazero"); the mappings are read-only.
START_FEN: str
PIECE_LETTERS: str
ACTION_COUNTS: Mapping[str, int]
PLANE_COUNTS: Mapping[str, int]

def is_check(board: Board, generate: MoveGenerator) -> bool: ...
def outcome(
    board: Board,
    generate: MoveGenerator,
    positions: Iterable[Board | str] = (),
    legal_moves: Sequence[str] | None = None,
) -> Outcome: ...

# The PGN reader of vorlin_chess.pgn.
@final
class PgnReader:
    def __new__(
        cls,
        comments: bool,
        headers_filter: Callable[[Mapping[str, str]], object] | None,
        fens: bool,
        first_number: int,
        first_offset: int,
        annotations: bool,
        game_class: type[Any],
        problem_class: type[Any],
    ) -> PgnReader: ...
    def feed(self, data: Buffer) -> list[Any]: ...
    def finish(self) -> list[Any]: ...
    def skip_all(self) -> None: ...

def pgn_san(fen: str | None, moves: Sequence[str]) -> tuple[str, list[str]]: ...
def planes_into(boards: Sequence[Board], out: Any) -> None: ...
def policy_index(move: str) -> int: ...
def policy_move(index: SupportsIndex) -> str: ...
def policy_mask_into(moves: Sequence[str], out: Any) -> None: ...
def placement_planes_into(fens: Sequence[str], out: Any) -> None: ...
def masks_into(boards: Sequence[Board], leela: bool, out: Any) -> None: ...
def index_of(board: Board, move: str, leela: bool) -> int: ...
def move_of(board: Board, index: SupportsIndex, leela: bool) -> str: ...
def game_observations_into(games: Sequence[Game], alphazero: bool, out: Any) -> None: ...
def conversion_into(
    starts: Sequence[str | None],
    moves: Sequence[Sequence[str]],
    encoding: str | None,
    move_layout: str,
    observations: Any,
    move_indices: Any,
    turns: Any,
) -> bytes: ...

@final
class VectorEnv:
    def __new__(
        cls, num_envs: SupportsIndex, max_plies: SupportsIndex, auto_reset: bool
    ) -> VectorEnv: ...
    def reset(self) -> None: ...
    def reset_game(self, index: SupportsIndex) -> None: ...
    def observe_into(self, out: Any, alphazero: bool, games: Any = None) -> None: ...
    def observe_game_into(
        self, index: SupportsIndex, observer: SupportsIndex, out: Any
    ) -> None: ...
    def mask_into(self, out: Any, incremental: bool = False) -> None: ...
    def mask_game_into(self, index: SupportsIndex, out: Any) -> None: ...
    def step_into(
        self,
        actions: Any,
        rewards: Any,
        terminations: Any,
        truncations: Any,
        final_observations: Any = None,
        alphazero: bool = False,
        observations: Any = None,
    ) -> None: ...
    def step_game(
        self, index: SupportsIndex, action: SupportsIndex
    ) -> tuple[float, float, bool, bool]: ...
    def players_into(self, out: Any) -> None: ...
    def random_actions_into(self, uniforms: Any, out: Any) -> None: ...
    def game_info(self, index: SupportsIndex) -> tuple[str, list[int], str | None, int, bool]: ...
    def status_into(self, plies: Any, ends: Any, truncated: Any) -> None: ...
    def reset_games(self, mask: Any = None, fens: str | Sequence[str] | None = None) -> None: ...
    def forfeit(self, mask: Any) -> None: ...

# The tree search of vorlin_chess.search.
@final
class Search:
    def __new__(
        cls,
        alphazero: bool,
        leela: bool,
        c_puct: float,
        fpu_reduction: float,
        dirichlet_alpha: float,
        dirichlet_fraction: float,
        batch_size: int,
        claim_draw: bool,
        seed: int,
        leaves: int,
    ) -> Search: ...
    def run(
        self,
        games: tuple[Game, ...],
        simulations: int,
        root_noise: bool,
        gumbel: bool,
        considered_actions: int,
        observations: Any,
        masks: Any,
        evaluate: Callable[[int], tuple[Any, Any]],
        seeds: tuple[int, ...] | None,
    ) -> tuple[list[str], bytearray, bytearray, bytearray]: ...

# The games in flight of a self-play worker, behind vorlin_chess._native_play.
@final
class SelfPlay:
    def __new__(
        cls,
        start: Game,
        move_layout: str,
        max_plies: SupportsIndex,
        claim_draw: bool,
        encoding: str,
        compact: tuple[tuple[int, ...], tuple[int, ...], tuple[int, ...]],
    ) -> SelfPlay: ...
    def add(self, number: SupportsIndex, state: tuple[int, ...]) -> bool: ...
    def step(self) -> None: ...
    def step_indices(self, indices: Any) -> None: ...
    def finished(self) -> list[tuple[int, int, int, int]]: ...
    def record(self, index: SupportsIndex) -> tuple[bytearray, bytearray, bytearray, bytearray]: ...
    def clear_finished(self) -> None: ...
    def observe_into(self, out: Any) -> None: ...
    def masks_into(self, out: Any) -> None: ...
    def game(self, row: SupportsIndex) -> Game: ...
