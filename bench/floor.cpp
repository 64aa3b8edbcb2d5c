// The CPython floor of four entry points of vorlin_chess: the same chess work, done by
// the same core, behind the cheapest binding we know. Each entry point takes CPython's
// cheapest calling convention for its arguments (METH_O or METH_NOARGS), checks only
// what keeps it from crashing, and builds its result the cheapest way: move texts made
// once per generator and handed out by reference, FEN text copied into a new ASCII str
// in one allocation. What a call of ours costs beyond its floor is the price of our
// binding: argument matching, borrow counting, the exception guard.
//
//     Position(fen)            a position, built by the core from FEN text
//     Generator()              the slider tables and the cache of move texts
//     generator.moves(pos)     the legal moves as a new list of str
//     pos.fen()                the FEN text as a new str
//     pos.push(text)           reads, checks and makes the move
//     pos.pop()                takes the newest move back
//
// Beside them, the bare cost of the same results with no chess work at all, which no
// binding of any chess core can go below: a list of texts handed over beforehand
// (keep_texts), a str of the FEN text stored at construction, a push that only reads the
// four characters of its text, a pop that does nothing.
//
//     generator.bare_moves(pos), pos.bare_fen(), pos.bare_push(text), pos.bare_pop()
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <memory>
#include <new>

#include "board/board.hpp"
#include "board/make_move.hpp"
#include "chess_move/chess_move.hpp"
#include "move_generator/move_generator.hpp"

namespace {

using vorlin::Board;

// The two types, made once at import and kept for the life of the process.
PyTypeObject* position_type = nullptr;
PyTypeObject* generator_type = nullptr;

struct PositionObject {
    PyObject_HEAD
    Board board;
    vorlin::FenText fen;  // as written at construction
    PyObject* texts;      // a tuple of the last moves() result, or null
    unsigned last_read;   // what bare_push read
};

struct GeneratorObject {
    PyObject_HEAD
    vorlin::SliderTables* tables;
    std::array<PyObject*, 64 * 64 * 5>* texts;
};

PyObject* fail(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    return nullptr;
}

PyObject* position_new(PyTypeObject* type, PyObject* args, PyObject*) {
    const char* fen;
    if (!PyArg_ParseTuple(args, "s", &fen)) return nullptr;
    try {
        vorlin::Result<Board> board = vorlin::board_from_fen(fen);
        if (!board) return fail(PyExc_ValueError, board.error().message.c_str());
        PyObject* obj = type->tp_alloc(type, 0);
        if (!obj) return nullptr;
        auto* self = reinterpret_cast<PositionObject*>(obj);
        new (&self->board) Board(std::move(*board));
        self->fen = vorlin::write_fen(self->board);
        self->texts = nullptr;
        return obj;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

void position_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<PositionObject*>(obj);
    Py_XDECREF(self->texts);
    self->board.~Board();
    PyTypeObject* type = Py_TYPE(obj);
    type->tp_free(obj);
    Py_DECREF(type);
}

PyObject* ascii_str(const vorlin::FenText& fen) {
    PyObject* text = PyUnicode_New(Py_ssize_t(fen.size), 127);
    if (!text) return nullptr;
    std::memcpy(PyUnicode_DATA(text), fen.chars.data(), fen.size);
    return text;
}

PyObject* position_fen(PyObject* obj, PyObject*) {
    return ascii_str(vorlin::write_fen(reinterpret_cast<PositionObject*>(obj)->board));
}

PyObject* position_bare_fen(PyObject* obj, PyObject*) {
    return ascii_str(reinterpret_cast<PositionObject*>(obj)->fen);
}

PyObject* position_bare_push(PyObject* obj, PyObject* arg) {
    Py_ssize_t size;
    const char* chars = PyUnicode_AsUTF8AndSize(arg, &size);
    if (!chars) return nullptr;
    if (size < 4) return fail(PyExc_ValueError, "move text too short");
    unsigned read = 0;
    for (int i = 0; i < 4; ++i) read = read << 8 | static_cast<unsigned char>(chars[i]);
    reinterpret_cast<PositionObject*>(obj)->last_read = read;
    Py_RETURN_NONE;
}

PyObject* position_bare_pop(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyObject* position_push(PyObject* obj, PyObject* arg) {
    Board& board = reinterpret_cast<PositionObject*>(obj)->board;
    Py_ssize_t size;
    const char* chars = PyUnicode_AsUTF8AndSize(arg, &size);
    if (!chars) return nullptr;
    try {
        vorlin::Result<vorlin::ChessMove> move =
            vorlin::parse_move(std::string_view(chars, std::size_t(size)));
        if (!move) return fail(PyExc_ValueError, move.error().message.c_str());
        if (vorlin::Result<void> ok = vorlin::check_move(board, *move); !ok)
            return fail(PyExc_ValueError, ok.error().message.c_str());
        vorlin::reserve_history(board);
        vorlin::make_move(board, *move);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    Py_RETURN_NONE;
}

PyObject* position_pop(PyObject* obj, PyObject*) {
    Board& board = reinterpret_cast<PositionObject*>(obj)->board;
    if (board.history.empty()) return fail(PyExc_IndexError, "pop from empty move history");
    vorlin::unmake_move(board);
    Py_RETURN_NONE;
}

PyObject* generator_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) return nullptr;
    auto* self = reinterpret_cast<GeneratorObject*>(obj);
    try {
        self->tables = new vorlin::SliderTables();
        self->texts = new std::array<PyObject*, 64 * 64 * 5>{};
    } catch (const std::bad_alloc&) {
        Py_DECREF(obj);
        return PyErr_NoMemory();
    }
    return obj;
}

void generator_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<GeneratorObject*>(obj);
    if (self->texts)
        for (PyObject* text : *self->texts) Py_XDECREF(text);
    delete self->texts;
    delete self->tables;
    PyTypeObject* type = Py_TYPE(obj);
    type->tp_free(obj);
    Py_DECREF(type);
}

PyObject* generator_moves(PyObject* obj, PyObject* arg) {
    if (Py_TYPE(arg) != position_type) return fail(PyExc_TypeError, "a Position is needed");
    auto* self = reinterpret_cast<GeneratorObject*>(obj);
    vorlin::MoveList moves;
    try {
        vorlin::legal_moves(*self->tables, reinterpret_cast<PositionObject*>(arg)->board, moves);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    PyObject* list = PyList_New(Py_ssize_t(moves.size()));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < moves.size(); ++i) {
        const vorlin::ChessMove m = moves[i];
        const int promotion = m.is_promotion() ? m.flag() - vorlin::PROMOTE_KNIGHT + 1 : 0;
        PyObject*& text = (*self->texts)[std::size_t(m.from() + 64 * m.to() + 4096 * promotion)];
        if (!text) {
            const vorlin::MoveText t = vorlin::move_text(m);
            text = PyUnicode_FromStringAndSize(t.chars.data(), t.size);
            if (!text) {
                Py_DECREF(list);
                return nullptr;
            }
        }
        PyList_SET_ITEM(list, Py_ssize_t(i), Py_NewRef(text));
    }
    return list;
}

// Keeps the texts of a list, for bare_moves; not timed.
PyObject* position_keep_texts(PyObject* obj, PyObject* arg) {
    PyObject* texts = PySequence_Tuple(arg);
    if (!texts) return nullptr;
    Py_XSETREF(reinterpret_cast<PositionObject*>(obj)->texts, texts);
    Py_RETURN_NONE;
}

PyObject* generator_bare_moves(PyObject*, PyObject* arg) {
    if (Py_TYPE(arg) != position_type) return fail(PyExc_TypeError, "a Position is needed");
    PyObject* texts = reinterpret_cast<PositionObject*>(arg)->texts;
    if (!texts) return fail(PyExc_RuntimeError, "keep_texts() has not been called on it");
    const Py_ssize_t n = PyTuple_GET_SIZE(texts);
    PyObject* list = PyList_New(n);
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i)
        PyList_SET_ITEM(list, i, Py_NewRef(PyTuple_GET_ITEM(texts, i)));
    return list;
}

