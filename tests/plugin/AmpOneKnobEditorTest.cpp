// The generic editor in a real window. Needs an X display (run under xvfb-run); skipped without one.

#include "AmpOneKnobProcessor.h"
#include "XErrorHandling.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace
{

// Depth-first walk that collects the text of every juce::Label, starting with the component
// itself. Names shown in nested children are found too.
void collectLabelTexts (juce::Component& component, juce::StringArray& texts)
{
    if (auto* label = dynamic_cast<juce::Label*> (&component))
        texts.add (label->getText());

    for (auto* child : component.getChildren())
        collectLabelTexts (*child, texts);
}

TEST (AmpOneKnobEditor, OpensInAWindowAndShowsTheElevenParameterNames)
{
    // Skips instead of failing, because the window peer created below needs an X display.
    if (std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "no X display; run under xvfb-run";

    kelvo::test::ignoreXErrors();

    AmpOneKnobProcessor processor;
    // The processor records this editor as its active one, as the next checks show. It is
    // therefore told about the deletion before the unique_ptr destroys it.
    std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditorIfNeeded());
    ASSERT_NE (editor, nullptr);
    EXPECT_NE (dynamic_cast<juce::GenericAudioProcessorEditor*> (editor.get()), nullptr);
    EXPECT_EQ (processor.getActiveEditor(), editor.get());

    editor->addToDesktop (juce::ComponentPeer::windowHasTitleBar);
    editor->setVisible (true);
    EXPECT_NE (editor->getPeer(), nullptr);
    EXPECT_TRUE (editor->isShowing());
    EXPECT_GT (editor->getWidth(), 0);
    EXPECT_GT (editor->getHeight(), 0);

    // Painting the whole editor must work too.
    const auto snapshot = editor->createComponentSnapshot (editor->getLocalBounds());
    EXPECT_TRUE (snapshot.isValid());

    juce::StringArray texts;
    collectLabelTexts (*editor, texts);
    for (const char* name :
         { "Input", "Boost", "Gain", "Character", "Focus", "Feel", "Bass", "Mid", "Treble", "Gate", "Volume" })
        EXPECT_TRUE (texts.contains (name)) << name << " not among: " << texts.joinIntoString (", ");

    processor.editorBeingDeleted (editor.get());
    editor.reset();
}

} // namespace
