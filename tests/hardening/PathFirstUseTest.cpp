// The gain path is built on first use and shared by every instance. When two plug-in instances come up on two
// threads at the same moment, both ask for it first: it must be built exactly once, and both must see it whole.
// This program runs the race in a fresh process, where nothing has asked for the path yet; built with
// ThreadSanitizer, it is the proof.

#include "oneknob/KelvoAmpOneKnob.h"

#include <gtest/gtest.h>

#include <array>
#include <latch>
#include <thread>

namespace
{

using morvane::KelvoAmpAnchor;

struct Seen
{
    const std::vector<KelvoAmpAnchor>* path = nullptr;
    size_t size = 0;
    double lastPosition = 0.0;
    double firstPreampGainDb = 0.0;
    double mappedStages = 0.0;
};

TEST (KelvoAmpPathFirstUse, TwoThreadsAskingAtOnceGetOnePathBuiltOnce)
{
    constexpr int numThreads = 4;
    std::array<Seen, numThreads> seen;
    std::latch start (numThreads);

    std::array<std::thread, numThreads> threads;
    for (int i = 0; i < numThreads; ++i)
        threads[static_cast<size_t> (i)] = std::thread (
            [&seen, &start, i]
            {
                start.arrive_and_wait();
                // Half of them go through the front end, as a plug-in instance does on construction.
                auto& s = seen[static_cast<size_t> (i)];
                if (i % 2 == 0)
                {
                    const auto& path = morvane::kelvoAmpPath();
                    s.path = &path;
                }
                else
                {
                    morvane::KelvoAmpOneKnob oneKnob;
                    oneKnob.amp.setSampleRate (48000.0);
                    oneKnob.setControls ({ .gain = 7.0 });
                    s.mappedStages = oneKnob.amp.controls.stages;
                    s.path = &morvane::kelvoAmpPath();
                }
                s.size = s.path->size();
                s.lastPosition = s.path->back().position;
                s.firstPreampGainDb = s.path->front().controls.preampGainDb;
            });
    for (auto& thread : threads)
        thread.join();

    const auto& path = morvane::kelvoAmpPath();
    ASSERT_EQ (path.size(), 9u);
    EXPECT_EQ (path.front().position, 1.0);
    EXPECT_EQ (path.back().position, 10.0);
    for (const auto& s : seen)
    {
        EXPECT_EQ (s.path, &path);
        EXPECT_EQ (s.size, path.size());
        EXPECT_EQ (s.lastPosition, path.back().position);
        EXPECT_EQ (s.firstPreampGainDb, path.front().controls.preampGainDb);
    }
    EXPECT_EQ (seen[1].mappedStages, seen[3].mappedStages);
}

} // namespace
