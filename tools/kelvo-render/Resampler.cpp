/*
 * Wraps a soxr resampler for a fixed number of channels, taking and giving one float32 buffer per
 * channel. The constructor either creates the resampler or records why it could not in problem.
 * process feeds blocks of input, and finish flushes what soxr still holds. Both go through drain,
 * which calls soxr repeatedly through per-channel scratch buffers and appends the results to out.
 */
#include "Resampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>

namespace kelvo::render
{

// Holds the soxr handle and one output scratch buffer per channel; destroying the State deletes
// the handle.
struct Resampler::State
{
    soxr_t soxr = nullptr;
    std::vector<std::vector<float>> scratch;
    ~State() { soxr_delete (soxr); }
};

Resampler::Resampler (double inputRateHz, double outputRateHz, int numChannels)
    : channels (numChannels)
    , ratio (outputRateHz / inputRateHz)
{
    // Split channels of float32 on both sides, at very high quality.
    const auto io = soxr_io_spec (SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    const auto quality = soxr_quality_spec (SOXR_VHQ, 0);
    soxr_error_t error = nullptr;
    auto created = std::make_unique<State>();
    created->soxr =
        soxr_create (inputRateHz, outputRateHz, static_cast<unsigned> (numChannels), &error, &io, &quality, nullptr);
    // On failure, state stays null and problem holds the reason; process and finish then do
    // nothing.
    if (created->soxr == nullptr || error != nullptr)
    {
        problem = std::string ("cannot resample from ") + std::to_string (inputRateHz) + " to " +
                  std::to_string (outputRateHz) + " Hz: " + (error != nullptr ? error : "no resampler");
        return;
    }
    created->scratch.resize (static_cast<size_t> (numChannels));
    state = std::move (created);
}

Resampler::~Resampler() = default;

void Resampler::drain (const float* const* input, size_t count, std::vector<std::vector<float>>& out)
{
    // Room for what this input gives plus some of what is held back; soxr is called again while it fills it.
    const size_t room = static_cast<size_t> (std::ceil (static_cast<double> (count) * ratio)) + 1024;
    for (auto& channel : state->scratch)
        channel.resize (room);
    std::vector<float*> outputs (static_cast<size_t> (channels));
    out.resize (static_cast<size_t> (channels));

    size_t consumed = 0;
    while (true)
    {
        std::vector<const float*> inputs (static_cast<size_t> (channels));
        for (size_t c = 0; c < inputs.size(); ++c)
            inputs[c] = input != nullptr ? input[c] + consumed : nullptr;
        for (size_t c = 0; c < outputs.size(); ++c)
            outputs[c] = state->scratch[c].data();

        size_t taken = 0;
        size_t made = 0;
        // A null input array tells soxr that the input has ended, so it releases the samples it
        // holds back.
        soxr_process (state->soxr, input != nullptr ? inputs.data() : nullptr, count - consumed, &taken, outputs.data(),
                      room, &made);
        consumed += taken;
        for (size_t c = 0; c < outputs.size(); ++c)
            out[c].insert (out[c].end(), outputs[c], outputs[c] + made);

        // Done when the input is all taken and the output did not fill up; at the end, when nothing more comes.
        if (input == nullptr ? made == 0 : consumed >= count && made < room)
            break;
    }
}

void Resampler::process (const float* const* input, int count, std::vector<std::vector<float>>& out)
{
    if (state != nullptr && count > 0)
        drain (input, static_cast<size_t> (count), out);
}

void Resampler::finish (std::vector<std::vector<float>>& out)
{
    if (state != nullptr)
        drain (nullptr, 0, out);
}

} // namespace kelvo::render
