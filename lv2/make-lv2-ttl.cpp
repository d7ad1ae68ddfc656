// Writes the LV2 bundle's description (manifest.ttl, the plug-ins' ports, the factory presets) from the parameter
// table and the factory program list, so the LV2 and the VST 3 cannot tell different stories.
//
//   make-lv2-ttl <bundle directory> <binary file name> <minor version> <micro version>

#include "KelvoAmpLv2Bundle.h"

#include "oneknob/KelvoAmpOneKnobParameters.h"
#include "oneknob/KelvoAmpOneKnobPrograms.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

namespace
{

constexpr const char* descriptionFile = "kelvo-amp-one-knob.ttl";
constexpr const char* presetsFile = "presets.ttl";

constexpr const char* prefixes = "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
                                 "@prefix foaf: <http://xmlns.com/foaf/0.1/> .\n"
                                 "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                                 "@prefix pprops: <http://lv2plug.in/ns/ext/port-props#> .\n"
                                 "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
                                 "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
                                 "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n\n";

/** The shortest decimal text that reads back as exactly this float, always with a decimal point or an exponent, so
    that Turtle reads it as a number with a fraction rather than an integer. */
std::string number (float value)
{
    char text[32];
    const auto result = std::to_chars (text, text + sizeof (text), value);
    std::string s (text, result.ptr);
    if (s.find_first_of (".e") == std::string::npos)
        s += ".0";
    return s;
}

/** A Turtle string literal. */
std::string quoted (const std::string& text)
{
    std::string s = "\"";
    for (const char c : text)
    {
        if (c == '"' || c == '\\')
            s += '\\';
        s += c;
    }
    return s + "\"";
}

/** The LV2 unit of a parameter's label; a label the units extension does not know stops the build. */
std::string unitOf (const morvane::KelvoAmpParameter& parameter)
{
    const std::string label = parameter.unit;
    if (label.empty())
        return {};
    if (label == "dB")
        return "units:db";
    if (label == "%")
        return "units:pc";
    throw std::runtime_error (std::string ("no LV2 unit for the label \"") + label + "\" of " + parameter.id);
}

/** The number of values a parameter's range holds: its steps plus one; 0 when that is not a whole number. */
long rangeSteps (const morvane::KelvoAmpParameter& parameter)
{
    const double steps = (static_cast<double> (parameter.maximum) - parameter.minimum) / parameter.step;
    const double whole = std::round (steps);
    return std::abs (steps - whole) < 1e-4 ? static_cast<long> (whole) + 1 : 0;
}

/** A short, stable form of a program's name for its preset's URI: lower-case letters and digits, dashes between. */
std::string slug (const char* name)
{
    std::string s;
    for (const char* p = name; *p != '\0'; ++p)
    {
        const char c = *p;
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            s += c;
        else if (c >= 'A' && c <= 'Z')
            s += static_cast<char> (c - 'A' + 'a');
        else if (!s.empty() && s.back() != '-')
            s += '-';
    }
    while (!s.empty() && s.back() == '-')
        s.pop_back();
    return s;
}

std::string controlPort (const morvane::KelvoAmpParameter& parameter, size_t index)
{
    std::ostringstream out;
    out << "[\n"
        << "        a lv2:InputPort, lv2:ControlPort ;\n"
        << "        lv2:index " << index << " ;\n"
        << "        lv2:symbol " << quoted (parameter.id) << " ;\n"
        << "        lv2:name " << quoted (parameter.name) << " ;\n"
        << "        lv2:default " << number (parameter.defaultValue) << " ;\n"
        << "        lv2:minimum " << number (parameter.minimum) << " ;\n"
        << "        lv2:maximum " << number (parameter.maximum);
    if (const auto unit = unitOf (parameter); !unit.empty())
        out << " ;\n        units:unit " << unit;
    // Hosts step a knob by rangeSteps; the plug-in snaps whatever value arrives to the step itself.
    if (const long steps = rangeSteps (parameter); steps > 1)
        out << " ;\n        pprops:rangeSteps " << steps;
    if (parameter.step == 1.0f && std::floor (parameter.minimum) == parameter.minimum)
        out << " ;\n        lv2:portProperty lv2:integer";
    out << "\n    ]";
    return out.str();
}

std::string audioPort (const kelvo::lv2::AudioPort& port, std::uint32_t index, bool input)
{
    std::ostringstream out;
    out << "[\n"
        << "        a lv2:AudioPort, " << (input ? "lv2:InputPort" : "lv2:OutputPort") << " ;\n"
        << "        lv2:index " << index << " ;\n"
        << "        lv2:symbol " << quoted (port.symbol) << " ;\n"
        << "        lv2:name " << quoted (port.name) << "\n"
        << "    ]";
    return out.str();
}

std::string description (int minorVersion, int microVersion)
{
    std::ostringstream out;
    out << prefixes;
    for (const auto& variant : kelvo::lv2::variants)
    {
        out << "<" << variant.uri << ">\n"
            << "    a lv2:Plugin, lv2:SimulatorPlugin, doap:Project ;\n"
            << "    doap:name " << quoted (variant.name) << " ;\n"
            << "    doap:maintainer [ foaf:name " << quoted (kelvo::lv2::maintainer) << " ] ;\n"
            << "    lv2:minorVersion " << minorVersion << " ;\n"
            << "    lv2:microVersion " << microVersion << " ;\n"
            << "    lv2:optionalFeature lv2:hardRTCapable ;\n"
            << "    lv2:port ";
        const auto table = morvane::kelvoAmpParameters();
        for (size_t i = 0; i < table.size(); ++i)
            out << controlPort (table[i], i) << " , ";
        for (int c = 0; c < variant.numInputs; ++c)
            out << audioPort (variant.inputs[static_cast<size_t> (c)], variant.inputPort (c), true) << " , ";
        for (int c = 0; c < variant.numOutputs; ++c)
            out << audioPort (variant.outputs[static_cast<size_t> (c)], variant.outputPort (c), false)
                << (c + 1 < variant.numOutputs ? " , " : " .\n\n");
    }
    return out.str();
}

/** Each factory program as a preset of each variant: its name, its description and the plain value of every
    parameter, snapped as the VST 3 parameter snaps it when the program is chosen. */
std::string presets (const std::vector<morvane::KelvoAmpOneKnobPreset>& programs)
{
    std::ostringstream out;
    out << prefixes;
    for (const auto& variant : kelvo::lv2::variants)
    {
        for (const auto& program : programs)
        {
            out << "<" << variant.presetBase << slug (program.name) << ">\n"
                << "    a pset:Preset ;\n"
                << "    lv2:appliesTo <" << variant.uri << "> ;\n"
                << "    rdfs:label " << quoted (program.name) << " ;\n"
                << "    rdfs:comment " << quoted (program.description) << " ;\n"
                << "    lv2:port ";
            const auto table = morvane::kelvoAmpParameters();
            for (size_t i = 0; i < table.size(); ++i)
            {
                const float plain = table[i].snap (static_cast<float> (table[i].plainFrom (program.controls)));
                out << "[\n        lv2:symbol " << quoted (table[i].id) << " ;\n        pset:value " << number (plain)
                    << "\n    ]" << (i + 1 < table.size() ? " , " : " .\n\n");
            }
        }
    }
    return out.str();
}

std::string manifest (const std::string& binary, const std::vector<morvane::KelvoAmpOneKnobPreset>& programs)
{
    std::ostringstream out;
    out << prefixes;
    for (const auto& variant : kelvo::lv2::variants)
        out << "<" << variant.uri << ">\n"
            << "    a lv2:Plugin ;\n"
            << "    lv2:binary <" << binary << "> ;\n"
            << "    rdfs:seeAlso <" << descriptionFile << "> .\n\n";
    for (const auto& variant : kelvo::lv2::variants)
        for (const auto& program : programs)
            out << "<" << variant.presetBase << slug (program.name) << ">\n"
                << "    a pset:Preset ;\n"
                << "    lv2:appliesTo <" << variant.uri << "> ;\n"
                << "    rdfs:seeAlso <" << presetsFile << "> .\n\n";
    return out.str();
}

void write (const std::filesystem::path& path, const std::string& text)
{
    std::ofstream file (path, std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    if (!file)
        throw std::runtime_error ("cannot write " + path.string());
}

} // namespace

int main (int argc, char** argv)
{
    if (argc != 5)
    {
        std::cerr << "usage: make-lv2-ttl <bundle directory> <binary file name> <minor version> <micro version>\n";
        return 2;
    }

    try
    {
        const std::filesystem::path bundle = argv[1];
        const std::string binary = argv[2];
        const int minorVersion = std::stoi (argv[3]);
        const int microVersion = std::stoi (argv[4]);
        const auto programs = morvane::kelvoAmpOneKnobPrograms();

        std::set<std::string> slugs;
        for (const auto& program : programs)
            if (!slugs.insert (slug (program.name)).second)
                throw std::runtime_error (std::string ("two programs share the preset URI of \"") + program.name +
                                          "\"");

        std::filesystem::create_directories (bundle);
        write (bundle / "manifest.ttl", manifest (binary, programs));
        write (bundle / descriptionFile, description (minorVersion, microVersion));
        write (bundle / presetsFile, presets (programs));
    }
    catch (const std::exception& e)
    {
        std::cerr << "make-lv2-ttl: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
