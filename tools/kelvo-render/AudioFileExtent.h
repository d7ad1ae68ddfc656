#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace kelvo::render
{

/** Where a WAV or AIFF file's sample data lies and how much of it the file really holds. */
struct AudioDataExtent
{
    std::uint64_t dataStart = 0;     ///< byte offset of the first sample
    std::uint64_t promisedBytes = 0; ///< the size the data chunk's header gives
    std::uint64_t heldBytes = 0;     ///< the bytes of it the file holds (less when the file is cut short)

    /** True when the file ends before the data its header promises. */
    bool cutShort() const noexcept { return heldBytes < promisedBytes; }
};

/** Finds the sample data of a RIFF/RF64 WAVE or AIFF/AIFC file from its first bytes (the chunks up to and including
    the data chunk's header must be among them) and the whole file's size. Nothing when the bytes are of neither
    format, or the data chunk is not among them; then nothing can be said about the length. For RF64 and for WAV
    writers that leave the size open (0 or 0xffffffff, a stream never finished) nothing is said either. */
std::optional<AudioDataExtent> findAudioData (std::span<const std::uint8_t> head, std::uint64_t fileSize) noexcept;

} // namespace kelvo::render
