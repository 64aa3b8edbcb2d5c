// The tree search of a position with a network made of the input's bytes. The first
// line is the position's FEN; then four bytes of settings (encodings and switches, batch
// size, simulations, considered moves); every further byte feeds the answers: logits
// (255 is NaN, 254 infinity) and values (outside [-1, 1] now and then). A refused
// answer stops the search with a message; a finished search has visits on legal moves
// only, summing to the simulations, a policy summing to one and a legal move.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/actions.hpp"
#include "encoding/observations.hpp"
#include "fuzz_support.hpp"
#include "rules/game.hpp"
#include "search/tree_search.hpp"

using namespace vorlin;

namespace {

const SliderTables& tables() {
    static const SliderTables t;
    return t;
}

// Cycles through the answer bytes; zeros when there are none.
class Bytes {
public:
    explicit Bytes(std::string_view data) : data_(data) {}
    std::uint8_t next() {
        if (data_.empty()) return 0;
        const auto b = std::uint8_t(data_[at_]);
        at_ = (at_ + 1) % data_.size();
        return b;
    }

private:
    std::string_view data_;
    std::size_t at_ = 0;
};

float logit_of(std::uint8_t b) {
    if (b == 255) return std::nanf("");
    if (b == 254) return INFINITY;
    return float(int(b) - 128) / 16.0f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t first_end = std::min(input.find('\n'), input.size());
    Result<GameStart> start = read_game_fen(tables(), input.substr(0, first_end));
    if (!start || input.size() < first_end + 5) return 0;
    const Game game(tables(), std::move(*start));
    const auto setting = [&](std::size_t i) { return std::uint8_t(input[first_end + 1 + i]); };

    SearchSettings settings;
    const std::uint8_t flags = setting(0);
    settings.encoding = flags & 1 ? ObservationEncoding::CHESS_V6 : ObservationEncoding::ALPHAZERO;
    settings.layout = flags & 2 ? PolicyLayout::LEELA : PolicyLayout::ALPHAZERO;
    settings.claim_draw = flags & 4;
    settings.fpu_reduction = flags & 32 ? 0.25 : 0.0;
    settings.batch_size = 1 + setting(1) % 32;
    settings.seed = flags;
    // Each game's own quota of leaves, or the batch shared out among the games.
    settings.leaves_per_game = flags & 128 ? 1 + setting(1) / 32 : 0;  // the high bits
    SearchRequest request;
    request.gumbel = flags & 8;
    request.root_noise = flags & 16;
    request.simulations = 1 + setting(2) % 96;
    request.considered_actions = 1 + setting(3) % 24;
    FUZZ_CHECK(check_settings(settings).has_value());
    fuzz::Context context([&] {
        return "searching " + std::string(input.substr(0, first_end)) + " with flags " +
               std::to_string(flags) + ", batch " + std::to_string(settings.batch_size) +
               ", leaves per game " + std::to_string(settings.leaves_per_game) + ", " +
               std::to_string(request.simulations) + " simulations";
    });

    TreeSearch search(settings);
    const Game* games[] = {&game, &game};
    const std::size_t count = flags & 64 ? 2 : 1;
    Game copy(game);
    if (!search.start({games, count}, request)) {
        FUZZ_CHECK(copy.outcome(settings.claim_draw).has_value());
        return 0;
    }
    const auto rows = std::size_t(settings.batch_size), layout = std::size_t(search.layout_size());
    std::vector<float> observations(rows * std::size_t(search.observation_size()));
    std::vector<std::uint8_t> masks(rows * layout);
    std::vector<float> logits(rows * layout), values(rows);
    Bytes answers(input.substr(std::min(input.size(), first_end + 5)));
    while (const std::size_t n = search.collect({observations.data(), masks.data()})) {
        FUZZ_CHECK(n <= rows);
        for (std::size_t row = 0; row < n; ++row) {
            for (std::size_t a = 0; a < layout; ++a)
                if (masks[row * layout + a]) logits[row * layout + a] = logit_of(answers.next());
            values[row] = float(int(answers.next()) - 127) / 126.0f;
        }
        const Result<void> applied = search.apply({logits.data(), n * layout}, {values.data(), n});
        if (!applied) {
            FUZZ_CHECK(!applied.error().message.empty());
            FUZZ_CHECK(search.collect({observations.data(), masks.data()}) == 0);
            FUZZ_CHECK(!search.done());
            return 0;
        }
    }
    FUZZ_CHECK(search.done());
    std::vector<std::int32_t> visits(layout);
    std::vector<float> policy(layout);
    for (std::size_t i = 0; i < count; ++i) {
        search.visits(i, visits.data());
        search.policy(i, policy.data());
        FUZZ_CHECK(std::accumulate(visits.begin(), visits.end(), 0) == request.simulations);
        std::vector<std::uint8_t> legal(layout);
        const Color us = copy.turn();
        for (ChessMove m : copy.legal_moves())
            legal[std::size_t(settings.layout == PolicyLayout::LEELA ? leela_of(m, us)
                                                                     : action_of(m, us))] = 1;
        for (std::size_t a = 0; a < layout; ++a)
            FUZZ_CHECK(legal[a] || (visits[a] == 0 && policy[a] == 0.0f));
        const double total = std::accumulate(policy.begin(), policy.end(), 0.0);
        FUZZ_CHECK(std::abs(total - 1.0) < 1e-4);
        const float value = search.value(i);
        FUZZ_CHECK(value >= -1.0f && value <= 1.0f);
        const ChessMove m = search.move(i);
        FUZZ_CHECK(copy.find_legal(m).has_value());
    }
    return 0;
}
