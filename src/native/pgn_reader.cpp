// The Python class PgnReader of vorlin_chess._native: the native PGN reader, fed chunks
// of bytes, handing back the games each chunk completes as vorlin_chess.pgn's PgnGame.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "native/native.hpp"
#include "notation/pgn.hpp"

namespace vorlin::py::native {

namespace {

// A str from UTF-8 text that the tokenizer has made valid.
PyRef text(std::string_view utf8) {
    return checked(PyUnicode_FromStringAndSize(utf8.data(), Py_ssize_t(utf8.size())));
}

PyRef number(std::uint64_t value) { return checked(PyLong_FromUnsignedLongLong(value)); }

// The strs of short texts that come back game after game (tag names, most tag values,
// SAN), made once and shared: a direct-mapped table, where a text that is not found
// takes its slot.
class TextCache {
public:
    static constexpr std::size_t SLOTS = 4096;
    static constexpr std::size_t LONGEST = 32;
    static constexpr std::size_t SAN_SLOTS = 1 << 14;  // the SAN of a file is some thousands

    // A new reference to the str of the UTF-8 text.
    PyObject* get(std::string_view utf8) {
        if (utf8.size() > LONGEST) return text(utf8).release();
        std::uint64_t hash = 0xcbf29ce484222325u;  // FNV-1a
        for (char c : utf8) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
        Slot& slot = slots_[(hash ^ (hash >> 29)) & (SLOTS - 1)];
        if (!slot.str || std::string_view(slot.key.data(), slot.size) != utf8) {
            slot.str = text(utf8);
            std::copy(utf8.begin(), utf8.end(), slot.key.begin());
            slot.size = std::uint8_t(utf8.size());
        }
        return Py_NewRef(slot.str.get());
    }

    // A new reference to the str of a start position: most games share the last one.
    PyObject* fen(std::string_view utf8) {
        if (!last_fen_str_ || last_fen_ != utf8) {
            last_fen_str_ = text(utf8);
            last_fen_.assign(utf8);
        }
        return Py_NewRef(last_fen_str_.get());
    }

    // A new reference to the str of a SAN text: up to 8 bytes are their own key.
    PyObject* san(std::string_view ascii) {
        if (ascii.size() > 8) return get(ascii);
        std::uint64_t key = 0;
        for (std::size_t i = 0; i < ascii.size(); ++i)
            key |= std::uint64_t(static_cast<unsigned char>(ascii[i])) << (8 * i);
        SanSlot& slot = san_slots_[((key * 0x9E3779B97F4A7C15u) >> 40) & (SAN_SLOTS - 1)];
        if (!slot.str || slot.key != key) {
            slot.str = ascii_string(ascii);
            slot.key = key;
        }
        return Py_NewRef(slot.str.get());
    }

private:
    struct SanSlot {
        PyRef str;
        std::uint64_t key = 0;
    };
    std::unique_ptr<SanSlot[]> san_slots_ = std::make_unique<SanSlot[]>(SAN_SLOTS);
    std::string last_fen_;
    PyRef last_fen_str_;
    struct Slot {
        PyRef str;
        std::array<char, LONGEST> key{};
        std::uint8_t size = 0;
    };
    std::unique_ptr<Slot[]> slots_ = std::make_unique<Slot[]>(SLOTS);
};

constexpr std::array<const char*, 13> GAME_FIELDS = {
    "number", "offset", "line",     "headers", "fen",   "moves", "san",
    "result", "errors", "comments", "fens",    "evals", "clocks"};
constexpr std::array<const char*, 2> PROBLEM_FIELDS = {"ply", "message"};

// A class whose instances are made here field by field: a class with __slots__ (a slots
// dataclass) whose fields are writable object slots, each written once into the zeroed
// instance that tp_alloc makes, as the dataclass's own __init__ would set them.
template <std::size_t N>
class SlotsClass {
public:
    // False with TypeError set when `cls` is not such a class.
    bool find(PyObject* cls, const char* param, const std::array<const char*, N>& fields) {
        if (!PyType_Check(cls)) {
            conversion_error(cls, param, "type");
            return false;
        }
        auto* type = reinterpret_cast<PyTypeObject*>(cls);
        for (std::size_t i = 0; i < N; ++i) {
            PyRef descriptor = PyRef::steal(PyObject_GetAttrString(cls, fields[i]));
            // A slot of the class or of a base: its offset holds in the class's layout.
            auto* slot = descriptor && PyObject_TypeCheck(descriptor.get(), &PyMemberDescr_Type)
                             ? reinterpret_cast<PyMemberDescrObject*>(descriptor.get())
                             : nullptr;
            const PyMemberDef* member =
                slot && PyType_IsSubtype(type, slot->d_common.d_type) ? slot->d_member : nullptr;
            if (!member || member->type != Py_T_OBJECT_EX || (member->flags & Py_READONLY)) {
                PyErr_Clear();
                PyErr_Format(PyExc_TypeError, "argument '%s': %s has no slot '%s'", param,
                             type->tp_name, fields[i]);
                return false;
            }
            offsets_[i] = member->offset;
        }
        type_ = PyRef::steal(Py_NewRef(cls));
        return true;
    }

