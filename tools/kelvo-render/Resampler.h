#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kelvo::render
{

/** A streaming resampler of split channels (libsoxr at its very-high quality, linear phase). Its output is aligned
    with its input: sample n of the input lands at n * ratio; the filter's delay is held back until finish(). After
    finish() the output holds exactly round(input * ratio) samples in all. */
class Resampler
{
public:
    /** A resampler from one rate to another; on failure (an impossible ratio) valid() is false and error() says why. */
    Resampler (double inputRateHz, double outputRateHz, int numChannels);
    ~Resampler();
    Resampler (const Resampler&) = delete;
    Resampler& operator= (const Resampler&) = delete;

    bool valid() const noexcept { return state != nullptr; }
    const std::string& error() const noexcept { return problem; }

    /** Takes count samples of each channel and appends what comes out to out (one vector per channel). */
    void process (const float* const* input, int count, std::vector<std::vector<float>>& out);

    /** Ends the input: appends the samples still held back. */
    void finish (std::vector<std::vector<float>>& out);

private:
    void drain (const float* const* input, size_t count, std::vector<std::vector<float>>& out);

    struct State;
    std::unique_ptr<State> state;
    std::string problem;
    int channels;
    double ratio;
};

} // namespace kelvo::render
