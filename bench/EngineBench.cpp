// Cost of the amp engine per stereo frame, on a guitar-like signal at 48 kHz.

#include "engine/KelvoAmp.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace
{

constexpr double sampleRate = 48000.0;

/** A few seconds of plucked-string-like notes: decaying harmonics restarted every quarter second. */
std::vector<double> guitarLikeSignal (int frames)
{
    std::vector<double> out ((size_t) frames);
    const double notes[] = { 82.41, 110.0, 146.83, 196.0, 246.94, 329.63 };
    for (int i = 0; i < frames; ++i)
    {
        const int note = (i / 12000) % 6;
        const double t = (i % 12000) / sampleRate;
        const double f = notes[note];
        double v = 0.0;
        for (int harmonic = 1; harmonic <= 6; ++harmonic)
            v += std::sin (2.0 * 3.141592653589793 * f * harmonic * t) / harmonic * std::exp (-t * (2.0 + harmonic));
        out[(size_t) i] = 0.3 * v;
    }
    return out;
}

void runEngine (benchmark::State& state, const morvane::KelvoAmpControls& controls)
{
    morvane::KelvoAmp amp;
    amp.controls = controls;
    amp.setSampleRate (sampleRate);
    const auto input = guitarLikeSignal (48000);

    for (auto _ : state)
    {
        for (double s : input)
        {
            double l = s, r = s;
            amp.process (l, r);
            benchmark::DoNotOptimize (l);
            benchmark::DoNotOptimize (r);
        }
    }

    const double frames = double (state.iterations()) * double (input.size());
    state.counters["ns_per_frame"] = benchmark::Counter (
        frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
    state.counters["realtime_factor_48k"] = benchmark::Counter (frames / sampleRate, benchmark::Counter::kIsRate);
}

void defaultRecord (benchmark::State& state)
{
    runEngine (state, morvane::KelvoAmpControls{});
}

void highGainFourStages (benchmark::State& state)
{
    morvane::KelvoAmpControls c;
    c.stages = 4.0;
    c.preampGainDb = 64.0;
    c.stageHardness = 0.55;
    c.stageBias = 0.15;
    c.lowCutHz = 250.0;
    c.lowCutDb = -24.0;
    c.cabinetHz = 9000.0;
    c.gateThresholdDb = -60.0;
    runEngine (state, c);
}

} // namespace

BENCHMARK (defaultRecord)->Unit (benchmark::kMillisecond);
BENCHMARK (highGainFourStages)->Unit (benchmark::kMillisecond);

BENCHMARK_MAIN();
