// Writes the state fuzzer's seeds, one file per seed, into a folder.
//
//   kelvo_state_seeds <folder>

#include "StateFuzzCheck.h"

#include <juce_events/juce_events.h>

#include <cstdio>

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: kelvo_state_seeds <folder>\n");
        // Exit code 2 marks wrong usage, apart from the 1 returned when the folder or a file
        // cannot be written.
        return 2;
    }

    // The initialiser must stay alive until the seeds are built, since makeStateSeeds asks a real
    // processor for its states.
    juce::ScopedJuceInitialiser_GUI juce;
    const juce::File folder = juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]);
    if (!folder.createDirectory())
    {
        std::fprintf (stderr, "kelvo_state_seeds: cannot create %s\n", argv[1]);
        return 1;
    }

    const auto seeds = kelvo::fuzz::makeStateSeeds();
    for (const auto& seed : seeds)
    {
        // Each seed's name is its file name, so two seeds with one name leave only the later one's
        // bytes.
        const auto file = folder.getChildFile (juce::String (seed.name));
        // The first failed write stops the run, and the files already written stay in the folder.
        if (!file.replaceWithData (seed.bytes.data(), seed.bytes.size()))
        {
            std::fprintf (stderr, "kelvo_state_seeds: cannot write %s\n", file.getFullPathName().toRawUTF8());
            return 1;
        }
    }
    std::printf ("kelvo_state_seeds: %zu seeds in %s\n", seeds.size(), folder.getFullPathName().toRawUTF8());
    return 0;
}