    // A new instance holding `values` (taken over).
    PyRef make(std::array<PyRef, N>& values) const {
        auto* type = reinterpret_cast<PyTypeObject*>(type_.get());
        PyRef obj = checked(type->tp_alloc(type, 0));
        char* const base = reinterpret_cast<char*>(obj.get());
        for (std::size_t i = 0; i < N; ++i)
            *reinterpret_cast<PyObject**>(base + offsets_[i]) = values[i].release();
        return obj;
    }

private:
    PyRef type_;
    std::array<Py_ssize_t, N> offsets_{};
};

class PythonReader final : public PgnReader {
public:
    PythonReader(const SliderTables& tables, Options options, PyObject* headers_filter,
                 SlotsClass<GAME_FIELDS.size()> game_class,
                 SlotsClass<PROBLEM_FIELDS.size()> problem_class)
        : PgnReader(tables, options),
          filter_(headers_filter == Py_None ? PyRef() : PyRef::steal(Py_NewRef(headers_filter))),
          game_class_(std::move(game_class)),
          problem_class_(std::move(problem_class)),
          comments_(options.comments),
          fens_(options.fens),
          annotations_(options.annotations) {}

    void skip_all() { skip_all_ = true; }
    bool failed() const { return failed_; }

    // The games completed since the last call (PgnGames, or offsets when skipping all).
    PyRef take() {
        PyRef games = std::move(games_);
        return games ? std::move(games) : checked(PyList_New(0));
    }

private:
    bool accept(const PgnRecord& game) override {
        if (failed_) return false;
        if (skip_all_) {
            append(number(game.offset));
            return false;
        }
        headers_ = PyRef();
        if (!filter_) return true;
        headers_ = headers(game);
        PyRef verdict = PyRef::steal(PyObject_CallOneArg(filter_.get(), headers_.get()));
        const int keep = verdict ? PyObject_IsTrue(verdict.get()) : -1;
        // The exception stays set; the reader ignores the rest and feed() raises it.
        if (keep < 0) failed_ = true;
        return keep > 0;
    }

    void deliver(PgnRecord& game) override {
        if (failed_) return;
        PyRef tags = headers_ ? std::move(headers_) : headers(game);
        PyRef moves = checked(PyList_New(Py_ssize_t(game.moves.size())));
        PyRef san = checked(PyList_New(Py_ssize_t(game.san.size())));
        for (std::size_t i = 0; i < game.moves.size(); ++i) {
            PyList_SET_ITEM(moves.get(), Py_ssize_t(i), move_text_of(game.moves[i]));
            PyList_SET_ITEM(san.get(), Py_ssize_t(i), texts_.san(game.san[i].view()));
        }
        PyRef errors = checked(PyList_New(Py_ssize_t(game.errors.size())));
        for (std::size_t i = 0; i < game.errors.size(); ++i) {
            std::array<PyRef, 2> problem = {number(game.errors[i].first),
                                            text(game.errors[i].second)};
            PyList_SET_ITEM(errors.get(), Py_ssize_t(i), problem_class_.make(problem).release());
        }
        PyRef comments = comments_ ? comment_lists(game) : PyRef::steal(Py_NewRef(Py_None));
        PyRef fens = PyRef::steal(Py_NewRef(Py_None));
        if (fens_) {
            fens = checked(PyList_New(Py_ssize_t(game.fens.size())));
            for (std::size_t i = 0; i < game.fens.size(); ++i)
                PyList_SET_ITEM(fens.get(), Py_ssize_t(i),
                                ascii_string(game.fens[i].view()).release());
        }
        std::array<PyRef, GAME_FIELDS.size()> fields = {
            number(game.number),
            number(game.offset),
            number(game.line),
            std::move(tags),
            PyRef::steal(texts_.fen(game.fen)),
            std::move(moves),
            std::move(san),
            PyRef::steal(texts_.get(game.result)),
            std::move(errors),
            std::move(comments),
            std::move(fens),
            annotations_ ? evals(game) : PyRef::steal(Py_NewRef(Py_None)),
            annotations_ ? clocks(game) : PyRef::steal(Py_NewRef(Py_None)),
        };
        append(game_class_.make(fields));
    }

