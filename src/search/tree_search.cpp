/*
 * Runs Monte Carlo tree searches for many chess games side by side, sharing one network batch
 * among them. The caller starts a set of games, then alternates collect(), which walks the trees
 * and writes one row per waiting leaf, with apply(), which takes the network's rows back in the
 * same order, until collect() returns 0. A leaf in flight is PENDING and carries virtual visits
 * along its path; apply() replaces them with a real visit and value. Every node's value is seen by
 * the side to move there, so signs flip at each ply. A broken batch sets failed_, and only a new
 * start() clears it.
 */
#include "search/tree_search.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "encoding/actions.hpp"
#include "encoding/game_observations.hpp"

namespace vorlin {

namespace {

// Text beyond 255 characters is cut, and an encoding error of snprintf (a negative count) gives an
// empty string: the clamp keeps the length within what the buffer really holds.
template <class... Args>
std::string format(const char* pattern, Args... args) {
    std::array<char, 256> text;
    const int n = std::snprintf(text.data(), text.size(), pattern, args...);
    return std::string(text.data(), std::size_t(std::clamp(n, 0, int(text.size()) - 1)));
}

const char* termination_text(Termination t) {
    switch (t) {
        case Termination::CHECKMATE: return "checkmate";
        case Termination::STALEMATE: return "stalemate";
        case Termination::INSUFFICIENT_MATERIAL: return "insufficient material";
        case Termination::SEVENTYFIVE_MOVES: return "the seventy-five-move rule";
        case Termination::FIVEFOLD_REPETITION: return "fivefold repetition";
        case Termination::FIFTY_MOVES: return "the fifty-move rule";
        case Termination::THREEFOLD_REPETITION: return "threefold repetition";
        case Termination::PLY_CAP: return "the ply cap";
        case Termination::ILLEGAL_ACTION: return "an illegal action";
    }
    return "an ending";
}

// mctx's completed Q-values: value_scale 0.1, maxvisit_init 50, rescale epsilon 1e-8.
constexpr double VALUE_SCALE = 0.1;
constexpr double MAXVISIT_INIT = 50.0;
// The floor for the spread of Q-values in completed_q(), so that equal values do not divide by
// zero.
constexpr double RESCALE_EPSILON = 1e-8;
// Most legal moves of any position is 218; the Gumbel visit tables go no further.
constexpr int MOST_CONSIDERED = 256;
// How many finished simulations a tree needs for each one it has in flight at once.
constexpr std::size_t VISITS_PER_LEAF_IN_FLIGHT = 8;

}  // namespace

// The first setting out of range decides the message. Infinities and NaN are refused along with
// plain range errors, since one NaN in a score would make every comparison in the selection loops
// false.
Result<void> check_settings(const SearchSettings& s) {
    if (s.batch_size < 1 || s.batch_size > MOST_SEARCH_BATCH)
        return value_failure(
            format("batch_size must be between 1 and %d, not %d", MOST_SEARCH_BATCH, s.batch_size));
    if (!std::isfinite(s.c_puct) || s.c_puct < 0)
        return value_failure(format("c_puct must be finite and not negative, not %g", s.c_puct));
    if (!std::isfinite(s.fpu_reduction))
        return value_failure(format("fpu_reduction must be finite, not %g", s.fpu_reduction));
    if (!std::isfinite(s.dirichlet_alpha) || s.dirichlet_alpha <= 0)
        return value_failure(
            format("dirichlet_alpha must be finite and positive, not %g", s.dirichlet_alpha));
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(s.dirichlet_fraction >= 0 && s.dirichlet_fraction <= 1))
        return value_failure(
            format("dirichlet_fraction must lie in [0, 1], not %g", s.dirichlet_fraction));
    // Zero is a mode of its own: collect() then divides the batch evenly among the unfinished
    // games instead of giving each a fixed quota.
    if (s.leaves_per_game < 0 || s.leaves_per_game > MOST_SEARCH_BATCH)
        return value_failure(format("leaves_per_game must be between 0 and %d, not %d",
                                    MOST_SEARCH_BATCH, s.leaves_per_game));
    return {};
}

// The settings must already satisfy check_settings(), which is where a caller gets a readable
// message. No batch queues more than batch_size leaves, so the reserved pending_ does not grow
// during a search.
TreeSearch::TreeSearch(const SearchSettings& settings) : settings_(settings) {
    VORLIN_CHECK(check_settings(settings).has_value(), "search settings out of range");
    pending_.reserve(std::size_t(settings.batch_size));
    scratch_q_.reserve(MOST_CONSIDERED);
    scratch_p_.reserve(MOST_CONSIDERED);
}

