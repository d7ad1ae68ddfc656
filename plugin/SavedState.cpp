#include "SavedState.h"

#include <expat.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace savedstate
{
namespace
{

/** The first four bytes of a saved state: the framework's binary wrapper around XML. */
constexpr juce::uint32 stateMagic = 0x21324356;

/** The parameter state object's names for a parameter's child in the tree and its two properties. */
const juce::Identifier parameterTag{ "PARAM" };
const juce::Identifier idProperty{ "id" };
const juce::Identifier valueProperty{ "value" };

/** A run of bytes inside the block. */
struct Bytes
{
    const char* start = nullptr;
    int size = 0;
};

/** The XML text of a block, as the framework's getXmlFromBinary finds it; empty when the block does not qualify. */
Bytes xmlText (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 8 || juce::ByteOrder::littleEndianInt (data) != stateMagic)
        return {};

    const auto length = static_cast<int> (juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4)));
    if (length <= 0)
        return {};

    const auto* start = static_cast<const char*> (data) + 8;
    const auto* end = start + std::min (sizeInBytes - 8, length);
    return { start, static_cast<int> (std::find (start, end, '\0') - start) };
}

/** Builds the value tree from expat's element events, keeping the open elements on a stack of its own, and stops
    the parser at the first element it will not take. */
class TreeBuilder
{
public:
    TreeBuilder (juce::StringRef rootTagToMatch, int maxNestingLevels)
        : rootTag (rootTagToMatch)
        , maxNesting (maxNestingLevels)
    {
    }

    /** The tree of the text; invalid when the text is not well-formed or holds something refused. */
    juce::ValueTree build (Bytes text)
    {
        // The encoding given here overrides any the text declares.
        const std::unique_ptr<XML_ParserStruct, decltype (&XML_ParserFree)> owner (XML_ParserCreate ("UTF-8"),
                                                                                   &XML_ParserFree);
        parser = owner.get();
        if (parser == nullptr)
            return {};

        XML_SetUserData (parser, this);
        XML_SetElementHandler (parser, startElement, endElement);
        XML_SetStartDoctypeDeclHandler (parser, startDoctype);

        if (XML_Parse (parser, text.start, text.size, XML_TRUE) != XML_STATUS_OK || refused)
            return {};
        return root;
    }

private:
    static void XMLCALL startElement (void* builder, const XML_Char* name, const XML_Char** attributes)
    {
        static_cast<TreeBuilder*> (builder)->enter (name, attributes);
    }

    static void XMLCALL endElement (void* builder, const XML_Char*) { static_cast<TreeBuilder*> (builder)->leave(); }

    /** A document type declaration can define entities that grow the text without bound; a saved state has none. */
    static void XMLCALL startDoctype (void* builder, const XML_Char*, const XML_Char*, const XML_Char*, int)
    {
        static_cast<TreeBuilder*> (builder)->refuse();
    }

    void enter (const XML_Char* name, const XML_Char** attributes)
    {
        if (refused)
            return;

        const auto tag = juce::String::fromUTF8 (name);
        if (static_cast<int> (openElements.size()) >= maxNesting ||
            (openElements.empty() && !tag.equalsIgnoreCase (rootTag)))
        {
            refuse();
            return;
        }

        // Properties go on before the element joins the tree, so no change travels up through its parents.
        juce::ValueTree element{ juce::Identifier (tag) };
        for (auto** attribute = attributes; *attribute != nullptr; attribute += 2)
            element.setProperty (juce::Identifier (juce::String::fromUTF8 (attribute[0])),
                                 juce::String::fromUTF8 (attribute[1]), nullptr);

        if (openElements.empty())
            root = element;
        else
            openElements.back().appendChild (element, nullptr);
        openElements.push_back (std::move (element));
    }

    void leave()
    {
        // After a refusal expat may still report the end of the element it was reading.
        if (!refused && !openElements.empty())
            openElements.pop_back();
    }

    void refuse()
    {
        refused = true;
        XML_StopParser (parser, XML_FALSE);
    }

    juce::StringRef rootTag;
    int maxNesting;
    XML_Parser parser = nullptr;
    std::vector<juce::ValueTree> openElements; ///< the elements begun and not yet ended, the root first
    juce::ValueTree root;
    bool refused = false;
};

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

} // namespace

juce::ValueTree read (const void* data, int sizeInBytes, juce::StringRef rootTag, int maxNesting)
{
    const auto text = xmlText (data, sizeInBytes);
    if (text.size == 0)
        return {};

    return TreeBuilder (rootTag, maxNesting).build (text);
}

void matchToParameters (juce::ValueTree& tree, const juce::Array<juce::AudioProcessorParameter*>& parameters)
{
    std::vector<const juce::RangedAudioParameter*> byId;
    for (const auto* parameter : parameters)
        if (const auto* ranged = dynamic_cast<const juce::RangedAudioParameter*> (parameter))
            byId.push_back (ranged);
    std::sort (byId.begin(), byId.end(),
               [] (const auto* a, const auto* b) { return a->paramID.compare (b->paramID) < 0; });

    auto namesAParameter = [&byId] (const juce::String& id)
    { return std::any_of (byId.begin(), byId.end(), [&id] (const auto* p) { return p->paramID == id; }); };

    for (auto child : tree)
    {
        if (!child.hasProperty (valueProperty) || !namesAParameter (child[idProperty].toString()))
            continue;

        const auto text = child[valueProperty].toString();
        if (const auto bounded = withBoundedExponents (text); bounded != text)
            child.setProperty (valueProperty, bounded, nullptr);

        // A value that reads as NaN would slip through the parameter's clamping and stay NaN; like text that is not
        // a number, it counts as 0 and is then clamped and snapped.
        if (std::isnan (static_cast<double> (child[valueProperty])))
            child.setProperty (valueProperty, 0.0, nullptr);
    }

    // The state object would give a parameter without a child a fresh one without a value, and so its default; a
    // child carrying the current value leaves it where it is.
    for (const auto* parameter : byId)
    {
        if (tree.getChildWithProperty (idProperty, parameter->paramID).isValid())
            continue;

        juce::ValueTree child (parameterTag);
        child.setProperty (idProperty, parameter->paramID, nullptr);
        child.setProperty (valueProperty, parameter->convertFrom0to1 (parameter->getValue()), nullptr);
        tree.appendChild (child, nullptr);
    }
}

} // namespace savedstate
