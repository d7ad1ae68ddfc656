/*
 * Builds the inputs and the checker for restoring saved plugin state. makeStateSeeds gathers named
 * byte blocks: states saved by a real AmpOneKnobProcessor, and hand-built blocks made by
 * stateBlock with four header bytes, a 32-bit little-endian length, XML text and a zero byte, each
 * damaged in its header, markup, depth, entities, sizes or values. mutate makes one random edit to
 * such a block so a driver can derive new inputs from the seeds. StateRestoreCheck::check restores
 * one input into its own processor and returns an empty string when every rule holds, or a message
 * naming the first rule broken.
 */
#include "StateFuzzCheck.h"

#include "oneknob/KelvoAmpOneKnobParameters.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>

namespace kelvo::fuzz
{
namespace
{

// check reads an input's first four bytes little-endian and compares them with this value; the
// bytes 56 43 32 21 that stateBlock writes read that way give exactly this number.
constexpr std::uint32_t magic = 0x21324356;

// Built once when the program starts; its ids name the PARAM children in the generated XML.
const auto parameters = morvane::kelvoAmpParameters();

// Writes the length little-endian into bytes 4 to 7, so 500 (0x1F4) becomes F4 01 00 00; blocks
// shorter than 8 bytes are left as they are, so a truncated block is never written past its end.
void putLength (std::vector<std::uint8_t>& block, std::uint32_t length)
{
    // A block this short has no room for a length field.
    if (block.size() < 8)
        return;
    for (int i = 0; i < 4; ++i)
        block[static_cast<size_t> (4 + i)] = static_cast<std::uint8_t> ((length >> (8 * i)) & 0xff);
}

// Copies the block's bytes into a vector, so the seed does not depend on the MemoryBlock that held
// them.
std::vector<std::uint8_t> bytesOf (const juce::MemoryBlock& block)
{
    const auto* data = static_cast<const std::uint8_t*> (block.getData());
    return { data, data + block.getSize() };
}

std::string repeat (const std::string& text, int times)
{
    std::string out;
    out.reserve (text.size() * static_cast<size_t> (times));
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

/** The eleven children with the given value text for every parameter. */
std::string everyParameter (const std::string& value)
{
    std::string xml = "<KelvoAmpOneKnob>";
    for (const auto& parameter : parameters)
        xml += std::string ("<PARAM id=\"") + parameter.id + "\" value=\"" + value + "\"/>";
    return xml + "</KelvoAmpOneKnob>";
}

/** Gain 8 beside a branch of foreign elements that makes the tree `levels` deep, the root included. */
std::string nested (int levels)
{
    return "<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"8.0\"/>" + repeat ("<a>", levels - 1) +
           repeat ("</a>", levels - 1) + "</KelvoAmpOneKnob>";
}

} // namespace

// Lays out a block the way a saved state looks: header bytes, length, text, then one zero byte; a
// 10-character text gives a 19-byte block with length 10 and the zero at index 18.
std::vector<std::uint8_t> stateBlock (const std::string& xml)
{
    // The extra byte stays zero, so the text is followed by a terminator that the length field
    // does not count.
    std::vector<std::uint8_t> block (8 + xml.size() + 1, 0);
    const std::uint8_t header[] = { 0x56, 0x43, 0x32, 0x21 };
    std::copy (std::begin (header), std::end (header), block.begin());
    putLength (block, static_cast<std::uint32_t> (xml.size()));
    std::copy (xml.begin(), xml.end(), block.begin() + 8);
    return block;
}

// Each later group of real states starts from whatever the previous group left in the processor,
// while "fresh" is taken before anything changes and serves as the base for the header damage.
std::vector<StateSeed> makeStateSeeds()
{
    std::vector<StateSeed> seeds;
    auto add = [&seeds] (std::string name, std::vector<std::uint8_t> bytes) {
        seeds.push_back ({ std::move (name), std::move (bytes) });
    };
    auto addXml = [&add] (std::string name, const std::string& xml) { add (std::move (name), stateBlock (xml)); };

    // Real states, as the processor writes them.
    AmpOneKnobProcessor processor;
    auto saved = [&processor]
    {
        juce::MemoryBlock block;
        processor.getStateInformation (block);
        return bytesOf (block);
    };

    const auto fresh = saved();
    add ("fresh", fresh);
    // Each program is saved right after it is selected, giving one seed per factory setting.
    for (int program = 0; program < processor.getNumPrograms(); ++program)
    {
        processor.setCurrentProgram (program);
        add ("program-" + std::to_string (program), saved());
    }
    // A fixed seed makes the random states the same on every run, so the corpus can be reproduced.
    juce::Random random (1234);
    for (int i = 0; i < 4; ++i)
    {
        for (auto* p : processor.getParameters())
            p->setValueNotifyingHost (random.nextFloat());
        add ("random-" + std::to_string (i), saved());
    }
    // Every parameter at its lowest and then its highest normalised value covers both ends of
    // every range.
    for (float end : { 0.0f, 1.0f })
    {
        for (auto* p : processor.getParameters())
            p->setValueNotifyingHost (end);
        add (end == 0.0f ? "all-min" : "all-max", saved());
    }

    // The header cut, damaged or lying about the length.
    for (size_t size :
         { size_t (4), size_t (8), size_t (9), size_t (20), fresh.size() / 2, fresh.size() - 1, fresh.size() - 2 })
        add ("truncated-" + std::to_string (size), { fresh.begin(), fresh.begin() + static_cast<long> (size) });
    {
        auto b = fresh;
        // Any value other than the first header byte that stateBlock writes breaks the magic
        // check.
        b[0] = 0x57;
        add ("wrong-magic", b);
    }
    // The same length fields read as signed 32-bit numbers: 0x80000000 is the most negative value,
    // 0xffffffff is -1 and 0x7fffffff the largest; "short" claims far fewer bytes than the text
    // holds.
    for (auto [name, length] : { std::pair<const char*, std::uint32_t>{ "length-zero", 0u },
                                 { "length-negative", 0x80000000u },
                                 { "length-minus-one", 0xffffffffu },
                                 { "length-huge", 0x7fffffffu },
                                 { "length-short", 10u },
                                 { "length-beyond-block", static_cast<std::uint32_t> (fresh.size() + 100) } })
    {
        auto b = fresh;
        putLength (b, length);
        add (name, b);
    }

    // Broken XML.
    addXml ("unclosed-root", "<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"9.0\"/>");
    addXml ("unclosed-param", "<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"9.0\"></KelvoAmpOneKnob>");
    addXml ("mismatched-close", "<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"9.0\"/></Other>");
    addXml ("missing-quote", "<KelvoAmpOneKnob><PARAM id=\"gain value=\"9.0\"/></KelvoAmpOneKnob>");
    addXml ("attribute-without-value", "<KelvoAmpOneKnob><PARAM id value/></KelvoAmpOneKnob>");
    addXml ("stray-ampersand", "<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"9 & 1\"/></KelvoAmpOneKnob>");
    addXml ("unterminated-comment", "<KelvoAmpOneKnob><!-- <PARAM id=\"gain\" value=\"9.0\"/></KelvoAmpOneKnob>");
    addXml ("unterminated-cdata", "<KelvoAmpOneKnob><![CDATA[ <a><a><a>");
    addXml ("not-xml", "gain = 9, volume = -3");
    addXml ("declaration-only", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    addXml ("empty-root-tag", "<></>");
    {
        // 512 random bytes from a fixed seed, given a valid header and a length of 500, so the
        // header passes and 500 of the 504 bytes after it are claimed as text.
        std::vector<std::uint8_t> garbage (512);
        juce::Random noise (99);
        for (auto& byte : garbage)
            byte = static_cast<std::uint8_t> (noise.nextInt (256));
        const std::uint8_t header[] = { 0x56, 0x43, 0x32, 0x21 };
        std::copy (std::begin (header), std::end (header), garbage.begin());
        putLength (garbage, 500);
        add ("random-bytes", garbage);
    }

    // Deep nesting, where it counts and where it does not.
    addXml ("deep-at-limit", nested (AmpOneKnobProcessor::maxStateNesting));
    addXml ("deep-over-limit", nested (AmpOneKnobProcessor::maxStateNesting + 1));
    addXml ("deep-1000", nested (1000));
    // No root and no closing tags at all, so a reader that recurses per element meets 100000
    // levels.
    addXml ("deep-100000-raw", repeat ("<a>", 100000));
    addXml ("deep-unclosed-tags", repeat ("<a x=\"1\">", 20000));
    // Here and in the next two seeds the 5000 tags sit inside a comment, a CDATA section and an
    // attribute value, where they add no depth, and the gain child after them should still be
    // read.
    addXml ("deep-inside-comment",
            "<KelvoAmpOneKnob><!--" + repeat ("<a>", 5000) + "--><PARAM id=\"gain\" value=\"8.0\"/></KelvoAmpOneKnob>");
    addXml ("deep-inside-cdata", "<KelvoAmpOneKnob><![CDATA[" + repeat ("<a>", 5000) +
                                     "]]><PARAM id=\"gain\" value=\"8.0\"/></KelvoAmpOneKnob>");
    addXml ("deep-inside-attribute", "<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"8.0\" junk=\"" +
                                         repeat ("<a>", 5000) + "\"/></KelvoAmpOneKnob>");

    // Entities: a document type declaration, and names the reader would read as markup.
    addXml ("doctype-self-entity",
            "<!DOCTYPE x [<!ENTITY a \"&xa;\">]><KelvoAmpOneKnob>&a;<PARAM id=\"gain\" value=\"9.0\"/>"
            "</KelvoAmpOneKnob>");
    // Each entity repeats the one before eight times, so c expands to 8 × 8 × 10 = 640 characters.
    addXml ("doctype-laughs", "<!DOCTYPE x [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
                              "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]><KelvoAmpOneKnob v=\"&c;\"/>");
    addXml ("unknown-entity-markup",
            "<KelvoAmpOneKnob>&" + repeat ("<a>", 2000) + ";<PARAM id=\"gain\" value=\"9.0\"/></KelvoAmpOneKnob>");
    // Character references spell "gain" and "7.5" in disguise, next to references to code points
    // that are out of range.
    addXml ("character-references", "<KelvoAmpOneKnob><PARAM id=\"g&#97;in\" value=\"&#55;&#x2e;&#x35;\"/>"
                                    "<PARAM id=\"mid\" value=\"&#xFFFFFFFF;&#999999999999;\"/></KelvoAmpOneKnob>");

    // Huge attribute values and names.
    addXml ("huge-value-digits",
            "<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"" + std::string (1 << 20, '9') + "\"/></KelvoAmpOneKnob>");
    // The exponent is far beyond what a double can hold.
    addXml ("huge-exponent", everyParameter ("1e999999999999"));
    addXml ("huge-id",
            "<KelvoAmpOneKnob><PARAM id=\"" + std::string (100000, 'g') + "\" value=\"1\"/></KelvoAmpOneKnob>");
    {
        // One element that carries 10000 extra attributes next to its real id and value.
        std::string xml = "<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"3\"";
        for (int i = 0; i < 10000; ++i)
            xml += " a" + std::to_string (i) + "=\"" + std::to_string (i) + "\"";
        addXml ("many-attributes", xml + "/></KelvoAmpOneKnob>");
    }

    // Values that are not numbers, or not in range.
    for (auto [name, value] : { std::pair<const char*, const char*>{ "values-nan", "nan" },
                                { "values-minus-nan", "-NaN" },
                                { "values-inf", "inf" },
                                { "values-minus-inf", "-inf" },
                                { "values-huge", "1e39" },
                                { "values-minus-huge", "-1e39" },
                                { "values-largest-double", "1.7976931348623157e308" },
                                { "values-denormal", "1e-45" },
                                { "values-minus-zero", "-0" },
                                { "values-hex", "0x7f" },
                                { "values-empty", "" },
                                { "values-words", "loud" } })
        addXml (name, everyParameter (value));

    // Foreign tags and odd trees.
    addXml ("foreign-root", "<OtherPlugin><PARAM id=\"gain\" value=\"9.0\"/></OtherPlugin>");
    addXml ("lowercase-root", "<kelvoamponeknob><PARAM id=\"gain\" value=\"9.0\"/></kelvoamponeknob>");
    // The lowercase "param" has the right id but the wrong tag, so only the presence child has the
    // expected shape.
    addXml ("foreign-children", "<KelvoAmpOneKnob><Extra answer=\"42\"><More/></Extra><param id=\"gain\" "
                                "value=\"1\"/><PARAM id=\"presence\" value=\"3\"/></KelvoAmpOneKnob>");
    addXml ("duplicate-ids", "<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"2\"/><PARAM id=\"gain\" value=\"nan\"/>"
                             "<PARAM id=\"gain\" value=\"7\"/></KelvoAmpOneKnob>");
    addXml ("nested-param", "<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"2\"><PARAM id=\"mid\" value=\"9\"/>"
                            "</PARAM></KelvoAmpOneKnob>");
    addXml ("text-content", "<KelvoAmpOneKnob>some text<PARAM id=\"gain\" value=\"2\"/>more</KelvoAmpOneKnob>");
    // Attributes whose names begin "base64:", including counts that are negative or near two
    // billion.
    addXml ("binary-attribute", "<KelvoAmpOneKnob><PARAM id=\"gain\" base64:value=\"AAAA\"/><x base64:b=\"3.AAAA\"/>"
                                "</KelvoAmpOneKnob>");
    addXml ("binary-attribute-negative-count",
            "<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"8\" base64:value=\"-24.0\"/></KelvoAmpOneKnob>");
    addXml ("binary-attribute-huge-count", "<KelvoAmpOneKnob><x base64:b=\"2000000000.AAAA\"/></KelvoAmpOneKnob>");
    {
        std::string xml = "<KelvoAmpOneKnob>";
        // 20000 children cycling through the parameter ids, so every id appears many times with
        // values 0 to 10.
        for (int i = 0; i < 20000; ++i)
            xml += std::string ("<PARAM id=\"") + parameters[static_cast<size_t> (i) % parameters.size()].id +
                   "\" value=\"" + std::to_string (i % 11) + "\"/>";
        addXml ("many-siblings", xml + "</KelvoAmpOneKnob>");
    }
    addXml ("utf8-names", "<KelvoAmpOneKnob><PARAM id=\"g\xc3\xa4in\" value=\"1\"/><\xc3\xa9l\xc3\xa9ment/>"
                          "</KelvoAmpOneKnob>");
    addXml ("invalid-utf8", "<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"\xff\xfe\x80\"/><\xc0\xaf/>"
                            "</KelvoAmpOneKnob>");
    {
        // Index 30 is the 'M' of "<PARAM" (8 header bytes plus 22 characters of text), so a zero
        // byte lands inside the first tag while the length field still counts the whole text.
        auto b = stateBlock ("<KelvoAmpOneKnob><PARAM id=\"gain\" value=\"9.0\"/></KelvoAmpOneKnob>");
        b[30] = 0;
        add ("zero-byte-inside", b);
    }
    return seeds;
}

// Returns a changed copy and leaves the input as it is; each call makes exactly one of seven kinds
// of edit, chosen with equal odds.
std::vector<std::uint8_t> mutate (const std::vector<std::uint8_t>& bytes, juce::Random& random)
{
    // Pieces of markup, entities and numbers that are likely to push a reader down rare paths.
    static const std::array<const char*, 24> tokens = { "<",
                                                        ">",
                                                        "/>",
                                                        "</",
                                                        "\"",
                                                        "'",
                                                        "=",
                                                        "&",
                                                        "&amp;",
                                                        "&#",
                                                        "&#x",
                                                        ";",
                                                        "<!--",
                                                        "-->",
                                                        "<![CDATA[",
                                                        "]]>",
                                                        "<?",
                                                        "?>",
                                                        "<!DOCTYPE x [<!ENTITY a \"&xa;\">]>",
                                                        "<a>",
                                                        "nan",
                                                        "-inf",
                                                        "1e39",
                                                        "<PARAM id=\"gain\" value=\"" };

    auto out = bytes;
    // Picks from 0 to size inclusive, so an insert can land at the very end and a truncation can
    // keep the whole block.
    auto position = [&out, &random]
    { return static_cast<size_t> (random.nextInt (static_cast<int> (out.size()) + 1)); };

    switch (random.nextInt (7))
    {
        case 0: // flip a byte
            if (!out.empty())
                out[position() % out.size()] ^= static_cast<std::uint8_t> (1 + random.nextInt (255));
            break;
        case 1: // insert a token
        {
            const std::string token = tokens[static_cast<size_t> (random.nextInt (static_cast<int> (tokens.size())))];
            out.insert (out.begin() + static_cast<long> (position()), token.begin(), token.end());
            break;
        }
        case 2: // cut a run
        {
            const auto start = position();
            // The length is clamped to what remains after start, so the erase stays in range; a
            // start at the end removes nothing.
            const auto length = std::min (out.size() - start, static_cast<size_t> (random.nextInt (64)));
            out.erase (out.begin() + static_cast<long> (start), out.begin() + static_cast<long> (start + length));
            break;
        }
        case 3: // copy a run elsewhere
        {
            const auto start = position();
            const auto length = std::min (out.size() - start, static_cast<size_t> (random.nextInt (256)));
            // The run is copied out first, because inserting a range of the same vector into
            // itself would invalidate the source iterators.
            const std::vector<std::uint8_t> run (out.begin() + static_cast<long> (start),
                                                 out.begin() + static_cast<long> (start + length));
            out.insert (out.begin() + static_cast<long> (position()), run.begin(), run.end());
            break;
        }
        case 4: // truncate
            // The new size is never larger than the old one, so this only ever shortens the block.
            out.resize (position());
            break;
        case 5: // a new length field
        {
            const std::uint32_t lengths[] = { 0u,
                                              1u,
                                              0x7fffffffu,
                                              0x80000000u,
                                              0xffffffffu,
                                              static_cast<std::uint32_t> (out.size()),
                                              static_cast<std::uint32_t> (random.nextInt (1 << 16)) };
            // The out.size() choice claims the whole block, header included, which is 8 more bytes
            // than there are after the header; blocks under 8 bytes are not changed.
            putLength (out, lengths[random.nextInt (7)]);
            break;
        }
        default: // a special number in place of the first digit run after a random place
        {
            const auto start = position();
            auto digit = std::find_if (out.begin() + static_cast<long> (start), out.end(),
                                       [] (std::uint8_t c) { return c >= '0' && c <= '9'; });
            if (digit == out.end())
                break;
            // The run is digits and dots only, so in value="9.0" all of 9.0 is replaced; a sign in
            // front stays, so "-3" can become "--inf".
            auto end =
                std::find_if (digit, out.end(), [] (std::uint8_t c) { return !((c >= '0' && c <= '9') || c == '.'); });
            const std::string numbers[] = { "nan", "inf", "-inf", "1e39", "-1e39", "1e-45", "99999999999", "-0" };
            const std::string number = numbers[random.nextInt (8)];
            // erase returns the place where the run began, and the new number goes in there.
            const auto at = out.erase (digit, end);
            out.insert (at, number.begin(), number.end());
            break;
        }
    }
    return out;
}

//==============================================================================
StateRestoreCheck::StateRestoreCheck()
    : processor (std::make_unique<AmpOneKnobProcessor>())
{
}

StateRestoreCheck::~StateRestoreCheck() = default;

// Returns an empty string when all checks pass; otherwise the first failure, naming the parameter
// where there is one.
std::string StateRestoreCheck::check (const std::uint8_t* data, std::size_t size)
{
    auto& p = *processor;
    // Starting from the defaults every time makes one input's result independent of the one
    // before, and gives the header-less check below something to compare against.
    for (auto* parameter : p.getParameters())
        parameter->setValueNotifyingHost (parameter->getDefaultValue());

    // setStateInformation takes an int, so sizes above INT_MAX are clamped instead of wrapping to
    // a negative value.
    const int sizeInBytes = static_cast<int> (std::min (size, static_cast<std::size_t> (INT_MAX)));
    p.setStateInformation (size > 0 ? data : nullptr, sizeInBytes);

    for (auto* parameter : p.getParameters())
    {
        // Each parameter is treated as a ranged parameter so its plain value and range can be
        // read.
        auto* ranged = static_cast<juce::RangedAudioParameter*> (parameter);
        const float normalised = ranged->getValue();
        const float plain = ranged->convertFrom0to1 (normalised);
        const auto& range = ranged->getNormalisableRange();
        const auto what = ranged->paramID.toStdString() + " = " + std::to_string (plain);

        if (!std::isfinite (normalised) || normalised < 0.0f || normalised > 1.0f)
            return "normalised value outside [0, 1]: " + what;
        if (!std::isfinite (plain) || plain < range.start || plain > range.end)
            return "value outside its range: " + what;
        // Counts steps from the range start: with start 0, interval 0.5 and a value of 1.25 the
        // count is 2.5, which fails; with an interval of 0 the count is infinite or NaN, the
        // comparison is false, and continuous parameters pass.
        const double steps = (static_cast<double> (plain) - range.start) / range.interval;
        if (std::abs (steps - std::round (steps)) > 1e-3)
            return "value off its step: " + what;
    }

    // Beyond the parameters, every value the processor derives for playing must also be finite.
    const auto controls = p.readControls();
    for (double v : { controls.input, controls.gain, controls.character, controls.focus, controls.boost, controls.feel,
                      controls.bass, controls.mid, controls.treble, controls.gate, controls.volume })
        if (!std::isfinite (v))
            return "a control is not finite";

    // memcpy reads the first four bytes without an unaligned access; under 4 bytes they stay zero,
    // and those sizes already count as having no header.
    std::uint32_t first4 = 0;
    if (size >= 4)
        std::memcpy (&first4, data, 4);
    // An input with no room for text or without the magic must not change anything, so every
    // parameter must still equal its default exactly.
    if (size <= 8 || juce::ByteOrder::littleEndianInt (&first4) != magic)
        for (auto* parameter : p.getParameters())
            if (parameter->getValue() != parameter->getDefaultValue())
                return "a block without the header changed a parameter";

    // What the processor saves is what it plays: restored from the defaults, it gives the same values.
    std::vector<float> values;
    for (auto* parameter : p.getParameters())
        values.push_back (parameter->getValue());
    // Round trip: save, reset to the defaults, restore from the saved bytes, then compare each
    // value exactly with what was there before saving.
    juce::MemoryBlock saved;
    p.getStateInformation (saved);
    for (auto* parameter : p.getParameters())
        parameter->setValueNotifyingHost (parameter->getDefaultValue());
    p.setStateInformation (saved.getData(), static_cast<int> (saved.getSize()));
    for (int i = 0; i < p.getParameters().size(); ++i)
        if (p.getParameters()[i]->getValue() != values[static_cast<size_t> (i)])
            return "the saved state restores another " + p.getParameters()[i]->getName (32).toStdString();

    return {};
}

} // namespace kelvo::fuzz
