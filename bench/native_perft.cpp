// Perft speed of the chess core on one position: the best wall-clock time of several
// runs, one thread, counting the last ply in bulk unless told otherwise.
//
//     native_perft [--repeat N] [--no-bulk] DEPTH FEN
//
// Prints one line: "nodes N seconds S nps R".
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bench_main.hpp"
#include "board/board.hpp"
#include "move_generator/attacks.hpp"
#include "move_generator/move_generator.hpp"

namespace {

int usage() {
    std::fprintf(stderr, "usage: native_perft [--repeat N] [--no-bulk] DEPTH FEN\n");
    return 2;
}

int run(int argc, char** argv) {
    int repeat = 3;
    bool bulk = true;
    int arg = 1;
    for (; arg < argc; ++arg) {
        const std::string_view option = argv[arg];
        if (option == "--repeat" && arg + 1 < argc) {
            repeat = std::atoi(argv[++arg]);
        } else if (option == "--no-bulk") {
            bulk = false;
        } else {
            break;
        }
    }
    if (argc - arg != 2 || repeat < 1) return usage();
    const int depth = std::atoi(argv[arg]);
    if (depth < 0) return usage();

    auto board = vorlin::board_from_fen(argv[arg + 1]);
    if (!board) {
        std::fprintf(stderr, "native_perft: %s\n", board.error().message.c_str());
        return 1;
    }
    const vorlin::SliderTables tables;

    std::uint64_t nodes = 0;
    double best = 0;
    for (int i = 0; i < repeat; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const std::uint64_t counted = vorlin::perft(tables, *board, depth, bulk);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (i > 0 && counted != nodes) {
            std::fprintf(stderr, "native_perft: runs disagree: %llu and %llu nodes\n",
                         static_cast<unsigned long long>(nodes),
                         static_cast<unsigned long long>(counted));
            return 1;
        }
        nodes = counted;
        if (i == 0 || took.count() < best) best = took.count();
    }
    std::printf("nodes %llu seconds %.6f nps %.0f\n", static_cast<unsigned long long>(nodes), best,
                best > 0 ? static_cast<double>(nodes) / best : 0.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return vorlin::bench::guarded_main("native_perft", run, argc, argv);
}