int TreeSearch::layout_size() const {
    return settings_.layout == PolicyLayout::LEELA ? LEELA_NB : ACTION_NB;
}

int TreeSearch::observation_size() const {
    return settings_.encoding == ObservationEncoding::ALPHAZERO ? ALPHAZERO_SIZE : CHESS_V6_SIZE;
}

// The argument checks come first and change nothing, so a refused request leaves a running search
// usable. Once the trees are being rebuilt, a failure leaves failed_ set: collect() then returns 0
// and apply() fails until another start() succeeds.
Result<void> TreeSearch::start(std::span<const Game* const> games, const SearchRequest& request,
                               std::span<const std::uint64_t> seeds) {
    if (!seeds.empty() && seeds.size() != games.size())
        return value_failure(format("%zu seeds for %zu games", seeds.size(), games.size()));
    if (request.simulations < 1 || request.simulations > MOST_SIMULATIONS)
        return value_failure(format("simulations must be between 1 and %d, not %d",
                                    MOST_SIMULATIONS, request.simulations));
    if (request.considered_actions < 1)
        return value_failure(
            format("considered_actions must be at least 1, not %d", request.considered_actions));
    pending_.clear();
    failed_ = true;  // until every game is in place
    trees_.resize(games.size());
    for (std::size_t i = 0; i < games.size(); ++i) {
        Tree& tree = trees_[i];
        tree.game.reset();
        tree.game.emplace(*games[i]);
        // A finished game is refused because the root must be expanded by the network. Node 0 is
        // therefore PENDING or EXPANDED, never TERMINAL, and the other methods count on that.
        if (const std::optional<Outcome> end = tree.game->outcome(settings_.claim_draw)) {
            trees_.clear();
            return value_failure(
                format("game %zu is already over (%s)", i, termination_text(end->termination)));
        }
        tree.nodes.clear();
        tree.edges.clear();
        // `started` counts simulations launched and `finished` those backed up, so their
        // difference is the number in flight. The root's own evaluation is in neither.
        tree.started = tree.finished = tree.considered = 0;
        tree.gumbel.clear();
        // A keyed stream's last word is one that no place in a search can have.
        tree.random = seeds.empty() ? SearchRandom::stream(settings_.seed, searches_, i)
                                    : SearchRandom::stream(settings_.seed, seeds[i], ~0ull);
    }
    request_ = request;
    // One slot for each possible number of considered moves, 0 included, hence the + 1. The slots
    // are emptied at each start because their contents depend on the number of simulations;
    // considered_visit() fills them on demand.
    visit_tables_.assign(std::size_t(std::min(request.considered_actions, MOST_CONSIDERED) + 1),
                         {});
    // Counted only on success. Without caller seeds this number is part of each stream, so two
    // searches of the same games draw different noise.
    ++searches_;
    next_tree_ = 0;
    failed_ = false;
    return {};
}

// False after a failure, which is how a caller tells a broken search from a complete one when
// collect() returns 0 for both. With no games it is true at once.
bool TreeSearch::done() const {
    if (failed_) return false;
    for (const Tree& tree : trees_)
        if (tree.nodes.empty() || tree.nodes[0].state == NodeState::PENDING ||
            tree.finished < request_.simulations)
            return false;
    return true;
}

