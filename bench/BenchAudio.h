#pragma once

// What every benchmark program here shares: WAV files in and out (libsndfile, no JUCE), the guitar signal the
// benchmarks play and the floating-point mode a host runs plug-ins in.

#include <cstdint>
#include <string>
#include <vector>

namespace kelvo::bench
{

/** Interleaved audio in memory. */
struct AudioData
{
    double sampleRateHz = 48000.0;
    int channels = 1;
    std::vector<float> samples; ///< frames * channels, interleaved

    /** Whole frames held. */
    std::int64_t frames() const noexcept { return channels > 0 ? std::int64_t (samples.size()) / channels : 0; }
};

/** Reads a WAV file (or any other file libsndfile reads) through libsndfile; integer samples scale to +-1 divided
    by 2^(bits-1). Returns false with a message in error. */
bool readWav (const std::string& path, AudioData& audio, std::string& error);

/** Writes 32-bit float WAV through libsndfile. Returns false with a message in error. */
bool writeWav (const std::string& path, const AudioData& audio, std::string& error);

/** Plucked-string-like notes at 48 kHz: decaying harmonics restarted every quarter second over six open strings. */
std::vector<double> pluckedSignal (int frames, double sampleRateHz = 48000.0);

/** The guitar signal the benchmarks play, mono. */
struct GuitarSignal
{
    std::vector<double> samples;
    double sampleRateHz = 48000.0;
    std::string source; ///< the file read, or a note that the signal is generated
};

/** The WAV file named by the environment variable KELVO_BENCH_DI, else the 60 s guitar DI of the peer benchmark kit
    next to the repository (first channel when stereo); a generated 10 s plucked signal when that file cannot be
    read, with the reason in `source`. Loaded once and shared. */
const GuitarSignal& guitarSignal();

/** Flush-to-zero and denormals-are-zero for the calling thread while alive, as hosts and the plug-in run. */
class ScopedFlushToZero
{
public:
    ScopedFlushToZero() noexcept;
    ~ScopedFlushToZero();
    ScopedFlushToZero (const ScopedFlushToZero&) = delete;
    ScopedFlushToZero& operator= (const ScopedFlushToZero&) = delete;

private:
    unsigned int savedMode = 0;
};

} // namespace kelvo::bench
