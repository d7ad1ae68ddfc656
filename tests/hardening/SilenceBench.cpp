// Cost per frame on silence next to the cost on signal. After the notes stop, every filter and envelope of the chain
// decays towards zero and, left to itself, through the denormal range, where each operation costs many times its
// normal price. processBlock flushes denormals for the block; these numbers show that silence then costs no more
// than signal, and what the engine would cost on the same silence without the flush.
//
// Each benchmark runs 30 s of 48 kHz audio in blocks of 512 frames (the window in which the slowest memories reach
// the denormal range), after one second of notes; "signal" runs 30 s of notes.

#include "HardeningSupport.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace
{

using namespace kelvo::hardening;

constexpr double sampleRateHz = 48000.0;
constexpr int blockFrames = 512;
constexpr int blocksIn30Seconds = static_cast<int> (30.0 * sampleRateHz / blockFrames);

std::unique_ptr<AmpOneKnobProcessor> preparedProcessor (int program)
{
    auto processor = std::make_unique<AmpOneKnobProcessor>();
    processor->setCurrentProgram (program);
    processor->prepareToPlay (sampleRateHz, blockFrames);
    return processor;
}

/** Times each block itself and reports nanoseconds per frame as the counter ns_per_frame. */
class FrameClock
{
public:
    template <typename Work>
    void time (Work&& work)
    {
        const auto start = std::chrono::steady_clock::now();
        work();
        nanoseconds += std::chrono::duration<double, std::nano> (std::chrono::steady_clock::now() - start).count();
    }

    void report (benchmark::State& state, double framesPerIteration) const
    {
        state.counters["ns_per_frame"] = nanoseconds / (framesPerIteration * static_cast<double> (state.iterations()));
    }

private:
    double nanoseconds = 0.0;
};

/** processBlock on notes, then on the silence after them. Both copy each block from a prepared buffer, so they
    differ only in what the chain is given. */
void pluginBlocks (benchmark::State& state, bool silenceAfterNotes)
{
    auto processor = preparedProcessor (static_cast<int> (state.range (0)));
    const int warmUpBlocks = static_cast<int> (sampleRateHz / blockFrames);

    juce::AudioBuffer<float> notes (2, (warmUpBlocks + blocksIn30Seconds) * blockFrames);
    SignalSource source (1);
    source.fill (notes, notes.getNumSamples(), SignalKind::guitar, sampleRateHz);
    juce::AudioBuffer<float> silence (2, notes.getNumSamples());
    silence.clear();

    juce::AudioBuffer<float> buffer (2, blockFrames);
    juce::MidiBuffer midi;
    FrameClock clock;
    int block = 0;
    auto playBlock = [&] (const juce::AudioBuffer<float>& from)
    {
        for (int channel = 0; channel < 2; ++channel)
            buffer.copyFrom (channel, 0, from, channel, (block % (warmUpBlocks + blocksIn30Seconds)) * blockFrames,
                             blockFrames);
        ++block;
        clock.time ([&] { processor->processBlock (buffer, midi); });
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    };

    while (block < warmUpBlocks)
        playBlock (notes);

    clock = {};
    for (auto _ : state)
        playBlock (silenceAfterNotes ? silence : notes);
    clock.report (state, blockFrames);
}

void pluginSignal (benchmark::State& state)
{
    pluginBlocks (state, false);
}

void pluginSilence (benchmark::State& state)
{
    pluginBlocks (state, true);
}

/** The engine alone on the silence after notes, with flush-to-zero and denormals-are-zero switched off: the cost
    that the block's flush saves. */
void engineSilenceWithoutFlush (benchmark::State& state)
{
    auto processor = preparedProcessor (static_cast<int> (state.range (0)));
    morvane::KelvoAmpOneKnob oneKnob;
    oneKnob.amp.setSampleRate (sampleRateHz);
    oneKnob.setControls (processor->readControls());
    oneKnob.amp.reset();

#if defined(__SSE__)
    const auto savedMode = _mm_getcsr();
    _mm_setcsr (savedMode & ~0x8040u); // flush-to-zero (bit 15) and denormals-are-zero (bit 6) off
#endif

    juce::AudioBuffer<float> buffer (1, blockFrames);
    SignalSource source (1);
    for (int block = 0; block < static_cast<int> (sampleRateHz / blockFrames); ++block)
    {
        source.fill (buffer, blockFrames, SignalKind::guitar, sampleRateHz);
        for (int i = 0; i < blockFrames; ++i)
        {
            double l = buffer.getSample (0, i), r = l;
            oneKnob.amp.process (l, r);
        }
    }

    FrameClock clock;
    for (auto _ : state)
        clock.time (
            [&]
            {
                for (int i = 0; i < blockFrames; ++i)
                {
                    double l = 0.0, r = 0.0;
                    oneKnob.amp.process (l, r);
                    benchmark::DoNotOptimize (l);
                    benchmark::DoNotOptimize (r);
                }
            });

#if defined(__SSE__)
    _mm_setcsr (savedMode);
#endif
    clock.report (state, blockFrames);
}

// Program 0 (Default, gain 5) and program 9 (the high-gain end of the path, four stages).
BENCHMARK (pluginSignal)->Arg (0)->Arg (9)->Iterations (blocksIn30Seconds)->Unit (benchmark::kMicrosecond);
BENCHMARK (pluginSilence)->Arg (0)->Arg (9)->Iterations (blocksIn30Seconds)->Unit (benchmark::kMicrosecond);
BENCHMARK (engineSilenceWithoutFlush)->Arg (0)->Arg (9)->Iterations (blocksIn30Seconds)->Unit (benchmark::kMicrosecond);

} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
