// What the features of vorlin_chess._native share: the Board class of vorlin_chess, the
// slider tables, and one registration function per feature.
#pragma once

#include <optional>

#include "binding/binding.hpp"
#include "binding/board_object.hpp"
#include "move_generator/attacks.hpp"
#include "rules/game.hpp"
#include "zobrist/zobrist.hpp"

namespace vorlin::py::native {

// `obj` as a vorlin_chess.Board (that exact class), or null with TypeError set
// ("[argument 'param': ]'<type>' object cannot be converted to 'Board'").
BoardObject* as_board(PyObject* obj, const char* param);

// vorlin_chess.Board itself, for making new boards through the class.
PyTypeObject* board_class();

// Whether `obj` is a vorlin_chess.MoveGenerator; sets TypeError when it is not.
bool check_generator(PyObject* obj, const char* param);

// A vorlin_chess.game.Game read in place: its game and its borrow counter.
struct GameParts {
    Game* game;
    BorrowCounter* borrow;
};
// `obj`'s parts when it is a vorlin_chess.game.Game (that exact class), or nulls with
// TypeError set.
GameParts as_game(PyObject* obj, const char* param);

// A new vorlin_chess.game.Game holding a copy of `game`, or null with an exception set.
PyObject* new_game_object(const Game& game);

// A vorlin_chess.outcome.Outcome with these fields, or null with an exception set.
PyObject* new_outcome(std::optional<Termination> termination, std::optional<Color> winner,
                      int repetitions, bool check);

// The attack tables, made at import and only read afterwards.
const SliderTables& slider_tables();

// Key tables for boards made here, made at import and kept until the process ends: the
// handle counts no references, so copying it costs nothing.
ZobristKeys key_tables();

// Each feature adds its functions or classes to the module; false with an exception set.
bool register_outcome_functions(PyObject* module);
bool register_game_type(PyObject* module);
bool register_pgn_reader(PyObject* module);
bool register_vector_env_type(PyObject* module);
bool register_encoding_functions(PyObject* module);
bool register_observation_functions(PyObject* module);
bool register_search_type(PyObject* module);
bool register_conversion_functions(PyObject* module);
bool register_self_play_type(PyObject* module);

}  // namespace vorlin::py::native
