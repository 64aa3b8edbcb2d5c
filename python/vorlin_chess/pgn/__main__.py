"""python -m vorlin_chess.pgn: the command."""

from vorlin_chess.pgn import main

if __name__ == "__main__":
    main()
