#include "AmpOneKnobProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace
{

/** The value-tree type, also the root tag of the saved state. */
constexpr const char* stateType = "KelvoAmpOneKnob";

/** The state object's names for a parameter's child in the tree and its two properties. */
const juce::Identifier parameterTag{ "PARAM" };
const juce::Identifier parameterIdProperty{ "id" };
const juce::Identifier parameterValueProperty{ "value" };

/** The saved state's root attribute holding the current program. */
const juce::Identifier programAttribute{ "program" };

/** The first four bytes of a saved state: the framework's binary wrapper around XML. */
constexpr juce::uint32 stateMagic = 0x21324356;

/** How often the message thread looks whether restored values can be sent (see setCurrentProgram). */
constexpr int restoredValuesPollMs = 20;

/** Every parameter's version hint. */
constexpr int parameterVersionHint = 1;

/** One linear float parameter with the given range, step, default and unit label (null or empty: none). */
std::unique_ptr<juce::RangedAudioParameter> number (const juce::String& id, const juce::String& name, float minimum,
                                                    float maximum, float step, double defaultValue, const char* label)
{
    const auto labelText = label != nullptr ? juce::String::fromUTF8 (label) : juce::String();
    return std::make_unique<juce::AudioParameterFloat> (
        juce::ParameterID{ id, parameterVersionHint }, name, juce::NormalisableRange<float> (minimum, maximum, step),
        static_cast<float> (defaultValue), juce::AudioParameterFloatAttributes().withLabel (labelText));
}

/** The XML text of a saved-state block, read as the framework's getXmlFromBinary reads it: more than eight bytes,
    the magic number, a length above 0, then at most that many bytes of UTF-8 (stopping at a zero byte). Empty when
    the block does not qualify. */
juce::String stateText (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 8 || juce::ByteOrder::littleEndianInt (data) != stateMagic)
        return {};

    const auto length = static_cast<int> (juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4)));
    if (length <= 0)
        return {};

    return juce::String::fromUTF8 (static_cast<const char*> (data) + 8, std::min (sizeInBytes - 8, length));
}

/** The framework's number reader keeps a decimal exponent in an int, which overflows on ten digits or more. Any
    exponent of five significant digits or more puts a value far outside every parameter's range, so such runs of
    exponent digits become 9999, which reads as the same infinity or zero; all other text reads as before. */
juce::String withBoundedExponents (const juce::String& text)
{
    constexpr int maxExponentDigits = 4;
    juce::String result;
    auto p = text.getCharPointer();
    auto copiedUpTo = p;

    while (!p.isEmpty())
    {
        const auto c = p.getAndAdvance();
        if (c != 'e' && c != 'E')
            continue;
        if (*p == '+' || *p == '-')
            ++p;

        const auto digitsStart = p;
        int significant = 0;
        while (p.isDigit())
            if (p.getAndAdvance() != '0' || significant > 0)
                ++significant;

        if (significant > maxExponentDigits)
        {
            result += juce::String (copiedUpTo, digitsStart) + "9999";
            copiedUpTo = p;
        }
    }
    return result.isEmpty() ? text : result + juce::String (copiedUpTo, p);
}

/** The framework reads an attribute named "base64:..." as binary data led by its byte count ("12.AbCd...") and
    allocates that count before decoding: a negative count throws out of setStateInformation, a large one takes
    gigabytes. True when every such count in the tree is plain digits that the encoded text can fill. */
bool binaryAttributesFit (const juce::XmlElement& element)
{
    for (int i = 0; i < element.getNumAttributes(); ++i)
    {
        if (!element.getAttributeName (i).startsWith ("base64:"))
            continue;

        const auto& value = element.getAttributeValue (i);
        const int dot = value.indexOfChar ('.');
        if (dot < 0)
            continue; // read as plain text

        const auto count = value.substring (0, dot);
        const auto bytesTheTextCanFill = (static_cast<juce::int64> (value.length() - dot - 1) * 6 + 7) / 8;
        if (count.isEmpty() || count.length() > 9 || !count.containsOnly ("0123456789") ||
            count.getLargeIntValue() > bytesTheTextCanFill)
            return false;
    }

    for (const auto* child : element.getChildIterator())
        if (!binaryAttributesFit (*child))
            return false;

    return true;
}

/** XML allows an attribute once per element, but the framework's reader keeps repeats: the parameter state object
    reads the first, the writer keeps the last. Keeping only the first makes the saved state say what is playing. */
