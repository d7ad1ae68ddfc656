// kelvo-render end to end: the built tool, run as a user runs it, on small files, hosting the built VST 3 bundle.
#include "PluckedRiff.h"
#include "RenderOptions.h"
#include "SignalAnalysis.h"
#include "oneknob/KelvoAmpOneKnobPrograms.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_graphics/juce_graphics.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <iostream>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace kelvo::render;

namespace
{

const juce::File toolFile (KELVO_RENDER_EXE);

/** What one run of the tool did. */
struct ToolRun
{
    int exitCode = -1; ///< 128 + the signal when a signal ended it, -1 when it could not be waited for
    std::string out;
    std::string err;
};

/** Starts the tool in a folder with its output streams going to files there; returns the process ID. */
pid_t spawnTool (const std::vector<std::string>& args, const juce::File& folder, const juce::File& outFile,
                 const juce::File& errFile)
{
    // Everything the child needs is prepared before fork: it only changes folder, redirects and execs.
    std::vector<std::string> strings{ toolFile.getFullPathName().toStdString() };
    strings.insert (strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : strings)
        argv.push_back (s.data());
    argv.push_back (nullptr);
    const auto folderPath = folder.getFullPathName().toStdString();
    const auto outPath = outFile.getFullPathName().toStdString();
    const auto errPath = errFile.getFullPathName().toStdString();

    const pid_t pid = fork();
    if (pid == 0)
    {
        const int out = open (outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open (errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (chdir (folderPath.c_str()) != 0 || out < 0 || err < 0 || dup2 (out, 1) < 0 || dup2 (err, 2) < 0)
            _exit (127);
        execv (argv[0], argv.data());
        _exit (127);
    }
    return pid;
}

/** The child's exit code, 128 + the signal that ended it (as a shell reports it), or -1 when it cannot be waited
    for. */
int waitForExit (pid_t pid)
{
    int status = 0;
    pid_t waited = -1;
    do
        waited = waitpid (pid, &status, 0);
    while (waited < 0 && errno == EINTR); // a signal for this process is not the end of the child
    if (waited != pid)
        return -1;
    if (WIFSIGNALED (status))
        return 128 + WTERMSIG (status);
    return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
}

/** A decoded audio file. */
struct Audio
{
    juce::AudioBuffer<float> samples;
    double sampleRateHz = 0.0;
    unsigned int bitsPerSample = 0;
    bool floatingPoint = false;
};

std::optional<Audio> readAudio (const juce::File& file)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (reader == nullptr)
        return std::nullopt;
    Audio audio;
    audio.samples.setSize (static_cast<int> (reader->numChannels), static_cast<int> (reader->lengthInSamples));
    reader->read (&audio.samples, 0, audio.samples.getNumSamples(), 0, true, true);
    audio.sampleRateHz = reader->sampleRate;
    audio.bitsPerSample = reader->bitsPerSample;
    audio.floatingPoint = reader->usesFloatingPointData;
    return audio;
}

bool writeAudio (juce::AudioFormat& format, const juce::File& file, const juce::AudioBuffer<float>& samples,
                 double sampleRateHz, int bits)
{
    file.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream> (file);
    if (stream->failedToOpen())
        return false;
    std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (
        stream.get(), sampleRateHz, static_cast<unsigned int> (samples.getNumChannels()), bits, {}, 0));
    if (writer == nullptr)
        return false;
    stream.release();
    return writer->writeFromAudioSampleBuffer (samples, 0, samples.getNumSamples());
}

/** Largest sample difference between two renders; infinity when their shapes differ. */
double maxDifference (const Audio& a, const Audio& b)
{
    if (a.samples.getNumChannels() != b.samples.getNumChannels() ||
        a.samples.getNumSamples() != b.samples.getNumSamples())
        return INFINITY;
    double difference = 0.0;
    for (int c = 0; c < a.samples.getNumChannels(); ++c)
        for (int i = 0; i < a.samples.getNumSamples(); ++i)
            difference = std::max (
                difference, static_cast<double> (std::abs (a.samples.getSample (c, i) - b.samples.getSample (c, i))));
    return difference;
}

double rmsDb (const Audio& audio, int start, int end)
{
    double sum = 0.0;
    for (int c = 0; c < audio.samples.getNumChannels(); ++c)
        for (int i = start; i < end; ++i)
            sum += static_cast<double> (audio.samples.getSample (c, i)) * audio.samples.getSample (c, i);
    return 10.0 * std::log10 (sum / (audio.samples.getNumChannels() * (end - start)));
}

/** The tones of the aliasing check (Hz): E6, E7 and C8, high notes whose harmonics reach far past 24 kHz. */
constexpr double toneFrequencies[] = { 1318.5, 2637.0, 4186.0 };

/** A sine at -6 dBFS with a 10 ms fade in. */
juce::AudioBuffer<float> sine (double frequencyHz, double sampleRateHz, double seconds)
{
    const int length = static_cast<int> (seconds * sampleRateHz);
    const int fade = static_cast<int> (0.01 * sampleRateHz);
    juce::AudioBuffer<float> samples (1, length);
    for (int i = 0; i < length; ++i)
        samples.setSample (
            0, i,
            static_cast<float> (0.5 * std::min (1.0, static_cast<double> (i) / fade) *
                                std::sin (2.0 * juce::MathConstants<double>::pi * frequencyHz * i / sampleRateHz)));
    return samples;
}

/** The averaged power spectrum of a render from a sample on (8192-point frames). */
std::vector<double> powerSpectrumOf (const Audio& audio, int start)
{
    SpectrumAnalyser analyser (13);
    const float* channels[] = { audio.samples.getReadPointer (0) + start };
    analyser.add (channels, 1, audio.samples.getNumSamples() - start);
    return analyser.powerSpectrum();
}

/** The inputs every test shares, made once per test process. */
struct Inputs
{
    juce::File folder;
    juce::File riff;               ///< 0.5 s mono, 48 kHz, 24-bit WAV
    juce::File riffAiff;           ///< the same samples as AIFF
    juce::File riffFlac;           ///< the same samples as FLAC
    juce::File riff44k;            ///< 0.5 s mono at 44.1 kHz
    juce::File stereo;             ///< 0.5 s stereo, the channels different
    juce::File longRiff;           ///< 60 s mono, to interrupt
    juce::File fullRiff;           ///< the whole 6 s phrase, ending on a ringing chord
    std::vector<juce::File> tones; ///< 1.5 s sines at -6 dBFS: E6, E7 and C8, the notes aliases show on first
    juce::File garbage;            ///< text in a .wav file
    juce::File cutWav;             ///< the first 1000 bytes of riff.wav: the header promises 0.5 s
    juce::File cutAiff;            ///< riff.aiff without its last 20000 bytes
    juce::File cutFlac;            ///< the first half of riff.flac
    juce::File fakeBundle;         ///< a .vst3 folder whose module is not a library
};

Inputs* inputs = nullptr;

} // namespace

