// The tree search's own work per simulation, with no Python and no network: the
// search's step API (start, collect, apply) driven by an evaluator that answers at once
// with zero logits and values from buffers made beforehand. What is timed is the trees'
// selection, expansion and backup, the legal moves of each leaf and the writing of its
// observation planes and legal mask into the batch, as the search does for any network.
//
//     native_search [--repeat N] [--games G] [--batch B] [--gumbel] SIMULATIONS FEN...
//
// Searches G games (the FENs in turn) with SIMULATIONS simulations each, N times, and
// prints one line per run: "simulations S seconds T".
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "bench_main.hpp"
#include "move_generator/attacks.hpp"
#include "rules/game.hpp"
#include "search/tree_search.hpp"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: native_search [--repeat N] [--games G] [--batch B] [--gumbel] "
                 "SIMULATIONS FEN...\n");
    return 2;
}

int run(int argc, char** argv) {
    int repeat = 3;
    int game_count = 1;
    int batch_size = 256;
    bool gumbel = false;
    int arg = 1;
    for (; arg < argc; ++arg) {
        const std::string_view option = argv[arg];
        if (option == "--repeat" && arg + 1 < argc) {
            repeat = std::atoi(argv[++arg]);
        } else if (option == "--games" && arg + 1 < argc) {
            game_count = std::atoi(argv[++arg]);
        } else if (option == "--batch" && arg + 1 < argc) {
            batch_size = std::atoi(argv[++arg]);
        } else if (option == "--gumbel") {
            gumbel = true;
        } else {
            break;
        }
    }
    if (argc - arg < 2 || repeat < 1 || game_count < 1) return usage();
    const int simulations = std::atoi(argv[arg++]);

    const vorlin::SliderTables tables;
    std::vector<vorlin::Game> positions;
    for (; arg < argc; ++arg) {
        auto start = vorlin::read_game_fen(tables, argv[arg]);
        if (!start) {
            std::fprintf(stderr, "native_search: %s\n", start.error().message.c_str());
            return 1;
        }
        positions.emplace_back(tables, *start);
    }
    std::vector<const vorlin::Game*> games;
    for (int i = 0; i < game_count; ++i) {
        games.push_back(&positions[static_cast<std::size_t>(i) % positions.size()]);
    }

    vorlin::SearchSettings settings;
    settings.batch_size = batch_size;
    if (auto checked = vorlin::check_settings(settings); !checked) {
        std::fprintf(stderr, "native_search: %s\n", checked.error().message.c_str());
        return 2;
    }
    vorlin::TreeSearch search(settings);
    const auto rows = static_cast<std::size_t>(batch_size);
    const auto layout = static_cast<std::size_t>(search.layout_size());
    std::vector<float> observations(rows * static_cast<std::size_t>(search.observation_size()));
    std::vector<std::uint8_t> masks(rows * layout);
    const std::vector<float> logits(rows * layout, 0.0F);
    const std::vector<float> values(rows, 0.0F);
    const vorlin::SearchBatch batch{observations.data(), masks.data()};
    vorlin::SearchRequest request;
    request.simulations = simulations;
    request.gumbel = gumbel;
    request.root_noise = gumbel;

    for (int i = 0; i < repeat; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        if (auto started = search.start(games, request); !started) {
            std::fprintf(stderr, "native_search: %s\n", started.error().message.c_str());
            return 1;
        }
        while (const std::size_t n = search.collect(batch)) {
            auto applied =
                search.apply(std::span(logits).first(n * layout), std::span(values).first(n));
            if (!applied) {
                std::fprintf(stderr, "native_search: %s\n", applied.error().message.c_str());
                return 1;
            }
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
        std::printf("simulations %lld seconds %.9f\n",
                    static_cast<long long>(simulations) * game_count, took.count());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return vorlin::bench::guarded_main("native_search", run, argc, argv);
}
