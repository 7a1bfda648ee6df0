#pragma once

// Small deterministic random numbers for the simulation: cheap to seed per frame, the same on every run.

#include <cmath>
#include <cstdint>
#include <numbers>

namespace kz::camsim {

struct SplitMix64 {
    std::uint64_t state;

    std::uint64_t operator()() noexcept
    {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

// A well-mixed value of a seed and two keys.
inline std::uint64_t Mix(std::uint64_t seed, std::uint64_t a, std::uint64_t b) noexcept
{
    SplitMix64 g{seed ^ (a * 0xD1B54A32D192ED03ull) ^ (b * 0x8CB92BA72F3D8DD7ull)};
    g();
    return g();
}

// In [lo, hi).
inline double Uniform(SplitMix64& g, double lo, double hi) noexcept
{
    return lo + (hi - lo) * (static_cast<double>(g() >> 11) * 0x1.0p-53);
}

// Standard normal (Box-Muller, two draws).
inline double Normal(SplitMix64& g) noexcept
{
    const double u1 = 1.0 - Uniform(g, 0.0, 1.0);
    const double u2 = Uniform(g, 0.0, 1.0);
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

inline int Poisson(SplitMix64& g, double mean) noexcept
{
    if (mean <= 0.0) {
        return 0;
    }
    if (mean > 30.0) {
        const double n = std::lround(mean + std::sqrt(mean) * Normal(g));
        return n > 0 ? static_cast<int>(n) : 0;
    }
    const double limit = std::exp(-mean);
    int k = 0;
    double p = Uniform(g, 0.0, 1.0);
    while (p > limit) {
        ++k;
        p *= Uniform(g, 0.0, 1.0);
    }
    return k;
}

} // namespace kz::camsim