    PyRef headers(const PgnRecord& game) {
        PyRef dict = checked(PyDict_New());
        for (const auto& [name, value] : game.tags) {
            PyRef key = PyRef::steal(texts_.get(name)), item = PyRef::steal(texts_.get(value));
            if (PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) throw ApiCallFailed{};
        }
        return dict;
    }

    static PyRef comment_lists(const PgnRecord& game) {
        PyRef lists = checked(PyList_New(Py_ssize_t(game.comments.size())));
        for (std::size_t i = 0; i < game.comments.size(); ++i) {
            const auto& texts = game.comments[i];
            PyRef list = checked(PyList_New(Py_ssize_t(texts.size())));
            for (std::size_t k = 0; k < texts.size(); ++k)
                PyList_SET_ITEM(list.get(), Py_ssize_t(k), text(texts[k]).release());
            PyList_SET_ITEM(lists.get(), Py_ssize_t(i), list.release());
        }
        return lists;
    }

    // One item per move: None, or (centipawns, None) or (None, mate).
    static PyRef evals(const PgnRecord& game) {
        PyRef list = checked(PyList_New(Py_ssize_t(game.evals.size())));
        for (std::size_t i = 0; i < game.evals.size(); ++i) {
            PyRef item = PyRef::steal(Py_NewRef(Py_None));
            if (const auto& eval = game.evals[i]) {
                PyRef value = checked(PyLong_FromLongLong(eval->value));
                PyRef none = PyRef::steal(Py_NewRef(Py_None));
                item = checked(eval->mate ? PyTuple_Pack(2, none.get(), value.get())
                                          : PyTuple_Pack(2, value.get(), none.get()));
            }
            PyList_SET_ITEM(list.get(), Py_ssize_t(i), item.release());
        }
        return list;
    }

    // One item per move: None, or the seconds of the clock.
    static PyRef clocks(const PgnRecord& game) {
        PyRef list = checked(PyList_New(Py_ssize_t(game.clocks.size())));
        for (std::size_t i = 0; i < game.clocks.size(); ++i) {
            const auto& clock = game.clocks[i];
            PyRef item =
                clock ? checked(PyFloat_FromDouble(*clock)) : PyRef::steal(Py_NewRef(Py_None));
            PyList_SET_ITEM(list.get(), Py_ssize_t(i), item.release());
        }
        return list;
    }

    void append(PyRef item) {
        if (!games_) games_ = checked(PyList_New(0));
        if (PyList_Append(games_.get(), item.get()) < 0) throw ApiCallFailed{};
    }

    // A new reference to the text of m, made once per reader.
    PyObject* move_text_of(ChessMove m) {
        const int promotion = m.is_promotion() ? m.flag() - PROMOTE_KNIGHT + 1 : 0;
        PyRef& cached = move_texts_[std::size_t(m.from() + 64 * m.to() + 4096 * promotion)];
        if (!cached) cached = ascii_string(move_text(m).view());
        return Py_NewRef(cached.get());
    }

