// Finding how much sample data a WAV or AIFF file holds against what its header promises.
#include "AudioFileExtent.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using namespace kelvo::render;

namespace
{

/** Builds a file's first bytes chunk by chunk. */
struct Bytes
{
    // WAV writes its numbers little-endian and AIFF writes them big-endian.
    bool bigEndian = false;
    std::vector<std::uint8_t> data;

    Bytes& tag (const char* t)
    {
        data.insert (data.end(), t, t + 4);
        return *this;
    }
    Bytes& u32 (std::uint32_t v)
    {
        // Byte i is taken from the low end for little-endian and from the high end for big-endian,
        // so 0x01020304 comes out as 04 03 02 01 or as 01 02 03 04.
        for (int i = 0; i < 4; ++i)
            data.push_back (static_cast<std::uint8_t> (v >> (bigEndian ? 24 - 8 * i : 8 * i)));
        return *this;
    }
    Bytes& zeros (size_t count)
    {
        data.insert (data.end(), count, 0);
        return *this;
    }
};

// The samples start after the 12-byte RIFF header, the 24-byte fmt chunk and the 8-byte data
// header, at 44. The LIST chunk adds 8 bytes plus its 6 padded ones, giving 58.
Bytes wave (std::uint32_t dataSize, bool withList)
{
    Bytes b;
    b.tag ("RIFF").u32 (0).tag ("WAVE").tag ("fmt ").u32 (16).zeros (16);
    if (withList)
        b.tag ("LIST").u32 (5).zeros (6); // an odd size is padded to an even one
    b.tag ("data").u32 (dataSize);
    return b;
}

// 12 bytes of FORM header and 26 of COMM lead to the SSND chunk. Its size counts the offset and
// block-size fields, the offset's padding and the sound, and the samples start at 54 plus the
// offset.
Bytes aiff (std::uint32_t soundBytes, std::uint32_t offset)
{
    Bytes b{ true, {} };
    b.tag ("FORM").u32 (0).tag ("AIFF").tag ("COMM").u32 (18).zeros (18);
    b.tag ("SSND").u32 (8 + offset + soundBytes).u32 (offset).u32 (0).zeros (offset);
    return b;
}

/** One file: its first bytes, the whole file's size, and what is expected of it. */
struct ExtentCase
{
    const char* name;
    std::vector<std::uint8_t> head;
    std::uint64_t fileSize;
    std::optional<AudioDataExtent> expected;
};

void PrintTo (const ExtentCase& c, std::ostream* os)
{
    *os << c.name;
}

class AudioFileExtentCase : public ::testing::TestWithParam<ExtentCase>
{
};

TEST_P (AudioFileExtentCase, FindsTheDataAndHowMuchOfItIsThere)
{
    const auto& c = GetParam();
    const auto found = findAudioData (c.head, c.fileSize);
    ASSERT_EQ (found.has_value(), c.expected.has_value());
    if (!found)
        return;
    EXPECT_EQ (found->dataStart, c.expected->dataStart);
    EXPECT_EQ (found->promisedBytes, c.expected->promisedBytes);
    EXPECT_EQ (found->heldBytes, c.expected->heldBytes);
    // cutShort must agree with the held and promised byte counts of the expected extent.
    EXPECT_EQ (found->cutShort(), c.expected->heldBytes < c.expected->promisedBytes);
}

// A cut file holds its size less the data start, 1000 - 44 = 956 of 288000 promised bytes. The
// largest 32-bit size, or a chunk running past the head, gives no extent.
const ExtentCase extentCases[] = {
    { "WholeWav", wave (3000, false).data, 44 + 3000, AudioDataExtent{ 44, 3000, 3000 } },
    { "WavWithTrailingChunk", wave (3000, false).data, 44 + 3000 + 100, AudioDataExtent{ 44, 3000, 3000 } },
    { "CutWav", wave (288000, false).data, 1000, AudioDataExtent{ 44, 288000, 956 } },
    { "WavWithAnOddChunkFirst", wave (100, true).data, 58 + 100, AudioDataExtent{ 58, 100, 100 } },
    { "CutWavWithAnOddChunkFirst", wave (100, true).data, 58 + 40, AudioDataExtent{ 58, 100, 40 } },
    { "OpenEndedWavStream", wave (0xffffffffu, false).data, 5000, std::nullopt },
    { "WholeAiff", aiff (600, 0).data, 54 + 600, AudioDataExtent{ 54, 600, 600 } },
    { "CutAiffWithAnOffset", aiff (600, 4).data, 58 + 100, AudioDataExtent{ 58, 600, 100 } },
    { "DataChunkNotInTheHead", Bytes{}.tag ("RIFF").u32 (0).tag ("WAVE").tag ("JUNK").u32 (4096).data, 9000,
      std::nullopt },
    { "NotAudio", std::vector<std::uint8_t> (64, 'x'), 64, std::nullopt },
    { "TooShortToTell", std::vector<std::uint8_t> (8, 'R'), 8, std::nullopt },
};

// Each case is named by its own name field.
INSTANTIATE_TEST_SUITE_P (Files, AudioFileExtentCase, ::testing::ValuesIn (extentCases),
                          [] (const auto& info) { return std::string (info.param.name); });

} // namespace
