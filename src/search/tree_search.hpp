// Monte Carlo tree search over many games at once, for a policy-value network that a
// caller runs: PUCT as AlphaZero describes it, or Gumbel root search with sequential
// halving (Danihelka et al. 2022) as mctx implements it. The caller drives it in steps:
//
//   TreeSearch search(settings);
//   search.start(games, request);             // copies the games
//   while (std::size_t n = search.collect(buffers)) {
//       evaluate n rows of buffers.observations and buffers.masks;
//       search.apply(logits, values);         // n rows of layout_size(), n values
//   }
//   search.visits(i, row); search.policy(i, row); search.value(i); search.move(i);
//
// Each game's root is evaluated first; then `simulations` simulations run from it, so
// the root's visit counts sum to `simulations`. Leaves of all games, and with virtual
// loss several leaves of one game, go into one batch of up to batch_size positions.
// Game ends in the tree are exact, by the game layer's rules. Values are from the view
// of the side to move of the position they belong to.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/types.hpp"
#include "chess_move/chess_move.hpp"
#include "rules/game.hpp"
#include "search/random.hpp"

namespace vorlin {

enum class ObservationEncoding : std::uint8_t { ALPHAZERO, CHESS_V6 };
enum class PolicyLayout : std::uint8_t { ALPHAZERO, LEELA };

// What stays fixed over a searcher's life.
struct SearchSettings {
    ObservationEncoding encoding = ObservationEncoding::ALPHAZERO;
    PolicyLayout layout = PolicyLayout::ALPHAZERO;
    double c_puct = 1.25;
    double fpu_reduction = 0.0;
    double dirichlet_alpha = 0.3;
    double dirichlet_fraction = 0.25;
    int batch_size = 256;
    bool claim_draw = false;
    std::uint64_t seed = 0;
    // 0: each batch is shared evenly among the games still searching. n > 0: at most n
    // leaves of one game in a batch, and a game joins a batch only when all its leaves
    // fit, so that each game's tree grows the same whatever games it is searched with.
    int leaves_per_game = 0;
};

constexpr int MOST_SEARCH_BATCH = 1 << 16;
constexpr int MOST_SIMULATIONS = 1 << 24;

// Fails, naming the setting, when one is out of range or not finite.
Result<void> check_settings(const SearchSettings& settings);

// What one search asks for.
struct SearchRequest {
    int simulations = 1;
    // Dirichlet noise on the root priors with PUCT; Gumbel draws at the root with gumbel.
    bool root_noise = false;
    bool gumbel = false;
    int considered_actions = 16;
};

// Where collect() writes a batch: batch_size rows each. `observations` holds floats
// for the AlphaZero encoding and bytes (0 or 1) for chess_v6.
struct SearchBatch {
    void* observations;
    std::uint8_t* masks;
};

class TreeSearch {
public:
    // The settings must pass check_settings.
    explicit TreeSearch(const SearchSettings& settings);

    const SearchSettings& settings() const { return settings_; }
    int layout_size() const;
    // Observation elements of one row: floats (AlphaZero) or bytes (chess_v6).
    int observation_size() const;

    // Copies the games and starts their searches, dropping any search before. Fails,
    // changing nothing, for a game that is already over or a request out of range.
    // `seeds`, empty or one per game, keys each game's random draws by the settings'
    // seed and its own alone, instead of by its place and the number of searches before.
    // Throws std::bad_alloc.
    Result<void> start(std::span<const Game* const> games, const SearchRequest& request,
                       std::span<const std::uint64_t> seeds = {});

    // Runs the trees until a batch of leaves waits for the network, writes their
    // observations and legal masks into rows 0..n-1 of `batch` and returns n; 0 once
    // every search is done (or after a failed apply).
    std::size_t collect(const SearchBatch& batch);

    // The network's answers for the rows of the last collect(): n rows of layout_size()
    // logits (only legal entries are read) and n values in [-1, 1]. Fails, changing no
    // tree, for NaN or infinite legal logits, values out of range, or a row count that
    // does not match; the search then stops.
    Result<void> apply(std::span<const float> logits, std::span<const float> values);

    bool done() const;
    std::size_t size() const { return trees_.size(); }

    // Results of a finished search, game i: the root's visit counts and the policy
    // (the visit distribution, or with gumbel the improved policy from completed
    // Q-values) over layout_size() entries, the root value (the root's evaluation and
    // every simulation's, averaged), and the chosen move.
    void visits(std::size_t i, std::int32_t* row) const;
    void policy(std::size_t i, float* row);
    float value(std::size_t i) const;
    ChessMove move(std::size_t i);

private:
    enum class NodeState : std::uint8_t { PENDING, EXPANDED, TERMINAL };
    struct Node {
        std::int32_t parent;
        std::uint32_t first_edge;
        std::uint16_t edge_count;
        NodeState state;
        std::int32_t visits;          // its evaluation and every simulation through it
        std::int32_t virtual_visits;  // simulations in flight through it
        double value_sum;             // from its own side to move's view
        double raw_value;             // the network's value, or the exact one at an end
    };
    struct Edge {
        ChessMove move;
        std::uint16_t action;
        std::int32_t child;  // -1 until first reached
        double prior;        // with root noise mixed in at a PUCT root
        double logit;        // the network's logit less the node's largest legal one
    };
    struct Tree {
        std::optional<Game> game;  // at the root between simulations
        std::vector<Node> nodes;   // nodes[0] is the root, once made
        std::vector<Edge> edges;
        int started = 0;  // simulations begun, in flight or finished
        int finished = 0;
        int considered = 0;          // Gumbel: root moves considered
        std::vector<double> gumbel;  // Gumbel: draws per root edge
        SearchRandom random;
    };
    struct Leaf {
        std::uint32_t tree;
        std::int32_t node;
    };
    enum class Descent { PENDING, FINISHED, COLLISION };

    void gather(std::uint32_t tree_index, std::size_t quota, const SearchBatch& batch);
    // The most leaves gather() may queue for the tree in this pass, before any share.
    std::size_t leaves_wanted(const Tree& tree) const;
    Descent descend(std::uint32_t tree_index, const SearchBatch& batch);
    // Makes node `index`'s edges from the game's legal moves and queues it for the network.
    void queue_leaf(std::uint32_t tree_index, std::int32_t index, Game& game,
                    const SearchBatch& batch);
    std::size_t select_puct(const Tree& tree, const Node& node) const;
    std::size_t select_gumbel_root(Tree& tree);
    std::size_t select_gumbel_interior(const Tree& tree, const Node& node);
    // mctx's qtransform_completed_by_mix_value over the node's edges, into scratch_q_.
    void completed_q(const Tree& tree, const Node& node);
    static void backup(Tree& tree, std::int32_t leaf, double value);
    static void add_virtual(Tree& tree, std::int32_t leaf, int change);
    void expand(Tree& tree, Leaf leaf, const float* logits, float value);
    // The considered visit count at root simulation `index` (mctx's table).
    int considered_visit(int considered, int index);

    SearchSettings settings_;
    SearchRequest request_;
    std::vector<Tree> trees_;
    std::vector<Leaf> pending_;
    std::vector<std::vector<int>> visit_tables_;  // per considered count, lazily made
    std::vector<double> scratch_q_, scratch_p_;
    std::uint64_t searches_ = 0;
    std::size_t next_tree_ = 0;  // where the next batch starts filling
    bool failed_ = false;
};

}  // namespace vorlin