void keepFirstOfRepeatedProperties (juce::ValueTree& tree)
{
    juce::NamedValueSet first;
    for (int i = 0; i < tree.getNumProperties(); ++i)
        if (const auto name = tree.getPropertyName (i); !first.contains (name))
            first.set (name, tree.getProperty (name));

    if (first.size() == tree.getNumProperties())
        return;

    tree.removeAllProperties (nullptr);
    for (const auto& property : first)
        tree.setProperty (property.name, property.value, nullptr);
}

/** Walks XML text the way the framework's XML reader does, without building anything, to find how deeply its
    elements nest.

    The reader descends one level of recursion per nested element (the value tree made from it and the destructors
    do too), so a state of a few hundred kilobytes of "<a>" overflows the stack of the thread that restores it. The
    walk follows the reader step by step: comments, processing instructions, CDATA, quoted attribute values,
    character references and its recovery after errors; so it meets every element the reader would descend into.

    Some text counts as unsafe outright. Text on which the reader would go round for ever: a processing instruction
    followed by text inside an element. And what the walk does not follow: text that is not UTF-8, a document type
    declaration (the reader expands its entities with no limit on self-reference), an entity name starting with '<'
    (the reader reads an unknown entity's name as markup) and a malformed numeric reference (the reader can run past
    the end of the text on one). */
class XmlNestingProbe
{
public:
    /** True when the reader may be given text: nothing the walk cannot follow, and no element deeper than
        maxLevels (the root element is level 1). */
    static bool isSafe (const juce::String& text, int maxLevels)
    {
        if (!isUtf8 (text.toRawUTF8()))
            return false;

        if (text.containsIgnoreCase ("<!DOCTYPE") || !onlyCharacterReferences (text.getCharPointer()))
            return false;

        XmlNestingProbe probe (text.getCharPointer());
        return probe.deepestLevel (maxLevels) <= maxLevels && !probe.endless;
    }

private:
    using Chars = juce::String::CharPointerType;
    using Ascii = juce::CharPointer_ASCII;

    explicit XmlNestingProbe (Chars text)
        : input (text)
    {
    }

    /** Well-formed UTF-8 as the standard defines it. The reader steps through the text by the lengths its bytes
        announce, so on other bytes it can step past the end; overlong forms it takes apart byte by byte, garbling
        the names around them. */
    static bool isUtf8 (const char* text)
    {
        const auto* p = reinterpret_cast<const unsigned char*> (text);
        while (*p != 0)
        {
            const unsigned lead = *p++;
            if (lead < 0x80)
                continue;

            int following = 0;
            unsigned low = 0x80, high = 0xbf; // the range of the first following byte
            if (lead >= 0xc2 && lead <= 0xdf)
                following = 1;
            else if (lead >= 0xe0 && lead <= 0xef)
            {
                following = 2;
                low = lead == 0xe0 ? 0xa0 : low;   // no overlong forms
                high = lead == 0xed ? 0x9f : high; // no surrogates
            }
            else if (lead >= 0xf0 && lead <= 0xf4)
            {
                following = 3;
                low = lead == 0xf0 ? 0x90 : low;   // no overlong forms
                high = lead == 0xf4 ? 0x8f : high; // nothing beyond U+10FFFF
            }
            else
                return false;

            for (int i = 0; i < following; ++i, ++p, low = 0x80, high = 0xbf)
                if (*p < low || *p > high) // the terminating zero fails here too
                    return false;
        }
        return true;
    }

    /** The character references the walk can follow as the reader does: a numeric one is &#digits; (1 to 12
        digits) or &#xhex; (1 to 8), since the reader runs past the end of the text on a cut-off hexadecimal one;
        a named one must not start with '<', since the reader would read an unknown name as markup. */
    static bool onlyCharacterReferences (Chars p)
    {
        for (;;)
        {
            const auto c = p.getAndAdvance();
            if (c == 0)
                return true;
            if (c != '&')
                continue;

            if (*p == '<')
                return false;
            if (*p != '#')
                continue;
            ++p;

            const bool hex = *p == 'x' || *p == 'X';
            if (hex)
                ++p;

            int digits = 0;
            for (; *p != ';'; ++p, ++digits)
            {
                const bool digit =
                    hex ? juce::CharacterFunctions::getHexDigitValue (*p) >= 0 : (*p >= '0' && *p <= '9');
                if (!digit || digits == (hex ? 8 : 12))
                    return false;
            }
            if (digits == 0)
                return false;
            ++p;
        }
    }

