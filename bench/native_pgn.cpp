// The native PGN reader alone, with no Python: a file read into memory once, then fed
// to the reader in chunks as vorlin_chess.pgn feeds it (tokenizing, tags, SAN resolved
// to moves, records delivered), the way callgrind can count it.
//
//     native_pgn [--repeat N] [--chunk BYTES] [--comments] [--annotations] FILE
//
// Prints one line per run: "games G plies P bytes B seconds T".
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "bench_main.hpp"
#include "move_generator/attacks.hpp"
#include "notation/pgn.hpp"

namespace {

class CountingReader final : public vorlin::PgnReader {
public:
    using PgnReader::PgnReader;
    std::uint64_t games = 0;
    std::uint64_t plies = 0;

private:
    bool accept(const vorlin::PgnRecord&) override { return true; }
    void deliver(vorlin::PgnRecord& game) override {
        ++games;
        plies += game.moves.size();
    }
};

int usage() {
    std::fprintf(stderr,
                 "usage: native_pgn [--repeat N] [--chunk BYTES] [--comments] [--annotations] "
                 "FILE\n");
    return 2;
}

int run(int argc, char** argv) {
    int repeat = 1;
    std::size_t chunk = 1 << 16;  // vorlin_chess.pgn's CHUNK_SIZE
    vorlin::PgnReader::Options options;
    const char* path = nullptr;
    for (int arg = 1; arg < argc; ++arg) {
        const std::string_view option = argv[arg];
        if (option == "--repeat" && arg + 1 < argc) {
            repeat = std::atoi(argv[++arg]);
        } else if (option == "--chunk" && arg + 1 < argc) {
            chunk = std::size_t(std::atol(argv[++arg]));
        } else if (option == "--comments") {
            options.comments = true;
        } else if (option == "--annotations") {
            options.annotations = true;
        } else if (!option.starts_with("--") && !path) {
            path = argv[arg];
        } else {
            return usage();
        }
    }
    if (!path || repeat < 1 || chunk < 1) return usage();
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "native_pgn: cannot read %s\n", path);
        return 1;
    }
    file.seekg(0, std::ios::end);
    const std::size_t size = std::size_t(file.tellg());
    const std::unique_ptr<char[]> buffer(new char[size]);  // not cleared: read over at once
    file.seekg(0);
    file.read(buffer.get(), std::streamsize(size));
    const std::string_view text(buffer.get(), size);
    const vorlin::SliderTables tables;
    for (int round = 0; round < repeat; ++round) {
        const auto start = std::chrono::steady_clock::now();
        CountingReader reader(tables, options);
        for (std::size_t at = 0; at < text.size(); at += chunk) reader.feed(text.substr(at, chunk));
        reader.finish();
        const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
        std::printf("games %llu plies %llu bytes %zu seconds %.6f\n",
                    static_cast<unsigned long long>(reader.games),
                    static_cast<unsigned long long>(reader.plies), text.size(), seconds.count());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return vorlin::bench::guarded_main("native_pgn", run, argc, argv);
}
