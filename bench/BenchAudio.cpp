#include "BenchAudio.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#ifndef KELVO_PEER_BENCH_DIR
#define KELVO_PEER_BENCH_DIR ""
#endif

namespace kelvobench
{

namespace
{

constexpr std::uint16_t formatPcm = 1;
constexpr std::uint16_t formatFloat = 3;
constexpr std::uint16_t formatExtensible = 0xfffe;

std::uint32_t readLe (const unsigned char* p, int bytes) noexcept
{
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

void appendLe (std::vector<unsigned char>& out, std::uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back ((unsigned char) ((v >> (8 * i)) & 0xffu));
}

/** One integer sample of the given width, sign-extended and scaled to +-1. */
float integerSample (const unsigned char* p, int bytes) noexcept
{
    const std::uint32_t raw = readLe (p, bytes);
    const int bits = 8 * bytes;
    // 8-bit WAV is unsigned; the wider widths are two's complement.
    if (bits == 8)
        return float ((double (raw) - 128.0) / 128.0);
    const std::int32_t value = std::int32_t (raw << (32 - bits)) >> (32 - bits);
    return float (double (value) / double (std::int64_t (1) << (bits - 1)));
}

} // namespace

bool readWav (const std::string& path, AudioData& audio, std::string& error)
{
    std::ifstream file (path, std::ios::binary);
    if (!file)
    {
        error = "cannot open " + path;
        return false;
    }
    const std::vector<unsigned char> bytes ((std::istreambuf_iterator<char> (file)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::memcmp (bytes.data(), "RIFF", 4) != 0 || std::memcmp (bytes.data() + 8, "WAVE", 4))
    {
        error = path + " is not a RIFF WAVE file";
        return false;
    }

    std::uint16_t format = 0, channels = 0, bitsPerSample = 0;
    std::uint32_t rate = 0;
    const unsigned char* data = nullptr;
    std::size_t dataBytes = 0;
    for (std::size_t pos = 12; pos + 8 <= bytes.size();)
    {
        const unsigned char* chunk = bytes.data() + pos;
        const std::size_t size = readLe (chunk + 4, 4);
        const std::size_t available = std::min (size, bytes.size() - pos - 8);
        if (std::memcmp (chunk, "fmt ", 4) == 0 && available >= 16)
        {
            format = std::uint16_t (readLe (chunk + 8, 2));
            channels = std::uint16_t (readLe (chunk + 10, 2));
            rate = readLe (chunk + 12, 4);
            bitsPerSample = std::uint16_t (readLe (chunk + 22, 2));
            // The extensible format names the real one in the first two bytes of its sub-format GUID.
            if (format == formatExtensible && available >= 26)
                format = std::uint16_t (readLe (chunk + 32, 2));
        }
        else if (std::memcmp (chunk, "data", 4) == 0)
        {
            data = chunk + 8;
            dataBytes = available;
        }
        pos += 8 + size + (size & 1u);
    }

    const int sampleBytes = bitsPerSample / 8;
    const bool integer = format == formatPcm && sampleBytes >= 1 && sampleBytes <= 4;
    const bool floating = format == formatFloat && bitsPerSample == 32;
    if (data == nullptr || channels == 0 || rate == 0 || !(integer || floating))
    {
        error = path + ": only 8/16/24/32-bit integer or 32-bit float WAV data is read";
        return false;
    }

    const std::size_t count = dataBytes / std::size_t (sampleBytes) / channels * channels;
    audio.sampleRateHz = double (rate);
    audio.channels = channels;
    audio.samples.resize (count);
    for (std::size_t i = 0; i < count; ++i)
    {
        const unsigned char* p = data + i * std::size_t (sampleBytes);
        if (floating)
            std::memcpy (&audio.samples[i], p, sizeof (float));
        else
            audio.samples[i] = integerSample (p, sampleBytes);
    }
    return true;
}

bool writeWav (const std::string& path, const AudioData& audio, std::string& error)
{
    const std::uint32_t dataBytes = std::uint32_t (audio.samples.size() * sizeof (float));
    const auto channels = std::uint32_t (audio.channels);
    const auto rate = std::uint32_t (std::lround (audio.sampleRateHz));

    std::vector<unsigned char> header;
    header.insert (header.end(), { 'R', 'I', 'F', 'F' });
    appendLe (header, 4 + (8 + 16) + (8 + dataBytes), 4);
    header.insert (header.end(), { 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ' });
    appendLe (header, 16, 4);
    appendLe (header, formatFloat, 2);
    appendLe (header, channels, 2);
    appendLe (header, rate, 4);
    appendLe (header, rate * channels * 4, 4);
    appendLe (header, channels * 4, 2);
    appendLe (header, 32, 2);
    header.insert (header.end(), { 'd', 'a', 't', 'a' });
    appendLe (header, dataBytes, 4);

    std::ofstream file (path, std::ios::binary);
    file.write (reinterpret_cast<const char*> (header.data()), std::streamsize (header.size()));
    file.write (reinterpret_cast<const char*> (audio.samples.data()), std::streamsize (dataBytes));
    if (!file)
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
    const int noteFrames = int (sampleRateHz / 4.0);
    for (int i = 0; i < frames; ++i)
    {
        const int note = (i / noteFrames) % 6;
        const double t = (i % noteFrames) / sampleRateHz;
        double v = 0.0;
        for (int harmonic = 1; harmonic <= 6; ++harmonic)
            v += std::sin (2.0 * std::numbers::pi * notesHz[note] * harmonic * t) / harmonic *
                 std::exp (-t * (2.0 + harmonic));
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
        const std::string path = named != nullptr && *named != 0 ? std::string (named)
                                 : *KELVO_PEER_BENCH_DIR != 0
                                     ? std::string (KELVO_PEER_BENCH_DIR) + "/guitar_di_48k_mono.wav"
                                     : std::string();

        AudioData audio;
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
    _mm_setcsr (savedMode | 0x8040u); // FTZ (bit 15) and DAZ (bit 6)
#endif
}

ScopedFlushToZero::~ScopedFlushToZero()
{
#if defined(__SSE__)
    _mm_setcsr (savedMode);
#endif
}

} // namespace kelvobench
