/*
 * Converts the program's font, colour and character set values to Qt's and back. Sizes pass
 * through one em calculation: a negative height is the em itself, a positive one a cell height,
 * and zero the default size, each scaled from the font's own pixels per inch. ToQFont builds on
 * that em, and ApplyFont puts the resulting font and text colour on a widget. System colours are
 * looked up in a palette at the moment of conversion, so a converted colour does not follow later
 * palette changes.
 */
#include "ui/Font.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QPalette>
#include <QWidget>

#include <cmath>
#include <cstdlib>

namespace {

// Qt lays text out in device-independent pixels, 96 to the inch.
constexpr int QtPixelsPerInch = 96;

// Keeps a zero or negative resolution out of the divisions below by treating it as 96.
int ValidPixelsPerInch(int ppi)
{
    return ppi > 0 ? ppi : QtPixelsPerInch;
}

// The em of `font` in device-independent pixels; 0 for the default size
// (Height 0). A positive Height is a cell height: the em is what remains
// after the internal leading, measured on the face itself.
double EmPixels(const TFont& font)
{
    if (font.Height == 0)
        return 0;
    const double pixels =
        std::abs(font.Height) * double(QtPixelsPerInch) / ValidPixelsPerInch(font.PixelsPerInch);
    if (font.Height < 0)
        return pixels;
    QFont probe(font.Name);
    probe.setPixelSize(std::max(1, int(std::lround(pixels))));
    const double cell = QFontMetricsF(probe).height();
    // Assumes cell height grows in proportion to the em. For a wanted cell of 16 pixels, if a 16
    // pixel em measures 20, the em becomes 16 * 16 / 20 = 12.8.
    return cell > 0 ? pixels * pixels / cell : pixels;
}

} // namespace

TFontCharset CharsetFromWritingSystem(QFontDatabase::WritingSystem system)
{
    switch (system) {
    case QFontDatabase::Latin:
        return ANSI_CHARSET;
    case QFontDatabase::Greek:
        return GREEK_CHARSET;
    case QFontDatabase::Cyrillic:
        return RUSSIAN_CHARSET;
    case QFontDatabase::Hebrew:
        return HEBREW_CHARSET;
    case QFontDatabase::Arabic:
        return ARABIC_CHARSET;
    case QFontDatabase::Thai:
        return THAI_CHARSET;
    case QFontDatabase::Vietnamese:
        return VIETNAMESE_CHARSET;
    case QFontDatabase::SimplifiedChinese:
        return GB2312_CHARSET;
    case QFontDatabase::TraditionalChinese:
        return CHINESEBIG5_CHARSET;
    case QFontDatabase::Japanese:
        return SHIFTJIS_CHARSET;
    case QFontDatabase::Korean:
        return HANGEUL_CHARSET;
    case QFontDatabase::Symbol:
        return SYMBOL_CHARSET;
    default:
        return DEFAULT_CHARSET;
    }
}

// Several charsets share one writing system, so a round trip can change the value: TURKISH_CHARSET
// becomes Latin and comes back as ANSI_CHARSET, and JOHAB_CHARSET comes back as HANGEUL_CHARSET.
QFontDatabase::WritingSystem WritingSystemFromCharset(TFontCharset charset)
{
    switch (charset) {
    case ANSI_CHARSET:
    case TURKISH_CHARSET:
    case BALTIC_CHARSET:
    case EASTEUROPE_CHARSET:
        return QFontDatabase::Latin;
    case GREEK_CHARSET:
        return QFontDatabase::Greek;
    case RUSSIAN_CHARSET:
        return QFontDatabase::Cyrillic;
    case HEBREW_CHARSET:
        return QFontDatabase::Hebrew;
    case ARABIC_CHARSET:
        return QFontDatabase::Arabic;
    case THAI_CHARSET:
        return QFontDatabase::Thai;
    case VIETNAMESE_CHARSET:
        return QFontDatabase::Vietnamese;
    case GB2312_CHARSET:
        return QFontDatabase::SimplifiedChinese;
    case CHINESEBIG5_CHARSET:
        return QFontDatabase::TraditionalChinese;
    case SHIFTJIS_CHARSET:
        return QFontDatabase::Japanese;
    case HANGEUL_CHARSET:
    case JOHAB_CHARSET:
        return QFontDatabase::Korean;
    case SYMBOL_CHARSET:
        return QFontDatabase::Symbol;
    default:
        return QFontDatabase::Any;
    }
}

TColor ColorFromQColor(const QColor& color)
{
    // Converted first, so that colours held in another model such as HSV give proper components.
    // Alpha is dropped.
    const QColor rgb = color.toRgb();
    // Red takes the low byte: red 0x12, green 0x34 and blue 0x56 give 0x563412.
    return TColor(unsigned(rgb.red()) | unsigned(rgb.green()) << 8 | unsigned(rgb.blue()) << 16);
}

QColor ColorToQColor(TColor color)
{
    return ColorToQColor(color, QApplication::palette());
}

