#pragma once

// What the per-sample chain is written over: one double (one channel) or Pair, two doubles side by side in vector
// lanes (two channels), each lane rounding exactly as the scalar operation does. Everything here, and in the headers
// that build on it, sits in a namespace named after the instruction set it is compiled for (KELVO_ENGINE_ISA, set by
// the build for each compiled form of the chain), so that the forms' inline functions never stand in for each other
// when the linker merges their copies.

#include <cmath>
#include <cstdint>

#if defined(__FMA__)
#include <immintrin.h>
#endif

#ifndef KELVO_ENGINE_ISA
#define KELVO_ENGINE_ISA baseline
#endif

namespace morvane
{
inline namespace KELVO_ENGINE_ISA
{

using Pair = double __attribute__ ((vector_size (16)));
using PairBits = std::int64_t __attribute__ ((vector_size (16)));

/** a b + c: one fused operation (a single rounding) where the processor has it, else a multiply and an add. The
    same in every lane and for one double, so one channel and two equal ones give the same bits. */
[[gnu::always_inline]] inline double mulAdd (double a, double b, double c) noexcept
{
#if defined(__FMA__)
    return __builtin_fma (a, b, c);
#else
    return a * b + c;
#endif
}

[[gnu::always_inline]] inline Pair mulAdd (Pair a, Pair b, Pair c) noexcept
{
#if defined(__FMA__)
    return _mm_fmadd_pd (a, b, c);
#else
    return a * b + c;
#endif
}

template <typename L>
inline constexpr int laneCount = 1;
template <>
inline constexpr int laneCount<Pair> = 2;

/** v in every lane. */
template <typename L>
[[gnu::always_inline]] inline L splat (double v) noexcept
{
    if constexpr (laneCount<L> == 1)
        return v;
    else
        return L{ v, v };
}

/** Lane i of v. */
[[gnu::always_inline]] inline double lane (double v, int) noexcept
{
    return v;
}

[[gnu::always_inline]] inline double lane (Pair v, int i) noexcept
{
    return v[i];
}

/** The lanes f(0), f(1), ... */
template <typename L, typename F>
[[gnu::always_inline]] inline L gather (const F& f) noexcept
{
    if constexpr (laneCount<L> == 1)
        return f (0);
    else
        return L{ f (0), f (1) };
}

/** f(i, lane i) for every lane. */
template <typename L, typename F>
[[gnu::always_inline]] inline void scatter (L v, const F& f) noexcept
{
    for (int i = 0; i < laneCount<L>; ++i)
        f (i, lane (v, i));
}

[[gnu::always_inline]] inline double magnitude (double v) noexcept
{
    return std::fabs (v);
}

[[gnu::always_inline]] inline Pair magnitude (Pair v) noexcept
{
    return reinterpret_cast<Pair> (reinterpret_cast<PairBits> (v) & PairBits{ INT64_MAX, INT64_MAX });
}

/** Where `take` holds, a; elsewhere b, lane by lane. */
[[gnu::always_inline]] inline double select (bool take, double a, double b) noexcept
{
    return take ? a : b;
}

[[gnu::always_inline]] inline Pair select (PairBits take, Pair a, Pair b) noexcept
{
    return reinterpret_cast<Pair> ((take & reinterpret_cast<PairBits> (a)) | (~take & reinterpret_cast<PairBits> (b)));
}

/** The largest magnitude among the lanes. */
[[gnu::always_inline]] inline double peak (double v) noexcept
{
    return std::fabs (v);
}

[[gnu::always_inline]] inline double peak (Pair v) noexcept
{
    const Pair m = magnitude (v);
    return m[0] < m[1] ? m[1] : m[0];
}

} // namespace KELVO_ENGINE_ISA
} // namespace morvane
