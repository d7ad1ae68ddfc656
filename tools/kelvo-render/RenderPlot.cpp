/*
 * Draws the analysis of renders as images: one detailed picture per render, and one sheet that
 * compares several renders side by side. Both are built from the helpers in the anonymous
 * namespace. Each spectrum goes through spectrumDb, which smooths a render's per-bin power onto
 * log-spaced plot frequencies. SpectrumAxes then maps it into a panel, levels over time are
 * reduced to one value per pixel column, and automation curves are laid over the level panel. The
 * sheet gives every panel one shared dB top from spectrumTopDb so the panels compare directly, and
 * it ends with a level-matched overlay of all outputs. writePng saves a finished image through
 * writeWholeFile.
 */
#include "RenderPlot.h"

#include "RenderOptions.h"
#include "SignalAnalysis.h"
#include "WholeFile.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace kelvo::render
{

namespace
{

// A dark amp-panel look: the DI in cool grey, the amp in warm amber.
const juce::Colour background (0xff16171b);
const juce::Colour panelFill (0xff1f2127);
const juce::Colour gridLine (0xff30333b);
const juce::Colour axisText (0xff8c929c);
const juce::Colour titleText (0xffe8e6e1);
// The input and output colours are shared by the curves and by drawLegend, so the legend swatches
// match the lines they name.
const juce::Colour inputColour (0xff7f8fa6);
const juce::Colour outputColour (0xfff2a93b);
const juce::Colour automationColour (0xff4fc3b0);

// lowestHz and highestHz bound the span passed to logFrequencies; highestHz is also capped at
// Nyquist in plotFrequencies.
constexpr double lowestHz = 20.0;
constexpr double highestHz = 20000.0;
// The number of log-spaced frequencies requested for every spectrum curve.
constexpr int spectrumPoints = 400;
constexpr double smoothingOctaves = 1.0 / 6.0;
// How far the spectrum scale reaches below its top: a top of 0 dB gives a panel from 0 to -90 dB.
constexpr double spectrumRangeDb = 90.0;
// The bottom of every level plot, with 0 dBFS at the top; anything quieter is clamped onto this
// line.
constexpr double levelFloorDb = -60.0;

juce::Font font (float height, bool bold = false)
{
    return juce::Font (height, bold ? juce::Font::bold : juce::Font::plain);
}

std::string figure (double db)
{
    // Values at or below -139 print as -inf, which catches the -140 defaults of RenderAnalysis for
    // silent signals.
    if (db <= -139.0)
        return "-inf";
    // One decimal, so -12.345 prints as -12.3.
    char text[32];
    std::snprintf (text, sizeof (text), "%.1f", db);
    return text;
}

/** The frequencies drawn: 20 Hz up to 20 kHz or the input's Nyquist frequency, whichever is lower. */
std::vector<double> plotFrequencies (double sampleRateHz)
{
    // At 32 kHz, for example, the upper bound handed on is 16 kHz rather than 20 kHz.
    return logFrequencies (lowestHz, std::min (highestHz, 0.5 * sampleRateHz), spectrumPoints);
}

// Smooths one power spectrum of a render (input or output) into 1/6-octave dB values at the plot
// frequencies. drawSpectrumCurve indexes the result by the same positions as the frequencies.
std::vector<double> spectrumDb (const std::vector<double>& power, const RenderAnalysis& render)
{
    const auto frequencies = plotFrequencies (render.sampleRateHz);
    return smoothedSpectrumDb (power, render.sampleRateHz, render.fftSize, frequencies, smoothingOctaves);
}

/** The top of the dB scale: the loudest smoothed value of any render, rounded up to 10 dB. */
double spectrumTopDb (std::span<const RenderAnalysis> renders)
{
    // Starts below any real value so the first one wins. A loudest value of -13.2 dB becomes
    // ceil(-1.32) * 10 = -10. With no renders at all, -200 is clamped up to -60.
    double top = -200.0;
    for (const auto& render : renders)
    {
        // Input and output both count, so neither curve is cut off at the top of the scale.
        for (double db : spectrumDb (render.inputPower, render))
            top = std::max (top, db);
        for (double db : spectrumDb (render.outputPower, render))
            top = std::max (top, db);
    }
    // Silence or near-silence still gets a scale on which its floor shows.
    return std::clamp (std::ceil (top / 10.0) * 10.0, -60.0, 20.0);
}

/** Maps frequency and dB into a panel. */
struct SpectrumAxes
{
    // The panel rectangle in image pixels; x and y map values into it.
    juce::Rectangle<float> area;
    double lowHz;
    double highHz;
    double topDb;
    double bottomDb;

    float x (double hz) const
    {
        // Log mapping: lowHz lands on the left edge and highHz on the right. With 20 Hz to 20 kHz,
        // about 632 Hz (their geometric mean) lands exactly halfway.
        const double t = std::log (hz / lowHz) / std::log (highHz / lowHz);
        return area.getX() + static_cast<float> (t) * area.getWidth();
    }
    float y (double db) const
    {
        // Linear in dB, from topDb at the top edge to bottomDb at the bottom. Values outside that
        // range are clamped, so a deep null draws along the bottom instead of below the panel.
        const double t = (topDb - std::clamp (db, bottomDb, topDb)) / (topDb - bottomDb);
        return area.getY() + static_cast<float> (t) * area.getHeight();
    }
};

// Fills the panel, then draws the log frequency grid and the dB lines. allLabels selects the dense
// labels; otherwise only decades and every 20 dB are labelled, for the small sheet panels.
void drawSpectrumGrid (juce::Graphics& g, const SpectrumAxes& axes, float labelHeight, bool allLabels)
{
    g.setColour (panelFill);
    g.fillRect (axes.area);

    static constexpr double gridHz[] = { 20,   30,   40,   50,   60,   70,   80,    90,   100,  200,
                                         300,  400,  500,  600,  700,  800,  900,   1000, 2000, 3000,
                                         4000, 5000, 6000, 7000, 8000, 9000, 10000, 20000 };
    static constexpr double labelledHz[] = { 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000 };
    static constexpr double sparseHz[] = { 100, 1000, 10000 };

    for (double hz : gridHz)
    {
        // Lines outside the axis span are skipped, so a lower top frequency simply drops the upper
        // lines.
        if (hz < axes.lowHz || hz > axes.highHz)
            continue;
        const bool decade = hz == 100 || hz == 1000 || hz == 10000;
        g.setColour (decade ? gridLine.brighter (0.25f) : gridLine);
        g.drawVerticalLine (juce::roundToInt (axes.x (hz)), axes.area.getY(), axes.area.getBottom());
    }

    g.setFont (font (labelHeight));
    g.setColour (axisText);
    auto label = [&] (double hz)
    {
        if (hz < axes.lowHz || hz > axes.highHz)
            return;
        // Thousands are written with a k and no decimals: 2000 gives 2k, 500 stays 500.
        const auto text = hz >= 1000 ? juce::String (hz / 1000.0, 0) + "k" : juce::String (hz, 0);
        const float x = axes.x (hz);
        // Each label is centred under its grid line, in a 60-pixel-wide box just below the panel.
        g.drawText (text, juce::Rectangle<float> (x - 30.0f, axes.area.getBottom() + 2.0f, 60.0f, labelHeight + 2.0f),
                    juce::Justification::centredTop);
    };
    if (allLabels)
        for (double hz : labelledHz)
            label (hz);
    else
        for (double hz : sparseHz)
            label (hz);

    // Lines come every 10 dB in both modes; only the labels thin out, to every 20 dB, in sparse
    // mode.
    const double dbStep = allLabels ? 10.0 : 20.0;
    // Walks down from the top, and the 1e-9 tolerance keeps the bottom line despite floating-point
    // drift. With a top of 0 and a bottom of -90 this draws ten lines, 0 to -90.
    for (double db = axes.topDb; db >= axes.bottomDb - 1e-9; db -= 10.0)
    {
        const float y = axes.y (db);
        g.setColour (gridLine);
        g.drawHorizontalLine (juce::roundToInt (y), axes.area.getX(), axes.area.getRight());
        // The lowest label would collide with the first frequency label.
        if (std::fmod (axes.topDb - db, dbStep) < 1e-9 && db > axes.bottomDb + 1e-9)
        {
            g.setColour (axisText);
            g.drawText (
                juce::String (db, 0),
                juce::Rectangle<float> (axes.area.getX() - 46.0f, y - labelHeight * 0.6f, 42.0f, labelHeight * 1.2f),
                juce::Justification::centredRight);
        }
    }
}

// Joins the points in order into one path, with db[i] plotted at frequencies[i]. With fill, the
// area under the curve is filled before the line is stroked, so the line stays on top.
void drawSpectrumCurve (juce::Graphics& g, const SpectrumAxes& axes, const std::vector<double>& frequencies,
                        const std::vector<double>& db, juce::Colour colour, float thickness, bool fill)
{
    juce::Path curve;
    for (size_t i = 0; i < frequencies.size(); ++i)
    {
        const juce::Point<float> point (axes.x (frequencies[i]), axes.y (db[i]));
        if (i == 0)
            curve.startNewSubPath (point);
        else
            curve.lineTo (point);
    }

    if (fill)
    {
        juce::Path area (curve);
        // Dropping from the last point to the panel bottom and running back to the first point's x
        // closes the area under the curve.
        area.lineTo (axes.x (frequencies.back()), axes.area.getBottom());
        area.lineTo (axes.x (frequencies.front()), axes.area.getBottom());
        area.closeSubPath();
        // The gradient runs vertically from the panel top to its bottom, strong above and nearly
        // clear below, whatever the curve's height.
        g.setGradientFill (juce::ColourGradient (colour.withAlpha (0.35f), 0.0f, axes.area.getY(),
                                                 colour.withAlpha (0.03f), 0.0f, axes.area.getBottom(), false));
        g.fillPath (area);
    }

    g.setColour (colour);
    g.strokePath (curve, juce::PathStrokeType (thickness, juce::PathStrokeType::curved));
}

/** Level over time, reduced to the loudest window per pixel column. */
void drawLevelCurve (juce::Graphics& g, juce::Rectangle<float> area, const std::vector<double>& levelDb,
                     double windowSeconds, double totalSeconds, juce::Colour colour, float thickness)
{
    // An empty level list or a zero-length file draws nothing; the check also keeps the division
    // by totalSeconds below away from zero.
    if (levelDb.empty() || totalSeconds <= 0.0)
        return;

    // One bucket per whole pixel of width, with at least one bucket; -200 marks a column that no
    // window reached.
    const int columns = std::max (1, static_cast<int> (area.getWidth()));
    std::vector<double> columnDb (static_cast<size_t> (columns), -200.0);
    for (size_t i = 0; i < levelDb.size(); ++i)
    {
        // Each window is placed by its centre, as a fraction of the file. With 0.05 s windows in a
        // 10 s file, window 9 centres at 0.475 s, so t is 0.0475, which is column 47 of 1000.
        const double t = (static_cast<double> (i) + 0.5) * windowSeconds / totalSeconds;
        const int column = std::clamp (static_cast<int> (t * columns), 0, columns - 1);
        // When several windows share a column the loudest wins, so short peaks survive the
        // reduction.
        columnDb[static_cast<size_t> (column)] = std::max (columnDb[static_cast<size_t> (column)], levelDb[i]);
    }

    juce::Path curve;
    bool started = false;
    int points = 0;
    juce::Point<float> lastPoint;
    for (int column = 0; column < columns; ++column)
    {
        const double db = columnDb[static_cast<size_t> (column)];
        if (db < -199.0)
            continue; // no window ends in this column
        const float x = area.getX() + static_cast<float> (column) + 0.5f;
        // Same mapping as the grid: 0 dB at the top and levelFloorDb at the bottom, so -30 dB
        // lands halfway down.
        const double t = (0.0 - std::clamp (db, levelFloorDb, 0.0)) / (0.0 - levelFloorDb);
        const float y = area.getY() + static_cast<float> (t) * area.getHeight();
        if (!started)
            curve.startNewSubPath (x, y);
        else
            curve.lineTo (x, y);
        started = true;
        ++points;
        lastPoint = { x, y };
    }
    g.setColour (colour);
    if (points == 1) // a file shorter than one window: a dot rather than nothing
        g.fillEllipse (juce::Rectangle<float> (3.0f * thickness, 3.0f * thickness).withCentre (lastPoint));
    else
        g.strokePath (curve, juce::PathStrokeType (thickness, juce::PathStrokeType::curved));
}

// Fills the level panel, draws dB lines from 0 down to the floor, then draws vertical time ticks.
// allLabels gives 12 dB steps and time labels; otherwise lines come every 30 dB and the time ticks
// are unlabelled.
void drawLevelGrid (juce::Graphics& g, juce::Rectangle<float> area, double totalSeconds, float labelHeight,
                    bool allLabels)
{
    g.setColour (panelFill);
    g.fillRect (area);
    g.setFont (font (labelHeight));

    // Dense mode gives 0, -12, -24, -36, -48 and -60; sparse mode gives 0, -30 and -60.
    for (double db = 0.0; db >= levelFloorDb; db -= allLabels ? 12.0 : 30.0)
    {
        // db / levelFloorDb runs from 0 at the top to 1 at the floor.
        const float y = area.getY() + static_cast<float> (db / levelFloorDb) * area.getHeight();
        g.setColour (gridLine);
        g.drawHorizontalLine (juce::roundToInt (y), area.getX(), area.getRight());
        if (allLabels && db <= levelFloorDb)
            continue; // leaves room for the first time label
        g.setColour (axisText);
        g.drawText (juce::String (db, 0),
                    juce::Rectangle<float> (area.getX() - 46.0f, y - labelHeight * 0.6f, 42.0f, labelHeight * 1.2f),
                    juce::Justification::centredRight);
    }

    if (totalSeconds <= 0.0)
        return;

    // A tick about every 80 pixels, on a round number of seconds.
    const double wanted = totalSeconds * 80.0 / area.getWidth();
    // The first candidate at least as long as wanted is chosen, and 600 s is kept if none is. For
    // 30 s over 1040 pixels, wanted is about 2.3 s, so the ticks come every 5 s.
    double step = 600.0;
    for (double candidate : { 0.1, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0, 15.0, 30.0, 60.0, 120.0, 300.0, 600.0 })
        if (candidate >= wanted)
        {
            step = candidate;
            break;
        }

    // Ticks run from 0 through the end of the file, and the tolerance keeps a tick that lands
    // exactly on the last second.
    for (double t = 0.0; t <= totalSeconds + 1e-9; t += step)
    {
        const float x = area.getX() + static_cast<float> (t / totalSeconds) * area.getWidth();
        g.setColour (gridLine);
        g.drawVerticalLine (juce::roundToInt (x), area.getY(), area.getBottom());
        if (allLabels)
        {
            g.setColour (axisText);
            // Sub-second steps show one decimal, such as 0.5 s; whole-second steps show none.
            g.drawText (juce::String (t, step < 1.0 ? 1 : 0) + " s",
                        juce::Rectangle<float> (x - 30.0f, area.getBottom() + 2.0f, 60.0f, labelHeight + 2.0f),
                        juce::Justification::centredTop);
        }
    }
}

/** The breakpoint curves of the automated parameters over the level plot, each scaled from its parameter's minimum
    (bottom) to its maximum (top), named with that range at its right end. */
void drawAutomation (juce::Graphics& g, juce::Rectangle<float> area, std::span<const ParameterAutomation> automations,
                     double totalSeconds, float labelHeight)
{
    // With no time span there is nothing to map onto, and the x mapping below would divide by
    // zero.
    if (totalSeconds <= 0.0)
        return;
    g.setFont (font (labelHeight));
    // Range labels stack downward from the top right, one row per automated parameter.
    float labelY = area.getY() + 2.0f;
    for (const auto& automation : automations)
    {
        const auto& info = *automation.info;
        auto y = [&] (double value)
        {
            // Each curve uses its own parameter's range, so a value halfway between minimum and
            // maximum sits halfway up the panel, whatever the units. Values and times outside the
            // range are clamped to the panel edges.
            const double t = (value - info.minimum) / (info.maximum - info.minimum);
            return area.getBottom() - static_cast<float> (std::clamp (t, 0.0, 1.0)) * area.getHeight();
        };
        auto x = [&] (double seconds)
        { return area.getX() + static_cast<float> (std::clamp (seconds / totalSeconds, 0.0, 1.0)) * area.getWidth(); };

        // Held before the first point and after the last, straight between them; a jump is a vertical step.
        juce::Path curve;
        curve.startNewSubPath (area.getX(), y (automation.points.front().value));
        for (const auto& point : automation.points)
            curve.lineTo (x (point.timeSeconds), y (point.value));
        curve.lineTo (area.getRight(), y (automation.points.back().value));
        g.setColour (automationColour);
        g.strokePath (curve, juce::PathStrokeType (1.6f));

        // unit is a C string: an empty one adds nothing, otherwise a space and the unit follow the
        // range.
        const auto unit = *info.unit != '\0' ? std::string (" ") + info.unit : std::string();
        const auto text =
            std::string (info.id) + " " + formatNumber (info.minimum) + " to " + formatNumber (info.maximum) + unit;
        g.drawText (juce::String::fromUTF8 (text.c_str()),
                    juce::Rectangle<float> (area.getRight() - 220.0f, labelY, 216.0f, labelHeight + 2.0f),
                    juce::Justification::centredRight);
        labelY += labelHeight + 2.0f;
    }
}

// Draws a swatch and a name for input, then for output, left to right. Each entry consumes area
// through removeFromLeft, with a width taken from its measured text plus padding, so the next
// entry starts where the last one ended.
void drawLegend (juce::Graphics& g, juce::Rectangle<float> area, float textHeight)
{
    g.setFont (font (textHeight));
    auto entry = [&] (juce::Colour colour, const juce::String& text)
    {
        g.setColour (colour);
        g.fillRoundedRectangle (area.removeFromLeft (22.0f).withSizeKeepingCentre (22.0f, 4.0f), 2.0f);
        area.removeFromLeft (6.0f);
        g.setColour (titleText);
        const float width = static_cast<float> (font (textHeight).getStringWidth (text)) + 18.0f;
        g.drawText (text, area.removeFromLeft (width), juce::Justification::centredLeft);
    };
    entry (inputColour, "input (DI)");
    entry (outputColour, "output");
}

/** Every render's output spectrum on one chart, each moved by its own RMS level to 0 dB so the curves compare the
    tone of the programs rather than their loudness; one colour per render, named in a legend beside the chart. */
void drawLevelMatchedOverlay (juce::Graphics& g, juce::Rectangle<float> cell, std::span<const RenderAnalysis> renders)
{
    // An empty list would leave renders.front() below with no element.
    if (renders.empty())
        return;
    auto inner = cell.reduced (10.0f);
    g.setColour (titleText);
    g.setFont (font (17.0f, true));
    g.drawText ("All programs level-matched: output spectrum minus its RMS level (dB, 1/6 octave)",
                inner.removeFromTop (24.0f), juce::Justification::centredLeft);
    inner.removeFromTop (6.0f);

    // The legend takes a 300-pixel strip on the right. The rest, trimmed for dB labels at the left
    // and frequency labels below, is the chart.
    auto legend = inner.removeFromRight (300.0f);
    auto plotArea = inner.withTrimmedLeft (36.0f).withTrimmedRight (20.0f).withTrimmedBottom (22.0f);

    std::vector<std::vector<double>> curves;
    double top = -200.0;
    for (const auto& render : renders)
    {
        auto db = spectrumDb (render.outputPower, render);
        for (auto& value : db)
        {
            // Subtracting the RMS level in dBFS lifts quiet programs and lowers loud ones; an
            // output at -20 dBFS RMS has its whole curve raised by 20 dB.
            value -= render.outputRmsDbfs;
            top = std::max (top, value);
        }
        curves.push_back (std::move (db));
    }
    // The top is rounded up to 10 dB and kept between -60 and 60, and the chart always spans the
    // 60 dB below it.
    top = std::clamp (std::ceil (top / 10.0) * 10.0, -60.0, 60.0);

    const auto frequencies = plotFrequencies (renders.front().sampleRateHz);
    const SpectrumAxes axes{ plotArea, frequencies.front(), frequencies.back(), top, top - 60.0 };
    drawSpectrumGrid (g, axes, 12.0f, true);
    g.setColour (axisText);
    g.setFont (font (12.0f));
    g.drawText ("Hz", juce::Rectangle<float> (plotArea.getRight() - 30.0f, plotArea.getBottom() + 16.0f, 30.0f, 14.0f),
                juce::Justification::centredRight);

    g.setFont (font (14.0f));
    legend.removeFromTop (4.0f);
    for (size_t i = 0; i < renders.size(); ++i)
    {
        // Hues are spread evenly round the colour wheel by index: with 8 renders, render 2 gets
        // hue 0.25.
        const auto colour =
            juce::Colour::fromHSV (static_cast<float> (i) / static_cast<float> (renders.size()), 0.65f, 0.95f, 1.0f);
        drawSpectrumCurve (g, axes, frequencies, curves[i], colour, 1.6f, false);
        auto row = legend.removeFromTop (22.0f);
        g.setColour (colour);
        g.fillRoundedRectangle (row.removeFromLeft (22.0f).withSizeKeepingCentre (22.0f, 4.0f), 2.0f);
        row.removeFromLeft (8.0f);
        g.setColour (titleText);
        const auto& render = renders[i];
        // Renders with a program index are named by programTitle; the others show their title as
        // it stands.
        const auto name = render.programIndex >= 0 ? programTitle (render.programIndex, render.title) : render.title;
        g.drawText (juce::String::fromUTF8 (name.c_str()), row, juce::Justification::centredLeft);
    }
}

} // namespace

juce::Image drawRenderPlot (const RenderAnalysis& render, const std::string& subtitle)
{
    // A fixed 1200 by 800 canvas; every position below is in these pixels, and the plots run from
    // x 80 to 1170.
    constexpr int width = 1200;
    constexpr int height = 800;
    juce::Image image (juce::Image::RGB, width, height, true);
    juce::Graphics g (image);
    g.fillAll (background);

    const float left = 80.0f;
    const float right = static_cast<float> (width) - 30.0f;

    g.setColour (titleText);
    g.setFont (font (26.0f, true));
    g.drawText (juce::String::fromUTF8 (("Kelvo Amp One Knob  \xc2\xb7  " + render.title).c_str()),
                juce::Rectangle<float> (left, 16.0f, right - left, 34.0f), juce::Justification::centredLeft);
    g.setFont (font (15.0f));
    g.setColour (axisText);
    g.drawText (juce::String::fromUTF8 (subtitle.c_str()), juce::Rectangle<float> (left, 50.0f, right - left, 22.0f),
                juce::Justification::centredLeft);

    // Every figure goes through figure, so a silent signal reads -inf rather than -140.0.
    const auto figures = "output peak " + figure (render.outputPeakDbfs) + " dBFS, RMS " +
                         figure (render.outputRmsDbfs) + " dBFS    input peak " + figure (render.inputPeakDbfs) +
                         " dBFS, RMS " + figure (render.inputRmsDbfs) + " dBFS";
    g.drawText (figures, juce::Rectangle<float> (left, 72.0f, right - left, 22.0f), juce::Justification::centredLeft);

    // Spectra.
    const std::span<const RenderAnalysis> one (&render, 1);
    const double top = spectrumTopDb (one);
    const auto frequencies = plotFrequencies (render.sampleRateHz);
    // The spectrum panel spans 90 dB below its rounded top, so a top of 0 gives 0 to -90.
    const SpectrumAxes axes{ juce::Rectangle<float> (left, 130.0f, right - left, 380.0f), frequencies.front(),
                             frequencies.back(), top, top - spectrumRangeDb };
    g.setColour (titleText);
    g.setFont (font (16.0f, true));
    g.drawText ("Spectrum (dB, 1/6 octave)", juce::Rectangle<float> (left, 104.0f, 400.0f, 22.0f),
                juce::Justification::centredLeft);
    drawLegend (g, juce::Rectangle<float> (right - 260.0f, 104.0f, 260.0f, 22.0f), 14.0f);
    drawSpectrumGrid (g, axes, 13.0f, true);
    // Input is drawn first, so the filled output curve lies over it.
    drawSpectrumCurve (g, axes, frequencies, spectrumDb (render.inputPower, render), inputColour, 1.8f, false);
    drawSpectrumCurve (g, axes, frequencies, spectrumDb (render.outputPower, render), outputColour, 2.4f, true);
    g.setColour (axisText);
    g.setFont (font (13.0f));
    g.drawText ("Hz", juce::Rectangle<float> (right - 40.0f, axes.area.getBottom() + 18.0f, 40.0f, 16.0f),
                juce::Justification::centredRight);

    // Levels.
    const juce::Rectangle<float> levelArea (left, 580.0f, right - left, 170.0f);
    g.setColour (titleText);
    g.setFont (font (16.0f, true));
    g.drawText ("Level over time (RMS, dBFS)", juce::Rectangle<float> (left, 552.0f, 400.0f, 22.0f),
                juce::Justification::centredLeft);
    // Grid first, then the two level curves, then the automation, each painting over the last.
    drawLevelGrid (g, levelArea, render.seconds, 13.0f, true);
    drawLevelCurve (g, levelArea, render.inputLevelDb, render.levelWindowSeconds, render.seconds, inputColour, 1.5f);
    drawLevelCurve (g, levelArea, render.outputLevelDb, render.levelWindowSeconds, render.seconds, outputColour, 2.0f);
    drawAutomation (g, levelArea, render.automations, render.seconds, 13.0f);

    return image;
}

juce::Image drawProgramSheet (std::span<const RenderAnalysis> renders, const std::string& subtitle)
{
    // Four panels per row, with rows rounded up: 9 renders give 3 rows, and an empty list still
    // gets one row of height.
    constexpr int columns = 4;
    const int rows = std::max (1, (static_cast<int> (renders.size()) + columns - 1) / columns);
    constexpr int cellWidth = 440;
    constexpr int cellHeight = 360;
    constexpr int header = 110;
    constexpr int overlayHeight = 520;
    const int width = columns * cellWidth + 40;
    // For 9 renders the height is 110 + 3 * 360 + 520 + 20 = 1730 pixels; the width is always 4 *
    // 440 + 40 = 1800.
    const int height = header + rows * cellHeight + overlayHeight + 20;

    juce::Image image (juce::Image::RGB, width, height, true);
    juce::Graphics g (image);
    g.fillAll (background);

    g.setColour (titleText);
    g.setFont (font (30.0f, true));
    g.drawText (juce::String::fromUTF8 ("Kelvo Amp One Knob  \xc2\xb7  the programs side by side"),
                juce::Rectangle<float> (30.0f, 16.0f, static_cast<float> (width) - 60.0f, 38.0f),
                juce::Justification::centredLeft);
    g.setFont (font (16.0f));
    g.setColour (axisText);
    g.drawText (juce::String::fromUTF8 (subtitle.c_str()),
                juce::Rectangle<float> (30.0f, 56.0f, static_cast<float> (width) - 400.0f, 22.0f),
                juce::Justification::centredLeft);
    g.drawText ("Each panel: spectrum (dB, 1/6 octave, 20 Hz to 20 kHz) above the level over time (RMS, 0 to -60 dBFS)",
                juce::Rectangle<float> (30.0f, 78.0f, static_cast<float> (width) - 400.0f, 22.0f),
                juce::Justification::centredLeft);
    drawLegend (g, juce::Rectangle<float> (static_cast<float> (width) - 300.0f, 60.0f, 280.0f, 24.0f), 16.0f);

    // One top for every panel, so their dB scales line up across the sheet.
    const double top = spectrumTopDb (renders);

    for (size_t i = 0; i < renders.size(); ++i)
    {
        const auto& render = renders[i];
        const int column = static_cast<int> (i) % columns;
        const int row = static_cast<int> (i) / columns;
        // Panels fill left to right, then downward: render 5 goes to column 1 of row 1.
        const juce::Rectangle<float> cell (20.0f + static_cast<float> (column * cellWidth),
                                           static_cast<float> (header + row * cellHeight),
                                           static_cast<float> (cellWidth), static_cast<float> (cellHeight));
        auto inner = cell.reduced (10.0f);

        g.setColour (titleText);
        g.setFont (font (17.0f, true));
        const auto name = juce::String::fromUTF8 (
            (render.programIndex >= 0 ? programTitle (render.programIndex, render.title) : render.title).c_str());
        g.drawText (name, inner.removeFromTop (22.0f), juce::Justification::centredLeft);
        g.setColour (outputColour.withAlpha (0.9f));
        g.setFont (font (13.0f));
        char realTime[32];
        // The real-time factor is printed without decimals, so 37.6 prints as 38x.
        std::snprintf (realTime, sizeof (realTime), "%.0fx", render.realTimeFactor);
        g.drawText ("peak " + figure (render.outputPeakDbfs) + "  RMS " + figure (render.outputRmsDbfs) + " dBFS   " +
                        realTime + " real time",
                    inner.removeFromTop (18.0f), juce::Justification::centredLeft);
        inner.removeFromTop (6.0f);

        const auto frequencies = plotFrequencies (render.sampleRateHz);
        auto plotArea = inner.withTrimmedLeft (36.0f);
        // removeFromTop takes the 190-pixel spectrum panel and leaves the rest of plotArea for the
        // level panel below it.
        const SpectrumAxes axes{ plotArea.removeFromTop (190.0f), frequencies.front(), frequencies.back(), top,
                                 top - spectrumRangeDb };
        drawSpectrumGrid (g, axes, 11.0f, false);
        drawSpectrumCurve (g, axes, frequencies, spectrumDb (render.inputPower, render), inputColour, 1.2f, false);
        drawSpectrumCurve (g, axes, frequencies, spectrumDb (render.outputPower, render), outputColour, 1.8f, true);
        // The units, small, where the sparse labels leave room: dB beside the scale, Hz after the frequencies.
        g.setColour (axisText);
        g.setFont (font (11.0f));
        g.drawText ("dB",
                    juce::Rectangle<float> (axes.area.getX() - 40.0f, axes.area.getBottom() - 12.0f, 36.0f, 12.0f),
                    juce::Justification::centredRight);
        g.drawText ("Hz",
                    juce::Rectangle<float> (axes.area.getRight() - 30.0f, axes.area.getBottom() + 2.0f, 30.0f, 12.0f),
                    juce::Justification::centredRight);

        // A 20-pixel gap under the spectrum holds its frequency labels.
        plotArea.removeFromTop (20.0f);
        const auto levelArea = plotArea.removeFromTop (70.0f);
        drawLevelGrid (g, levelArea, render.seconds, 11.0f, false);
        drawLevelCurve (g, levelArea, render.inputLevelDb, render.levelWindowSeconds, render.seconds, inputColour,
                        1.0f);
        drawLevelCurve (g, levelArea, render.outputLevelDb, render.levelWindowSeconds, render.seconds, outputColour,
                        1.5f);
        drawAutomation (g, levelArea, render.automations, render.seconds, 11.0f);
        g.setColour (axisText);
        g.setFont (font (11.0f));
        g.drawText ("dBFS", juce::Rectangle<float> (levelArea.getX() - 40.0f, levelArea.getY() - 16.0f, 36.0f, 12.0f),
                    juce::Justification::centredRight);
        g.drawText ("0 s", juce::Rectangle<float> (levelArea.getX(), levelArea.getBottom() + 2.0f, 60.0f, 12.0f),
                    juce::Justification::centredLeft);
        g.drawText (juce::String (render.seconds, 1) + " s",
                    juce::Rectangle<float> (levelArea.getRight() - 60.0f, levelArea.getBottom() + 2.0f, 60.0f, 12.0f),
                    juce::Justification::centredRight);
    }

    // The overlay sits below the last row of panels and spans all four columns.
    drawLevelMatchedOverlay (g,
                             juce::Rectangle<float> (20.0f, static_cast<float> (header + rows * cellHeight),
                                                     static_cast<float> (columns * cellWidth), overlayHeight),
                             renders);
    return image;
}

// Builds the error text once for every failure path. The lambda writes the PNG into whatever file
// writeWholeFile hands it, and returns a message or nothing.
bool writePng (const juce::Image& image, const juce::File& file, std::string& error)
{
    const std::string cannotWrite = "cannot write '" + file.getFullPathName().toStdString() + "'";
    const auto write = [&] (const juce::File& temporary) -> std::optional<std::string>
    {
        juce::FileOutputStream stream (temporary);
        juce::PNGImageFormat png;
        // A stream that failed to open and a failed encode give the same short message; a failure
        // seen only at flush adds the stream's own reason.
        if (stream.failedToOpen() || !png.writeImageToStream (image, stream))
            return cannotWrite;
        stream.flush();
        if (stream.getStatus().failed())
            return cannotWrite + ": " + stream.getStatus().getErrorMessage().toStdString();
        return std::nullopt;
    };
    // Any problem reported comes back through error and makes the result false.
    if (const auto problem = writeWholeFile (file, write, cannotWrite))
    {
        error = *problem;
        return false;
    }
    return true;
}

} // namespace kelvo::render