    /** The reader's name characters. */
    static bool isIdentifierChar (juce::juce_wchar c) noexcept
    {
        static const juce::uint32 legalChars[] = { 0, 0x7ff6000, 0x87fffffe, 0x7fffffe, 0 };

        if (c >= 0 && static_cast<int> (c) < static_cast<int> (juce::numElementsInArray (legalChars)) * 32)
            return (legalChars[c >> 5] & static_cast<juce::uint32> (1 << (c & 31))) != 0;

        return juce::CharacterFunctions::isLetterOrDigit (c) || c == '_' || c == '-' || c == ':' || c == '.';
    }

    static Chars endOfToken (Chars p) noexcept
    {
        while (isIdentifierChar (*p))
            ++p;
        return p;
    }

    /** What the reader does next inside an element's content. */
    enum class Step
    {
        stay,   ///< text, CDATA, a comment or a child without content: the same element goes on
        deeper, ///< a child with content: its own content follows
        leave   ///< the element's content ends (closing tag, end of text or an error)
    };

    /** What reading one element's opening tag gave. */
    enum class Opening
    {
        none,   ///< no element
        closed, ///< an element without content ("/>", or an error inside the tag)
        withContent
    };

    int deepestLevel (int maxLevels)
    {
        skipWhiteSpace();
        if (juce::CharacterFunctions::compareUpTo (input, Ascii ("<?xml"), 5) == 0)
        {
            const auto headerEnd = juce::CharacterFunctions::find (input, Ascii ("?>"));
            if (headerEnd.isEmpty())
                return 0;
            input = headerEnd + 2;
            skipWhiteSpace();
        }

        const auto root = readOpening();
        if (root != Opening::withContent)
            return root == Opening::none ? 0 : 1;

        int level = 1;
        int deepest = 1;
        while (level > 0 && deepest <= maxLevels && !endless)
        {
            switch (readContentStep (level, deepest))
            {
                case Step::stay:
                    break;
                case Step::deeper:
                    ++level;
                    break;
                case Step::leave:
                    --level;
                    break;
            }
        }
        return deepest;
    }

    /** One turn of the reader's loop over an element's content at the given level. */
    Step readContentStep (int level, int& deepest)
    {
        const auto preWhiteSpace = input;
        skipWhiteSpace();
        if (outOfData)
            return Step::leave;

        if (*input == '<')
        {
            if (input[1] == '/')
            {
                const auto closeTag = input.indexOf (static_cast<juce::juce_wchar> ('>'));
                if (closeTag >= 0)
                    input += closeTag + 1;
                return Step::leave;
            }

            if (input[1] == '!' && juce::CharacterFunctions::compareUpTo (input + 2, Ascii ("[CDATA["), 7) == 0)
            {
                input += 9;
                for (;;)
                {
                    if (*input == 0)
                    {
                        outOfData = true;
                        break;
                    }
                    if (*input == ']' && input[1] == ']' && input[2] == '>')
                    {
                        input += 3;
                        break;
                    }
                    ++input;
                }
                return Step::stay;
            }

            const auto child = readOpening();
            if (child == Opening::none)
                return Step::leave;

            deepest = std::max (deepest, level + 1);
            return child == Opening::withContent ? Step::deeper : Step::stay;
        }

        // A run of characters, comments and character references, up to the next tag. The reader goes back to
        // where the white space began; when that is a processing instruction with text after it, it stops there
        // at once, skips the instruction again on its next turn, and never gets any further.
        input = preWhiteSpace;
        const auto runStart = input;
        for (;;)
        {
            const auto c = *input;
            if (c == '<')
            {
                if (input[1] == '!' && input[2] == '-' && input[3] == '-')
                {
                    input += 4;
                    const auto closeComment = input.indexOf (Ascii ("-->"));
                    if (closeComment < 0)
                    {
                        outOfData = true;
                        return Step::leave;
                    }
                    input += closeComment + 3;
                    continue;
                }
                endless = input == runStart;
                return Step::stay;
            }
            if (c == 0)
            {
                outOfData = true;
                return Step::leave;
            }
            if (c == '&')
            {
                skipReference();
                continue;
            }
            for (;; ++input)
            {
                const auto next = *input;
                if (next == '<' || next == '&')
                    break;
                if (next == 0)
                {
                    outOfData = true;
                    return Step::leave;
                }
            }
        }
    }

