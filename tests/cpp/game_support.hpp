// Games from FEN text for the tests of the layers above the rules.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "rules/game.hpp"
#include "test_support.hpp"

namespace vorlin::support {

// A refused FEN ends the test with its message rather than playing on from nothing.
inline Game game_of(std::string_view fen) {
    Result<GameStart> start = read_game_fen(slider_tables(), fen);
    if (!start) throw std::runtime_error("test FEN refused: " + start.error().message);
    return Game(slider_tables(), std::move(*start));
}

}  // namespace vorlin::support