class KelvoRenderTool : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        inputs = new Inputs();
        auto& in = *inputs;
        in.folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                        .getChildFile ("kelvo-render-tests-" + juce::String (getpid()));
        in.folder.deleteRecursively();
        ASSERT_TRUE (in.folder.createDirectory());

        const auto riff = makePluckedRiff (48000.0, 0.5);
        juce::AudioBuffer<float> mono (1, static_cast<int> (riff.size()));
        mono.copyFrom (0, 0, riff.data(), mono.getNumSamples());
        juce::AudioBuffer<float> stereo (2, mono.getNumSamples());
        stereo.copyFrom (0, 0, mono, 0, 0, mono.getNumSamples());
        stereo.copyFrom (1, 0, mono, 0, 0, mono.getNumSamples());
        stereo.applyGain (1, 0, mono.getNumSamples(), -0.5f);
        stereo.reverse (1, 0, mono.getNumSamples());
        const auto riff44k = makePluckedRiff (44100.0, 0.5);
        juce::AudioBuffer<float> mono44k (1, static_cast<int> (riff44k.size()));
        mono44k.copyFrom (0, 0, riff44k.data(), mono44k.getNumSamples());
        const auto fullRiff = makePluckedRiff (48000.0, 6.0);
        juce::AudioBuffer<float> fullMono (1, static_cast<int> (fullRiff.size()));
        fullMono.copyFrom (0, 0, fullRiff.data(), fullMono.getNumSamples());
        const auto longRiff = makePluckedRiff (48000.0, 60.0);
        juce::AudioBuffer<float> longMono (1, static_cast<int> (longRiff.size()));
        longMono.copyFrom (0, 0, longRiff.data(), longMono.getNumSamples());

        juce::WavAudioFormat wav;
        juce::AiffAudioFormat aiff;
        juce::FlacAudioFormat flac;
        in.riff = in.folder.getChildFile ("riff.wav");
        in.riffAiff = in.folder.getChildFile ("riff.aiff");
        in.riffFlac = in.folder.getChildFile ("riff.flac");
        in.riff44k = in.folder.getChildFile ("riff44k.aiff");
        in.stereo = in.folder.getChildFile ("stereo.wav");
        in.longRiff = in.folder.getChildFile ("long.wav");
        ASSERT_TRUE (writeAudio (wav, in.riff, mono, 48000.0, 24));
        ASSERT_TRUE (writeAudio (aiff, in.riffAiff, mono, 48000.0, 24));
        ASSERT_TRUE (writeAudio (flac, in.riffFlac, mono, 48000.0, 24));
        ASSERT_TRUE (writeAudio (aiff, in.riff44k, mono44k, 44100.0, 24));
        ASSERT_TRUE (writeAudio (wav, in.stereo, stereo, 48000.0, 24));
        ASSERT_TRUE (writeAudio (wav, in.longRiff, longMono, 48000.0, 24));
        in.fullRiff = in.folder.getChildFile ("full-riff.wav");
        ASSERT_TRUE (writeAudio (wav, in.fullRiff, fullMono, 48000.0, 24));
        for (double frequency : toneFrequencies)
        {
            in.tones.push_back (in.folder.getChildFile ("tone-" + juce::String (frequency) + ".wav"));
            ASSERT_TRUE (writeAudio (wav, in.tones.back(), sine (frequency, 48000.0, 1.5), 48000.0, 32));
        }

        in.garbage = in.folder.getChildFile ("garbage.wav");
        ASSERT_TRUE (in.garbage.replaceWithText ("this is not audio, only text pretending to be a WAV file\n"));

        // Files cut off as an interrupted copy leaves them: whole headers, part of the data.
        juce::MemoryBlock wavBytes, aiffBytes; // loadFileAsData appends
        ASSERT_TRUE (in.riff.loadFileAsData (wavBytes));
        in.cutWav = in.folder.getChildFile ("cut.wav");
        ASSERT_TRUE (in.cutWav.replaceWithData (wavBytes.getData(), 1000));
        ASSERT_TRUE (in.riffAiff.loadFileAsData (aiffBytes));
        in.cutAiff = in.folder.getChildFile ("cut.aiff");
        ASSERT_TRUE (in.cutAiff.replaceWithData (aiffBytes.getData(), aiffBytes.getSize() - 20000));
        juce::MemoryBlock flacBytes;
        ASSERT_TRUE (in.riffFlac.loadFileAsData (flacBytes));
        in.cutFlac = in.folder.getChildFile ("cut.flac");
        ASSERT_TRUE (in.cutFlac.replaceWithData (flacBytes.getData(), flacBytes.getSize() / 2));

        in.fakeBundle = in.folder.getChildFile ("Fake.vst3");
        const auto module = in.fakeBundle.getChildFile ("Contents/x86_64-linux/Fake.so");
        ASSERT_TRUE (module.getParentDirectory().createDirectory());
        ASSERT_TRUE (module.replaceWithText ("not a shared library"));
    }

    static void TearDownTestSuite()
    {
        if (inputs != nullptr)
            inputs->folder.deleteRecursively();
        delete inputs;
        inputs = nullptr;
    }

    void SetUp() override
    {
        ASSERT_NE (inputs, nullptr);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const auto name = juce::String (info->test_suite_name()) + "-" + info->name();
        work = inputs->folder.getChildFile (juce::File::createLegalFileName (name.replaceCharacters ("/", "-")));
        ASSERT_TRUE (work.createDirectory());
        logs = inputs->folder.getChildFile (work.getFileName() + "-logs");
        ASSERT_TRUE (logs.createDirectory());
    }

    /** Runs the tool in the test's folder and waits for it. */
    ToolRun run (const std::vector<std::string>& args)
    {
        const auto outFile = logs.getChildFile ("stdout.txt");
        const auto errFile = logs.getChildFile ("stderr.txt");
        const pid_t pid = spawnTool (args, work, outFile, errFile);
        EXPECT_GT (pid, 0);
        ToolRun result;
        result.exitCode = waitForExit (pid);
        result.out = outFile.loadFileAsString().toStdString();
        result.err = errFile.loadFileAsString().toStdString();
        return result;
    }

    /** Runs a render that must succeed and returns its output. */
    Audio render (const std::vector<std::string>& options, const std::string& output = "render.wav")
    {
        std::vector<std::string> args{ path (inputs->riff), output };
        args.insert (args.end(), options.begin(), options.end());
        const auto result = run (args);
        EXPECT_EQ (result.exitCode, 0) << result.err;
        EXPECT_EQ (result.err, "") << "a successful render writes nothing on stderr when it is not a terminal";
        auto audio = readAudio (work.getChildFile (output));
        EXPECT_TRUE (audio.has_value()) << output;
        return audio ? std::move (*audio) : Audio{};
    }

    std::string path (const juce::File& file) const { return file.getFullPathName().toStdString(); }

    /** Every file in the test's folder, hidden ones included. */
    juce::StringArray filesInWork() const
    {
        juce::StringArray names;
        for (const auto& entry : juce::RangedDirectoryIterator (work, false, "*", juce::File::findFilesAndDirectories))
            names.add (entry.getFile().getFileName());
        names.sort (false);
        return names;
    }

    juce::File work;
    juce::File logs;
};

