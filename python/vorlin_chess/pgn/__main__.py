"""python -m vorlin_chess.pgn: the command."""

from vorlin_chess.pgn import main

main()
