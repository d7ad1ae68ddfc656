#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

/** Reading a saved-state block back into the parameter tree.

    A block comes from a host's project file, so it may hold anything at all. Its XML is read with expat, which keeps
    its open elements on the heap, checks that the text is well-formed UTF-8 and refuses a document type declaration
    here, so no entity can grow the text; the framework's own XML reader, which recurses once per element, never sees
    the block. */
namespace savedstate
{

/** The parameter tree a block holds, or an invalid tree when it holds none.

    The block is laid out as the framework's copyXmlToBinary writes it: more than eight bytes, the magic number
    0x21324356 and a length above 0 (both little-endian), then the text: at most that many bytes, as many as the block
    holds, ending early at a zero byte. The text must be well-formed XML in UTF-8 (an encoding named in its declaration
    is not followed), without a document type declaration, with a root element whose tag equals rootTag letter case
    aside and with no element nested deeper than maxNesting (the root is level 1).

    The tree mirrors the elements: the tag as type, every attribute as a text property of the same name, in the order
    written (character references resolved), and the child elements in order. Text, comments, CDATA sections and
    processing instructions are left out; so is the "base64:" convention of the framework's value trees, under which
    an attribute holds binary data: such an attribute is text like any other. */
juce::ValueTree read (const void* data, int sizeInBytes, juce::StringRef rootTag, int maxNesting);

/** Readies a tree from read for the parameter state object's replaceState, which takes each parameter's value from
    the child (of any tag) whose "id" names it, the parameter's default when that child has no "value", and gives a
    parameter without a child its default.

    For every child whose "id" names one of the parameters and which has a "value": a decimal exponent of five
    significant digits or more becomes 9999 (the framework's number reader keeps an exponent in an int, which ten
    digits overflow; the value reads as the same infinity or zero), and a value that reads as NaN becomes 0, as text
    that is not a number does (NaN would slip through the parameter's clamping). Then every parameter the tree does
    not name gets a child with its current plain value, in ascending ID order (the order of a fresh tree), so that
    it keeps that value. Parameters that are not ranged parameters are left out. */
void matchToParameters (juce::ValueTree& tree, const juce::Array<juce::AudioProcessorParameter*>& parameters);

} // namespace savedstate