// Fills the batch and returns its number of rows. Each batch must go through apply() before the
// next call: clearing pending_ forgets which nodes wait, while the nodes themselves stay PENDING.
std::size_t TreeSearch::collect(const SearchBatch& batch) {
    pending_.clear();
    if (failed_ || trees_.empty()) return 0;
    const std::size_t n = trees_.size(), batch_size = std::size_t(settings_.batch_size);
    auto finished = [&](const Tree& tree) {
        return !tree.nodes.empty() && tree.nodes[0].state != NodeState::PENDING &&
               tree.finished == request_.simulations;
    };
    // A pass may end every simulation it starts in the tree (at game ends), so passes
    // repeat until a leaf waits for the network or every search is done.
    for (;;) {
        std::size_t active = 0;
        for (const Tree& tree : trees_) active += !finished(tree);
        if (active == 0) return 0;
        std::size_t last = next_tree_;
        if (settings_.leaves_per_game > 0) {
            // Each tree takes its own quota whole or waits for the next batch: what it
            // queues depends on its own state alone. The rotation keeps the waits fair.
            const std::size_t most = std::min(std::size_t(settings_.leaves_per_game), batch_size);
            // The first unfinished tree always fits, since the batch is still empty and `most` is
            // capped at its size, so each pass makes progress.
            for (std::size_t k = 0; k < n; ++k) {
                const std::size_t i = (next_tree_ + k) % n;
                if (finished(trees_[i])) continue;
                const std::size_t wanted = std::min(most, leaves_wanted(trees_[i]));
                // With a batch of 8 and trees wanting 4, 3 and 4 leaves, the first two fill 7 rows
                // and the third waits. Setting `last` to the tree before it makes next_tree_ point
                // at it below.
                if (pending_.size() + wanted > batch_size) {
                    last = (i + n - 1) % n;  // the next batch starts with this tree
                    break;
                }
                gather(std::uint32_t(i), most, batch);
                last = i;
            }
        } else {
            // An even share of the batch per game, so that one tree's virtual losses do
            // not crowd out the others.
            const std::size_t share = std::max<std::size_t>(1, batch_size / active);
            for (std::size_t k = 0; k < n && pending_.size() < batch_size; ++k) {
                const std::size_t i = (next_tree_ + k) % n;
                if (finished(trees_[i])) continue;
                gather(std::uint32_t(i), std::min(share, batch_size - pending_.size()), batch);
                last = i;
            }
        }
        next_tree_ = (last + 1) % n;
        if (!pending_.empty()) return pending_.size();
    }
}

// Starts up to `quota` simulations in one tree. The first call for a tree only queues its root,
// and nothing more can start there until apply() has given that root its priors.
void TreeSearch::gather(std::uint32_t tree_index, std::size_t quota, const SearchBatch& batch) {
    Tree& tree = trees_[tree_index];
    if (tree.nodes.empty()) {
        tree.nodes.push_back(Node{-1, 0, 0, NodeState::PENDING, 0, 0, 0.0, 0.0});
        queue_leaf(tree_index, 0, *tree.game, batch);
        return;
    }
    if (tree.nodes[0].state == NodeState::PENDING) return;
    quota = std::min(quota, leaves_wanted(tree));
    // A collision leaves the tree exactly as it was, so another descent would choose the same path
    // again; the pass stops instead.
    for (std::size_t taken = 0; taken < quota && tree.started < request_.simulations; ++taken)
        if (descend(tree_index, batch) == Descent::COLLISION) break;
}

// How many simulations a pass may start here; collect() also uses it to tell whether the tree's
// quota fits into the batch.
std::size_t TreeSearch::leaves_wanted(const Tree& tree) const {
    if (tree.nodes.empty()) return 1;  // the root
    if (tree.nodes[0].state == NodeState::PENDING) return 0;
    // Virtual loss bends a small tree most, so a pass starts at most one simulation per
    // VISITS_PER_LEAF_IN_FLIGHT the tree has finished. Simulations that end at a game end
    // count too: they need no network, and a drawn ending that the in-flight losses make
    // look best would otherwise take every simulation left.
    const std::size_t left = std::size_t(std::max(0, request_.simulations - tree.started));
    // With 7 finished simulations this gives 1, with 40 it gives 5, and never more than are left
    // to start. The floor of 1 lets a fresh tree begin.
    return std::min(
        left, std::max<std::size_t>(1, std::size_t(tree.finished) / VISITS_PER_LEAF_IN_FLIGHT));
}

// Plays one simulation from the root down. It moves the tree's own game along the path, and each
// way out must unwind it back to the root position, or the next descent would start from the wrong
// place.
TreeSearch::Descent TreeSearch::descend(std::uint32_t tree_index, const SearchBatch& batch) {
    Tree& tree = trees_[tree_index];
    Game& game = *tree.game;
    std::int32_t index = 0;
    std::size_t depth = 0;
    auto unwind = [&] {
        for (; depth > 0; --depth) game.pop();
    };
    for (;;) {
        const Node& node = tree.nodes[std::size_t(index)];
        if (node.state == NodeState::PENDING) {
            // Another simulation of this batch waits on this leaf.
            unwind();
            return Descent::COLLISION;
        }
        // A known game end is backed up again with its stored value. It needs no network, so it
        // starts and finishes at once, without virtual visits.
        if (node.state == NodeState::TERMINAL) {
            backup(tree, index, node.raw_value);
            unwind();
            ++tree.started;
            ++tree.finished;
            return Descent::FINISHED;
        }
        const std::size_t e = !request_.gumbel ? select_puct(tree, node)
                              : index == 0     ? select_gumbel_root(tree)
                                               : select_gumbel_interior(tree, node);
        game.push(tree.edges[e].move);
        ++depth;
        if (tree.edges[e].child >= 0) {
            index = tree.edges[e].child;
            continue;
        }
        // The new node's index is the size before the push. Links are indices, not pointers,
        // because push_back may move the whole vector; for the same reason `node` must not be used
        // after it.
        const auto child = std::int32_t(tree.nodes.size());
        tree.edges[e].child = child;
        tree.nodes.push_back(Node{index, 0, 0, NodeState::PENDING, 0, 0, 0.0, 0.0});
        if (const std::optional<Outcome> end = game.outcome(settings_.claim_draw)) {
            // The side to move has been mated, or the game is drawn.
            const double value = end->termination == Termination::CHECKMATE ? -1.0 : 0.0;
            Node& leaf = tree.nodes.back();
            leaf.state = NodeState::TERMINAL;
            leaf.raw_value = value;
            backup(tree, child, value);
            unwind();
            ++tree.started;
            ++tree.finished;
            return Descent::FINISHED;
        }
        // Must run before unwind(), as the moves and the observation are read from the game
        // standing at the leaf.
        queue_leaf(tree_index, child, game, batch);
        // The whole path, root included, now counts one visit in flight, which steers later
        // descents of this batch elsewhere. expand() takes it off again.
        add_virtual(tree, child, 1);
        ++tree.started;
        unwind();
        return Descent::PENDING;
    }
}

