// The random draws of the tree search: a seeded SplitMix64 stream, and from it the
// uniform, normal, gamma, Dirichlet and Gumbel variates that root noise needs. The same
// seed always gives the same draws, on every platform with IEEE doubles.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>

namespace vorlin {

class SearchRandom {
public:
    explicit SearchRandom(std::uint64_t seed = 0) : state_(seed) {}

    // One stream per (seed, search, game): the three words mixed so that nearby
    // numbers give unrelated streams.
    static SearchRandom stream(std::uint64_t seed, std::uint64_t search, std::uint64_t game) {
        SearchRandom mixer(seed);
        const std::uint64_t a = mixer.next() ^ search;
        SearchRandom second(a);
        const std::uint64_t b = second.next() ^ game;
        SearchRandom third(b);
        return SearchRandom(third.next());
    }

    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    // Uniform in the open interval (0, 1): never 0, so that logarithms stay finite.
    double uniform() { return (double(next() >> 11) + 0.5) * 0x1.0p-53; }

    double normal() {
        // Box-Muller; the second variate is dropped to keep the stream stateless.
        const double u = uniform(), v = uniform();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
    }

    // Gamma(shape, 1) by Marsaglia and Tsang; shapes below 1 through Gamma(shape + 1).
    double gamma(double shape) {
        if (shape < 1.0) return gamma(shape + 1.0) * std::pow(uniform(), 1.0 / shape);
        const double d = shape - 1.0 / 3.0, c = 1.0 / std::sqrt(9.0 * d);
        for (;;) {
            double x, v;
            do {
                x = normal();
                v = 1.0 + c * x;
            } while (v <= 0.0);
            v = v * v * v;
            const double u = uniform();
            if (std::log(u) < 0.5 * x * x + d - d * v + d * std::log(v)) return d * v;
        }
    }

    // A Dirichlet(alpha, ..., alpha) sample into `out`; uniform when every gamma draw
    // underflows, as it can for a tiny alpha.
    void dirichlet(double alpha, std::span<double> out) {
        double sum = 0.0;
        for (double& x : out) sum += (x = gamma(alpha));
        for (double& x : out) x = sum > 0.0 ? x / sum : 1.0 / double(out.size());
    }

    // A standard Gumbel variate.
    double gumbel() { return -std::log(-std::log(uniform())); }

private:
    std::uint64_t state_;
};

}  // namespace vorlin