    /** The reader's opening tag: a name, then attributes until "/>" or ">". */
    Opening readOpening()
    {
        skipWhiteSpace();
        if (outOfData || *input != '<')
            return Opening::none;

        ++input;
        auto nameEnd = endOfToken (input);
        if (nameEnd == input)
        {
            skipWhiteSpace();
            nameEnd = endOfToken (input);
            if (nameEnd == input)
                return Opening::none;
        }
        input = nameEnd;

        for (;;)
        {
            skipWhiteSpace();
            const auto c = *input;

            if (c == '/' && input[1] == '>')
            {
                input += 2;
                return Opening::closed;
            }
            if (c == '>')
            {
                ++input;
                return Opening::withContent;
            }
            if (!isIdentifierChar (c))
                return Opening::closed;

            input = endOfToken (input);
            skipWhiteSpace();
            if (readNextChar() != '=')
                return Opening::closed;

            skipWhiteSpace();
            if (*input != '"' && *input != '\'')
                return Opening::closed;
            skipQuotedString();
        }
    }

    void skipQuotedString()
    {
        const auto quote = readNextChar();
        while (!outOfData)
        {
            const auto c = readNextChar();
            if (c == quote)
                break;

            --input;
            if (c == '&')
            {
                skipReference();
                continue;
            }
            for (;;)
            {
                const auto character = *input;
                if (character == quote)
                {
                    ++input;
                    return;
                }
                if (character == '&')
                    break;
                if (character == 0)
                {
                    outOfData = true;
                    break;
                }
                ++input;
            }
        }
    }

    /** Passes a reference that onlyCharacterReferences admitted, as the reader does: the ampersand, then up to and
        including the semicolon; without one, the text ends there. */
    void skipReference()
    {
        ++input;
        const auto semicolon = input.indexOf (static_cast<juce::juce_wchar> (';'));
        if (semicolon < 0)
            outOfData = true;
        else
            input += semicolon + 1;
    }

    /** Skips white space, comments and processing instructions; at the end of the text, runs out of data. */
    void skipWhiteSpace()
    {
        for (;;)
        {
            input.incrementToEndOfWhitespace();
            if (input.isEmpty())
            {
                outOfData = true;
                return;
            }
            if (*input != '<')
                return;

            if (input[1] == '!' && input[2] == '-' && input[3] == '-')
            {
                input += 4;
                const auto closeComment = input.indexOf (Ascii ("-->"));
                if (closeComment < 0)
                {
                    outOfData = true;
                    return;
                }
                input += closeComment + 3;
                continue;
            }
            if (input[1] == '?')
            {
                input += 2;
                const auto closeBracket = input.indexOf (Ascii ("?>"));
                if (closeBracket < 0)
                {
                    outOfData = true;
                    return;
                }
                input += closeBracket + 2;
                continue;
            }
            return;
        }
    }

    juce::juce_wchar readNextChar() noexcept
    {
        const auto c = input.getAndAdvance();
        if (c == 0)
        {
            outOfData = true;
            --input;
        }
        return c;
    }

    Chars input;
    bool outOfData = false;
    bool endless = false; ///< the reader would go round for ever at one place
};

/** The parameters of the table, in its order. */
juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    for (const auto& p : morvane::kelvoAmpParameters())
        layout.add (number (p.id, p.name, p.minimum, p.maximum, p.step, p.defaultValue, p.unit));
    return layout;
}

/** The normalised value that program controls give the parameter of entry. */
float programValue (const juce::RangedAudioParameter& parameter, const morvane::KelvoAmpParameter& entry,
                    const morvane::KelvoAmpOneKnobControls& controls)
{
    return parameter.convertTo0to1 (static_cast<float> (entry.plainFrom (controls)));
}

/** The program a saved state's root names: its "program" attribute as plain digits, below count; -1 when there is
    no such attribute (states of earlier versions) or it names no program. */
int savedProgram (const juce::XmlElement& root, int count)
{
    const auto text = root.getStringAttribute (programAttribute);
    if (text.isEmpty() || text.length() > 9 || !text.containsOnly ("0123456789"))
        return -1;

    const int index = text.getIntValue();
    return index < count ? index : -1;
}

} // namespace