// Gives a new leaf its edges and writes its row of the batch: the legal mask and the observation.
// `game` must stand at the leaf's position.
void TreeSearch::queue_leaf(std::uint32_t tree_index, std::int32_t index, Game& game,
                            const SearchBatch& batch) {
    Tree& tree = trees_[tree_index];
    // The leaf's place in pending_ is also its row in the masks, observations, logits and values;
    // apply() relies on that.
    const std::size_t slot = pending_.size();
    const MoveList& legal = game.legal_moves();
    const Color us = game.turn();
    // A node's edges are all added here in one run, so first_edge and edge_count are enough to
    // find them. Sorting touches only this run and leaves the other nodes' edges in place.
    const std::size_t first = tree.edges.size();
    for (ChessMove m : legal) {
        const int action =
            settings_.layout == PolicyLayout::LEELA ? leela_of(m, us) : action_of(m, us);
        VORLIN_CHECK(action >= 0, "a legal move without a policy index");
        tree.edges.push_back(Edge{m, std::uint16_t(action), -1, 0.0, 0.0});
    }
    // In index order, so that ties go to the lowest index, as an argmax over the layout.
    std::sort(tree.edges.begin() + std::ptrdiff_t(first), tree.edges.end(),
              [](const Edge& a, const Edge& b) { return a.action < b.action; });
    Node& node = tree.nodes[std::size_t(index)];
    node.first_edge = std::uint32_t(first);
    node.edge_count = std::uint16_t(legal.size());

    const auto size = std::size_t(layout_size());
    // Rows may hold an earlier batch, so the mask is zeroed before the legal entries are set.
    std::uint8_t* mask = batch.masks + slot * size;
    std::memset(mask, 0, size);
    for (std::size_t k = first; k < tree.edges.size(); ++k) mask[tree.edges[k].action] = 1;
    if (settings_.encoding == ObservationEncoding::ALPHAZERO)
        write_game_alphazero(game, static_cast<float*>(batch.observations) + slot * ALPHAZERO_SIZE);
    else
        write_game_chess_v6(game,
                            static_cast<std::uint8_t*>(batch.observations) + slot * CHESS_V6_SIZE);
    pending_.push_back(Leaf{tree_index, index});
}

// Picks the edge with the highest Q plus exploration bonus. The node must be expanded: its own
// evaluation then counts as a visit, which keeps the division below from zero and the square root
// at 1 or more, so priors matter from the first choice.
std::size_t TreeSearch::select_puct(const Tree& tree, const Node& node) const {
    const double sqrt_visits = std::sqrt(double(node.visits + node.virtual_visits));
    // The value assumed for a move not yet tried: the node's mean so far, less the reduction. Both
    // are from the view of the side to move here, so no sign changes.
    const double fpu = node.value_sum / double(node.visits) - settings_.fpu_reduction;
    std::size_t best = node.first_edge;
    double best_score = -std::numeric_limits<double>::infinity();
    for (std::size_t e = node.first_edge; e < node.first_edge + node.edge_count; ++e) {
        const Edge& edge = tree.edges[e];
        double q = fpu, n = 0.0;
        // The child's sum is from the opponent's view, hence the minus. With 3 visits, a sum of
        // -1.2 and 1 visit in flight, Q is -(-1.2 + 1) / 4 = 0.05 instead of 0.4. A child that has
        // only its first visit in flight scores -1.
        if (edge.child >= 0) {
            const Node& child = tree.nodes[std::size_t(edge.child)];
            n = double(child.visits + child.virtual_visits);
            // A simulation in flight counts as a loss for the side that chose it.
            if (n > 0) q = -(child.value_sum + double(child.virtual_visits)) / n;
        }
        const double score = q + settings_.c_puct * edge.prior * sqrt_visits / (1.0 + n);
        if (score > best_score) {
            best_score = score;
            best = e;
        }
    }
    return best;
}