QColor ColorToQColor(TColor color, const QPalette& palette)
{
    const auto value = static_cast<unsigned>(color);
    if (!IsSystemColor(color))
        return QColor(int(value & 0xFFu), int((value >> 8) & 0xFFu), int((value >> 16) & 0xFFu));
    switch (color) {
    case clWindow:
        return palette.color(QPalette::Base);
    case clHighlight:
        return palette.color(QPalette::Highlight);
    case clHighlightText:
        return palette.color(QPalette::HighlightedText);
    case clBtnFace:
        return palette.color(QPalette::Button);
    case clGrayText:
        // Read from the disabled group, where the palette keeps its greyed text colour.
        return palette.color(QPalette::Disabled, QPalette::Text);
    case clBtnText:
        return palette.color(QPalette::ButtonText);
    case clWindowText:
        return palette.color(QPalette::Text);
    default:
        // A system colour this program has no role for shows as window text.
        return palette.color(QPalette::WindowText);
    }
}

int HeightFromPoints(double points, int pixelsPerInch)
{
    // The minus sign marks an em height: 10 points at 96 pixels per inch is 13.33, giving -13.
    // Zero points gives 0, the default size.
    return -int(std::lround(points * ValidPixelsPerInch(pixelsPerInch) / 72.0));
}

int PointsFromHeight(int height, int pixelsPerInch)
{
    // Rounding lets common sizes survive the round trip: -13 at 96 pixels per inch is 9.75, which
    // returns to 10 points.
    return int(std::lround(std::abs(height) * 72.0 / ValidPixelsPerInch(pixelsPerInch)));
}

int TFont::Size() const
{
    // EmPixels has already scaled to 96 pixels per inch, so the font's own resolution must not be
    // applied again. Height 0 gives size 0.
    if (Height >= 0) {
        // The em of a cell height, in points.
        return int(std::lround(EmPixels(*this) * 72.0 / QtPixelsPerInch));
    }
    return PointsFromHeight(Height, PixelsPerInch);
}

void TFont::SetSize(int points)
{
    Height = HeightFromPoints(points, PixelsPerInch);
}

void TFont::Assign(const TFont& source)
{
    // Saved first, because the assignment below overwrites it along with the other fields.
    const int ownPixelsPerInch = PixelsPerInch;
    *this = source;
    if (ownPixelsPerInch != source.PixelsPerInch) {
        PixelsPerInch = ownPixelsPerInch;
        // Keeps the point size rather than the pixel height: -16 at 96 is 12 points, which becomes
        // -24 at 144. A positive cell height turns into a negative em height on this path; with
        // equal resolutions the height is copied unchanged.
        SetSize(source.Size());
    }
}

TFontStyles StylesFromQFont(const QFont& font)
{
    TFontStyles style = 0;
    // Weights between normal and bold, such as 500, also count as bold, and ToQFont then writes
    // them back as full bold.
    if (font.weight() > 400)
        style |= fsBold;
    if (font.italic())
        style |= fsItalic;
    if (font.underline())
        style |= fsUnderline;
    if (font.strikeOut())
        style |= fsStrikeOut;
    return style;
}

QFont ToQFont(const TFont& font)
{
    QFont f(font.Name);
    const double em = EmPixels(font);
    // A zero em leaves the size unset, so Qt's default applies. The floor of 1 matters because
    // QFont rejects a pixel size of 0.
    if (em > 0)
        f.setPixelSize(std::max(1, int(std::lround(em))));
    f.setWeight((font.Style & fsBold) ? QFont::Bold : QFont::Normal);
    f.setItalic((font.Style & fsItalic) != 0);
    f.setUnderline((font.Style & fsUnderline) != 0);
    f.setStrikeOut((font.Style & fsStrikeOut) != 0);
    switch (font.Pitch) {
    case fpFixed:
        f.setFixedPitch(true);
        // The hint guides Qt toward a monospaced substitute when the named family is not
        // available.
        f.setStyleHint(QFont::TypeWriter);
        break;
    case fpVariable:
        f.setFixedPitch(false);
        break;
    case fpDefault:
        break;
    }
    switch (font.Quality) {
    case fqNonAntialiased:
        f.setStyleStrategy(QFont::NoAntialias);
        break;
    case fqAntialiased:
    case fqClearType:
        f.setStyleStrategy(QFont::PreferAntialias);
        break;
    case fqDefault:
    case fqDraft:
    case fqProof:
        break;
    }
    return f;
}

void ApplyFont(QWidget* widget, const TFont& font)
{
    widget->setFont(ToQFont(font));
    // A palette with no role set lets every role follow the system, so
    // clWindowText keeps showing the system's text colour. Any other colour
    // sets the text role alone (another system colour as it is now).
    QPalette palette;
    if (font.Color != clWindowText) {
        const QColor text = ColorToQColor(font.Color);
        // The disabled group is left out, so a disabled widget keeps the system's greyed text.
        palette.setColor(QPalette::Active, QPalette::Text, text);
        palette.setColor(QPalette::Inactive, QPalette::Text, text);
    }
    // Set even when the palette is empty, which clears a text colour left by an earlier call.
    widget->setPalette(palette);
}