TEST_F (KelvoRenderTool, ProgramByNameOrIndexGivesTheSameRender)
{
    const auto byName = render ({ "--program", "7 JCM800" }, "name.wav");
    const auto byIndex = render ({ "--program", "7" }, "index.wav");
    const auto byPart = render ({ "--program", "jcm800 + screamer" }, "part.wav");
    const auto clean = render ({ "--program", "1 JC-120" }, "clean.wav");

    ASSERT_GT (byName.samples.getNumSamples(), 0);
    EXPECT_EQ (maxDifference (byName, byIndex), 0.0);
    // Other programs sound different: the program really reached the plug-in.
    EXPECT_GT (maxDifference (byName, clean), 0.01);
    EXPECT_GT (maxDifference (byName, byPart), 1e-4);

    // "10 5150" is program 9: its number is part of its name, not an index.
    const auto fullName = render ({ "--program", "10 5150" }, "full-name.wav");
    const auto numberInName = render ({ "--program", "5150" }, "number-in-name.wav");
    const auto nine = render ({ "--program", "9" }, "nine.wav");
    EXPECT_EQ (maxDifference (fullName, numberInName), 0.0);
    EXPECT_EQ (maxDifference (fullName, nine), 0.0);
}

TEST_F (KelvoRenderTool, ProgramsEqualTheirParameterValues)
{
    // A program only sets parameters, so the same values set by hand must give the same samples: this checks the
    // program change and the mapping of plain values onto the plug-in's normalised parameters together.
    struct Case
    {
        const char* program;
        std::vector<std::string> settings;
    };
    const Case cases[] = {
        { "0", { "--set", "gain=5" } },
        { "8", { "--set", "gain=8.5" } },
        { "10", { "--set", "gain=7", "--set", "focus=100" } },
        { "11", { "--set", "gain=9", "--set", "focus=-100" } },
    };
    for (const auto& c : cases)
    {
        const auto program = render ({ "--program", c.program }, "program.wav");
        const auto settings = render (c.settings, "settings.wav");
        EXPECT_EQ (maxDifference (program, settings), 0.0) << "program " << c.program;
    }
}

TEST_F (KelvoRenderTool, EveryParameterReachesThePlugin)
{
    const auto reference = render ({}, "reference.wav");
    const char* settings[] = { "input=6", "boost=5", "gain=8",   "character=8", "focus=-60", "feel=7",
                               "bass=9",  "mid=1",   "treble=9", "gate=8",      "volume=-6" };
    for (const char* setting : settings)
    {
        const auto changed = render ({ "--set", setting }, "changed.wav");
        EXPECT_GT (maxDifference (reference, changed), 1e-3) << setting << " left the sound as it was";
    }
}

TEST_F (KelvoRenderTool, VolumeIsSetInDecibels)
{
    // Volume is the last gain of the amp: -12 on the command line must come out 12 dB quieter, which only happens
    // when the plain value is mapped onto the plug-in's own range.
    const auto loud = render ({}, "loud.wav");
    const auto quiet = render ({ "--set", "volume=-12" }, "quiet.wav");
    const int length = loud.samples.getNumSamples();
    EXPECT_NEAR (rmsDb (quiet, 0, length) - rmsDb (loud, 0, length), -12.0, 0.05);
}