PyMethodDef POSITION_METHODS[] = {
    {"fen", position_fen, METH_NOARGS, nullptr},
    {"push", position_push, METH_O, nullptr},
    {"pop", position_pop, METH_NOARGS, nullptr},
    {"bare_fen", position_bare_fen, METH_NOARGS, nullptr},
    {"bare_push", position_bare_push, METH_O, nullptr},
    {"bare_pop", position_bare_pop, METH_NOARGS, nullptr},
    {"keep_texts", position_keep_texts, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot POSITION_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(position_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(position_dealloc)},
    {Py_tp_methods, POSITION_METHODS},
    {0, nullptr},
};

PyType_Spec POSITION_SPEC = {
    .name = "vorlin_floor.Position",
    .basicsize = int(sizeof(PositionObject)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = POSITION_SLOTS,
};

PyMethodDef GENERATOR_METHODS[] = {
    {"moves", generator_moves, METH_O, nullptr},
    {"bare_moves", generator_bare_moves, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot GENERATOR_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(generator_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(generator_dealloc)},
    {Py_tp_methods, GENERATOR_METHODS},
    {0, nullptr},
};

PyType_Spec GENERATOR_SPEC = {
    .name = "vorlin_floor.Generator",
    .basicsize = int(sizeof(GeneratorObject)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = GENERATOR_SLOTS,
};

PyModuleDef MODULE = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "vorlin_floor",
    .m_doc = "The CPython floor of vorlin_chess's entry points, for the benchmarks.",
    .m_size = -1,
    .m_methods = nullptr,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

// Adds a type made from its slot description to the module and returns it, or null.
PyTypeObject* add_type(PyObject* module, const char* name, PyType_Spec* slots) {
    PyObject* type = PyType_FromSpec(slots);
    if (!type) return nullptr;
    if (PyModule_AddObjectRef(module, name, type) < 0) {
        Py_DECREF(type);
        return nullptr;
    }
    return reinterpret_cast<PyTypeObject*>(type);  // our reference lives with the process
}

}  // namespace

PyMODINIT_FUNC PyInit_vorlin_floor() {
    PyObject* module = PyModule_Create(&MODULE);
    if (!module) return nullptr;
    position_type = add_type(module, "Position", &POSITION_SPEC);
    generator_type = position_type ? add_type(module, "Generator", &GENERATOR_SPEC) : nullptr;
    if (!generator_type) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