//==============================================================================
AmpOneKnobProcessor::AmpOneKnobProcessor()
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
    , programs (morvane::kelvoAmpOneKnobPrograms())
    , parameters (*this, nullptr, stateType, createParameterLayout()) // the runner has started the engine by now
    , restoredValues (morvane::kelvoAmpParameterTable.size())
{
    const auto table = morvane::kelvoAmpParameters();
    for (size_t i = 0; i < table.size(); ++i)
        controlParameters[i] = parameters.getParameter (table[i].id);
}

AmpOneKnobProcessor::~AmpOneKnobProcessor()
{
    stopTimer();
}

const juce::String AmpOneKnobProcessor::getName() const
{
    return "Kelvo Amp One Knob";
}

void AmpOneKnobProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    juce::ignoreUnused (samplesPerBlock);

    // Held program values must not undo a restored state at the host (see setCurrentProgram): its values follow.
    if (const int program = programReplacedByState.exchange (-1); program >= 0)
        reportRestoredValues (program);

    // The engine starts on the parameters in force, with nothing gliding from the controls it last ran.
    runner.prepare (sampleRate, readControls());
}

void AmpOneKnobProcessor::releaseResources() {}

void AmpOneKnobProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) KELVO_NONBLOCKING
{
    juce::ignoreUnused (midi);

    if (programReplacedByState.load (std::memory_order_relaxed) >= 0)
        blocksAfterRestore.fetch_add (1, std::memory_order_relaxed);

    // The layout says how many channels there are, but a host may hand over a buffer with fewer.
    const int numChannels = buffer.getNumChannels();
    const int numOut = std::min (getTotalNumOutputChannels(), numChannels);
    const int numIn = std::min (getTotalNumInputChannels(), numChannels);
    runner.process (buffer.getArrayOfReadPointers(), buffer.getArrayOfWritePointers(), numIn, numOut,
                    buffer.getNumSamples(), readControls());
}

double AmpOneKnobProcessor::getTailLengthSeconds() const
{
    return 0.0;
}

bool AmpOneKnobProcessor::acceptsMidi() const
{
    return false;
}

bool AmpOneKnobProcessor::producesMidi() const
{
    return false;
}

bool AmpOneKnobProcessor::isMidiEffect() const
{
    return false;
}

juce::AudioProcessorEditor* AmpOneKnobProcessor::createEditor()
{
    return new juce::GenericAudioProcessorEditor (*this);
}

bool AmpOneKnobProcessor::hasEditor() const
{
    return true;
}

//==============================================================================
int AmpOneKnobProcessor::getNumPrograms()
{
    return static_cast<int> (programs.size());
}

int AmpOneKnobProcessor::getCurrentProgram()
{
    return currentProgram.load (std::memory_order_relaxed);
}

void AmpOneKnobProcessor::setCurrentProgram (int index)
{
    if (index < 0 || index >= getNumPrograms())
        return;

    currentProgram.store (index, std::memory_order_relaxed);
    const auto& controls = programs[static_cast<size_t> (index)].controls;

    for (const auto& entry : morvane::kelvoAmpParameters())
        if (auto* parameter = parameters.getParameter (entry.id))
            parameter->setValueNotifyingHost (programValue (*parameter, entry, controls));

    reportedProgram.store (index);
}

void AmpOneKnobProcessor::reportRestoredValues (int program)
{
    const auto& controls = programs[static_cast<size_t> (program)].controls;
    for (const auto& entry : morvane::kelvoAmpParameters())
    {
        auto* parameter = parameters.getParameter (entry.id);
        if (parameter == nullptr)
            continue;

        const auto fromProgram = programValue (*parameter, entry, controls);
        const auto restored = restoredValues[static_cast<size_t> (parameter->getParameterIndex())].load();
        if (restored == fromProgram)
            continue; // the held value is the right one

        const auto current = parameter->getValue();
        parameter->setValueNotifyingHost (current == fromProgram ? restored : current);
    }
}

const juce::String AmpOneKnobProcessor::getProgramName (int index)
{
    if (index < 0 || index >= getNumPrograms())
        return {};

    return juce::String::fromUTF8 (programs[static_cast<size_t> (index)].name);
}

void AmpOneKnobProcessor::changeProgramName (int index, const juce::String& newName)
{
    juce::ignoreUnused (index, newName);
}

//==============================================================================
void AmpOneKnobProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    const auto state = parameters.copyState();
    if (const auto xml = state.createXml())
    {
        xml->setAttribute (programAttribute, getCurrentProgram());
        copyXmlToBinary (*xml, destData);
    }
}

void AmpOneKnobProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // The block is read as the framework's getXmlFromBinary reads it; text the XML reader could not survive is
    // refused first.
    const auto text = stateText (data, sizeInBytes);
    if (text.isEmpty() || !XmlNestingProbe::isSafe (text, maxStateNesting))
        return;

    // The root tag is compared with the constant type rather than the live tree, which another thread may be
    // replacing at this moment; the two differ at most in letter case.
    const auto xml = juce::parseXML (text);
    if (xml == nullptr || !xml->getTagName().equalsIgnoreCase (stateType) || !binaryAttributesFit (*xml))
        return;

    auto tree = juce::ValueTree::fromXml (*xml);

    // The state object connects a parameter to any child whose id names it, whatever the child's tag.
    for (auto child : tree)
    {
        keepFirstOfRepeatedProperties (child);
        if (!child.hasProperty (parameterValueProperty) ||
            parameters.getParameter (child.getProperty (parameterIdProperty).toString()) == nullptr)
            continue;

        const auto value = child.getProperty (parameterValueProperty);
        if (value.isString())
            if (const auto bounded = withBoundedExponents (value.toString()); bounded != value.toString())
                child.setProperty (parameterValueProperty, bounded, nullptr);

        // A value that reads as NaN would slip through the parameter's clamping and stay NaN; like text that is not
        // a number, it counts as 0 and is then clamped and snapped.
        if (std::isnan (static_cast<double> (child.getProperty (parameterValueProperty))))
            child.setProperty (parameterValueProperty, 0.0, nullptr);
    }

    // A parameter the block does not mention keeps its current value. The state object would give it a fresh child
    // without a value, and so its default; a child carrying the current value leaves it where it is. Missing
    // children are added in ascending ID order, the order of a fresh tree.
    auto byId = controlParameters;
    std::sort (byId.begin(), byId.end(), [] (const auto* a, const auto* b) { return a->paramID < b->paramID; });
    for (auto* parameter : byId)
    {
        if (tree.getChildWithProperty (parameterIdProperty, parameter->paramID).isValid())
            continue;

        juce::ValueTree child (parameterTag);
        child.setProperty (parameterIdProperty, parameter->paramID, nullptr);
        child.setProperty (parameterValueProperty, parameter->convertFrom0to1 (parameter->getValue()), nullptr);
        tree.appendChild (child, nullptr);
    }

    parameters.replaceState (tree);

    if (const int program = savedProgram (*xml, getNumPrograms()); program >= 0)
        currentProgram.store (program, std::memory_order_relaxed);

    // Values that a program change reported before this restore may reach the host after it (see
    // setCurrentProgram); the restored ones follow them.
    if (const int program = reportedProgram.exchange (-1); program >= 0)
    {
        for (auto* parameter : getParameters())
            restoredValues[static_cast<size_t> (parameter->getParameterIndex())].store (parameter->getValue());
        blocksAfterRestore.store (0);
        programReplacedByState.store (program);
        startTimer (restoredValuesPollMs);
    }
}

void AmpOneKnobProcessor::timerCallback()
{
    // Sent by prepareToPlay already, or not yet due: the host's second block starts after the first one's process
    // call, which carried the held values, has ended.
    if (programReplacedByState.load() >= 0 && blocksAfterRestore.load() < 2)
        return;

    stopTimer();
    if (const int program = programReplacedByState.exchange (-1); program >= 0)
        reportRestoredValues (program);
}

bool AmpOneKnobProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto in = layouts.getMainInputChannelSet();
    const auto out = layouts.getMainOutputChannelSet();

    if (out != juce::AudioChannelSet::mono() && out != juce::AudioChannelSet::stereo())
        return false;

    return in == out || in == juce::AudioChannelSet::mono();
}

morvane::KelvoAmpOneKnobControls AmpOneKnobProcessor::readControls() const
{
    // The plain value as the processor sees it: the normalised value mapped and snapped to the step.
    auto plain = [] (const juce::RangedAudioParameter* p)
    { return static_cast<double> (p->convertFrom0to1 (p->getValue())); };

    morvane::KelvoAmpOneKnobControls controls; // tilt and stage gain tilt: 0
    const auto table = morvane::kelvoAmpParameters();
    for (size_t i = 0; i < table.size(); ++i)
        controls.*table[i].control = table[i].toControl (plain (controlParameters[i]));
    return controls;
}

//==============================================================================
/** JUCE's plug-in clients create the processor through this. */
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new AmpOneKnobProcessor();
}