TEST_F (KelvoRenderTool, StateRoundTripReproducesTheRender)
{
    const auto first =
        render ({ "--program", "7", "--set", "focus=-40", "--set", "treble=7.25", "--state-out", "amp.vstpreset" },
                "first.wav");
    const auto stateFile = work.getChildFile ("amp.vstpreset");
    ASSERT_TRUE (stateFile.existsAsFile());
    juce::MemoryBlock state;
    ASSERT_TRUE (stateFile.loadFileAsData (state));
    EXPECT_EQ (state.toString().substring (0, 4), "VST3"); // a standard VST 3 preset file

    const auto second = render ({ "--state-in", "amp.vstpreset" }, "second.wav");
    EXPECT_EQ (maxDifference (first, second), 0.0);

    // A state saved without rendering holds the same settings.
    const auto saved =
        run ({ "--program", "7", "--set", "focus=-40", "--set", "treble=7.25", "--state-out", "saved.vstpreset" });
    ASSERT_EQ (saved.exitCode, 0) << saved.err;
    const auto third = render ({ "--state-in", "saved.vstpreset" }, "third.wav");
    EXPECT_EQ (maxDifference (first, third), 0.0);

    // Settings given after a state win over it.
    const auto changed = render ({ "--state-in", "amp.vstpreset", "--set", "focus=40" }, "changed.wav");
    EXPECT_GT (maxDifference (first, changed), 1e-3);
}

TEST_F (KelvoRenderTool, AutomationStepLandsOnTheNextBlockBoundary)
{
    // Volume drops by 12 dB at 0.1003 s; with blocks of 256 the plug-in hears it at the first block that starts
    // at or after that time, sample 4864, and not a sample earlier.
    const auto steady = render ({ "--block", "256" }, "steady.wav");
    const auto quiet = render ({ "--block", "256", "--set", "volume=-12" }, "quiet.wav");
    const auto stepped = render ({ "--block", "256", "--automate", "volume=0:0,0.1003:0,0.1003:-12" }, "stepped.wav");
    ASSERT_EQ (stepped.samples.getNumSamples(), steady.samples.getNumSamples());

    const int boundary = 4864;
    for (int i = 0; i < boundary; ++i)
        ASSERT_EQ (stepped.samples.getSample (0, i), steady.samples.getSample (0, i)) << "sample " << i;
    double changeNearBoundary = 0.0;
    for (int i = boundary; i < boundary + 64; ++i)
        changeNearBoundary =
            std::max (changeNearBoundary, std::abs (static_cast<double> (stepped.samples.getSample (0, i)) -
                                                    steady.samples.getSample (0, i)));
    EXPECT_GT (changeNearBoundary, 0.0);

    // Once the volume has glided down, the rest sounds like the render made at -12 dB throughout.
    const int settled = boundary + 4800;
    const int end = stepped.samples.getNumSamples();
    EXPECT_NEAR (rmsDb (stepped, settled, end), rmsDb (quiet, settled, end), 0.1);
}

TEST_F (KelvoRenderTool, BlockSizeDoesNotChangeTheRender)
{
    const auto reference = render ({ "--program", "9", "--block", "512" }, "reference.wav");
    for (const char* block : { "1", "37", "4096", "65536" })
    {
        const auto other = render ({ "--program", "9", "--block", block }, "other.wav");
        EXPECT_EQ (maxDifference (reference, other), 0.0) << "block " << block;
    }
}

TEST_F (KelvoRenderTool, OutputKeepsTheRateAndTakesTheLayoutAndFormatAsked)
{
    const auto mono = render ({}, "mono.wav");
    EXPECT_EQ (mono.samples.getNumChannels(), 1);
    // The input's length plus the tail that lets it ring out.
    const int length = 24000 + static_cast<int> (std::llround (defaultTailSeconds * 48000.0));
    EXPECT_EQ (mono.samples.getNumSamples(), length);
    EXPECT_EQ (mono.sampleRateHz, 48000.0);
    EXPECT_EQ (mono.bitsPerSample, 24u);
    EXPECT_FALSE (mono.floatingPoint);

    const auto wide = render ({ "--layout", "stereo" }, "wide.wav");
    ASSERT_EQ (wide.samples.getNumChannels(), 2);
    EXPECT_EQ (wide.samples.getNumSamples(), length);
    double channelDifference = 0.0;
    for (int i = 0; i < length; ++i)
        channelDifference =
            std::max (channelDifference,
                      static_cast<double> (std::abs (wide.samples.getSample (0, i) - wide.samples.getSample (1, i))));
    EXPECT_EQ (channelDifference, 0.0) << "a mono input feeds both sides of the amp alike";

    const auto floating = render ({ "--bits", "32" }, "float.wav");
    EXPECT_EQ (floating.bitsPerSample, 32u);
    EXPECT_TRUE (floating.floatingPoint);
    EXPECT_LT (maxDifference (floating, mono), 1.0 / 8388608.0 * 1.01); // 24-bit rounding only

    const auto at44k = run ({ path (inputs->riff44k), "44k.wav" });
    ASSERT_EQ (at44k.exitCode, 0) << at44k.err;
    const auto audio44k = readAudio (work.getChildFile ("44k.wav"));
    ASSERT_TRUE (audio44k);
    EXPECT_EQ (audio44k->sampleRateHz, 44100.0);
    EXPECT_EQ (audio44k->samples.getNumSamples(),
               22050 + static_cast<int> (std::llround (defaultTailSeconds * 44100.0)));

    const auto stereoRun = run ({ path (inputs->stereo), "stereo.wav" });
    ASSERT_EQ (stereoRun.exitCode, 0) << stereoRun.err;
    const auto stereo = readAudio (work.getChildFile ("stereo.wav"));
    ASSERT_TRUE (stereo);
    EXPECT_EQ (stereo->samples.getNumChannels(), 2);
}

TEST_F (KelvoRenderTool, AiffAndFlacInputsRenderLikeWav)
{
    const auto fromWav = render ({ "--program", "6" }, "wav.wav");
    for (const auto& input : { inputs->riffAiff, inputs->riffFlac })
    {
        const auto result = run ({ path (input), "other.wav", "--program", "6" });
        ASSERT_EQ (result.exitCode, 0) << input.getFileName() << ": " << result.err;
        const auto other = readAudio (work.getChildFile ("other.wav"));
        ASSERT_TRUE (other);
        EXPECT_EQ (maxDifference (fromWav, *other), 0.0) << input.getFileName();
    }
}

