// The engine's compiled forms of the chain: which one a new engine runs, and switching between them. Their agreement
// with the plain chain, sample by sample, is in tests/agreement; this checks the choice itself.

#include "engine/KelvoAmp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

using morvane::KelvoAmp;
using CodePath = KelvoAmp::CodePath;

// ctest runs this twice: as it is, and with KELVO_ENGINE_CODE_PATH=baseline, the switch that forces the baseline.
TEST (CodePath, NewEnginesRunTheFastestFormUnlessTheEnvironmentForcesTheBaseline)
{
    const char* forced = std::getenv ("KELVO_ENGINE_CODE_PATH");
    const bool baselineForced = forced != nullptr && std::strcmp (forced, "baseline") == 0;
    const CodePath expected =
        !baselineForced && KelvoAmp::supports (CodePath::x86_64_v3) ? CodePath::x86_64_v3 : CodePath::baseline;

    EXPECT_EQ (KelvoAmp::defaultCodePath(), expected);
    const KelvoAmp amp;
    EXPECT_EQ (amp.codePath(), expected);
    EXPECT_TRUE (KelvoAmp::supports (CodePath::baseline));
}

TEST (CodePath, SwitchingBetweenBlocksCarriesTheSoundOn)
{
    if (!KelvoAmp::supports (CodePath::x86_64_v3))
        GTEST_SKIP() << "only the baseline form runs on this processor";

    // One engine switches form every block, another stays on the baseline: the two forms share every memory, so the
    // switching one stays within the forms' agreement of the other.
    KelvoAmp switching, steady;
    ASSERT_TRUE (steady.setCodePath (CodePath::baseline));
    for (auto* amp : { &switching, &steady })
    {
        amp->controls.stages = 4.0;
        amp->controls.preampGainDb = 60.0;
        amp->setSampleRate (48000.0);
    }

    double worst = 0.0;
    std::vector<double> a (256), b (256), c (256), d (256);
    for (int block = 0; block < 100; ++block)
    {
        ASSERT_TRUE (switching.setCodePath (block % 2 == 0 ? CodePath::x86_64_v3 : CodePath::baseline));
        for (int i = 0; i < 256; ++i)
            a[(size_t) i] = b[(size_t) i] = c[(size_t) i] = d[(size_t) i] =
                0.5 * std::sin ((block * 256 + i) * 0.031) * std::exp (-((block * 256 + i) % 9600) / 4000.0);
        switching.processBlock (a.data(), b.data(), 256);
        steady.processBlock (c.data(), d.data(), 256);
        for (int i = 0; i < 256; ++i)
            worst = std::max (worst, std::fabs (a[(size_t) i] - c[(size_t) i]));
    }
    EXPECT_EQ (switching.codePath(), CodePath::baseline);
    EXPECT_LE (worst, 1e-7);
    EXPECT_GT (worst, 0.0) << "the forms should round differently: is the x86-64-v3 form really running?";
}

} // namespace
