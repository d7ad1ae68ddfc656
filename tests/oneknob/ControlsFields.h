/*
 * Lists every double field of the engine record `KelvoAmpControls` by name, pointer-to-member and
 * law, and gives two assertion helpers that walk that list to compare whole records.
 * `expectSameRecord` wants exact equality and `expectNearRecord` allows a relative tolerance. Both
 * helpers read only the name and member of each entry and ignore its law. Both check
 * `cabinetSlope` and `autoLevel` separately, since the list holds only doubles.
 */
#pragma once

#include "engine/KelvoAmp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace morvane::test
{

/** How a field of the engine record travels between two voicings of the gain path. */
enum class Law
{
    linear,
    // In the table, every field whose name ends in Hz carries this law, as do the compressor's
    // attack and release and the sag recovery.
    geometric,
    // In the table, only the four gate fields carry this law.
    lowerAnchor,
};

struct DoubleFieldInfo
{
    // Streamed into each failed expectation so that the message names the field.
    const char* name;
    // Read through `actual.*field.member`, so one loop reaches any listed field of either record.
    double KelvoAmpControls::*member;
    Law law;
};

/** Every double field of the engine record, written out independently of the front end's own lists so that a
    field missing from them shows up. `cabinetSlope` and `autoLevel` are checked on their own. */
inline constexpr std::array<DoubleFieldInfo, 44> doubleFields{ {
    { "inputDb", &KelvoAmpControls::inputDb, Law::linear },
    { "tiltDb", &KelvoAmpControls::tiltDb, Law::linear },
    { "lowCutHz", &KelvoAmpControls::lowCutHz, Law::geometric },
    { "lowCutDb", &KelvoAmpControls::lowCutDb, Law::linear },
    { "lowCutSlope", &KelvoAmpControls::lowCutSlope, Law::linear },
    { "preMidHz", &KelvoAmpControls::preMidHz, Law::geometric },
    { "preMidDb", &KelvoAmpControls::preMidDb, Law::linear },
    { "preMidOctaves", &KelvoAmpControls::preMidOctaves, Law::linear },
    { "brightHz", &KelvoAmpControls::brightHz, Law::geometric },
    { "brightDb", &KelvoAmpControls::brightDb, Law::linear },
    { "boostDb", &KelvoAmpControls::boostDb, Law::linear },
    { "compThresholdDb", &KelvoAmpControls::compThresholdDb, Law::linear },
    { "compRatio", &KelvoAmpControls::compRatio, Law::linear },
    { "compAttackMs", &KelvoAmpControls::compAttackMs, Law::geometric },
    { "compReleaseMs", &KelvoAmpControls::compReleaseMs, Law::geometric },
    { "gateThresholdDb", &KelvoAmpControls::gateThresholdDb, Law::lowerAnchor },
    { "gateReleaseMs", &KelvoAmpControls::gateReleaseMs, Law::lowerAnchor },
    { "gateHoldMs", &KelvoAmpControls::gateHoldMs, Law::lowerAnchor },
    { "gateRangeDb", &KelvoAmpControls::gateRangeDb, Law::lowerAnchor },
    { "stages", &KelvoAmpControls::stages, Law::linear },
    { "preampGainDb", &KelvoAmpControls::preampGainDb, Law::linear },
    { "stageGainTilt", &KelvoAmpControls::stageGainTilt, Law::linear },
    { "stageHardness", &KelvoAmpControls::stageHardness, Law::linear },
    { "stageBias", &KelvoAmpControls::stageBias, Law::linear },
    { "couplingHz", &KelvoAmpControls::couplingHz, Law::geometric },
    { "stageLowPassHz", &KelvoAmpControls::stageLowPassHz, Law::geometric },
    { "bassHz", &KelvoAmpControls::bassHz, Law::geometric },
    { "bassDb", &KelvoAmpControls::bassDb, Law::linear },
    { "midHz", &KelvoAmpControls::midHz, Law::geometric },
    { "midDb", &KelvoAmpControls::midDb, Law::linear },
    { "midOctaves", &KelvoAmpControls::midOctaves, Law::linear },
    { "trebleHz", &KelvoAmpControls::trebleHz, Law::geometric },
    { "trebleDb", &KelvoAmpControls::trebleDb, Law::linear },
    { "presenceDb", &KelvoAmpControls::presenceDb, Law::linear },
    { "eqSplit", &KelvoAmpControls::eqSplit, Law::linear },
    { "powerDriveDb", &KelvoAmpControls::powerDriveDb, Law::linear },
    { "sag", &KelvoAmpControls::sag, Law::linear },
    { "sagRecoveryMs", &KelvoAmpControls::sagRecoveryMs, Law::geometric },
    { "powerBias", &KelvoAmpControls::powerBias, Law::linear },
    { "powerCompression", &KelvoAmpControls::powerCompression, Law::linear },
    { "lowBump", &KelvoAmpControls::lowBump, Law::linear },
    { "highLift", &KelvoAmpControls::highLift, Law::linear },
    { "cabinetHz", &KelvoAmpControls::cabinetHz, Law::geometric },
    { "outputDb", &KelvoAmpControls::outputDb, Law::linear },
} };

/** Expects the two records to be equal in every field, bit for bit where the values are doubles. */
inline void expectSameRecord (const KelvoAmpControls& actual, const KelvoAmpControls& expected)
{
    // EXPECT_EQ on doubles is exact equality, so a NaN field fails even when both records hold
    // NaN.
    for (const DoubleFieldInfo& field : doubleFields)
        EXPECT_EQ (actual.*field.member, expected.*field.member) << field.name;
    // These two fields are outside the table, so they are compared here by hand.
    EXPECT_EQ (actual.cabinetSlope, expected.cabinetSlope);
    EXPECT_EQ (actual.autoLevel, expected.autoLevel);
}

/** Expects the two records to agree in every field to a relative tolerance. */
inline void expectNearRecord (const KelvoAmpControls& actual, const KelvoAmpControls& expected,
                              double relativeTolerance = 1e-12)
{
    for (const DoubleFieldInfo& field : doubleFields)
    {
        const double want = expected.*field.member;
        // The allowed error is relative above magnitude 1 and absolute below it. With want = 2000
        // and the default 1e-12, the bound is 2e-9. With want = 0.001, the bound stays 1e-12.
        EXPECT_NEAR (actual.*field.member, want, relativeTolerance * std::max (1.0, std::abs (want))) << field.name;
    }
    // Compared exactly, as in expectSameRecord, because the tolerance applies only to the listed
    // doubles.
    EXPECT_EQ (actual.cabinetSlope, expected.cabinetSlope);
    EXPECT_EQ (actual.autoLevel, expected.autoLevel);
}

} // namespace morvane::test
