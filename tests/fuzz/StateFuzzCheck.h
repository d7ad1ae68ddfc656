#pragma once

// Restoring a saved state from any bytes at all: the check the state fuzzer runs on every input, the seed states it
// starts from, and the mutations the normal test suite applies to those seeds.

#include "AmpOneKnobProcessor.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelvo::fuzz
{

/** One named starting point for the fuzzer. */
struct StateSeed
{
    std::string name;
    std::vector<std::uint8_t> bytes;
};

/** A saved-state block around the given XML text, laid out as the framework writes it: magic, length, text and a
    zero byte. */
std::vector<std::uint8_t> stateBlock (const std::string& xml);

/** Real saved states (fresh, every program, random and extreme settings) and damaged ones: truncated, wrong magic,
    zero, negative and huge lengths, broken XML, deep nesting, entity tricks, huge attribute values, NaN and
    out-of-range values, foreign tags. Needs the framework initialised (it asks a processor for real states). */
std::vector<StateSeed> makeStateSeeds();

/** One change of the kinds a fuzzer makes: a flipped byte, an inserted token, a cut, a copied run, a new length
    field, a special number in place of a value. */
std::vector<std::uint8_t> mutate (const std::vector<std::uint8_t>& bytes, juce::Random& random);

/** One prepared processor that restores block after block. */
class StateRestoreCheck
{
public:
    StateRestoreCheck();
    ~StateRestoreCheck();

    /** Puts every parameter at its default, restores the block, then checks that every parameter is finite, inside
        its range and on a step; that the controls are finite; that a block without the framework's header left
        every parameter at its default; and that what the processor then saves restores the same values. Empty when all
       holds, else the first problem. */
    std::string check (const std::uint8_t* data, std::size_t size);

private:
    std::unique_ptr<AmpOneKnobProcessor> processor;
};

} // namespace kelvo::fuzz