    PyRef filter_;
    SlotsClass<GAME_FIELDS.size()> game_class_;
    SlotsClass<PROBLEM_FIELDS.size()> problem_class_;
    bool comments_, fens_, annotations_;
    bool skip_all_ = false;
    bool failed_ = false;
    PyRef headers_;  // the tags of the game being read, when the filter has seen them
    PyRef games_;
    std::array<PyRef, 64 * 64 * 5> move_texts_{};
    TextCache texts_;
};

struct ReaderObject {
    PyObject_HEAD
    std::unique_ptr<PythonReader> reader;
    BorrowCounter borrow;
    bool broken;  // a call failed half-way: the reader's state is unknown
};

constexpr auto NEW = describe(
    "PgnReader", "__new__", EntryKind::CONSTRUCTOR,
    std::array{Parameter{"comments"}, Parameter{"headers_filter"}, Parameter{"fens"},
               Parameter{"first_number"}, Parameter{"first_offset"}, Parameter{"annotations"},
               Parameter{"game_class"}, Parameter{"problem_class"}});
constexpr auto FEED =
    describe("PgnReader", "feed", EntryKind::METHOD, std::array{Parameter{"data"}});
constexpr auto FINISH =
    describe("PgnReader", "finish", EntryKind::METHOD, std::array<Parameter, 0>{});
constexpr auto SKIP_ALL =
    describe("PgnReader", "skip_all", EntryKind::METHOD, std::array<Parameter, 0>{});

// Runs `body(reader)` under an exclusive borrow (a headers filter that calls back into
// its own reader is refused), and marks the reader broken when the body fails.
template <class Body>
PyObject* with_reader(PyObject* obj, Body&& body) {
    auto* self = reinterpret_cast<ReaderObject*>(obj);
    BorrowGuard borrow = BorrowGuard::take(self->borrow, BorrowGuard::EXCLUSIVE);
    if (!borrow) return nullptr;
    if (self->broken) {
        PyErr_SetString(PyExc_RuntimeError, "the PGN reader failed earlier and cannot go on");
        return nullptr;
    }
    self->broken = true;
    PyObject* result = body(*self->reader);
    self->broken = !result;
    return result;
}

PyObject* reader_feed(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 1> arg;
        if (!match_arguments(FEED, args, std::size_t(nargs), kwnames, arg)) return nullptr;
        Py_buffer view;
        if (PyObject_GetBuffer(arg[0], &view, PyBUF_SIMPLE) < 0) return nullptr;
        std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> release(&view, PyBuffer_Release);
        return with_reader(obj, [&](PythonReader& reader) -> PyObject* {
            reader.feed({static_cast<const char*>(view.buf), std::size_t(view.len)});
            return reader.failed() ? nullptr : reader.take().release();
        });
    });
}

PyObject* reader_finish(PyObject* obj, PyObject*) {
    return guarded([&]() -> PyObject* {
        return with_reader(obj, [](PythonReader& reader) -> PyObject* {
            reader.finish();
            return reader.failed() ? nullptr : reader.take().release();
        });
    });
}

PyObject* reader_skip_all(PyObject* obj, PyObject*) {
    return guarded([&]() -> PyObject* {
        return with_reader(obj, [](PythonReader& reader) -> PyObject* {
            reader.skip_all();
            Py_RETURN_NONE;
        });
    });
}

PyObject* reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 8> arg;
        if (!match_arguments(NEW, args, kwargs, arg)) return nullptr;
        SlotsClass<GAME_FIELDS.size()> game_class;
        SlotsClass<PROBLEM_FIELDS.size()> problem_class;
        if (!game_class.find(arg[6], NEW.names[6], GAME_FIELDS) ||
            !problem_class.find(arg[7], NEW.names[7], PROBLEM_FIELDS))
            return nullptr;
        const int comments = PyObject_IsTrue(arg[0]);
        const int fens = PyObject_IsTrue(arg[2]);
        const int annotations = PyObject_IsTrue(arg[5]);
        if (comments < 0 || fens < 0 || annotations < 0) return nullptr;
        if (arg[1] != Py_None && !PyCallable_Check(arg[1])) {
            conversion_error(arg[1], NEW.names[1], "callable");
            return nullptr;
        }
        PgnReader::Options options{
            .comments = comments > 0, .fens = fens > 0, .annotations = annotations > 0};
        options.first_number = PyLong_AsUnsignedLongLong(arg[3]);
        if (PyErr_Occurred()) return nullptr;
        options.first_offset = PyLong_AsUnsignedLongLong(arg[4]);
        if (PyErr_Occurred()) return nullptr;
        auto reader = std::make_unique<PythonReader>(
            slider_tables(), options, arg[1], std::move(game_class), std::move(problem_class));
        PyObject* obj = type->tp_alloc(type, 0);
        if (!obj) return nullptr;
        auto* self = reinterpret_cast<ReaderObject*>(obj);
        new (&self->reader) std::unique_ptr<PythonReader>(std::move(reader));
        new (&self->borrow) BorrowCounter(0);
        self->broken = false;
        return obj;
    });
}

