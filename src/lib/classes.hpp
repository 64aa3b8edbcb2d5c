// The two Python classes. Their type objects are made once per process, at the first
// import, and live until the process ends.
#pragma once

#include "board/board.hpp"
#include "lib/binding.hpp"

namespace vorlin::py {

struct BoardObject {
    PyObject_HEAD
    Board board;
    BorrowCounter borrow;
};

// The class objects, made on the first call; null with an exception set on failure.
PyTypeObject* board_type();
PyTypeObject* move_generator_type();

// `obj` as a Board, or null with TypeError set ("... cannot be converted to 'Board'").
BoardObject* as_board(PyObject* obj, const char* param);

}  // namespace vorlin::py