// Leaves one rescaled Q per edge in scratch_q_, in edge order, ready to be added to the logits. It
// overwrites both scratch arrays, so callers must use the result before calling it again.
void TreeSearch::completed_q(const Tree& tree, const Node& node) {
    const std::size_t count = node.edge_count;
    scratch_q_.resize(count);
    scratch_p_.resize(count);  // the visit counts, for a moment
    double sum_visits = 0.0, most_visits = 0.0;
    for (std::size_t k = 0; k < count; ++k) {
        const Edge& edge = tree.edges[node.first_edge + k];
        double n = 0.0, q = 0.0;
        if (edge.child >= 0) {
            const Node& child = tree.nodes[std::size_t(edge.child)];
            n = double(child.visits + child.virtual_visits);
            if (n > 0) q = -(child.value_sum + double(child.virtual_visits)) / n;
        }
        scratch_q_[k] = q;
        scratch_p_[k] = n;
        sum_visits += n;
        most_visits = std::max(most_visits, n);
    }
    // The mixed value: the network's value and the prior-weighted mean Q of the visited
    // moves, weighted by the visits.
    double visited_prior = 0.0;
    // The FLT_MIN floor keeps this sum above zero when the priors of all visited moves have
    // underflowed to 0, as it is a divisor below.
    for (std::size_t k = 0; k < count; ++k)
        if (scratch_p_[k] > 0)
            visited_prior += std::max(double(FLT_MIN), tree.edges[node.first_edge + k].prior);
    double weighted_q = 0.0;
    for (std::size_t k = 0; k < count; ++k)
        if (scratch_p_[k] > 0)
            weighted_q += std::max(double(FLT_MIN), tree.edges[node.first_edge + k].prior) *
                          scratch_q_[k] / visited_prior;
    // With a network value of 0.2 and one move visited 3 times at Q 0.6, this is (0.2 + 3 * 0.6) /
    // 4 = 0.5. Without visits it is the network's value alone.
    const double mixed = (node.raw_value + sum_visits * weighted_q) / (sum_visits + 1.0);
    // Unvisited moves take the mixed value; so do the layout's illegal entries, which is
    // why the mixed value is always among the extremes of the rescaling.
    double low = mixed, high = mixed;
    for (std::size_t k = 0; k < count; ++k) {
        if (scratch_p_[k] == 0) scratch_q_[k] = mixed;
        low = std::min(low, scratch_q_[k]);
        high = std::max(high, scratch_q_[k]);
    }
    // Q weighs more against the logits as visits grow. In the same example the scale is (50 + 3) *
    // 0.1 = 5.3: the visited move gets 5.3 and the unvisited ones, at the low end, 0. If all
    // values are equal, every entry becomes 0.
    const double scale = (MAXVISIT_INIT + most_visits) * VALUE_SCALE;
    const double range = std::max(high - low, RESCALE_EPSILON);
    for (std::size_t k = 0; k < count; ++k) scratch_q_[k] = scale * ((scratch_q_[k] - low) / range);
}

// The visit count that the root move chosen by simulation number `index` must already have, by
// sequential halving. The table depends only on `considered` and the number of simulations, so
// trees with the same `considered` share it. `index` must be below the number of simulations.
int TreeSearch::considered_visit(int considered, int index) {
    std::vector<int>& table = visit_tables_[std::size_t(considered)];
    const int simulations = request_.simulations;
    if (table.empty()) {
        table.reserve(std::size_t(simulations));
        // A single candidate takes every simulation, so its count just rises: 0, 1, 2 and so on.
        if (considered <= 1) {
            for (int i = 0; i < simulations; ++i) table.push_back(i);
        } else {
            int log2max = 0;
            while ((1 << log2max) < considered) ++log2max;
            std::vector<int> visits(std::size_t(considered), 0);
            int now = considered;
            while (int(table.size()) < simulations) {
                // Each phase gets about an equal part of the simulations. For 4 moves and 8
                // simulations log2max is 2: one round over 4 moves, then two rounds over 2, giving
                // 0 0 0 0 1 1 2 2. The divisor is never zero, as both factors are at least 1.
                const int extra = std::max(1, simulations / (log2max * now));
                for (int r = 0; r < extra; ++r) {
                    // `visits` holds counts by rank, not by move. Which moves survive a halving is
                    // settled by the scores in select_gumbel_root().
                    for (int i = 0; i < now; ++i) table.push_back(visits[std::size_t(i)]);
                    for (int i = 0; i < now; ++i) ++visits[std::size_t(i)];
                }
                now = std::max(2, now / 2);
            }
            // The last phase may run past the end, as when 16 moves share 3 simulations, so the
            // surplus is cut.
            table.resize(std::size_t(simulations));
        }
    }
    return table[std::size_t(index)];
}