void reader_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<ReaderObject*>(obj);
    self->reader.~unique_ptr();
    self->borrow.~BorrowCounter();
    PyTypeObject* type = Py_TYPE(obj);
    type->tp_free(obj);
    Py_DECREF(type);
}

constexpr auto PGN_SAN = describe("_native", "pgn_san", EntryKind::STATIC_METHOD,
                                  std::array{Parameter{"fen"}, Parameter{"moves"}});

// pgn_san(fen, moves): the six-field start position of a FEN tag's text (None: the
// standard start), and the SAN of each move (coordinate text) played from it.
PyObject* pgn_san(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 2> arg;
        if (!match_arguments(PGN_SAN, args, std::size_t(nargs), kwnames, arg)) return nullptr;
        Result<GameStart> start = arg[0] == Py_None ? read_game_fen(slider_tables(), START_FEN)
                                                    : Result<GameStart>(value_failure(""));
        if (arg[0] != Py_None) {
            auto fen = text_argument(arg[0], PGN_SAN.names[0]);
            if (!fen) return nullptr;
            start = read_fen_tag(slider_tables(), *fen);
        }
        if (!start) return raise_failure(start.error());
        PyRef sequence =
            checked(PySequence_Fast(arg[1], "argument 'moves' must be a sequence of str"));
        const Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence.get());
        std::vector<ChessMove> moves;
        moves.reserve(std::size_t(count));
        for (Py_ssize_t i = 0; i < count; ++i) {
            auto move =
                text_argument(PySequence_Fast_GET_ITEM(sequence.get(), i), PGN_SAN.names[1]);
            if (!move) return nullptr;
            Result<ChessMove> parsed = parse_move(*move);
            if (!parsed) return raise_failure(parsed.error());
            moves.push_back(*parsed);
        }
        Game game(slider_tables(), *start);
        PyRef fen = ascii_string(game.start_fen().view());
        Result<std::vector<SanText>> san = san_of_moves(slider_tables(), std::move(*start), moves);
        if (!san) return raise_failure(san.error());
        PyRef list = checked(PyList_New(Py_ssize_t(san->size())));
        for (std::size_t i = 0; i < san->size(); ++i)
            PyList_SET_ITEM(list.get(), Py_ssize_t(i), ascii_string((*san)[i].view()).release());
        return checked(PyTuple_Pack(2, fen.get(), list.get())).release();
    });
}

PyMethodDef MODULE_FUNCTIONS[] = {
    {"pgn_san", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pgn_san)),
     METH_FASTCALL | METH_KEYWORDS, PGN_SAN.doc.c_str()},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef READER_METHODS[] = {
    {"feed", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reader_feed)),
     METH_FASTCALL | METH_KEYWORDS, FEED.doc.c_str()},
    {"finish", reader_finish, METH_NOARGS, FINISH.doc.c_str()},
    {"skip_all", reader_skip_all, METH_NOARGS, SKIP_ALL.doc.c_str()},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot READER_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(reader_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(reader_dealloc)},
    {Py_tp_methods, READER_METHODS},
    {Py_tp_doc, const_cast<char*>(NEW.doc.c_str())},
    {0, nullptr},
};

PyType_Spec READER_SPEC = {
    .name = "vorlin_chess._native.PgnReader",
    .basicsize = int(sizeof(ReaderObject)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = READER_SLOTS,
};

}  // namespace

bool register_pgn_reader(PyObject* module) {
    static PyTypeObject* type = nullptr;
    if (!type && !(type = make_heap_type(READER_SPEC))) return false;
    return PyModule_AddObjectRef(module, "PgnReader", reinterpret_cast<PyObject*>(type)) == 0 &&
           PyModule_AddFunctions(module, MODULE_FUNCTIONS) == 0;
}

}  // namespace vorlin::py::native
