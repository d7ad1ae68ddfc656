#pragma once

#include <benchmark/benchmark.h>

namespace kelvo::bench
{

/** Adds ns_per_frame (CPU time per stereo frame; shown in ns, stored in seconds) and realtime_factor (seconds of
    audio per CPU second) for framesPerIteration frames per benchmark iteration. */
inline void setFrameCounters (benchmark::State& state, double framesPerIteration, double sampleRateHz)
{
    const double frames = double (state.iterations()) * framesPerIteration;
    state.counters["ns_per_frame"] = benchmark::Counter (
        frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
    state.counters["realtime_factor"] = benchmark::Counter (frames / sampleRateHz, benchmark::Counter::kIsRate);
}

} // namespace kelvo::bench