TEST_F (KelvoRenderTool, AllProgramsWritesTwelveRendersAndASheet)
{
    const auto result = run ({ "--all-programs", "renders", path (inputs->riff), "--plot", "renders/sheet.png" });
    ASSERT_EQ (result.exitCode, 0) << result.err;
    EXPECT_EQ (result.err, "");

    const auto folder = work.getChildFile ("renders");
    std::vector<std::string> names;
    for (const auto& program : morvane::kelvoAmpOneKnobPrograms())
        names.emplace_back (program.name);
    ASSERT_EQ (names.size(), 12u);
    for (size_t i = 0; i < names.size(); ++i)
    {
        const auto fileName = programFileName (static_cast<int> (i), names[i]);
        const auto audio = readAudio (folder.getChildFile (fileName));
        ASSERT_TRUE (audio) << fileName;
        EXPECT_EQ (audio->samples.getNumSamples(),
                   24000 + static_cast<int> (std::llround (defaultTailSeconds * 48000.0)))
            << fileName;
        // One line of figures per program, naming it and its file.
        const auto line = juce::StringArray::fromLines (juce::String (result.out))[static_cast<int> (i) + 1];
        EXPECT_TRUE (line.contains (names[i].c_str()) && line.contains (fileName.c_str())) << line;
        juce::StringArray figures;
        figures.addTokens (line.fromFirstOccurrenceOf (names[i].c_str(), false, false), " ", "");
        figures.removeEmptyStrings();
        EXPECT_EQ (figures.size(), 4) << "peak, RMS, real-time factor and file: " << line;
    }

    // The renders are those of the single-program runs.
    const auto single = render ({ "--program", "11" }, "single.wav");
    const auto fromAll = readAudio (folder.getChildFile ("11-Dual-Rectifier-9-Focus-down.wav"));
    ASSERT_TRUE (fromAll);
    EXPECT_EQ (maxDifference (single, *fromAll), 0.0);

    const auto sheet = juce::ImageFileFormat::loadFrom (folder.getChildFile ("sheet.png"));
    ASSERT_TRUE (sheet.isValid());
    EXPECT_GT (sheet.getWidth(), 1200);
    EXPECT_GT (sheet.getHeight(), 800);
}

TEST_F (KelvoRenderTool, PlotIsAPictureOfTheRender)
{
    const auto result = run ({ path (inputs->riff), "out.wav", "--program", "9", "--plot", "out.png" });
    ASSERT_EQ (result.exitCode, 0) << result.err;
    const auto image = juce::ImageFileFormat::loadFrom (work.getChildFile ("out.png"));
    ASSERT_TRUE (image.isValid());
    EXPECT_EQ (image.getWidth(), 1200);
    EXPECT_EQ (image.getHeight(), 800);

    // Not a blank canvas: the amber output curve is drawn.
    int amber = 0;
    for (int y = 0; y < image.getHeight(); y += 2)
        for (int x = 0; x < image.getWidth(); x += 2)
        {
            const auto colour = image.getPixelAt (x, y);
            if (colour.getRed() > 200 && colour.getGreen() > 130 && colour.getBlue() < 100)
                ++amber;
        }
    EXPECT_GT (amber, 500);
}

