#pragma once

#include "engine/Decibels.h"
#include "engine/KelvoAmp.h"

#include <algorithm>
#include <cmath>
#include <numbers>

/** Coefficient designs of the engine's filter sections. Every design returns normalised coefficients (a0 = 1)
    in the order the sections store them: (a1, b0, b1) for first order, (a1, a2, b0, b1, b2) for biquads.
    Frequencies are in Hz, gains in dB, fs is the sample rate. */
namespace morvane::designs
{

inline constexpr double pi = std::numbers::pi;
inline constexpr double twoPi = 2.0 * pi;

/** The frequency clamp every design applies: at least 1 Hz, at most 0.49 fs. */
inline double clampFrequency (double hz, double fs) noexcept
{
    return hz < 1.0 ? 1.0 : std::min (hz, 0.49 * fs);
}

inline constexpr FirstOrderSection::Coeffs identityFirstOrder{ 0.0, 1.0, 0.0 };
inline constexpr BiquadSection::Coeffs identityBiquad{ 0.0, 0.0, 1.0, 0.0, 0.0 };

/** Analog pole-zero pair H(s) = G (s + wz) / (s + wp), wz and wp in rad/s, by the bilinear transform without
    prewarping. Gain G wz / wp at DC and G at high frequencies. */
inline FirstOrderSection::Coeffs poleZero (double gain, double zeroRad, double poleRad, double fs) noexcept
{
    const double k = 2.0 * fs;
    return { (poleRad - k) / (poleRad + k), gain * (k + zeroRad) / (k + poleRad),
             gain * (zeroRad - k) / (k + poleRad) };
}

/** First-order high shelf: 0 dB at DC, gainDb at high frequencies, centred on centreHz (the geometric mean of
    its zero and pole, each clamped on its own). */
inline FirstOrderSection::Coeffs shelf (double centreHz, double gainDb, double fs) noexcept
{
    const double g = dbToGain (gainDb);
    const double root = std::sqrt (g);
    const double zero = twoPi * clampFrequency (centreHz / root, fs);
    const double pole = twoPi * clampFrequency (centreHz * root, fs);
    return poleZero (g, zero, pole, fs);
}

/** First-order high-pass, bilinear with prewarping: -3 dB at cutoffHz. */
inline FirstOrderSection::Coeffs highPass1 (double cutoffHz, double fs) noexcept
{
    const double k = std::tan (pi * clampFrequency (cutoffHz, fs) / fs);
    return { (k - 1.0) / (k + 1.0), 1.0 / (k + 1.0), -1.0 / (k + 1.0) };
}

/** First-order low-pass, bilinear with prewarping: -3 dB at cutoffHz. */
inline FirstOrderSection::Coeffs lowPass1 (double cutoffHz, double fs) noexcept
{
    const double k = std::tan (pi * clampFrequency (cutoffHz, fs) / fs);
    const double b = k / (k + 1.0);
    return { (k - 1.0) / (k + 1.0), b, b };
}

/** Peaking EQ with its bandwidth in octaves (audio EQ cookbook), centre given as w0 in radians per sample. */
inline BiquadSection::Coeffs peakAt (double w0, double gainDb, double octaves) noexcept
{
    const double sinW0 = std::sin (w0);
    const double alpha = sinW0 * std::sinh (std::numbers::ln2 / 2.0 * octaves * w0 / sinW0);
    const double a = dbToRootGain (gainDb);
    const double a0 = 1.0 + alpha / a;
    const double b1 = -2.0 * std::cos (w0) / a0;
    return { b1, (1.0 - alpha / a) / a0, (1.0 + alpha * a) / a0, b1, (1.0 - alpha * a) / a0 };
}

/** Peaking EQ: gainDb at centreHz, bandwidth in octaves (floor applied by the caller). */
inline BiquadSection::Coeffs peak (double centreHz, double gainDb, double octaves, double fs) noexcept
{
    return peakAt (twoPi * clampFrequency (centreHz, fs) / fs, gainDb, octaves);
}

/** Cookbook low shelf with shelf slope 1: gainDb below cornerHz. */
inline BiquadSection::Coeffs lowShelf (double cornerHz, double gainDb, double fs) noexcept
{
    const double a = dbToRootGain (gainDb);
    const double w0 = twoPi * clampFrequency (cornerHz, fs) / fs;
    const double alpha = std::sin (w0) / std::numbers::sqrt2;
    const double beta = 2.0 * std::sqrt (a) * alpha;
    const double c = std::cos (w0);
    const double a0 = (a + 1.0) + (a - 1.0) * c + beta;
    return { -2.0 * ((a - 1.0) + (a + 1.0) * c) / a0, ((a + 1.0) + (a - 1.0) * c - beta) / a0,
             a * ((a + 1.0) - (a - 1.0) * c + beta) / a0, 2.0 * a * ((a - 1.0) - (a + 1.0) * c) / a0,
             a * ((a + 1.0) - (a - 1.0) * c - beta) / a0 };
}

/** Cookbook high shelf with shelf slope 1: gainDb above cornerHz. */
inline BiquadSection::Coeffs highShelf (double cornerHz, double gainDb, double fs) noexcept
{
    const double a = dbToRootGain (gainDb);
    const double w0 = twoPi * clampFrequency (cornerHz, fs) / fs;
    const double alpha = std::sin (w0) / std::numbers::sqrt2;
    const double beta = 2.0 * std::sqrt (a) * alpha;
    const double c = std::cos (w0);
    const double a0 = (a + 1.0) - (a - 1.0) * c + beta;
    return { 2.0 * ((a - 1.0) - (a + 1.0) * c) / a0, ((a + 1.0) - (a - 1.0) * c - beta) / a0,
             a * ((a + 1.0) + (a - 1.0) * c + beta) / a0, -2.0 * a * ((a - 1.0) + (a + 1.0) * c) / a0,
             a * ((a + 1.0) + (a - 1.0) * c - beta) / a0 };
}

/** Butterworth low-pass biquad (cookbook low-pass, Q = 1/sqrt 2): -3 dB at cutoffHz. */
inline BiquadSection::Coeffs butterworthLowPass (double cutoffHz, double fs) noexcept
{
    const double w0 = twoPi * clampFrequency (cutoffHz, fs) / fs;
    const double alpha = std::sin (w0) / std::numbers::sqrt2;
    const double a0 = 1.0 + alpha;
    const double c = std::cos (w0);
    const double b0 = (1.0 - c) / 2.0 / a0;
    return { -2.0 * c / a0, (1.0 - alpha) / a0, b0, (1.0 - c) / a0, b0 };
}

} // namespace morvane::designs
