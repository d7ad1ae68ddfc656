/*
 * Locates the sample data of a WAV or AIFF file from its leading bytes. It checks the 12-byte form
 * header, then walks the chunk headers until it reaches the data chunk (WAV) or the sound data
 * chunk (AIFF). The extent found is clipped to the file's real size, so a header that promises
 * more bytes than the file holds shows up as a cut-short extent.
 */
#include "AudioFileExtent.h"

#include <algorithm>
#include <cstring>

namespace kelvo::render
{

namespace
{

std::uint32_t littleEndian32 (const std::uint8_t* p) noexcept
{
    return static_cast<std::uint32_t> (p[0]) | (static_cast<std::uint32_t> (p[1]) << 8) |
           (static_cast<std::uint32_t> (p[2]) << 16) | (static_cast<std::uint32_t> (p[3]) << 24);
}

std::uint32_t bigEndian32 (const std::uint8_t* p) noexcept
{
    return (static_cast<std::uint32_t> (p[0]) << 24) | (static_cast<std::uint32_t> (p[1]) << 16) |
           (static_cast<std::uint32_t> (p[2]) << 8) | static_cast<std::uint32_t> (p[3]);
}

bool is (const std::uint8_t* p, const char* tag) noexcept
{
    return std::memcmp (p, tag, 4) == 0;
}

// Held bytes run from start to the file's end and never exceed promised: start 44, promised 1000
// and a file size of 544 give 500 held, so cutShort is true.
AudioDataExtent extentOf (std::uint64_t start, std::uint64_t promised, std::uint64_t fileSize) noexcept
{
    const auto held = fileSize > start ? fileSize - start : 0;
    return { start, promised, std::min (held, promised) };
}

} // namespace

std::optional<AudioDataExtent> findAudioData (std::span<const std::uint8_t> head, std::uint64_t fileSize) noexcept
{
    if (head.size() < 12)
        return std::nullopt;
    const auto* bytes = head.data();
    const bool wave = is (bytes, "RIFF") && is (bytes + 8, "WAVE");
    const bool aiff = is (bytes, "FORM") && (is (bytes + 8, "AIFF") || is (bytes + 8, "AIFC"));
    if (!wave && !aiff)
        return std::nullopt;

    // Chunks: a four-letter ID, a 32-bit size (little-endian in WAV, big-endian in AIFF), the body padded to an
    // even length.
    std::uint64_t position = 12;
    // A chunk header that the head does not wholly contain ends the walk with nothing.
    while (position + 8 <= head.size())
    {
        const auto* chunk = bytes + position;
        // Only the size field differs between the formats; the four-letter IDs are compared byte
        // for byte in both.
        const std::uint64_t size = wave ? littleEndian32 (chunk + 4) : bigEndian32 (chunk + 4);
        if (wave && is (chunk, "data"))
        {
            if (size == 0 || size == 0xffffffffu)
                return std::nullopt;
            return extentOf (position + 8, size, fileSize);
        }
        if (aiff && is (chunk, "SSND"))
        {
            // The sound data chunk starts with an offset and a block size, then the offset's bytes of padding.
            if (position + 16 > head.size() || size < 8)
                return std::nullopt;
            const std::uint64_t offset = bigEndian32 (chunk + 8);
            if (offset > size - 8)
                return std::nullopt;
            // An offset larger than size − 8 was refused above, so this subtraction cannot wrap.
            return extentOf (position + 16 + offset, size - 8 - offset, fileSize);
        }
        // Bodies are padded to an even length: a 7-byte chunk advances the position by 8 + 7 + 1 =
        // 16 bytes.
        position += 8 + size + (size & 1);
    }
    return std::nullopt;
}

} // namespace kelvo::render
