/*
 * Implements the tool's modes behind runKelvoRender, which dispatches on the parsed mode and
 * prints any Failure once, returning its exit code. A render opens and checks the input, then
 * loads the VST 3 bundle through HostedAmp. It prepares the plug-in at the input's rate times the
 * oversampling factor and applies state, program, --set values and automation. It then streams the
 * input block by block through the amp, with an upsampler before it and a downsampler after it
 * when oversampling, into a WAV written through a temporary file, measuring spectra and levels on
 * both sides. The other modes reuse these steps: one render per program, a batch that runs this
 * same executable as child processes, saving state, writing a riff, and listing programs and
 * parameters.
 */
#include "KelvoRender.h"

#include "AudioFileExtent.h"
#include "HostedAmp.h"
#include "PluckedRiff.h"
#include "RenderPlot.h"
#include "Resampler.h"
#include "SignalAnalysis.h"
#include "WholeFile.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <FLAC/stream_decoder.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kelvo::render
{

namespace
{

/** An error for the user with the exit code it earns. */
struct Failure
{
    // Becomes the process's exit status when the failure reaches runKelvoRender.
    ExitCode code;
    // Printed after a "kelvo-render: " prefix; firstLine strips that prefix again from a batch
    // child's log.
    std::string message;
};

// Level windows of 0.05 s, which is 2400 samples at 48 kHz.
constexpr double levelWindowSeconds = 0.05;
constexpr int spectrumOrder = 13; // 8192-point frames: 5.9 Hz apart at 48 kHz, enough for the low E

juce::File fileFromArgument (const std::string& path)
{
    // A relative path is taken from the working directory; getChildFile returns an absolute path
    // unchanged.
    return juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (path.c_str()));
}

std::string quoted (const juce::File& file)
{
    return ("'" + file.getFullPathName() + "'").toStdString();
}

std::string fixed (double value, int decimals)
{
    char text[32];
    // The precision is passed as an argument: fixed(7.456, 1) gives "7.5"; text beyond 31
    // characters is cut off by snprintf.
    std::snprintf (text, sizeof (text), "%.*f", decimals, value);
    return text;
}

std::string dbText (double db)
{
    // The level meters floor at −140 dB, so anything at or below −139 prints as -inf; −12.34
    // prints as -12.3.
    return db <= -139.0 ? std::string ("-inf") : fixed (db, 1);
}

/** A one-line progress bar on stderr, redrawn at most ten times a second. */
class ProgressBar
{
public:
    ProgressBar (std::ostream& stream, bool enabled)
        : err (stream)
        , active (enabled)
    {
    }
    ~ProgressBar() { clear(); }

    void update (double fraction, const std::string& label)
    {
        // A disabled bar writes nothing at all.
        if (!active)
            return;
        const auto now = juce::Time::getMillisecondCounterHiRes();
        // Redraws are limited to one per 100 ms. The first draw and any with the fraction complete
        // are exempt, so 100% is always shown.
        if (drawn && now - lastDrawMs < 100.0 && fraction < 1.0)
            return;
        lastDrawMs = now;
        drawn = true;

        constexpr int width = 30;
        // Rounded to the nearest of 30 cells and clamped: 0.5 gives 15.5, truncated to 15 filled
        // cells, and any fraction above 1 fills all 30.
        const int filled = juce::jlimit (0, width, static_cast<int> (fraction * width + 0.5));
        // The carriage return goes back to the line's start, and the erase-to-end-of-line sequence
        // removes whatever a longer earlier draw left behind.
        err << "\r[" << std::string (static_cast<size_t> (filled), '#')
            << std::string (static_cast<size_t> (width - filled), '.') << "] " << fixed (100.0 * fraction, 0) << "%  "
            << label.substr (0, 40) << "\x1b[K" << std::flush;
    }

    void clear()
    {
        // Wipes the bar's line so that later output starts on a clean line; the destructor calls
        // this too.
        if (active && drawn)
            err << "\r\x1b[K" << std::flush;
        drawn = false;
    }

private:
    std::ostream& err;
    bool active;
    // Whether a bar is on screen now; clear resets it so the next update draws at once.
    bool drawn = false;
    // Taken from the high-resolution millisecond counter.
    double lastDrawMs = 0.0;
};

/** The samples a FLAC file really decodes to: its frames up to where the data ends or breaks off (JUCE's reader
    plays anything missing as silence). Nothing when the file cannot be decoded at all. */
std::optional<juce::int64> decodableFlacSamples (const juce::File& file)
{
    auto* decoder = FLAC__stream_decoder_new();
    if (decoder == nullptr)
        return std::nullopt;
    juce::int64 samples = 0;
    // Counts samples per channel: each decoded frame adds its block size to the counter passed in
    // as client data.
    auto write = [] (const FLAC__StreamDecoder*, const FLAC__Frame* frame, const FLAC__int32* const[],
                     void* counted) -> FLAC__StreamDecoderWriteStatus
    {
        *static_cast<juce::int64*> (counted) += frame->header.blocksize;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    };
    // Errors are not acted on; the frames written before decoding stopped make up the count.
    auto error = [] (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {};
    std::optional<juce::int64> result;
    // Only a successful init yields a result; the decoder is deleted on every path once it has
    // been created.
    if (FLAC__stream_decoder_init_file (decoder, file.getFullPathName().toRawUTF8(), write, nullptr, error, &samples) ==
        FLAC__STREAM_DECODER_INIT_STATUS_OK)
    {
        FLAC__stream_decoder_process_until_end_of_stream (decoder);
        FLAC__stream_decoder_finish (decoder);
        result = samples;
    }
    FLAC__stream_decoder_delete (decoder);
    return result;
}

std::string cutShortMessage (const juce::File& file, juce::int64 promisedSamples, juce::int64 heldSamples,
                             double sampleRateHz)
{
    // Promised 480000 and held 240000 samples at 48000 Hz read as 10.00 s against 5.00 s.
    return quoted (file) + " is cut short: its header promises " +
           fixed (static_cast<double> (promisedSamples) / sampleRateHz, 2) + " s, the file holds " +
           fixed (static_cast<double> (heldSamples) / sampleRateHz, 2) + " s (" + std::to_string (heldSamples) +
           " of " + std::to_string (promisedSamples) + " samples)";
}

/** Fails when a WAV, AIFF or FLAC file ends before the audio its header promises (a copy or download cut off): the
    reader would play the missing part as silence and the render would pass for whole. The reader is null when it
   refused the file; then the figures are in bytes. */
std::optional<Failure> checkWhole (const juce::File& file, const juce::AudioFormatReader* reader)
{
    constexpr int headBytes = 1 << 20; // the data chunk's header comes well within this in any sane file
    // A file that cannot be opened or read in full gets no verdict here; openInput's own checks
    // then decide.
    juce::FileInputStream stream (file);
    if (stream.failedToOpen())
        return std::nullopt;
    // At most 1 MiB, and less for a smaller file.
    std::vector<std::uint8_t> head (static_cast<size_t> (std::min<juce::int64> (headBytes, stream.getTotalLength())));
    if (stream.read (head.data(), static_cast<int> (head.size())) != static_cast<int> (head.size()))
        return std::nullopt;

    // FLAC has no data chunk to measure, so the decode decides. A file that decodes to at least
    // the header's length passes, and so does one that cannot be decoded at all.
    if (reader != nullptr && reader->getFormatName().containsIgnoreCase ("FLAC") && reader->lengthInSamples > 0 &&
        reader->sampleRate > 0.0)
    {
        const auto decoded = decodableFlacSamples (file);
        if (decoded && *decoded < reader->lengthInSamples)
            return Failure{ ExitCode::badInput,
                            cutShortMessage (file, reader->lengthInSamples, *decoded, reader->sampleRate) };
        return std::nullopt;
    }

    const auto extent = findAudioData (head, static_cast<std::uint64_t> (stream.getTotalLength()));
    if (!extent || !extent->cutShort())
        return std::nullopt;

    // Without a reader there is no sample count, so the figures stay in bytes.
    if (reader == nullptr || reader->lengthInSamples <= 0 || !(reader->sampleRate > 0.0))
        return Failure{ ExitCode::badInput,
                        quoted (file) + " is cut short: its header promises " + std::to_string (extent->promisedBytes) +
                            " bytes of audio, the file holds " + std::to_string (extent->heldBytes) };

    const auto promisedSamples = reader->lengthInSamples;
    // The reader's length stands for the promised sample count. For example, 192000 promised bytes
    // over 48000 samples is 4 bytes a frame, so 96000 held bytes are 24000 samples.
    const auto bytesPerFrame = static_cast<double> (extent->promisedBytes) / static_cast<double> (promisedSamples);
    const auto heldSamples = static_cast<juce::int64> (static_cast<double> (extent->heldBytes) / bytesPerFrame);
    return Failure{ ExitCode::badInput, cutShortMessage (file, promisedSamples, heldSamples, reader->sampleRate) };
}

/** Opens an audio file for reading; fills failure when it is missing or not WAV, AIFF or FLAC audio. */
std::unique_ptr<juce::AudioFormatReader> openInput (juce::AudioFormatManager& formats, const juce::File& file,
                                                    std::optional<Failure>& failure)
{
    if (file.isDirectory())
    {
        failure = Failure{ ExitCode::badInput, "cannot read " + quoted (file) + ": it is a folder" };
        return nullptr;
    }
    if (!file.existsAsFile())
    {
        failure = Failure{ ExitCode::badInput, "cannot read " + quoted (file) + ": no such file" };
        return nullptr;
    }

    // checkWhole runs before the null check, so a truncated file that the reader refuses still
    // gets the cut-short message and not "not readable".
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (auto problem = checkWhole (file, reader.get()))
    {
        failure = std::move (problem);
        return nullptr;
    }
    if (reader == nullptr)
    {
        failure = Failure{ ExitCode::badInput,
                           "cannot read " + quoted (file) + ": not a readable WAV, AIFF or FLAC audio file" };
        return nullptr;
    }
    if (reader->lengthInSamples <= 0)
    {
        failure = Failure{ ExitCode::badInput, "cannot use " + quoted (file) + ": it holds no audio" };
        return nullptr;
    }
    if (reader->numChannels < 1 || reader->numChannels > 2)
    {
        failure = Failure{ ExitCode::badInput, "cannot use " + quoted (file) + ": it has " +
                                                   std::to_string (reader->numChannels) +
                                                   " channels; the amp takes mono or stereo" };
        return nullptr;
    }
    // The negated comparison also rejects a NaN rate.
    if (!(reader->sampleRate > 0.0))
    {
        failure = Failure{ ExitCode::badInput, "cannot use " + quoted (file) + ": it has no sample rate" };
        return nullptr;
    }
    return reader;
}

/** Fails unless a file can be created at this path (its folder exists). */
std::optional<Failure> checkWritable (const juce::File& file)
{
    // Checks only that the target is not a folder and that its folder exists.
    if (file.isDirectory())
        return Failure{ ExitCode::renderFailed, "cannot write " + quoted (file) + ": it is a folder" };
    if (!file.getParentDirectory().isDirectory())
        return Failure{ ExitCode::renderFailed, "cannot write " + quoted (file) + ": the folder " +
                                                    quoted (file.getParentDirectory()) + " does not exist" };
    return std::nullopt;
}

/** Writes bytes through a temporary file beside the target, renamed into place when complete. */
std::optional<Failure> writeFileAtomically (const juce::File& file, const juce::MemoryBlock& data)
{
    // The same failure is returned when the data cannot be written, and it is also handed to
    // writeWholeFile.
    const std::optional<Failure> cannotWrite = Failure{ ExitCode::renderFailed, "cannot write " + quoted (file) };
    return writeWholeFile (
        file,
        [&] (const juce::File& temporary)
        { return temporary.replaceWithData (data.getData(), data.getSize()) ? std::nullopt : cannotWrite; },
        cannotWrite);
}

/** Finds the bundle: --plugin, else the first default that exists. */
std::optional<juce::File> findBundle (const RenderOptions& options, const RunContext& context,
                                      std::optional<Failure>& failure)
{
    // An explicit path is returned unchecked; HostedAmp::load reports one that does not exist.
    if (!options.pluginPath.empty())
        return fileFromArgument (options.pluginPath);

    std::string looked;
    for (const auto& path : context.defaultBundles)
    {
        const auto bundle = fileFromArgument (path);
        if (bundle.exists())
            return bundle;
        // Each default that was not found is listed in the message, in the order it was tried.
        looked += (looked.empty() ? "" : ", ") + quoted (bundle);
    }
    failure = Failure{ ExitCode::pluginFailed, "no Kelvo Amp One Knob bundle found (looked at " + looked +
                                                   "); build it or pass --plugin PATH" };
    return std::nullopt;
}

std::unique_ptr<HostedAmp> loadAmp (const RenderOptions& options, const RunContext& context,
                                    std::optional<Failure>& failure)
{
    const auto bundle = findBundle (options, context, failure);
    if (!bundle)
        return nullptr;

    std::string error;
    auto amp = HostedAmp::load (*bundle, error);
    // failure holds whichever step failed, the bundle search or the load.
    if (amp == nullptr)
        failure = Failure{ ExitCode::pluginFailed, error };
    return amp;
}

/** Reads a saved state file. */
std::optional<juce::MemoryBlock> readState (const std::string& path, std::optional<Failure>& failure)
{
    const auto file = fileFromArgument (path);
    juce::MemoryBlock data;
    // An existing but empty file also fails.
    if (!file.existsAsFile())
        failure = Failure{ ExitCode::badInput, "cannot read state " + quoted (file) + ": no such file" };
    else if (!file.loadFileAsData (data) || data.getSize() == 0)
        failure = Failure{ ExitCode::badInput, "cannot read state " + quoted (file) };
    else
        return data;
    return std::nullopt;
}

/** Brings the plug-in to the settings the render starts with: state or program, then --set, then the automated
    parameters at time 0; then restarts it clean. */
std::optional<Failure> applySettings (HostedAmp& amp, const RenderOptions& options,
                                      const std::optional<juce::MemoryBlock>& state, std::optional<int> program)
{
    if (state)
    {
        if (!amp.loadState (*state))
            return Failure{ ExitCode::badInput, "the plug-in does not take " +
                                                    quoted (fileFromArgument (options.stateInPath)) +
                                                    " as its state (not a .vstpreset of Kelvo Amp One Knob?)" };
    }
    if (program)
        amp.selectProgram (*program);
    // Delivered before the --set values, so the program's or state's values are already in place
    // when those are written over them.
    amp.deliverChanges();

    for (const auto& setting : options.settings)
        amp.setParameter (*setting.info, setting.value);
    // Automated parameters start at their value at 0 s; renderFile sets them again at the start of
    // every block.
    for (const auto& automation : options.automations)
        amp.setParameter (*automation.info, automationValueAt (automation.points, 0.0));
    // settle hands these values over and restarts the plug-in before the render's first block.
    amp.settle();
    return std::nullopt;
}

/** A short description of the settings: "7 JCM800 + gain=7.5, automated volume". */
std::string settingsTitle (const RenderOptions& options, const std::string& base)
{
    std::string title = base;
    std::string extras;
    // Extras are joined with ", " in option order: settings first as id=value, then "automated id"
    // for each automation.
    for (const auto& setting : options.settings)
        extras += (extras.empty() ? "" : ", ") + std::string (setting.info->id) + "=" + formatNumber (setting.value);
    for (const auto& automation : options.automations)
        extras += (extras.empty() ? "" : ", ") + std::string ("automated ") + automation.info->id;
    if (!extras.empty())
        title += " + " + extras;
    return title;
}

// Holds references only, so the reader, amp and options must outlive the renderFile call.
struct RenderJob
{
    juce::AudioFormatReader& reader;
    HostedAmp& amp;
    const RenderOptions& options;
    juce::File output;
    // Shown beside the progress bar.
    std::string label;
};

/** Runs the whole input through the amp into a WAV file (through a temporary file, renamed on success). */
std::optional<Failure> renderFile (const RenderJob& job, const RunContext& context, ProgressBar& progress,
                                   RenderAnalysis& analysis)
{
    auto& reader = job.reader;
    const int inputs = static_cast<int> (reader.numChannels);
    const int outputs = job.amp.outputChannels();
    const int blockSize = job.options.blockSize;
    const double rate = reader.sampleRate;
    const auto length = reader.lengthInSamples;

    // The plug-in was prepared at rate × factor with blocks of blockSize × factor.
    const int factor = job.options.oversample;
    // What the plug-in reports as its delay is taken off the start of its output and made up with silence at the
    // end, so the output lines up with the input.
    const int latency = job.amp.latencySamples();
    // Counts down as delayed samples are discarded. With oversampling these are samples at the
    // plug-in's rate, dropped before the downsampler.
    juce::int64 latencyToDrop = latency;
    // Silence added after the input: 2.5 s at 48000 Hz is 120000 samples.
    const auto tailSamples = static_cast<juce::int64> (std::llround (job.options.tailSeconds * rate));
    // The output's length in samples at the file's rate.
    const auto total = length + tailSamples;

    SpectrumAnalyser inputSpectrum (spectrumOrder);
    SpectrumAnalyser outputSpectrum (spectrumOrder);
    LevelMeter inputLevel (rate, levelWindowSeconds);
    LevelMeter outputLevel (rate, levelWindowSeconds);
    // Time spent inside the plug-in only, used for the real-time factor.
    double processSeconds = 0.0;
    const std::optional<Failure> writingFailed =
        Failure{ ExitCode::renderFailed, "writing " + quoted (job.output) + " failed" };
    // Writes the whole render into the temporary file that writeWholeFile passes in; any Failure
    // returned ends the render.
    const auto writeRender = [&] (const juce::File& temporary) -> std::optional<Failure>
    {
        auto stream = std::make_unique<juce::FileOutputStream> (temporary);
        if (stream->failedToOpen())
            return Failure{ ExitCode::renderFailed, "cannot write " + quoted (job.output) + ": " +
                                                        stream->getStatus().getErrorMessage().toStdString() };

        juce::WavAudioFormat wav;
        // float32 writes a 32-bit float WAV; any other format writes 24-bit integer.
        const int bits = job.options.format == SampleFormat::float32 ? 32 : 24;
        std::unique_ptr<juce::AudioFormatWriter> writer (
            wav.createWriterFor (stream.get(), rate, static_cast<unsigned int> (outputs), bits, {}, 0));
        if (writer == nullptr)
            return Failure{ ExitCode::renderFailed,
                            "cannot write " + quoted (job.output) + " as WAV at " + fixed (rate, 0) + " Hz" };
        // If createWriterFor fails above, stream still owns and deletes the stream. rawStream is
        // kept so the stream's status can be checked after the last flush.
        auto* rawStream = stream.release(); // the writer owns it now

        // input holds one block at the file's rate. work holds up to one block at the plug-in's
        // rate, with as many channels as either side.
        juce::AudioBuffer<float> input (inputs, blockSize);
        juce::AudioBuffer<float> work (std::max (inputs, outputs), blockSize * factor);

        // Runs count samples of work through the amp, automation read at the block's first sample (as a host does).
        auto runAmp = [&] (juce::int64 startSample, double ampRate, int count)
        {
            for (const auto& automation : job.options.automations)
                job.amp.setParameter (*automation.info,
                                      automationValueAt (automation.points, blockStartSeconds (startSample, ampRate)));
            // Wraps work's channels without copying, so the amp processes work in place for just
            // count samples.
            juce::AudioBuffer<float> block (work.getArrayOfWritePointers(), work.getNumChannels(), count);
            const auto started = juce::Time::getHighResolutionTicks();
            job.amp.process (block);
            processSeconds += juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks() - started);
        };
        // Channels beyond the source's are zeroed: with mono in and stereo out, the second channel
        // enters the plug-in silent.
        auto loadWork = [&] (const float* const* source, int sourceChannels, int count)
        {
            for (int channel = 0; channel < work.getNumChannels(); ++channel)
            {
                if (channel < sourceChannels)
                    work.copyFrom (channel, 0, source[channel], count);
                else
                    work.clear (channel, 0, count);
            }
        };

        // Oversampled: the input goes up to the plug-in's rate, the output back down. Both resamplers keep their
        // samples in line with the input's, so the output lines up with a plain render sample for sample.
        std::unique_ptr<Resampler> up;
        std::unique_ptr<Resampler> down;
        std::vector<std::vector<float>> upsampled;   // waiting for the amp
        std::vector<std::vector<float>> downsampled; // waiting to be written
        juce::int64 ampPosition = 0;                 // samples through the amp at its rate
        if (factor > 1)
        {
            up = std::make_unique<Resampler> (rate, rate * factor, inputs);
            down = std::make_unique<Resampler> (rate * factor, rate, outputs);
            // Reports the error of whichever resampler failed, checking the upsampler first.
            if (!up->valid() || !down->valid())
                return Failure{ ExitCode::renderFailed, up->valid() ? down->error() : up->error() };
        }
        // Runs the upsampled input (or, with none, this many samples of silence) through the amp into the downsampler.
        auto runUpsampled = [&] (size_t silentSamples)
        {
            // With nothing upsampled waiting, the call runs silentSamples zeros instead, and with
            // silentSamples 0 it runs nothing.
            const bool silent = upsampled.empty() || upsampled[0].empty();
            const auto waiting = silent ? silentSamples : upsampled[0].size();
            std::vector<const float*> source (upsampled.size());
            std::vector<const float*> result (static_cast<size_t> (outputs));
            for (size_t done = 0; done < waiting;)
            {
                // Chunks never exceed work's capacity of blockSize × factor samples.
                const int count =
                    static_cast<int> (std::min<size_t> (waiting - done, static_cast<size_t> (work.getNumSamples())));
                if (silent)
                {
                    // Clears the first count samples of every channel.
                    work.clear (0, count);
                }
                else
                {
                    for (size_t c = 0; c < source.size(); ++c)
                        source[c] = upsampled[c].data() + done;
                    loadWork (source.data(), inputs, count);
                }
                runAmp (ampPosition, rate * factor, count);
                // The plug-in's delay is cut from its output before downsampling: with latency 64
                // and a first chunk of 2048, 64 samples are dropped and 1984 go down.
                const int dropped = static_cast<int> (std::min<juce::int64> (latencyToDrop, count));
                latencyToDrop -= dropped;
                for (size_t c = 0; c < result.size(); ++c)
                    result[c] = work.getReadPointer (static_cast<int> (c)) + dropped;
                down->process (result.data(), count - dropped, downsampled);
                // ampPosition also counts dropped samples, since automation times follow the
                // plug-in's own clock.
                ampPosition += count;
                done += static_cast<size_t> (count);
            }
            // Consumed input is cleared so the next call sees only new samples, while the
            // per-channel vectors themselves stay.
            for (auto& channel : upsampled)
                channel.clear();
        };

        juce::int64 written = 0;
        auto write = [&] (const float* const* channels, int count) -> std::optional<Failure>
        {
            // The pointers are copied so the latency skip can move them without touching the
            // caller's array.
            std::vector<const float*> kept (channels, channels + outputs);
            // Only the plain path drops latency here; the oversampled path already dropped it in
            // runUpsampled.
            if (factor == 1 && latencyToDrop > 0)
            {
                const int dropped = static_cast<int> (std::min<juce::int64> (latencyToDrop, count));
                latencyToDrop -= dropped;
                count -= dropped;
                for (auto& channel : kept)
                    channel += dropped;
                channels = kept.data();
            }
            // Capped at total. With latency 100 and 512-sample blocks, the first write keeps 412
            // samples, and the extra samples processed at the end stop exactly at total.
            count = static_cast<int> (std::min<juce::int64> (count, total - written));
            if (count <= 0)
                return std::nullopt;
            // The output measurements see exactly the samples written.
            outputSpectrum.add (channels, outputs, count);
            outputLevel.add (channels, outputs, count);
            if (!writer->writeFromFloatArrays (channels, outputs, count))
                return Failure{ ExitCode::renderFailed, "writing " + quoted (job.output) + " failed (disk full?)" };
            written += count;
            return std::nullopt;
        };
        auto writeDownsampled = [&]() -> std::optional<Failure>
        {
            // Nothing is written while the downsampler is still holding back its output.
            if (downsampled.empty() || downsampled[0].empty())
                return std::nullopt;
            std::vector<const float*> channels;
            for (const auto& channel : downsampled)
                channels.push_back (channel.data());
            auto problem = write (channels.data(), static_cast<int> (downsampled[0].size()));
            for (auto& channel : downsampled)
                channel.clear();
            return problem;
        };

        // For example, length 48000, no tail and latency 100 run 48100 samples through the amp,
        // and the first 100 outputs are dropped.
        const auto processed = total + (factor == 1 ? latency : 0); // the plain amp runs on over its delay
        for (juce::int64 position = 0; position < processed; position += blockSize)
        {
            // Checked once per block, so an interrupt ends the render within one block.
            if (context.cancelled != nullptr && context.cancelled->load())
                return Failure{ ExitCode::renderFailed, "interrupted; " + quoted (job.output) + " was not written" };

            // The input, then silence for the tail.
            const int count = static_cast<int> (std::min<juce::int64> (blockSize, processed - position));
            // Samples still in the file for this block: with length 1000 and block 512, position
            // 512 gives 488 from the file and 24 of silence; from position 1024 on, none.
            const int fromFile = static_cast<int> (std::clamp<juce::int64> (length - position, 0, count));
            if (fromFile > 0 && !reader.read (input.getArrayOfWritePointers(), inputs, position, fromFile))
                return Failure{ ExitCode::badInput, "reading the input failed at sample " + std::to_string (position) };
            if (fromFile < count)
                input.clear (fromFile, count - fromFile);

            // The input measurements cover the whole block, silence included, at the file's rate.
            inputSpectrum.add (input.getArrayOfReadPointers(), inputs, count);
            inputLevel.add (input.getArrayOfReadPointers(), inputs, count);

            if (factor == 1)
            {
                loadWork (input.getArrayOfReadPointers(), inputs, count);
                runAmp (position, rate, count);
                if (auto problem = write (work.getArrayOfReadPointers(), count))
                    return problem;
            }
            else
            {
                // The upsampler appends what it can produce so far and may hold some back until
                // finish.
                up->process (input.getArrayOfReadPointers(), count, upsampled);
                runUpsampled (0);
                if (auto problem = writeDownsampled())
                    return problem;
            }

            // processed can exceed total on the plain path, so the position is capped to keep the
            // fraction at most 1.
            progress.update (static_cast<double> (std::min (position + count, total)) / static_cast<double> (total),
                             job.label);
        }

        if (factor > 1)
        {
            // What the resamplers still hold: the input's last samples through the amp, then the output's.
            up->finish (upsampled);
            runUpsampled (0);
            // Then latency samples of silence at the plug-in's rate, which make up for those
            // dropped at the start so the delayed end of the sound comes through.
            runUpsampled (static_cast<size_t> (latency));
            down->finish (downsampled);
            if (auto problem = writeDownsampled())
                return problem;
        }
        // Any length mismatch fails the render rather than leaving a file of the wrong length.
        if (written != total)
            return Failure{ ExitCode::renderFailed, "the render of " + quoted (job.output) + " came out " +
                                                        std::to_string (written) + " samples long, not " +
                                                        std::to_string (total) };

        // The status is read before reset, which deletes the writer and with it the stream that
        // rawStream points to.
        const bool flushed = writer->flush() && !rawStream->getStatus().failed();
        writer.reset();
        if (!flushed)
            return writingFailed;
        return std::nullopt;
    };
    if (auto problem = writeWholeFile (job.output, writeRender, writingFailed))
        return problem;

    // The meters are finished and their figures copied into analysis only after a successful
    // write.
    inputLevel.finish();
    outputLevel.finish();
    analysis.sampleRateHz = rate;
    analysis.fftSize = inputSpectrum.fftSize();
    analysis.inputPower = inputSpectrum.powerSpectrum();
    analysis.outputPower = outputSpectrum.powerSpectrum();
    analysis.inputLevelDb = inputLevel.windowRmsDb();
    analysis.outputLevelDb = outputLevel.windowRmsDb();
    analysis.levelWindowSeconds = inputLevel.windowSeconds();
    analysis.inputPeakDbfs = inputLevel.peakDbfs();
    analysis.inputRmsDbfs = inputLevel.rmsDbfs();
    analysis.outputPeakDbfs = outputLevel.peakDbfs();
    analysis.outputRmsDbfs = outputLevel.rmsDbfs();
    analysis.seconds = static_cast<double> (total) / rate;
    // Audio seconds per second of plug-in time: 10 s of render processed in 0.1 s gives 100, and
    // the factor is 0 when nothing was timed.
    analysis.realTimeFactor = processSeconds > 0.0 ? analysis.seconds / processSeconds : 0.0;
    analysis.automations = job.options.automations;
    return std::nullopt;
}

std::string subtitleFor (const juce::File& input, const juce::AudioFormatReader& reader, int outputs, int blockSize)
{
    // Joins the input's name, rate, length in seconds, channel layout in and out, and block size
    // into one line for the plots.
    const auto seconds = static_cast<double> (reader.lengthInSamples) / reader.sampleRate;
    return "input " + input.getFileName().toStdString() + "  \xc2\xb7  " + fixed (reader.sampleRate, 0) +
           " Hz  \xc2\xb7  " + fixed (seconds, 1) + " s  \xc2\xb7  " + (reader.numChannels == 1 ? "mono" : "stereo") +
           " in, " + (outputs == 1 ? "mono" : "stereo") + " out  \xc2\xb7  block " + std::to_string (blockSize);
}

void warnIfClipped (const RenderAnalysis& analysis, const RenderOptions& options, const juce::File& output,
                    std::ostream& err)
{
    // Only 24-bit output clips, because a 32-bit float WAV keeps samples above full scale.
    if (options.format == SampleFormat::int24 && analysis.outputPeakDbfs > 0.0)
        err << "kelvo-render: warning: " << output.getFileName() << " peaks at +" << dbText (analysis.outputPeakDbfs)
            << " dBFS and clips in 24-bit; use --bits 32 or turn the volume down\n";
}

/** The output channels for an input: stereo stays stereo; mono follows --layout. */
std::optional<int> outputChannelsFor (int inputs, OutputLayout layout, std::optional<Failure>& failure)
{
    if (inputs == 2)
    {
        if (layout == OutputLayout::mono)
        {
            failure = Failure{ ExitCode::usage, "a stereo input renders in stereo; --layout mono is for mono inputs" };
            return std::nullopt;
        }
        return 2;
    }
    // A mono input renders in stereo only with --layout stereo; any other layout keeps it mono.
    return layout == OutputLayout::stereo ? 2 : 1;
}

/** An input file open for rendering, with the channels the plug-in runs with for it. */
struct RenderInput
{
    // Declared before reader, so it is destroyed after it.
    juce::AudioFormatManager formats;
    std::unique_ptr<juce::AudioFormatReader> reader;
    int inputs = 0;
    int outputs = 0;
};

/** Opens the input (WAV, AIFF or FLAC) and chooses the output channels for it; null, with failure filled, when
    either cannot be done. */
std::unique_ptr<RenderInput> openForRender (const juce::File& file, OutputLayout layout,
                                            std::optional<Failure>& failure)
{
    auto input = std::make_unique<RenderInput>();
    // WAV is registered as the default format, with AIFF and FLAC alongside it.
    input->formats.registerFormat (new juce::WavAudioFormat(), true);
    input->formats.registerFormat (new juce::AiffAudioFormat(), false);
    input->formats.registerFormat (new juce::FlacAudioFormat(), false);
    input->reader = openInput (input->formats, file, failure);
    if (input->reader == nullptr)
        return nullptr;

    input->inputs = static_cast<int> (input->reader->numChannels);
    const auto outputs = outputChannelsFor (input->inputs, layout, failure);
    if (!outputs)
        return nullptr;
    input->outputs = *outputs;
    return input;
}

std::optional<int> resolveProgram (HostedAmp& amp, const RenderOptions& options, std::optional<Failure>& failure)
{
    // Without --program the result is nothing and failure stays unset; callers detect a bad name
    // by checking whether failure was set.
    if (options.program.empty())
        return std::nullopt;
    std::string error;
    const auto names = amp.programNames();
    auto index = findProgram (names, options.program, error);
    if (!index)
        failure = Failure{ ExitCode::usage, error };
    return index;
}

//==============================================================================
std::optional<Failure> runRender (const RenderOptions& options, const RunContext& context)
{
    const auto inputFile = fileFromArgument (options.inputPath);
    const auto outputFile = fileFromArgument (options.outputPath);
    // Refuses a render that would overwrite the file it reads from.
    if (inputFile == outputFile)
        return Failure{ ExitCode::usage, "the output " + quoted (outputFile) + " is the input; choose another name" };

    std::optional<Failure> failure;
    const auto input = openForRender (inputFile, options.layout, failure);
    if (input == nullptr)
        return failure;
    const auto& reader = input->reader;
    const int inputs = input->inputs;
    const int outputs = input->outputs;

    // Every output path is checked before the plug-in loads or any audio is rendered.
    for (const auto& path : { options.outputPath, options.plotPath, options.stateOutPath })
        if (!path.empty())
            if (auto problem = checkWritable (fileFromArgument (path)))
                return problem;

    std::optional<juce::MemoryBlock> state;
    // The state file is read before the plug-in loads, so an unreadable file fails before the
    // bundle is touched.
    if (!options.stateInPath.empty())
        if (state = readState (options.stateInPath, failure); !state)
            return failure;

    auto amp = loadAmp (options, context, failure);
    if (amp == nullptr)
        return failure;
    const auto program = resolveProgram (*amp, options, failure);
    if (failure)
        return failure;

    std::string error;
    // Prepared at the oversampled rate and block size: 48 kHz input with --oversample 4 and block
    // 512 runs the plug-in at 192 kHz with 2048-sample blocks.
    if (!amp->prepare (reader->sampleRate * options.oversample, options.blockSize * options.oversample, inputs, outputs,
                       error))
        return Failure{ ExitCode::pluginFailed, error };
    if (auto problem = applySettings (*amp, options, state, program))
        return problem;

    // The state the render starts with; written only once the render has succeeded.
    juce::MemoryBlock startState;
    if (!options.stateOutPath.empty())
        startState = amp->saveState();

    std::string base = "plug-in defaults";
    // The title names the program, else the state file, else the plug-in defaults.
    if (program)
        base = programTitle (*program, amp->programNames()[static_cast<size_t> (*program)]);
    else if (state)
        base = "state " + fileFromArgument (options.stateInPath).getFileName().toStdString();

    RenderAnalysis analysis;
    analysis.title = settingsTitle (options, base);
    analysis.programIndex = program.value_or (-1);

    {
        // Scoped so the bar is wiped before the summary lines are printed.
        ProgressBar progress (context.err, context.progressBar);
        if (auto problem =
                renderFile ({ *reader, *amp, options, outputFile, analysis.title }, context, progress, analysis))
            return problem;
    }
    warnIfClipped (analysis, options, outputFile, context.err);

    // One summary line: title, output peak and RMS in dBFS, real-time factor, then the input's
    // length, the tail and the oversampling factor when there is one.
    context.out << analysis.title << ": peak " << dbText (analysis.outputPeakDbfs) << " dBFS, RMS "
                << dbText (analysis.outputRmsDbfs) << " dBFS, " << fixed (analysis.realTimeFactor, 0) << " x real time"
                << " (" << fixed (static_cast<double> (reader->lengthInSamples) / reader->sampleRate, 2)
                << " s of audio + " << fixed (options.tailSeconds, 2) << " s tail"
                << (options.oversample > 1 ? ", oversampled " + std::to_string (options.oversample) + "x" : "")
                << ")\n";
    context.out << "wrote " << outputFile.getFullPathName() << "\n";

    if (!options.stateOutPath.empty())
    {
        const auto stateFile = fileFromArgument (options.stateOutPath);
        // An empty state counts as a failure even though the render file was already written.
        if (startState.getSize() == 0)
            return Failure{ ExitCode::renderFailed, "the plug-in gave no state to save" };
        if (auto problem = writeFileAtomically (stateFile, startState))
            return problem;
        context.out << "state " << stateFile.getFullPathName() << "\n";
    }

    if (!options.plotPath.empty())
    {
        const auto plotFile = fileFromArgument (options.plotPath);
        // The plot is drawn from the collected analysis, under subtitleFor's description of the
        // input.
        const auto image = drawRenderPlot (analysis, subtitleFor (inputFile, *reader, outputs, options.blockSize));
        if (!writePng (image, plotFile, error))
            return Failure{ ExitCode::renderFailed, error };
        context.out << "plot " << plotFile.getFullPathName() << "\n";
    }
    return std::nullopt;
}

std::optional<Failure> runAllPrograms (const RenderOptions& options, const RunContext& context)
{
    const auto inputFile = fileFromArgument (options.inputPath);
    const auto folder = fileFromArgument (options.outputPath);

    std::optional<Failure> failure;
    const auto input = openForRender (inputFile, options.layout, failure);
    if (input == nullptr)
        return failure;
    const auto& reader = input->reader;
    const int inputs = input->inputs;
    const int outputs = input->outputs;

    if (folder.existsAsFile())
        return Failure{ ExitCode::renderFailed, "cannot render into " + quoted (folder) + ": it is a file" };

    auto amp = loadAmp (options, context, failure);
    if (amp == nullptr)
        return failure;

    // The folder is created only once the plug-in has loaded, so a failed load leaves no new
    // folder behind.
    if (!folder.isDirectory() && !folder.createDirectory())
        return Failure{ ExitCode::renderFailed, "cannot create the folder " + quoted (folder) };
    if (!options.plotPath.empty())
        if (auto problem = checkWritable (fileFromArgument (options.plotPath)))
            return problem;

    std::string error;
    // Prepared once for all programs; the settle in applySettings restarts the plug-in before each
    // program's render.
    if (!amp->prepare (reader->sampleRate * options.oversample, options.blockSize * options.oversample, inputs, outputs,
                       error))
        return Failure{ ExitCode::pluginFailed, error };

    const auto names = amp->programNames();
    if (names.empty())
        return Failure{ ExitCode::pluginFailed, "the plug-in has no programs" };

    std::vector<RenderAnalysis> renders;
    context.out << "  #  program                            peak dBFS  RMS dBFS  x real time  file\n";
    for (size_t i = 0; i < names.size(); ++i)
    {
        const int index = static_cast<int> (i);
        // Each program starts without a state file; --set values and automation apply on top of
        // every program alike.
        if (auto problem = applySettings (*amp, options, std::nullopt, index))
            return problem;

        RenderAnalysis analysis;
        analysis.title = names[i];
        analysis.programIndex = index;
        const auto output = folder.getChildFile (programFileName (index, names[i]));
        {
            ProgressBar progress (context.err, context.progressBar);
            const auto label = std::to_string (index + 1) + "/" + std::to_string (names.size()) + " " + names[i];
            if (auto problem = renderFile ({ *reader, *amp, options, output, label }, context, progress, analysis))
                return problem;
        }
        warnIfClipped (analysis, options, output, context.err);

        char line[256];
        // Column widths match the header printed above, with names cut to 33 characters.
        std::snprintf (line, sizeof (line), "%3d  %-33s %9s %9s  %11s  %s\n", index, names[i].substr (0, 33).c_str(),
                       dbText (analysis.outputPeakDbfs).c_str(), dbText (analysis.outputRmsDbfs).c_str(),
                       fixed (analysis.realTimeFactor, 0).c_str(), output.getFileName().toRawUTF8());
        context.out << line << std::flush;
        renders.push_back (std::move (analysis));
    }
    context.out << "renders in " << folder.getFullPathName() << "\n";

    if (!options.plotPath.empty())
    {
        const auto plotFile = fileFromArgument (options.plotPath);
        auto subtitle = subtitleFor (inputFile, *reader, outputs, options.blockSize);
        if (!options.settings.empty() || !options.automations.empty())
            subtitle += "  \xc2\xb7  " + settingsTitle (options, "each program");
        const auto image = drawProgramSheet (renders, subtitle);
        if (!writePng (image, plotFile, error))
            return Failure{ ExitCode::renderFailed, error };
        context.out << "sheet " << plotFile.getFullPathName() << "\n";
    }
    return std::nullopt;
}

std::optional<Failure> runSaveState (const RenderOptions& options, const RunContext& context)
{
    const auto stateFile = fileFromArgument (options.stateOutPath);
    if (auto problem = checkWritable (stateFile))
        return problem;

    std::optional<Failure> failure;
    std::optional<juce::MemoryBlock> state;
    if (!options.stateInPath.empty())
        if (state = readState (options.stateInPath, failure); !state)
            return failure;

    auto amp = loadAmp (options, context, failure);
    if (amp == nullptr)
        return failure;
    const auto program = resolveProgram (*amp, options, failure);
    if (failure)
        return failure;

    std::string error;
    // With no input file to take a layout from, the plug-in is prepared at 48 kHz in stereo just
    // to apply the settings.
    if (!amp->prepare (48000.0, options.blockSize, 2, 2, error))
        return Failure{ ExitCode::pluginFailed, error };
    if (auto problem = applySettings (*amp, options, state, program))
        return problem;

    const auto data = amp->saveState();
    if (data.getSize() == 0)
        return Failure{ ExitCode::renderFailed, "the plug-in gave no state to save" };
    if (auto problem = writeFileAtomically (stateFile, data))
        return problem;
    context.out << "state " << stateFile.getFullPathName() << "\n";
    return std::nullopt;
}

std::optional<Failure> runMakeRiff (const RenderOptions& options, const RunContext& context)
{
    const auto file = fileFromArgument (options.outputPath);
    if (auto problem = checkWritable (file))
        return problem;

    const auto riff = makePluckedRiff (options.riffSampleRateHz, options.riffSeconds);

    const std::optional<Failure> cannotWrite = Failure{ ExitCode::renderFailed, "cannot write " + quoted (file) };
    const auto write = [&] (const juce::File& temporary) -> std::optional<Failure>
    {
        auto stream = std::make_unique<juce::FileOutputStream> (temporary);
        if (stream->failedToOpen())
            return cannotWrite;
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (
            wav.createWriterFor (stream.get(), options.riffSampleRateHz, 1, 24, {}, 0));
        if (writer == nullptr)
            return cannotWrite;
        // The writer owns the stream from here on.
        stream.release();
        const float* channels[] = { riff.data() };
        if (!writer->writeFromFloatArrays (channels, 1, static_cast<int> (riff.size())) || !writer->flush())
            return Failure{ ExitCode::renderFailed, "writing " + quoted (file) + " failed" };
        return std::nullopt;
    };
    if (auto problem = writeWholeFile (file, write, cannotWrite))
        return problem;

    context.out << "riff " << file.getFullPathName() << " (" << fixed (options.riffSeconds, 1) << " s, "
                << fixed (options.riffSampleRateHz, 0) << " Hz, mono, 24-bit, peak " << fixed (riffPeakDbfs, 0)
                << " dBFS)\n";
    return std::nullopt;
}

std::optional<Failure> runList (const RenderOptions& options, const RunContext& context)
{
    std::optional<Failure> failure;
    auto amp = loadAmp (options, context, failure);
    if (amp == nullptr)
        return failure;

    context.out << amp->description() << "\n";
    std::optional<Failure> unused;
    // The bundle is looked up again only to print its path; this lookup's failure is ignored,
    // since the load already succeeded.
    if (const auto bundle = findBundle (options, context, unused))
        context.out << "from " << bundle->getFullPathName() << "\n";
    context.out << "\nPrograms:\n";
    const auto names = amp->programNames();
    // Indexes below 10 get an extra leading space so they line up with two-digit ones.
    for (size_t i = 0; i < names.size(); ++i)
        context.out << "  " << (i < 10 ? " " : "") << i << "  " << names[i] << "\n";

    context.out << "\nParameters (--set ID=VALUE in these units):\n";
    for (const auto& info : kelvoParameters())
    {
        char line[256];
        // A unit is appended only when the table gives a non-empty one.
        const auto range = formatNumber (info.minimum) + " to " + formatNumber (info.maximum) +
                           (*info.unit != '\0' ? std::string (" ") + info.unit : std::string());
        // The plug-in's own texts at normalised 0 and 1 show how it displays the ends of each
        // range.
        std::snprintf (line, sizeof (line), "  %-10s %-10s %-18s default %-6s plug-in shows %s to %s %s\n", info.id,
                       info.name, range.c_str(), formatNumber (info.defaultValue).c_str(),
                       amp->parameterText (info, 0.0).c_str(), amp->parameterText (info, 1.0).c_str(),
                       amp->parameterLabel (info).c_str());
        context.out << line;
    }
    return std::nullopt;
}

/** One input of a batch and how its render went. */
struct BatchItem
{
    juce::File input;
    juce::File output;
    std::string problem; ///< set before starting when the item cannot be rendered at all
    // −1 until a child is started, then the fork result, which is negative when fork failed.
    pid_t pid = -1;
    juce::File outLog;
    juce::File errLog;
    // −1 until done. It then holds the child's exit status, or renderFailed when the child did not
    // exit normally, could not start or the item had a problem.
    int exitCode = -1;
    // Set once the item has been reported and counted as finished.
    bool done = false;
};

BatchItem itemFor (const juce::File& input, const std::string& problem = {})
{
    BatchItem item;
    item.input = input;
    item.problem = problem;
    return item;
}

bool isAudioFileName (const juce::File& file)
{
    return file.hasFileExtension ("wav;aif;aiff;flac");
}

/** The files a batch renders: files as given, folders as their audio files (not their subfolders), by name. */
std::vector<BatchItem> batchItems (const RenderOptions& options, const juce::File& folder)
{
    std::vector<BatchItem> items;
    for (const auto& path : options.inputPaths)
    {
        const auto input = fileFromArgument (path);
        // A path that is not a folder is taken as given, audio or not; its own render reports any
        // problem.
        if (!input.isDirectory())
        {
            items.push_back (itemFor (input));
            continue;
        }
        auto files = input.findChildFiles (juce::File::findFiles, false, "*", juce::File::FollowSymlinks::no);
        // Sorted so that items are started in name order.
        files.sort();
        bool any = false;
        for (const auto& file : files)
            if (isAudioFileName (file) && !file.isHidden())
            {
                items.push_back (itemFor (file));
                any = true;
            }
        // A folder with no audio becomes a failing item of its own rather than vanishing.
        if (!any)
            items.push_back (itemFor (input, "the folder holds no WAV, AIFF or FLAC files"));
    }
    for (auto& item : items)
        if (item.problem.empty())
            item.output = folder.getChildFile (item.input.getFileNameWithoutExtension() + ".wav");
    return items;
}

/** Starts one render of a batch: this tool again, quiet, its output streams going to log files. */
pid_t startBatchRender (const RenderOptions& options, BatchItem& item)
{
    const auto tool = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
    std::vector<std::string> strings{ tool.getFullPathName().toStdString() };
    strings.insert (strings.end(), options.renderArguments.begin(), options.renderArguments.end());
    // "--" ends the options, so an input or output name that starts with "-" is read as a path.
    strings.insert (strings.end(), { "--quiet", "--", item.input.getFullPathName().toStdString(),
                                     item.output.getFullPathName().toStdString() });
    std::vector<char*> argv;
    for (auto& text : strings)
        argv.push_back (text.data());
    argv.push_back (nullptr);

    // The log files are created by the parent, so their paths are known for reading and deleting
    // later.
    item.outLog = juce::File::createTempFile (".out");
    item.errLog = juce::File::createTempFile (".err");
    const auto outPath = item.outLog.getFullPathName().toStdString();
    const auto errPath = item.errLog.getFullPathName().toStdString();

    // Everything the child needs is ready before fork: it only redirects and execs.
    const pid_t pid = fork();
    if (pid == 0)
    {
        // In the child, stdout and stderr go to the log files. A failure to open or redirect exits
        // with renderFailed, which the parent reads like any other render failure.
        const int out = open (outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open (errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2 (out, 1) < 0 || dup2 (err, 2) < 0)
            _exit (static_cast<int> (ExitCode::renderFailed));
        // execv returns only on failure.
        execv (argv[0], argv.data());
        _exit (static_cast<int> (ExitCode::renderFailed));
    }
    // Negative when fork failed; the caller then reports the item as not started.
    return pid;
}

/** The first line of a log, without the tool's name in front. */
std::string firstLine (const juce::File& log)
{
    auto line = log.loadFileAsString().upToFirstOccurrenceOf ("\n", false, false).toStdString();
    // The prefix that runKelvoRender writes before every failure message.
    const std::string prefix = "kelvo-render: ";
    if (line.rfind (prefix, 0) == 0)
        line = line.substr (prefix.size());
    return line;
}

std::optional<Failure> runBatch (const RenderOptions& options, const RunContext& context, ExitCode& batchCode)
{
    const auto folder = fileFromArgument (options.outputPath);
    if (folder.existsAsFile())
        return Failure{ ExitCode::renderFailed, "cannot render into " + quoted (folder) + ": it is a file" };

    auto items = batchItems (options, folder);
    // A pairwise check: any two renderable items with the same output path stop the batch before
    // anything runs.
    for (size_t i = 0; i < items.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (items[i].problem.empty() && items[j].problem.empty() && items[i].output == items[j].output)
                return Failure{ ExitCode::usage, quoted (items[j].input) + " and " + quoted (items[i].input) +
                                                     " would both be written to " + quoted (items[i].output) };

    // The plug-in and the program once, before any render: a mistake there would fail every file alike.
    {
        std::optional<Failure> failure;
        auto amp = loadAmp (options, context, failure);
        if (amp == nullptr)
            return failure;
        // Only the check matters here; the index found is not used.
        resolveProgram (*amp, options, failure);
        if (failure)
            return failure;
    }
    if (!folder.isDirectory() && !folder.createDirectory())
        return Failure{ ExitCode::renderFailed, "cannot create the folder " + quoted (folder) };

    const int count = static_cast<int> (items.size());
    int finished = 0;
    int failed = 0;
    // Numbers each finished item as [finished/count], in the order the items finish.
    auto report = [&] (BatchItem& item, const std::string& outcome)
    {
        ++finished;
        context.out << "[" << finished << "/" << count << "] " << item.input.getFileName() << ": " << outcome << "\n"
                    << std::flush;
    };
    // Items that cannot be rendered at all are counted as finished and failed before any child
    // starts.
    for (auto& item : items)
        if (!item.problem.empty())
        {
            item.done = true;
            item.exitCode = static_cast<int> (ExitCode::badInput);
            ++failed;
            report (item, "FAILED (exit 3): " + item.problem);
        }

    ProgressBar progress (context.err, context.progressBar);
    size_t next = 0;
    int running = 0;
    while (finished < count)
    {
        const bool cancelled = context.cancelled != nullptr && context.cancelled->load();
        // Starts children until jobs are running, skipping items already done; none start once
        // cancelled.
        while (!cancelled && running < options.jobs && next < items.size())
        {
            auto& item = items[next++];
            if (item.done)
                continue;
            item.pid = startBatchRender (options, item);
            if (item.pid < 0)
            {
                item.done = true;
                item.exitCode = static_cast<int> (ExitCode::renderFailed);
                ++failed;
                report (item, "FAILED (exit 1): cannot start a render");
                continue;
            }
            ++running;
        }
        if (cancelled)
        {
            // Sent on every pass while cancelled, to each child still running; the loop then keeps
            // waiting until they have exited.
            for (auto& item : items)
                if (item.pid > 0 && !item.done)
                    kill (item.pid, SIGTERM); // each render stops cleanly and writes nothing
        }
        // Nothing left to wait for: every started child has ended and no more will start.
        if (running == 0)
            break;

        int status = 0;
        // Waits for any child; the loop below matches the returned pid to its item.
        const pid_t ended = waitpid (-1, &status, 0);
        if (ended < 0)
        {
            // Interrupted by a signal before a child ended, so wait again.
            if (errno == EINTR)
                continue;
            break;
        }
        for (auto& item : items)
            if (item.pid == ended && !item.done)
            {
                item.done = true;
                --running;
                // A child ended by a signal, SIGTERM included, counts as renderFailed.
                item.exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : static_cast<int> (ExitCode::renderFailed);
                if (item.exitCode == 0)
                    report (item, firstLine (item.outLog) + " -> " + item.output.getFileName().toStdString());
                else
                {
                    ++failed;
                    report (item, "FAILED (exit " + std::to_string (item.exitCode) + "): " + firstLine (item.errLog));
                }
                item.outLog.deleteFile();
                item.errLog.deleteFile();
            }

        // Overall progress: the inputs finished and those still running.
        std::string runningNames;
        for (const auto& item : items)
            if (item.pid > 0 && !item.done)
                runningNames += (runningNames.empty() ? "" : ", ") + item.input.getFileName().toStdString();
        progress.update (static_cast<double> (finished) / static_cast<double> (count),
                         std::to_string (finished) + "/" + std::to_string (count) + " " + runningNames);
    }
    progress.clear();

    // Not rendered means never finished plus failed: 10 inputs with 4 finished, 1 of them failed,
    // gives 7.
    if (context.cancelled != nullptr && context.cancelled->load())
        return Failure{ ExitCode::renderFailed, "interrupted; " + std::to_string (count - finished + failed) + " of " +
                                                    std::to_string (count) + " inputs were not rendered" };

    context.out << "batch: " << (count - failed) << " of " << count << " rendered into " << folder.getFullPathName()
                << "\n";
    if (failed > 0)
    {
        std::string names;
        for (const auto& item : items)
            if (item.exitCode != 0)
            {
                names += (names.empty() ? "" : ", ") + item.input.getFileName().toStdString() + " (exit " +
                         std::to_string (item.exitCode) + ")";
                // The batch exits with the code of the first failed item in input order.
                if (batchCode == ExitCode::ok)
                    batchCode = static_cast<ExitCode> (item.exitCode);
            }
        context.out << "failed: " << names << "\n";
    }
    return std::nullopt;
}

} // namespace

ExitCode runKelvoRender (const RenderOptions& options, const RunContext& context)
{
    std::optional<Failure> failure;
    switch (options.mode)
    {
        case Mode::help:
            context.out << usageText();
            return ExitCode::ok;
        case Mode::render:
            failure = runRender (options, context);
            break;
        case Mode::allPrograms:
            failure = runAllPrograms (options, context);
            break;
        case Mode::batch:
        {
            auto batchCode = ExitCode::ok;
            failure = runBatch (options, context, batchCode);
            // A batch that ran returns the first failure's code, or ok, without printing a
            // Failure.
            if (!failure)
                return batchCode;
            break;
        }
        case Mode::saveState:
            failure = runSaveState (options, context);
            break;
        case Mode::makeRiff:
            failure = runMakeRiff (options, context);
            break;
        case Mode::list:
            failure = runList (options, context);
            break;
    }

    if (failure)
    {
        // stdout is flushed first, so what was printed before the error appears ahead of it.
        context.out << std::flush;
        context.err << "kelvo-render: " << failure->message << "\n";
        return failure->code;
    }
    return ExitCode::ok;
}

} // namespace kelvo::render