// Among the root moves with the scheduled visit count, takes the best by Gumbel draw, logit and
// completed Q. Unvisited moves share one completed Q, so the first round picks the candidates by
// draw plus logit alone.
std::size_t TreeSearch::select_gumbel_root(Tree& tree) {
    const Node& root = tree.nodes[0];
    // `started` is the right index because visits in flight are counted in `n` below: the counts
    // of the root's children add up to `started`, whatever the order in which results return.
    const int wanted = considered_visit(tree.considered, tree.started);
    completed_q(tree, root);
    // One past the last edge stands for no match and is caught by the check after the loop.
    std::size_t best = root.first_edge + root.edge_count;
    double best_score = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < root.edge_count; ++k) {
        const Edge& edge = tree.edges[root.first_edge + k];
        const int n = edge.child < 0 ? 0
                                     : tree.nodes[std::size_t(edge.child)].visits +
                                           tree.nodes[std::size_t(edge.child)].virtual_visits;
        if (n != wanted) continue;
        const double score = tree.gumbel[k] + edge.logit + scratch_q_[k];
        if (score > best_score) {
            best_score = score;
            best = root.first_edge + k;
        }
    }
    VORLIN_CHECK(best < std::size_t(root.first_edge) + root.edge_count,
                 "sequential halving found no root move with the visit count it asks for");
    return best;
}

// Below the root there is no Gumbel noise: the choice is deterministic and makes the visit counts
// follow the improved policy.
std::size_t TreeSearch::select_gumbel_interior(const Tree& tree, const Node& node) {
    completed_q(tree, node);
    // softmax(logits + completed Q) less the visit share: the move whose visits fall
    // furthest behind the improved policy.
    double top = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < node.edge_count; ++k)
        top = std::max(top, tree.edges[node.first_edge + k].logit + scratch_q_[k]);
    double sum = 0.0, visits = 0.0;
    for (std::size_t k = 0; k < node.edge_count; ++k) {
        const Edge& edge = tree.edges[node.first_edge + k];
        // Subtracting the maximum makes the largest term exp(0) = 1, so nothing overflows and the
        // sum is at least 1. From here on scratch_q_ holds softmax weights, no longer Q-values.
        scratch_q_[k] = std::exp(edge.logit + scratch_q_[k] - top);
        sum += scratch_q_[k];
        if (edge.child >= 0)
            visits += double(tree.nodes[std::size_t(edge.child)].visits +
                             tree.nodes[std::size_t(edge.child)].virtual_visits);
    }
    std::size_t best = node.first_edge;
    double best_score = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < node.edge_count; ++k) {
        const Edge& edge = tree.edges[node.first_edge + k];
        const double n = edge.child < 0
                             ? 0.0
                             : double(tree.nodes[std::size_t(edge.child)].visits +
                                      tree.nodes[std::size_t(edge.child)].virtual_visits);
        // For policy shares 0.7 and 0.3 with 3 and 0 visits, the scores are 0.7 - 3/4 = -0.05 and
        // 0.3, so the second move is next.
        const double score = scratch_q_[k] / sum - n / (1.0 + visits);
        if (score > best_score) {
            best_score = score;
            best = node.first_edge + k;
        }
    }
    return best;
}

// Adds one visit to each node from the leaf up to the root, whose parent is -1. `value` is from
// the view of the side to move at the leaf: a mate stored as -1 adds -1 there, +1 to its parent
// and -1 one ply higher.
void TreeSearch::backup(Tree& tree, std::int32_t leaf, double value) {
    for (std::int32_t i = leaf; i >= 0;) {
        Node& node = tree.nodes[std::size_t(i)];
        ++node.visits;
        node.value_sum += value;
        value = -value;
        i = node.parent;
    }
}

