#pragma once

#include <cmath>
#include <cstdint>

/** Transcendental functions for the clippers, evaluated on both channels at once (two-lane SSE2 vectors through
    GCC's vector extensions). They agree with the C library to within about one unit in the last place, at a
    fraction of its cost. */
namespace morvane::fastmath
{

using Pair = double __attribute__ ((vector_size (16)));
using PairBits = std::int64_t __attribute__ ((vector_size (16)));

struct DoubleDouble
{
    double hi;
    double lo;
};

/** 2^(j/32), j = 0..31, as a value and the part rounding left out. */
inline constexpr DoubleDouble exp2Table[32] = {
    { 0x1.0000000000000p+0, 0x0.0p+0 },
    { 0x1.059b0d3158574p+0, 0x1.d73e2a475b465p-55 },
    { 0x1.0b5586cf9890fp+0, 0x1.8a62e4adc610bp-54 },
    { 0x1.11301d0125b51p+0, -0x1.6c51039449b3ap-54 },
    { 0x1.172b83c7d517bp+0, -0x1.19041b9d78a76p-55 },
    { 0x1.1d4873168b9aap+0, 0x1.e016e00a2643cp-54 },
    { 0x1.2387a6e756238p+0, 0x1.9b07eb6c70573p-54 },
    { 0x1.29e9df51fdee1p+0, 0x1.612e8afad1255p-55 },
    { 0x1.306fe0a31b715p+0, 0x1.6f46ad23182e4p-55 },
    { 0x1.371a7373aa9cbp+0, -0x1.63aeabf42eae2p-54 },
    { 0x1.3dea64c123422p+0, 0x1.ada0911f09ebcp-55 },
    { 0x1.44e086061892dp+0, 0x1.89b7a04ef80d0p-59 },
    { 0x1.4bfdad5362a27p+0, 0x1.d4397afec42e2p-56 },
    { 0x1.5342b569d4f82p+0, -0x1.07abe1db13cadp-55 },
    { 0x1.5ab07dd485429p+0, 0x1.6324c054647adp-54 },
    { 0x1.6247eb03a5585p+0, -0x1.383c17e40b497p-54 },
    { 0x1.6a09e667f3bcdp+0, -0x1.bdd3413b26456p-54 },
    { 0x1.71f75e8ec5f74p+0, -0x1.16e4786887a99p-55 },
    { 0x1.7a11473eb0187p+0, -0x1.41577ee04992fp-55 },
    { 0x1.82589994cce13p+0, -0x1.d4c1dd41532d8p-54 },
    { 0x1.8ace5422aa0dbp+0, 0x1.6e9f156864b27p-54 },
    { 0x1.93737b0cdc5e5p+0, -0x1.75fc781b57ebcp-57 },
    { 0x1.9c49182a3f090p+0, 0x1.c7c46b071f2bep-56 },
    { 0x1.a5503b23e255dp+0, -0x1.d2f6edb8d41e1p-54 },
    { 0x1.ae89f995ad3adp+0, 0x1.7a1cd345dcc81p-54 },
    { 0x1.b7f76f2fb5e47p+0, -0x1.5584f7e54ac3bp-56 },
    { 0x1.c199bdd85529cp+0, 0x1.11065895048ddp-55 },
    { 0x1.cb720dcef9069p+0, 0x1.503cbd1e949dbp-56 },
    { 0x1.d5818dcfba487p+0, 0x1.2ed02d75b3707p-55 },
    { 0x1.dfc97337b9b5fp+0, -0x1.1a5cd4f184b5cp-54 },
    { 0x1.ea4afa2a490dap+0, -0x1.e9c23179c2893p-54 },
    { 0x1.f50765b6e4540p+0, 0x1.9d3e12dd8a18bp-54 },
};

/** ln(1 + j/8), j = 0..8. */
inline constexpr DoubleDouble log1pTable[9] = {
    { 0x0.0p+0, 0x0.0p+0 },
    { 0x1.e27076e2af2e6p-4, -0x1.61578001e0162p-60 },
    { 0x1.c8ff7c79a9a22p-3, -0x1.4f689f8434012p-57 },
    { 0x1.4618bc21c5ec2p-2, 0x1.f42decdeccf1dp-56 },
    { 0x1.9f323ecbf984cp-2, -0x1.a92e513217f5cp-59 },
    { 0x1.f128f5faf06edp-2, -0x1.328df13bb38c3p-56 },
    { 0x1.1e85f5e7040d0p-1, 0x1.ef62cd2f9f1e3p-56 },
    { 0x1.41d8fe84672aep-1, 0x1.9192f30bd1806p-55 },
    { 0x1.62e42fefa39efp-1, 0x1.abc9e3b39803fp-56 },
};

inline Pair splat (double v) noexcept
{
    return Pair{ v, v };
}

inline Pair abs (Pair v) noexcept
{
    return (Pair) ((PairBits) v & (PairBits) splat (__builtin_bit_cast(double, INT64_MAX)));
}

inline Pair select (PairBits mask, Pair a, Pair b) noexcept
{
    return (Pair) (((PairBits) a & mask) | ((PairBits) b & ~mask));
}

/** e^x for x in [-40, 0]. The argument is split into m ln2 + j ln2 / 32 + r with |r| <= ln2 / 64; e^r - 1 is a
    degree-6 polynomial and 2^(j/32) comes from the table. */
inline Pair expNonPositive (Pair x) noexcept
{
    constexpr double shifter = 0x1.8p52; // adding it rounds to an integer held in the low mantissa bits
    constexpr double ln2Hi = 0x1.62e42fee00000p-6;
    constexpr double ln2Lo = 0x1.a39ef35793c76p-38;
    const Pair t = x * splat (0x1.71547652b82fep+5) + splat (shifter);
    const Pair kd = t - splat (shifter);
    const Pair r = (x - kd * splat (ln2Hi)) - kd * splat (ln2Lo);

    const PairBits k = (PairBits) t - (PairBits) splat (shifter);
    const PairBits j = k & 31;
    const PairBits m = k >> 5;

    // e^r - 1 = r + r^2 (1/2 + r/6 + r^2/24 + r^3/120 + r^4/720), in Estrin's form for a short dependency chain.
    const Pair r2 = r * r;
    const Pair poly = (splat (1.0 / 2) + r * splat (1.0 / 6)) + r2 * (splat (1.0 / 24) + r * splat (1.0 / 120)) +
                      (r2 * r2) * splat (1.0 / 720);
    const Pair p = r + r2 * poly;
    const auto& t0 = exp2Table[j[0]];
    const auto& t1 = exp2Table[j[1]];
    const Pair hi{ t0.hi, t1.hi };
    const Pair lo{ t0.lo, t1.lo };
    const Pair scale = (Pair) ((m + 1023) << 52);
    return (hi + (lo + hi * p)) * scale;
}

/** ln(1 + t) for t in [0, 1]: with c = j/8 nearest to t, ln(1 + t) = ln(1 + c) + 2 atanh(s), s = (t - c) / (2 + c + t),
    |s| < 0.031; t - c is exact. */
inline Pair log1pUnit (Pair t) noexcept
{
    constexpr double shifter = 0x1.8p52;
    const Pair jt = t * splat (8.0) + splat (shifter);
    const PairBits j = (PairBits) jt - (PairBits) splat (shifter);
    const Pair c = (jt - splat (shifter)) * splat (0.125);
    const Pair s = (t - c) / (splat (2.0) + c + t);
    const Pair z = s * s;
    const Pair z2 = z * z;
    const Pair poly = (splat (1.0 / 3) + z * splat (1.0 / 5)) +
                      z2 * ((splat (1.0 / 7) + z * splat (1.0 / 9)) + z2 * splat (1.0 / 11));
    const Pair twoS = splat (2.0) * s;
    const Pair series = twoS + twoS * z * poly;
    const auto& l0 = log1pTable[j[0]];
    const auto& l1 = log1pTable[j[1]];
    return Pair{ l0.hi, l1.hi } + (Pair{ l0.lo, l1.lo } + series);
}

/** ln cosh v = |v| + ln(1 + e^(-2|v|)) - ln 2 for both lanes. Beyond |v| = 18 the middle term is below half a unit
    in the last place of |v| and drops out exactly as it does in the library form. NaN and infinities pass as there. */
inline Pair logCosh (Pair v) noexcept
{
    const Pair a = (Pair) ((PairBits) v & (PairBits) splat (__builtin_bit_cast(double, INT64_MAX)));
    const PairBits near = a < splat (18.0);
    const Pair x = select (near, splat (-2.0) * a, splat (-36.0));
    const Pair tail = select (near, log1pUnit (expNonPositive (x)), splat (0.0));
    return a + tail - splat (0.69314718055994531);
}

} // namespace morvane::fastmath