TEST_F (KelvoRenderTool, PlotDrawsTheAutomationOverTheLevel)
{
    // The teal automation curve appears on the level plot only when a parameter is automated.
    auto tealPixels = [&] (const std::vector<std::string>& extra)
    {
        std::vector<std::string> args{ path (inputs->riff), "out.wav", "--plot", "out.png" };
        args.insert (args.end(), extra.begin(), extra.end());
        const auto result = run (args);
        EXPECT_EQ (result.exitCode, 0) << result.err;
        const auto image = juce::ImageFileFormat::loadFrom (work.getChildFile ("out.png"));
        int teal = 0;
        for (int y = 560; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
            {
                const auto colour = image.getPixelAt (x, y);
                if (colour.getRed() < 120 && colour.getGreen() > 160 && colour.getBlue() > 140)
                    ++teal;
            }
        return teal;
    };
    EXPECT_EQ (tealPixels ({}), 0);
    EXPECT_GT (tealPixels ({ "--automate", "gain=0:0,0.4:10" }), 500);
}

TEST_F (KelvoRenderTool, ListShowsProgramsAndRangesThePluginAgreesWith)
{
    const auto result = run ({ "--list" });
    ASSERT_EQ (result.exitCode, 0) << result.err;
    EXPECT_NE (result.out.find ("Kelvo Amp One Knob"), std::string::npos);
    EXPECT_NE (result.out.find ("  7  7 JCM800\n"), std::string::npos);
    EXPECT_NE (result.out.find (" 11  Dual Rectifier (9, Focus down)\n"), std::string::npos);

    // The tool keeps the plain ranges itself; the plug-in's own texts at both ends must agree.
    const auto lines = juce::StringArray::fromLines (juce::String (result.out));
    for (const auto& info : kelvoParameters())
    {
        juce::String line;
        for (const auto& candidate : lines)
            if (candidate.startsWith ("  " + juce::String (info.id) + " "))
                line = candidate;
        ASSERT_TRUE (line.isNotEmpty()) << info.id;
        const auto shown = line.fromFirstOccurrenceOf ("plug-in shows ", false, false);
        const auto low = shown.upToFirstOccurrenceOf (" to ", false, false).getDoubleValue();
        const auto high = shown.fromFirstOccurrenceOf (" to ", false, false).getDoubleValue();
        EXPECT_DOUBLE_EQ (low, info.minimum) << line;
        EXPECT_DOUBLE_EQ (high, info.maximum) << line;
    }
}

TEST_F (KelvoRenderTool, MakeRiffWritesTheTestDi)
{
    const auto first = run ({ "--make-riff", "a.wav" });
    ASSERT_EQ (first.exitCode, 0) << first.err;
    const auto second = run ({ "--make-riff", "b.wav" });
    ASSERT_EQ (second.exitCode, 0) << second.err;

    juce::MemoryBlock a, b;
    ASSERT_TRUE (work.getChildFile ("a.wav").loadFileAsData (a));
    ASSERT_TRUE (work.getChildFile ("b.wav").loadFileAsData (b));
    EXPECT_TRUE (a == b) << "the riff is the same every time";

    const auto riff = readAudio (work.getChildFile ("a.wav"));
    ASSERT_TRUE (riff);
    EXPECT_EQ (riff->samples.getNumChannels(), 1);
    EXPECT_EQ (riff->sampleRateHz, 48000.0);
    EXPECT_EQ (riff->samples.getNumSamples(), 6 * 48000);
    EXPECT_NEAR (20.0 * std::log10 (riff->samples.getMagnitude (0, riff->samples.getNumSamples())), -6.0, 0.01);
}

TEST_F (KelvoRenderTool, AFailureLeavesAnExistingOutputAlone)
{
    const auto output = work.getChildFile ("keep.wav");
    ASSERT_TRUE (output.replaceWithText ("an earlier render"));
    const auto result = run ({ path (inputs->riff), "keep.wav", "--program", "Blackface" });
    EXPECT_EQ (result.exitCode, 2);
    EXPECT_EQ (output.loadFileAsString(), "an earlier render");
    EXPECT_EQ (filesInWork(), juce::StringArray ("keep.wav"));
}

TEST_F (KelvoRenderTool, AnInterruptedRenderWritesNothing)
{
    // A minute of audio takes long enough to interrupt mid-way; the half-written temporary file is seen
    // appearing, then the tool is stopped as Ctrl-C or a shutdown would.
    const auto output = work.getChildFile ("long-out.wav");
    ASSERT_TRUE (output.replaceWithText ("an earlier render"));
    const auto outFile = logs.getChildFile ("stdout.txt");
    const auto errFile = logs.getChildFile ("stderr.txt");
    const pid_t pid = spawnTool ({ path (inputs->longRiff), "long-out.wav", "--program", "9", "--block", "64" }, work,
                                 outFile, errFile);
    ASSERT_GT (pid, 0);

    bool started = false;
    for (int attempt = 0; attempt < 3000 && !started; ++attempt)
    {
        for (const auto& name : filesInWork())
            if (name.startsWith (".long-out"))
                started = true;
        if (!started)
            juce::Thread::sleep (10);
    }
    if (!started)
    {
        kill (pid, SIGKILL);
        waitForExit (pid);
        GTEST_SKIP() << "the render finished before it could be interrupted";
    }
    kill (pid, SIGTERM);
    const int exitCode = waitForExit (pid);

    EXPECT_EQ (exitCode, static_cast<int> (ExitCode::renderFailed));
    EXPECT_TRUE (errFile.loadFileAsString().contains ("interrupted")) << errFile.loadFileAsString();
    EXPECT_EQ (output.loadFileAsString(), "an earlier render");
    EXPECT_EQ (filesInWork(), juce::StringArray ("long-out.wav")) << "no temporary file is left behind";
}

TEST_F (KelvoRenderTool, TheTailLetsARingingEndDieAway)
{
    // The riff ends on a chord left ringing; at Gain 10 the amp holds it up. The tail renders on with the input
    // taken as silence, and by its end the amp has gone quiet.
    const auto input = path (inputs->fullRiff);
    ASSERT_EQ (run ({ input, "cut.wav", "--program", "10 5150", "--tail", "0", "--bits", "32" }).exitCode, 0);
    const auto withTail = run ({ input, "tail.wav", "--program", "10 5150", "--bits", "32" });
    ASSERT_EQ (withTail.exitCode, 0) << withTail.err;
    const auto cut = readAudio (work.getChildFile ("cut.wav"));
    const auto tail = readAudio (work.getChildFile ("tail.wav"));
    ASSERT_TRUE (cut && tail);

    const int length = 6 * 48000;
    const int tailLength = static_cast<int> (std::llround (defaultTailSeconds * 48000.0));
    ASSERT_EQ (cut->samples.getNumSamples(), length);
    ASSERT_EQ (tail->samples.getNumSamples(), length + tailLength);
    for (int i = 0; i < length; ++i)
        ASSERT_EQ (tail->samples.getSample (0, i), cut->samples.getSample (0, i)) << "sample " << i;

    // How long the ring takes to fall below -60 dBFS, in 10 ms windows.
    const int window = 480;
    int quietFrom = length;
    for (int i = length; i + window <= length + tailLength; i += window)
        if (rmsDb (*tail, i, i + window) > -60.0)
            quietFrom = i + window;
    std::cout << "[ figures  ] at Gain 10 the riff's ringing end falls below -60 dBFS " << (quietFrom - length) / 48.0
              << " ms after the input ends\n";
    EXPECT_GT (rmsDb (*tail, length, length + window), -60.0) << "the cut render stopped something still sounding";
    EXPECT_LT (rmsDb (*tail, length + tailLength - window, length + tailLength), -60.0);
    EXPECT_LT (quietFrom, length + tailLength);
}

TEST_F (KelvoRenderTool, OversamplingLinesUpWithThePlainRenderAndKeepsItsTone)
{
    const auto input = path (inputs->fullRiff);
    const auto plain = run ({ input, "plain.wav", "--program", "10 5150", "--bits", "32" });
    ASSERT_EQ (plain.exitCode, 0) << plain.err;
    const auto plainAudio = readAudio (work.getChildFile ("plain.wav"));
    ASSERT_TRUE (plainAudio);
    const auto frequencies = logFrequencies (80.0, 5000.0, 60);
    const auto plainDb = smoothedSpectrumDb (powerSpectrumOf (*plainAudio, 0), 48000.0, 8192, frequencies, 1.0 / 3.0);

    for (const char* factor : { "2", "4", "8" })
    {
        const auto result = run ({ input, "over.wav", "--program", "10 5150", "--bits", "32", "--oversample", factor });
        ASSERT_EQ (result.exitCode, 0) << result.err;
        const auto over = readAudio (work.getChildFile ("over.wav"));
        ASSERT_TRUE (over);
        ASSERT_EQ (over->samples.getNumSamples(), plainAudio->samples.getNumSamples()) << factor;

        // In line: the resamplers' own delay (a thousand samples and more) is taken out. What is left is the
        // plug-in's: its anti-aliased clippers each lag by half a sample at the rate they run at, so the plain
        // render trails the oversampled one by a sample or two at Gain 10, and never leads it.
        auto correlation = [&] (int lag)
        {
            double sum = 0.0;
            for (int i = 1000; i < over->samples.getNumSamples() - 1000; ++i)
                sum +=
                    static_cast<double> (plainAudio->samples.getSample (0, i)) * over->samples.getSample (0, i + lag);
            return sum;
        };
        int bestLag = 0;
        for (int lag = -8; lag <= 8; ++lag)
            if (correlation (lag) > correlation (bestLag))
                bestLag = lag;
        EXPECT_GE (bestLag, -2) << factor;
        EXPECT_LE (bestLag, 0) << factor;

        // The same tone below 5 kHz: third-octave spectra within half a decibel.
        const auto overDb = smoothedSpectrumDb (powerSpectrumOf (*over, 0), 48000.0, 8192, frequencies, 1.0 / 3.0);
        double largest = 0.0;
        for (size_t i = 0; i < frequencies.size(); ++i)
            largest = std::max (largest, std::abs (overDb[i] - plainDb[i]));
        std::cout << "[ figures  ] riff at Gain 10, --oversample " << factor
                  << ": largest third-octave difference from the plain render below 5 kHz " << largest << " dB\n";
        EXPECT_LT (largest, 0.5) << factor;
    }
}

TEST_F (KelvoRenderTool, OversamplingKeepsAliasesDownAtGainTen)
{
    // Sines at -6 dBFS through Gain 10: the harmonics run far past half the rate and fold back between the
    // harmonics. The figure is the harmonics against everything else from 20 Hz to 20 kHz, after the first 0.25 s.
    for (size_t t = 0; t < inputs->tones.size(); ++t)
    {
        std::string line = "[ figures  ] aliasing figure at " + std::to_string (toneFrequencies[t]) + " Hz:";
        double figures[9] = {};
        for (int factor : oversampleFactors)
        {
            const auto result = run ({ path (inputs->tones[t]), "tone.wav", "--program", "10 5150", "--bits", "32",
                                       "--tail", "0", "--oversample", std::to_string (factor) });
            ASSERT_EQ (result.exitCode, 0) << result.err;
            const auto audio = readAudio (work.getChildFile ("tone.wav"));
            ASSERT_TRUE (audio);
            figures[factor] = harmonicToRestDb (powerSpectrumOf (*audio, 12000), 48000.0, 8192, toneFrequencies[t]);
            line += "  " + std::to_string (factor) + "x " + juce::String (figures[factor], 1).toStdString() + " dB";
        }
        std::cout << line << "\n";
        EXPECT_GE (figures[4], 50.0) << toneFrequencies[t] << " Hz";
        EXPECT_GE (figures[8], 50.0) << toneFrequencies[t] << " Hz";
        EXPECT_GT (figures[4], figures[1] + 10.0) << toneFrequencies[t] << " Hz";
    }
}

TEST_F (KelvoRenderTool, ABatchRendersTheGoodInputsAndNamesTheBadOnes)
{
    // Two files and a folder holding a good file, a cut-short file and a text file, three at once: the bad ones fail
    // alone, the good ones come out as their single renders, and the summary and exit code name what failed.
    const auto folder = work.getChildFile ("takes");
    ASSERT_TRUE (folder.createDirectory());
    ASSERT_TRUE (inputs->stereo.copyFileTo (folder.getChildFile ("b-stereo.wav")));
    ASSERT_TRUE (inputs->cutWav.copyFileTo (folder.getChildFile ("c-cut.wav")));
    ASSERT_TRUE (inputs->garbage.copyFileTo (folder.getChildFile ("d-text.wav")));
    ASSERT_TRUE (folder.getChildFile ("notes.txt").replaceWithText ("not an input"));

    const auto result =
        run ({ "--program", "9", "-j", "3", "-o", "out", path (inputs->riff), "takes", path (inputs->riff44k) });
    EXPECT_EQ (result.exitCode, static_cast<int> (ExitCode::badInput)) << result.out << result.err;

    const auto lines = juce::StringArray::fromLines (juce::String (result.out).trimEnd());
    ASSERT_EQ (lines.size(), 7) << result.out;
    EXPECT_TRUE (lines.joinIntoString ("\n").contains ("c-cut.wav: FAILED (exit 3): ")) << result.out;
    EXPECT_TRUE (lines.joinIntoString ("\n").contains ("is cut short")) << result.out;
    EXPECT_TRUE (lines.joinIntoString ("\n").contains ("d-text.wav: FAILED (exit 3): ")) << result.out;
    EXPECT_TRUE (lines[5].startsWith ("batch: 3 of 5 rendered into ")) << lines[5];
    EXPECT_EQ (lines[6], "failed: c-cut.wav (exit 3), d-text.wav (exit 3)");

    const auto out = work.getChildFile ("out");
    juce::StringArray written;
    for (const auto& entry : juce::RangedDirectoryIterator (out, false, "*", juce::File::findFilesAndDirectories))
        written.add (entry.getFile().getFileName());
    written.sort (false);
    EXPECT_EQ (written, juce::StringArray ({ "b-stereo.wav", "riff.wav", "riff44k.wav" }))
        << "and nothing else, no temporary files";

    // Each output is what the single render gives.
    const auto single = render ({ "--program", "9" }, "single.wav");
    const auto fromBatch = readAudio (out.getChildFile ("riff.wav"));
    ASSERT_TRUE (fromBatch);
    EXPECT_EQ (maxDifference (single, *fromBatch), 0.0);
}

TEST_F (KelvoRenderTool, ABatchRefusesTwoInputsForOneOutput)
{
    const auto result = run ({ "-o", "out", path (inputs->riff), path (inputs->riffFlac) });
    EXPECT_EQ (result.exitCode, static_cast<int> (ExitCode::usage));
    EXPECT_NE (result.err.find ("would both be written to"), std::string::npos) << result.err;
    EXPECT_FALSE (work.getChildFile ("out").exists());
}

//==============================================================================
/** One way to fail: the arguments (INPUT, FOLDER and BUNDLE stand for test files), the exit code and the message. */
struct FailureCase
{
    const char* name;
    std::vector<std::string> args;
    ExitCode exitCode;
    const char* message;
};

/** Names a case in test output. */
void PrintTo (const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class KelvoRenderFailure : public KelvoRenderTool, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P (KelvoRenderFailure, SaysWhyExitsNonZeroAndWritesNothing)
{
    const auto& c = GetParam();
    std::vector<std::string> args;
    for (const auto& arg : c.args)
    {
        if (arg == "RIFF")
            args.push_back (path (inputs->riff));
        else if (arg == "STEREO")
            args.push_back (path (inputs->stereo));
        else if (arg == "GARBAGE")
            args.push_back (path (inputs->garbage));
        else if (arg == "CUT_WAV")
            args.push_back (path (inputs->cutWav));
        else if (arg == "CUT_AIFF")
            args.push_back (path (inputs->cutAiff));
        else if (arg == "CUT_FLAC")
            args.push_back (path (inputs->cutFlac));
        else if (arg == "FAKE_BUNDLE")
            args.push_back (path (inputs->fakeBundle));
        else
            args.push_back (arg);
    }
    // Ask for every kind of output: none of them may appear.
    for (const char* extra : { "--plot", "out.png", "--state-out", "out.vstpreset" })
        args.push_back (extra);

    const auto result = run (args);
    EXPECT_EQ (result.exitCode, static_cast<int> (c.exitCode)) << result.err;
    EXPECT_EQ (result.err.rfind ("kelvo-render: ", 0), 0u) << result.err;
    EXPECT_NE (result.err.find (c.message), std::string::npos) << "stderr: " << result.err << "\nwanted: " << c.message;
    EXPECT_EQ (result.out, "");
    EXPECT_EQ (filesInWork(), juce::StringArray()) << "no output and no temporary file";
}

const FailureCase failureCases[] = {
    { "MissingInput", { "nothere.wav", "out.wav" }, ExitCode::badInput, "cannot read '" },
    { "InputThatIsNotAudio", { "GARBAGE", "out.wav" }, ExitCode::badInput, "not a readable WAV, AIFF or FLAC" },
    { "WavCutShort",
      { "CUT_WAV", "out.wav" },
      ExitCode::badInput,
      "cut.wav' is cut short: its header promises 0.50 s, the file holds 0.01 s (" },
    { "AiffCutShort",
      { "CUT_AIFF", "out.wav" },
      ExitCode::badInput,
      "cut.aiff' is cut short: its header promises 0.50 s, the file holds 0.36 s (17333 of 24000 samples)" },
    { "FlacCutShort",
      { "CUT_FLAC", "out.wav" },
      ExitCode::badInput,
      "cut.flac' is cut short: its header promises 0.50 s, the file holds 0." },
    { "UnknownProgram",
      { "RIFF", "out.wav", "--program", "Blackface" },
      ExitCode::usage,
      "unknown program 'Blackface'; the programs are:" },
    { "ProgramIndexOutOfRange",
      { "RIFF", "out.wav", "--program", "13" },
      ExitCode::usage,
      "program 13 is out of range: the programs go from 0 to 11" },
    { "UnknownParameter", { "RIFF", "out.wav", "--set", "tone=3" }, ExitCode::usage, "unknown parameter 'tone'" },
    { "ValueOutOfRange",
      { "RIFF", "out.wav", "--set", "volume=20" },
      ExitCode::usage,
      "volume=20 is out of range: volume goes from -24 to 12 dB" },
    { "AutomatedValueOutOfRange",
      { "RIFF", "out.wav", "--automate", "gain=0:5,1:11" },
      ExitCode::usage,
      "gain=11 is out of range: gain goes from 0 to 10" },
    { "BadBreakpoints", { "RIFF", "out.wav", "--automate", "gain=0:5;1:6" }, ExitCode::usage, "is not SECONDS:VALUE" },
    { "UnknownOption", { "RIFF", "out.wav", "--gain", "7" }, ExitCode::usage, "unknown option '--gain'" },
    { "MissingBundle", { "RIFF", "out.wav", "--plugin", "none.vst3" }, ExitCode::pluginFailed, "no VST 3 bundle at" },
    { "BundleThatDoesNotLoad",
      { "RIFF", "out.wav", "--plugin", "FAKE_BUNDLE" },
      ExitCode::pluginFailed,
      "does not load" },
    { "MissingState",
      { "RIFF", "out.wav", "--state-in", "none.vstpreset" },
      ExitCode::badInput,
      "cannot read state '" },
    { "StateThatIsNotAPreset",
      { "RIFF", "out.wav", "--state-in", "GARBAGE" },
      ExitCode::badInput,
      "the plug-in does not take" },
    { "MissingOutputFolder", { "RIFF", "no/such/out.wav" }, ExitCode::renderFailed, "does not exist" },
    { "StereoInputAsMono", { "STEREO", "out.wav", "--layout", "mono" }, ExitCode::usage, "renders in stereo" },
    { "OutputOverTheInput", { "RIFF", "RIFF" }, ExitCode::usage, "is the input" },
};

INSTANTIATE_TEST_SUITE_P (Errors, KelvoRenderFailure, ::testing::ValuesIn (failureCases),
                          [] (const auto& info) { return std::string (info.param.name); });
