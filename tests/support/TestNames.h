#pragma once

// Names for the cases of parameterised tests. GoogleTest takes only letters, digits and underscores in a case's
// name, and the name must be the same in every run, so that a failure reads the same in every log.

#include <cctype>
#include <cmath>
#include <locale>
#include <sstream>
#include <string>
#include <string_view>

namespace kelvo::test
{

/** A test name from free text: letters and digits stay, every other run of characters becomes one underscore and
    none is left at either end ("8.5 Mark IIC+" gives "8_5_Mark_IIC", "7 JCM800" gives "7_JCM800"). */
inline std::string testName (std::string_view text)
{
    std::string name;
    bool gap = false;
    for (const char ch : text)
    {
        if (std::isalnum (static_cast<unsigned char> (ch)) != 0)
        {
            if (gap && !name.empty())
                name += '_';
            name += ch;
            gap = false;
        }
        else
        {
            gap = true;
        }
    }
    return name;
}

/** A number as part of a test name, to six significant digits: the sign as "Minus", the decimal point as an
    underscore ("4_5", "Minus2", "96000", "Minus0", "1eMinus30"), and "NaN", "Infinity" or "MinusInfinity". */
inline std::string numberName (double value)
{
    if (std::isnan (value))
        return "NaN";
    const std::string sign = std::signbit (value) ? "Minus" : "";
    if (std::isinf (value))
        return sign + "Infinity";

    std::ostringstream text;
    text.imbue (std::locale::classic());
    text << std::fabs (value);
    std::string name = sign;
    for (const char ch : text.str())
    {
        if (ch == '.')
            name += '_';
        else if (ch == '-')
            name += "Minus";
        else if (ch != '+')
            name += ch;
    }
    return name;
}

} // namespace kelvo::test