// Must be called with +1 when a leaf is queued and -1 when it is expanded, on the same path, so
// that no virtual visits remain once a batch is applied. Value sums are untouched; the selection
// code adds the loss itself.
void TreeSearch::add_virtual(Tree& tree, std::int32_t leaf, int change) {
    for (std::int32_t i = leaf; i >= 0;) {
        Node& node = tree.nodes[std::size_t(i)];
        node.virtual_visits += change;
        i = node.parent;
    }
}

// `logits` holds one row of layout_size() entries per leaf and `values` one number per leaf, in
// the order of collect(), each value from the view of the side to move in that position.
Result<void> TreeSearch::apply(std::span<const float> logits, std::span<const float> values) {
    const std::size_t n = pending_.size(), size = std::size_t(layout_size());
    // A call out of turn is refused without setting failed_, so the search can go on. The failures
    // below do end it, because their leaves would stay PENDING.
    if (failed_ || n == 0) return value_failure("apply() needs a batch from collect() first");
    auto fail = [&](std::string message) {
        failed_ = true;
        pending_.clear();
        return value_failure(std::move(message));
    };
    if (values.size() != n || logits.size() != n * size)
        return fail(
            format("a batch of %zu positions needs %zu logits and %zu values, not %zu and %zu", n,
                   n * size, n, logits.size(), values.size()));
    // Everything is checked before any tree changes.
    for (std::size_t row = 0; row < n; ++row) {
        const float v = values[row];
        if (!(v >= -1.0f && v <= 1.0f))
            return fail(
                format("evaluate returned the value %g in row %zu; values must lie in "
                       "[-1, 1]",
                       double(v), row));
        const Tree& tree = trees_[pending_[row].tree];
        const Node& node = tree.nodes[std::size_t(pending_[row].node)];
        // Only the legal entries are checked, since expand() reads no others; the rest of a row
        // may hold anything, infinities included.
        for (std::size_t e = node.first_edge; e < node.first_edge + node.edge_count; ++e) {
            const float l = logits[row * size + tree.edges[e].action];
            if (!std::isfinite(l))
                return fail(
                    format("evaluate returned the logit %g for the legal move %s "
                           "(index %d) in row %zu; legal logits must be finite",
                           double(l), std::string(move_text(tree.edges[e].move).view()).c_str(),
                           int(tree.edges[e].action), row));
        }
    }
    for (std::size_t row = 0; row < n; ++row)
        expand(trees_[pending_[row].tree], pending_[row], logits.data() + row * size, values[row]);
    pending_.clear();
    return {};
}

// Turns the network's row into priors, marks the node ready for selection and backs up its value.
// It must run once per queued leaf.
void TreeSearch::expand(Tree& tree, Leaf leaf, const float* logits, float value) {
    Node& node = tree.nodes[std::size_t(leaf.node)];
    const std::span<Edge> edges(tree.edges.data() + node.first_edge, node.edge_count);
    double top = -std::numeric_limits<double>::infinity();
    for (const Edge& edge : edges) top = std::max(top, double(logits[edge.action]));
    double sum = 0.0;
    for (Edge& edge : edges) {
        // Logits are stored relative to the best, which leaves the softmax unchanged and keeps
        // exp() at 1 or below. Logits 1 and 3 become -2 and 0, and the priors about 0.12 and 0.88.
        edge.logit = double(logits[edge.action]) - top;
        edge.prior = std::exp(edge.logit);
        sum += edge.prior;
    }
    for (Edge& edge : edges) edge.prior /= sum;
    node.state = NodeState::EXPANDED;
    node.raw_value = double(value);
    // Other leaves were queued with a virtual visit along their path, which is exchanged here for
    // a real one. The root was queued without any, so it skips this.
    if (leaf.node != 0) {
        add_virtual(tree, leaf.node, -1);
        backup(tree, leaf.node, double(value));
        ++tree.finished;
        return;
    }
    // The root's own evaluation is no simulation.
    backup(tree, 0, double(value));
    // One draw per root edge, in edge order, kept for the whole search: the selection at the root
    // and the final move() must add the same draws. Without root noise they are 0, and the search
    // is deterministic.
    if (request_.gumbel) {
        tree.considered = std::min<int>(request_.considered_actions, node.edge_count);
        tree.gumbel.resize(edges.size());
        for (double& g : tree.gumbel) g = request_.root_noise ? tree.random.gumbel() : 0.0;
    } else if (request_.root_noise) {
        // The noise goes into the root's priors only. With a fraction of 0.25, a prior of 0.4 and
        // noise of 0.1 give 0.325; the priors still sum to 1, as both parts do.
        scratch_p_.resize(edges.size());
        tree.random.dirichlet(settings_.dirichlet_alpha, scratch_p_);
        const double f = settings_.dirichlet_fraction;
        for (std::size_t k = 0; k < edges.size(); ++k)
            edges[k].prior = (1.0 - f) * edges[k].prior + f * scratch_p_[k];
    }
}

