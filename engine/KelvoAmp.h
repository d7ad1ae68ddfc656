#pragma once

#include "engine/Realtime.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvane
{

/** The complete settings of the amp engine, in engineering units.

    A plain value record: the engine clamps where it uses a field, the record itself may hold anything.
    The defaults are the panel defaults, a three-stage crunch at 36 dB. */
struct KelvoAmpControls
{
    double inputDb = 0.0;            ///< input gain, dB
    double tiltDb = 0.0;             ///< tilt EQ about 1 kHz: lows -x/2 dB, highs +x/2 dB
    double lowCutHz = 120.0;         ///< corner of the pre-stage low cut
    double lowCutDb = -12.0;         ///< gain of the low cut below lowCutHz (negative cuts)
    double lowCutSlope = 6.0;        ///< 6: one section holds all of lowCutDb; 12: two sections share it
    double preMidHz = 800.0;         ///< centre of the pre-stage peaking EQ
    double preMidDb = 0.0;           ///< gain of the pre-stage peaking EQ
    double preMidOctaves = 1.5;      ///< bandwidth of the pre-stage peaking EQ, floor 0.05
    double brightHz = 2000.0;        ///< centre of the bright-cap shelf before the stages
    double brightDb = 0.0;           ///< gain of the bright-cap shelf
    double boostDb = 0.0;            ///< clean boost after the tilt EQ
    double compThresholdDb = 0.0;    ///< compressor threshold
    double compRatio = 2.0;          ///< compressor ratio
    double compAttackMs = 5.0;       ///< compressor attack, floor 0.01 ms
    double compReleaseMs = 100.0;    ///< compressor release, floor 0.01 ms
    double gateThresholdDb = -100.0; ///< gate open level; the gate is on only above -100 dB
    double gateReleaseMs = 50.0;     ///< gate gain fall time; 0 or less is instant
    double gateHoldMs = 20.0;        ///< gate hold time, floor 0
    double gateRangeDb = 80.0;       ///< attenuation of the closed gate; negative means none
    double stages = 3.0;             ///< preamp stage count, 1..4, fractional blends a partial stage
    double preampGainDb = 36.0;      ///< total small-signal gain of the preamp stages
    double stageGainTilt = 0.0;      ///< -1..1, spreads the stage gains from -12 t dB to +12 t dB
    double stageHardness = 0.3;      ///< 0 tanh .. 1 hard clip at +-1
    double stageBias = 0.2;          ///< offset before each stage clipper, 0..1
    double couplingHz = 80.0;        ///< each stage's coupling high-pass
    double stageLowPassHz = 12000.0; ///< each stage's low-pass
    double bassHz = 150.0;           ///< tone stack low shelf frequency
    double bassDb = 0.0;             ///< tone stack low shelf gain
    double midHz = 600.0;            ///< tone stack peak centre
    double midDb = 0.0;              ///< tone stack peak gain
    double midOctaves = 1.5;         ///< tone stack peak bandwidth, floor 0.05
    double trebleHz = 1800.0;        ///< tone stack high shelf frequency
    double trebleDb = 0.0;           ///< tone stack high shelf gain
    double presenceDb = 0.0;         ///< 3 kHz shelf before the power amp
    double eqSplit = 0.0;            ///< share of the tone stack gains placed after the first stage
    double powerDriveDb = 12.0;      ///< gain into the power amp
    double sag = 0.3;                ///< supply sag depth: at most 12 sag dB
    double sagRecoveryMs = 150.0;    ///< sag envelope release, floor 0.01 ms
    double powerBias = 0.0;          ///< offset before the power-amp clipper, 0..1
    double powerCompression = 0.0;   ///< slow power-amp compression depth, at most 6 dB
    double lowBump = 0.0;            ///< 90 Hz one-octave peak after the power amp, 4 x dB
    double highLift = 0.0;           ///< 2 kHz shelf after the power amp, 4 x dB
    double cabinetHz = 20000.0;      ///< cabinet low-pass cutoff; 20000 or more is off
    std::int32_t cabinetSlope = 12;  ///< <= 6 one pole, 7..11 none, 12..23 one biquad, >= 24 two biquads
    bool autoLevel = true;           ///< normalise the output level by autoLevelGain
    double outputDb = 0.0;           ///< output level, dB

    /** Field by field; a NaN never equals anything, so a record holding one always counts as changed. */
    bool operator== (const KelvoAmpControls&) const = default;
};

/** A value gliding towards its target with the engine's one-pole smoothing coefficient. */
struct Smoothed
{
    double current = 1.0;
    double target = 1.0;

    void advance (double coeff) noexcept { current = (target - current) * coeff + current; }
};

/** One-pole, one-zero section in transposed direct form II, H(z) = (b0 + b1 z^-1) / (1 + a1 z^-1).
    Coefficients are stored as (a1, b0, b1) and can ramp linearly to a new design. */
struct FirstOrderSection
{
    using Coeffs = std::array<double, 3>;

    Coeffs coeffs{ 0.0, 1.0, 0.0 };
    Coeffs target{ 0.0, 1.0, 0.0 };
    Coeffs step{ 0.0, 1.0, 0.0 };
    std::int32_t remaining = 0;
    double z = 0.0;
    bool unity = true; ///< H(z) = 1 (numerator equal to denominator) and no ramp running; see write()

    static bool isUnity (const Coeffs& c) noexcept { return c[1] == 1.0 && c[2] == c[0]; }

    /** Writes a new design: straight into coeffs when rampSamples <= 0, else as a ramp of that many samples.
        Coefficients are changed only through here, which keeps `unity` true to them. */
    void write (const Coeffs& next, std::int32_t rampSamples) noexcept
    {
        if (rampSamples > 0)
        {
            target = next;
            for (int i = 0; i < 3; ++i)
                step[(std::size_t) i] = (next[(std::size_t) i] - coeffs[(std::size_t) i]) / rampSamples;
            remaining = rampSamples;
            unity = false;
        }
        else
        {
            coeffs = next;
            remaining = 0;
            unity = isUnity (next);
        }
    }

    /** Advances a running ramp, then filters one sample. */
    double process (double x) noexcept
    {
        if (remaining > 0)
        {
            coeffs[0] += step[0];
            coeffs[1] += step[1];
            coeffs[2] += step[2];
            if (--remaining == 0)
            {
                coeffs = target;
                unity = isUnity (target);
            }
        }
        const double y = coeffs[1] * x + z;
        z = coeffs[2] * x - coeffs[0] * y;
        return y;
    }
};

/** Second-order section in transposed direct form II, coefficients (a1, a2, b0, b1, b2) with a0 = 1. */
struct BiquadSection
{
    using Coeffs = std::array<double, 5>;

    Coeffs coeffs{ 0.0, 0.0, 1.0, 0.0, 0.0 };
    Coeffs target{ 0.0, 0.0, 1.0, 0.0, 0.0 };
    Coeffs step{ 0.0, 0.0, 1.0, 0.0, 0.0 };
    std::int32_t remaining = 0;
    double z1 = 0.0;
    double z2 = 0.0;
    bool unity = true; ///< as FirstOrderSection::unity

    static bool isUnity (const Coeffs& c) noexcept { return c[2] == 1.0 && c[3] == c[0] && c[4] == c[1]; }

    void write (const Coeffs& next, std::int32_t rampSamples) noexcept
    {
        if (rampSamples > 0)
        {
            target = next;
            for (int i = 0; i < 5; ++i)
                step[(std::size_t) i] = (next[(std::size_t) i] - coeffs[(std::size_t) i]) / rampSamples;
            remaining = rampSamples;
            unity = false;
        }
        else
        {
            coeffs = next;
            remaining = 0;
            unity = isUnity (next);
        }
    }

    double process (double x) noexcept
    {
        if (remaining > 0)
        {
            for (int i = 0; i < 5; ++i)
                coeffs[(std::size_t) i] += step[(std::size_t) i];
            if (--remaining == 0)
            {
                coeffs = target;
                unity = isUnity (target);
            }
        }
        const double y = coeffs[2] * x + z1;
        z1 = coeffs[3] * x - coeffs[0] * y + z2;
        z2 = coeffs[4] * x - coeffs[1] * y;
        return y;
    }
};

/** The memory of one preamp gain stage of one channel. */
struct StageState
{
    double lastInput = 0.0;     ///< previous clipper input (anti-aliasing memory)
    bool primed = false;        ///< false until the clipper has run since construction or reset
    FirstOrderSection coupling; ///< coupling high-pass
    FirstOrderSection lowPass;  ///< stage low-pass
    double lastDryInput = 0.0;  ///< previous stage input while it runs as the partial stage
};

//==============================================================================
// The clipping law shared by the preamp stages (hardness h) and the power amp (h = 0).

/** shape(v) = h clamp(v, -1, 1) + (1 - h) tanh(v). */
double clipShape (double v, double hardness) noexcept;

/** log(cosh v), without overflow for any v: logCoshOfMagnitude(|v|). */
double logCosh (double v) noexcept;

/** Antiderivative of the hard clip: v^2/2 inside +-1, |v| - 1/2 outside. */
double hardClipIntegral (double v) noexcept;

/** Antiderivative of clipShape: h Q(v) + (1 - h) logCosh(v). */
double clipIntegral (double v, double hardness) noexcept;

/** First-order antiderivative anti-aliased clipper. The first sample after a reset (primed false) is
    evaluated directly; after that the output is (A(u) - A(last)) / (u - last), or shape of the mean
    when the two inputs differ by 1e-6 or less. */
double clipAntiAliased (double u, double hardness, double& last, bool& primed) noexcept;

//==============================================================================
/** The guitar-amplifier engine: a double-precision, per-sample chain of input gain, tilt EQ, boost, low cut,
    pre-stage mid and bright shelf, compressor, one to four anti-aliased gain stages with a tone stack split
    around them, presence, a sagging power amp with slow compression, post filters, auto-level, cabinet
    low-pass and a noise gate. */
class KelvoAmp
{
public:
    struct Channel
    {
        Channel();

        FirstOrderSection tiltCut;
        FirstOrderSection tiltBoost;
        FirstOrderSection lowCut1;
        FirstOrderSection lowCut2;
        FirstOrderSection bright;
        FirstOrderSection presence;
        FirstOrderSection dcBlocker;
        FirstOrderSection highLift;
        FirstOrderSection cabinetOnePole;
        BiquadSection preMid;
        BiquadSection bassEarly;
        BiquadSection midEarly;
        BiquadSection trebleEarly;
        BiquadSection bassLate;
        BiquadSection midLate;
        BiquadSection trebleLate;
        BiquadSection lowBump;
        BiquadSection cabinetBiquad1;
        BiquadSection cabinetBiquad2;
        std::vector<StageState> stageStates; ///< exactly four, stage 0 first
        double powerLastInput = 0.0;
        bool powerPrimed = false;
    };

    KelvoAmp();

    /** Derives every rate-dependent quantity, redesigns all filters for the rate and resets. */
    void setSampleRate (double sampleRate);

    /** Clears all signal memories and envelopes and snaps the smoothed values to their targets;
        keeps the controls, the coefficients and any ramp in progress. */
    void reset() noexcept;

    /** Recomputes everything derived from `controls`. With snap, coefficients and smoothed values jump;
        otherwise changed filter groups (compared against *previous) ramp over rampSamples. */
    void apply (bool snap, const KelvoAmpControls* previous) noexcept KELVO_NONBLOCKING;

    /** Processes one sample frame in place. */
    void process (double& left, double& right) noexcept KELVO_NONBLOCKING;

    /** Processes one frame of a mono signal: the same as process (sample, copy of sample) keeping the left result,
        at half the cost. The right channel's memories catch up when process() is called again. */
    void processMono (double& sample) noexcept KELVO_NONBLOCKING;

    /** Processes `frames` frames in place: bit for bit what process() gives on each frame in turn, faster while the
        controls rest (see processFrames). */
    void processBlock (double* left, double* right, int frames) noexcept KELVO_NONBLOCKING;

    /** processMono() on `frames` samples in place, as processBlock() is process(). */
    void processMonoBlock (double* samples, int frames) noexcept KELVO_NONBLOCKING;

    /** True while every signal memory, envelope and detector gain is finite. A NaN or infinite input poisons the
        memories it runs through, so the chain would go on producing NaN; an owner that sees this turn false can
        reset() to recover. Cheap enough to ask once per block. */
    bool hasFiniteState() const noexcept;

    /** The highest levels the gate's and the compressor's detectors take from a real signal. A peak follower never
        rises above the largest level it is fed, and both are fed the input through gains and filters only, so
        a bounded input bounds them: at the hottest front the one-knob controls reach (input +24 dB, boost +40 dB, low
        cut, mid and bright shelves at their highest, at 8 to 192 kHz) a +40 dBFS input, sample magnitude 100, reaches
        the gate's detector at no more than 3.7e3 and the compressor's at no more than 7.3e5 (100 times the summed
        magnitudes of the impulse response in front of each). Each bound is ten times that, 20 dB over, rounded up
        to a power of ten. */
    static constexpr double saneGateLevel = 1.0e5;
    static constexpr double saneCompressorLevel = 1.0e7; ///< see saneGateLevel

    /** hasFiniteState(), with the gate's and the compressor's detectors at or below saneGateLevel and
        saneCompressorLevel. A finite but absurd input sample (1e10, say) is clipped by the stages like any other,
        but it drives these detectors to levels the compressor takes seconds to release from, the amp all but silent
        meanwhile; an owner that sees this turn false can reset() as for a NaN. No signal of +40 dBFS or less turns it
        false at any setting of the one-knob controls. The gate's detector, the quicker to notice such a sample
        (at 0 dB input gain from about 1.5e6 on), falls back with 25 ms, so the longer the stretch since the sample,
        the larger it must have been to be noticed. As cheap as hasFiniteState(). */
    bool hasSaneState() const noexcept;

    /** The compiled forms of the chain. All compute the same chain within 1e-7 of its plain form; on one machine each
        gives the same bits at every block size and layout. */
    enum class CodePath
    {
        baseline, ///< any x86-64 (or other) processor
        x86_64_v3 ///< AVX2 and fused multiply-add, where the processor has them
    };

    /** True when this build carries `path` and this processor can run it. */
    static bool supports (CodePath path) noexcept;

    /** The form a new engine runs: x86_64_v3 where supported, unless the environment variable KELVO_ENGINE_CODE_PATH
        is "baseline" (read once per process). */
    static CodePath defaultCodePath() noexcept;

    /** Switches this engine to `path`; false (and nothing changed) when the processor cannot run it. Not while
        processing: call it where setSampleRate() may be called. */
    bool setCodePath (CodePath path) noexcept;

    CodePath codePath() const noexcept { return activePath; }

    /** The base gain in dB shared by all preamp stages so that the whole preamp has totalDb of
        small-signal gain, with the stage offsets of the tilt and the partial stage's blend. */
    static double stageGainDb (double totalDb, double stages, double tilt) noexcept;

    KelvoAmpControls controls;
    bool controlsApplied = false;
    double sampleRate = 48000.0;
    double smoothingCoeff = 0.0;
    double sagAttackCoeff = 0.0;
    double sagReleaseCoeff = 0.0;
    double compAttackCoeff = 0.0;
    double compReleaseCoeff = 0.0;
    double powerCompAttackCoeff = 0.0;
    double powerCompReleaseCoeff = 0.0;
    std::int32_t rampSamples = 0;
    double compMakeupDb = 0.0;
    bool gateEnabled = false;
    double lastGateThresholdDb = -80.0;
    double lastGateReleaseMs = 50.0;
    double lastGateHoldMs = 20.0;
    double lastGateRangeDb = 80.0;
    double gateSampleRate = 48000.0;
    std::array<double, 5> gateHighPass{};
    std::array<double, 3> gateLowPass{};
    double gateDetectorAttackCoeff = 0.0;
    double gateDetectorReleaseCoeff = 0.0;
    double gateAttackCoeff = 0.0;
    double gateReleaseCoeff = 0.0;
    double gateOpenLevel = 0.0001;
    double gateCloseLevel = 0.0;
    double gateFloorGain = 0.0001;
    std::int32_t gateHoldSamples = 960;
    std::array<std::array<double, 2>, 2> gateHighPassState{}; ///< (z1, z2) per channel
    std::array<double, 2> gateLowPassState{};
    double gateEnvelope = 0.0;
    double gateGain = 0.0;
    std::int32_t gateHoldCounter = 0;
    std::int32_t gateState = 0; ///< 0 closed, 1 open, 2 holding
    Smoothed inputGain;
    Smoothed boostGain;
    Smoothed stages;
    Smoothed stageBaseGainDb;
    Smoothed stageGainTilt;
    Smoothed stageHardness;
    Smoothed stageBias;
    Smoothed sag;
    Smoothed powerDriveGain;
    Smoothed powerBias;
    Smoothed powerCompression;
    Smoothed autoLevelGain;
    Smoothed outputGain;
    double compEnvelope = 0.0;
    double sagEnvelope = 0.0;
    double sagGain = 1.0;
    double sagGainRoot = 1.0; ///< the square root of sagGain (kept with it by process and reset), by which the next
                              ///< frame's preamp input is scaled
    double powerCompEnvelope = 0.0;
    double powerCompGain = 1.0;
    std::vector<Channel> channels;

    // The state the compiled forms of the chain (ChainKernels) read and write besides the members above.
    /** Quantities the chain derives from slowly moving values, kept with the inputs they were computed from so that
        they are recomputed only when those inputs change. A NaN key never matches, so nothing stale is ever used. */
    struct ChainCache
    {
        static constexpr double unset = __builtin_nan ("");

        double stagesKey = unset, baseGainKey = unset, tiltKey = unset;
        int wholeStages = 1;
        int partialIndex = 1;
        double partialWeight = 0.0;
        std::array<double, 4> stageGains{};
        double partialGain = 1.0;

        double hardnessKey = unset, biasKey = unset;
        double stageRest = 0.0;

        double powerBiasKey = unset;
        double powerRest = 0.0;

        double makeupKey = unset;
        double makeupGain = 1.0;
        double thresholdKey = unset;
        double safeLevel = 0.0; ///< compressor envelope (plus 1e-9) at or below which nothing is reduced
    };

    /** What one frame's chain reads of the gliding values: their `current` after that frame's step, and the
        quantities derived from them (ChainCache). Taken once per frame, so that the parts of many frames can run in
        passes while the values glide. */
    struct FrameValues
    {
        double inputGain = 1.0;
        double boostGain = 1.0;
        int wholeStages = 1;
        int partialIndex = 1;
        double partialWeight = 0.0;
        double partialGain = 1.0;
        std::array<double, 4> stageGains{};
        double hardness = 0.0;
        double bias = 0.0;
        double stageRest = 0.0;
        double powerDriveGain = 1.0;
        double sag = 0.0;
        double powerCompression = 0.0;
        double powerBias = 0.0;
        double powerRest = 0.0;
        double autoLevelGain = 1.0;
        double outputGain = 1.0;
    };

    /** The two parts of the antiderivative at a clipper's last input, so each sample evaluates them once instead of
        twice. They do not depend on the hardness, which may glide from one sample to the next. */
    struct ClipperIntegral
    {
        double input = ChainCache::unset;
        double hard = 0.0;
        double soft = 0.0;
    };

    /** Frames per run while values glide: their FrameValues are taken for a whole run before it is processed. */
    static constexpr int glideRun = 64;

    ChainCache cache;
    bool rightChannelStale = false; ///< mono frames have run since the right channel last ran
    std::array<std::array<ClipperIntegral, 5>, 2> clipperIntegrals{}; ///< four stages and the power amp, per channel

    /** The compiled forms of the chain: a run of frames of one channel or of two, each frame reading
        values[i * stride]. */
    struct ChainKernels
    {
        void (*mono) (KelvoAmp&, double* samples, int frames, const FrameValues* values, int stride) noexcept;
        void (*stereo) (KelvoAmp&, double* left, double* right, int frames, const FrameValues* values,
                        int stride) noexcept;
        void (*loopOnly) (KelvoAmp&, double* samples, int frames, const FrameValues* values, int stride) noexcept;
    };

    /** For measuring the floor under the chain's cost: runs only the loop that each sample's sag closes (the stages,
        the late tone stack, the sag and power compression) on `frames` samples of one channel, at values that rest,
        leaving the power amp's input in place. Not a sound anyone should listen to. */
    void processSagLoopOnly (double* samples, int frames) noexcept;

private:
    std::array<Smoothed*, 13> smoothedValues() noexcept
    {
        return { &inputGain, &boostGain,      &stages,    &stageBaseGainDb,  &stageGainTilt, &stageHardness, &stageBias,
                 &sag,       &powerDriveGain, &powerBias, &powerCompression, &autoLevelGain, &outputGain };
    }

    CodePath activePath = CodePath::baseline;
    const ChainKernels* kernels = nullptr;
    std::array<FrameValues, glideRun> glideValues{};

    template <int count>
    void processFrames (double* left, double* right, int frames) noexcept;
    /** True when a step of every smoothed value would leave it where it is. */
    bool smoothingAtRest() noexcept;
    /** One step of every smoothed value, then what the frame reads of them. */
    FrameValues stepFrameValues() noexcept;
    void catchUpRightChannel() noexcept;
    void updateChainCache() noexcept;
    void computeGateFilters() noexcept;
    void computeGateConstants() noexcept;
    void designFilters (std::int32_t ramp, const KelvoAmpControls* previous) noexcept;
    /** The auto-level gain for the controls in force, given their stage base gain (stageGainDb()). */
    double autoLevelTarget (double stageBaseDb) const noexcept;
};

} // namespace morvane
