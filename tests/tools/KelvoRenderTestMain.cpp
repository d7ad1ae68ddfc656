// GoogleTest entry point for the end-to-end tests: one JUCE initialiser lives for the whole run (image and audio
// format code may use JUCE's message manager and timers).
#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <memory>

namespace
{

class JuceEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    void TearDown() override { juce.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
};

} // namespace

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    ::testing::AddGlobalTestEnvironment (new JuceEnvironment);
    return RUN_ALL_TESTS();
}
