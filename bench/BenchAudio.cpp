/*
 * Reads and writes WAV audio through libsndfile, supplies the mono guitar signal the benchmarks
 * play, and switches the SSE denormal modes for a scope. File handles sit in a unique_ptr whose
 * deleter calls sf_close, so every early return closes them. guitarSignal() builds its result once
 * in a function-local static: a file when one can be read, else generated plucked notes.
 * ScopedFlushToZero saves the SSE control register when built and writes it back when destroyed,
 * so it must die on the thread that made it; without SSE both steps do nothing.
 */
#include "BenchAudio.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <numbers>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#ifndef KELVO_PEER_BENCH_DIR
// Empty means no peer directory, so guitarSignal() uses a file only when KELVO_BENCH_DI names one.
#define KELVO_PEER_BENCH_DIR ""
#endif

namespace kelvo::bench
{

namespace
{

/** Closes a libsndfile handle. */
struct SndfileCloser
{
    void operator() (SNDFILE* file) const noexcept { sf_close (file); }
};

using SndfileHandle = std::unique_ptr<SNDFILE, SndfileCloser>;

} // namespace

bool readWav (const std::string& path, AudioData& audio, std::string& error)
{
    SF_INFO info{};
    // On success sf_open fills info with the channel count, rate and frame count used below.
    const SndfileHandle file (sf_open (path.c_str(), SFM_READ, &info));
    if (file == nullptr)
    {
        error = "cannot read " + path + ": " + sf_strerror (nullptr);
        return false;
    }
    // Rejects counts that would make the size computation below negative; a file with zero frames
    // passes and leaves samples empty.
    if (info.channels <= 0 || info.samplerate <= 0 || info.frames < 0)
    {
        error = path + ": no audio in it";
        return false;
    }

    audio.sampleRateHz = double (info.samplerate);
    audio.channels = info.channels;
    audio.samples.resize (std::size_t (info.frames) * std::size_t (info.channels));
    const sf_count_t frames = sf_readf_float (file.get(), audio.samples.data(), info.frames);
    // A truncated file can yield fewer frames than its header claims, so the buffer shrinks to
    // what was read: 1000 frames claimed, 900 read, stereo gives 1800 samples; a negative result
    // counts as zero.
    audio.samples.resize (std::size_t (std::max<sf_count_t> (frames, 0)) * std::size_t (info.channels));
    return true;
}

bool writeWav (const std::string& path, const AudioData& audio, std::string& error)
{
    SF_INFO info{};
    // The header holds an integer rate, so 44100.4 Hz is written as 44100.
    info.samplerate = int (std::lround (audio.sampleRateHz));
    info.channels = audio.channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SndfileHandle file (sf_open (path.c_str(), SFM_WRITE, &info));
    if (file == nullptr)
    {
        error = "cannot write " + path + ": " + sf_strerror (nullptr);
        return false;
    }
    // frames() counts whole frames only, so a trailing partial frame in samples is not written.
    const sf_count_t frames = audio.frames();
    const bool written = sf_writef_float (file.get(), audio.samples.data(), frames) == frames;
    // Closing writes the header's final sizes: its result counts too.
    const bool closed = sf_close (file.release()) == 0;
    if (!written || !closed)
    {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

std::vector<double> pluckedSignal (int frames, double sampleRateHz)
{
    std::vector<double> out ((std::size_t) frames);
    const double notesHz[] = { 82.41, 110.0, 146.83, 196.0, 246.94, 329.63 };
    // A quarter second per note: 12000 frames at 48 kHz.
    const int noteFrames = int (sampleRateHz / 4.0);
    for (int i = 0; i < frames; ++i)
    {
        // Frame 30000 at 48 kHz is note (30000 / 12000) % 6 = 2, at t = 6000 / 48000 = 0.125 s
        // into it.
        const int note = (i / noteFrames) % 6;
        const double t = (i % noteFrames) / sampleRateHz;
        double v = 0.0;
        // Harmonic h starts at amplitude 1/h and decays as exp(-(2 + h) t), so higher harmonics
        // fade faster.
        for (int harmonic = 1; harmonic <= 6; ++harmonic)
            v += std::sin (2.0 * std::numbers::pi * notesHz[note] * harmonic * t) / harmonic *
                 std::exp (-t * (2.0 + harmonic));
        // The 1/h weights of six harmonics sum to 2.45, so the peak stays below 0.3 * 2.45 =
        // 0.735.
        out[(std::size_t) i] = 0.3 * v;
    }
    return out;
}

const GuitarSignal& guitarSignal()
{
    static const GuitarSignal signal = []
    {
        GuitarSignal s;
        const char* named = std::getenv ("KELVO_BENCH_DI");
        // A non-empty KELVO_BENCH_DI wins, then the compiled-in peer directory, else no path at
        // all.
        const std::string path = named != nullptr && *named != 0 ? std::string (named)
                                 : *KELVO_PEER_BENCH_DIR != 0
                                     ? std::string (KELVO_PEER_BENCH_DIR) + "/guitar_di_48k_mono.wav"
                                     : std::string();

        AudioData audio;
        // Preset so the fallback's source gives a reason even when no file is tried; readWav
        // replaces it when a read fails.
        std::string error = "no guitar DI found; set KELVO_BENCH_DI";
        if (!path.empty() && readWav (path, audio, error) && audio.frames() > 0)
        {
            s.samples.resize ((std::size_t) audio.frames());
            for (std::size_t i = 0; i < s.samples.size(); ++i)
                s.samples[i] = audio.samples[i * std::size_t (audio.channels)];
            s.sampleRateHz = audio.sampleRateHz;
            s.source = path;
            return s;
        }

        s.sampleRateHz = 48000.0;
        // 10 s at 48 kHz is 480000 frames.
        s.samples = pluckedSignal (int (10.0 * s.sampleRateHz), s.sampleRateHz);
        s.source = "generated plucked notes, 10 s (" + error + ")";
        return s;
    }();
    return signal;
}

ScopedFlushToZero::ScopedFlushToZero() noexcept
{
#if defined(__SSE__)
    savedMode = _mm_getcsr();
    // Each instance restores exactly the mode it found, so nested scopes unwind correctly.
    _mm_setcsr (savedMode | 0x8040u); // FTZ (bit 15) and DAZ (bit 6)
#endif
}

ScopedFlushToZero::~ScopedFlushToZero()
{
#if defined(__SSE__)
    _mm_setcsr (savedMode);
#endif
}

} // namespace kelvo::bench
