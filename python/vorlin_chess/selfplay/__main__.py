"""python -m vorlin_chess.selfplay: the command."""

from vorlin_chess.selfplay import main

if __name__ == "__main__":
    main()