// `row` must have room for layout_size() entries. Simulations in flight are left out, so the
// entries add up to the number finished.
void TreeSearch::visits(std::size_t i, std::int32_t* row) const {
    const Tree& tree = trees_[i];
    std::fill(row, row + layout_size(), 0);
    if (tree.nodes.empty()) return;
    const Node& root = tree.nodes[0];
    for (std::size_t e = root.first_edge; e < root.first_edge + root.edge_count; ++e)
        if (const std::int32_t child = tree.edges[e].child; child >= 0)
            row[tree.edges[e].action] = tree.nodes[std::size_t(child)].visits;
}

// Fills a row of layout_size() probabilities, all zero while the root waits for the network. It is
// not const because the Gumbel branch works in the shared scratch arrays.
void TreeSearch::policy(std::size_t i, float* row) {
    const Tree& tree = trees_[i];
    std::fill(row, row + layout_size(), 0.0f);
    if (tree.nodes.empty() || tree.nodes[0].state == NodeState::PENDING) return;
    const Node& root = tree.nodes[0];
    if (!request_.gumbel) {
        // The root's visits include its own evaluation, which went to no move: 101 visits mean 100
        // simulations. The floor of 1 avoids a division by zero before the first one finishes,
        // when the row stays zero.
        const double total = double(std::max(1, root.visits - 1));
        for (std::size_t e = root.first_edge; e < root.first_edge + root.edge_count; ++e)
            if (const std::int32_t child = tree.edges[e].child; child >= 0)
                row[tree.edges[e].action] =
                    float(double(tree.nodes[std::size_t(child)].visits) / total);
        return;
    }
    // softmax(logits + completed Q) over the legal moves.
    completed_q(tree, root);
    double top = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < root.edge_count; ++k)
        top = std::max(top, tree.edges[root.first_edge + k].logit + scratch_q_[k]);
    double sum = 0.0;
    for (std::size_t k = 0; k < root.edge_count; ++k) {
        scratch_q_[k] = std::exp(tree.edges[root.first_edge + k].logit + scratch_q_[k] - top);
        sum += scratch_q_[k];
    }
    for (std::size_t k = 0; k < root.edge_count; ++k)
        row[tree.edges[root.first_edge + k].action] = float(scratch_q_[k] / sum);
}

// The mean over the root's own evaluation and its finished simulations, from the view of the side
// to move. It is 0 before the root is evaluated.
float TreeSearch::value(std::size_t i) const {
    const Tree& tree = trees_[i];
    if (tree.nodes.empty() || tree.nodes[0].visits == 0) return 0.0f;
    return float(tree.nodes[0].value_sum / double(tree.nodes[0].visits));
}

// The move to play: the most visited one, with ties going to the lowest policy index unless the
// Gumbel scores below decide.
ChessMove TreeSearch::move(std::size_t i) {
    const Tree& tree = trees_[i];
    VORLIN_CHECK(!tree.nodes.empty() && tree.nodes[0].edge_count > 0, "a search without moves");
    const Node& root = tree.nodes[0];
    auto visits_of = [&](std::size_t k) {
        const std::int32_t child = tree.edges[root.first_edge + k].child;
        return child < 0 ? 0 : tree.nodes[std::size_t(child)].visits;
    };
    // Starting below zero lets the first edge win when no move has a visit yet, so a move is
    // returned even then.
    int most = -1;
    std::size_t best = 0;
    for (std::size_t k = 0; k < root.edge_count; ++k)
        if (visits_of(k) > most) {
            most = visits_of(k);
            best = k;
        }
    // The root must be expanded here, since the draws and logits are only filled in by expand().
    if (request_.gumbel && root.state == NodeState::EXPANDED) {
        // Among the most visited moves, the best by Gumbel draw, logit and completed Q.
        completed_q(tree, root);
        double best_score = -std::numeric_limits<double>::infinity();
        for (std::size_t k = 0; k < root.edge_count; ++k) {
            if (visits_of(k) != most) continue;
            const double score =
                tree.gumbel[k] + tree.edges[root.first_edge + k].logit + scratch_q_[k];
            if (score > best_score) {
                best_score = score;
                best = k;
            }
        }
    }
    return tree.edges[root.first_edge + best].move;
}

}  // namespace vorlin
