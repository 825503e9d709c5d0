#pragma once

#include <QColor>
#include <QFont>
#include <QFontDatabase>
#include <QString>

class QPalette;
class QWidget;

// Character sets a font can ask for, with their usual numeric values.
// DEFAULT_CHARSET lets the system choose.
enum TFontCharset : unsigned char {
    ANSI_CHARSET = 0,
    DEFAULT_CHARSET = 1,
    SYMBOL_CHARSET = 2,
    MAC_CHARSET = 77,
    SHIFTJIS_CHARSET = 128,
    HANGEUL_CHARSET = 129,
    JOHAB_CHARSET = 130,
    GB2312_CHARSET = 134,
    CHINESEBIG5_CHARSET = 136,
    GREEK_CHARSET = 161,
    TURKISH_CHARSET = 162,
    VIETNAMESE_CHARSET = 163,
    HEBREW_CHARSET = 177,
    ARABIC_CHARSET = 178,
    BALTIC_CHARSET = 186,
    RUSSIAN_CHARSET = 204,
    THAI_CHARSET = 222,
    EASTEUROPE_CHARSET = 238,
    OEM_CHARSET = 255,
};

// The character set that stands for a writing system of the font dialog's
// list; DEFAULT_CHARSET for "Any" and for scripts no character set names.
TFontCharset CharsetFromWritingSystem(QFontDatabase::WritingSystem system);
// The writing system the font dialog shows for a character set; Any for
// DEFAULT_CHARSET and for sets that name no script.
QFontDatabase::WritingSystem WritingSystemFromCharset(TFontCharset charset);

// A colour: a plain RGB value 0x00BBGGRR, or a system colour (top byte set,
// the system's colour index in the low byte) that always shows the system's
// current colour for that role.
using TColor = int;
inline constexpr TColor clSystemColor = static_cast<TColor>(0xFF000000u);
inline constexpr TColor clHighlight = clSystemColor | 13;
inline constexpr TColor clHighlightText = clSystemColor | 14;
inline constexpr TColor clBtnFace = clSystemColor | 15;
inline constexpr TColor clGrayText = clSystemColor | 17;
inline constexpr TColor clBtnText = clSystemColor | 18;
inline constexpr TColor clWindow = clSystemColor | 5;
inline constexpr TColor clWindowText = clSystemColor | 8;

inline constexpr bool IsSystemColor(TColor color)
{
    return (static_cast<unsigned>(color) & 0xFF000000u) != 0;
}
// The plain RGB value of a colour.
TColor ColorFromQColor(const QColor& color);
// The colour a TColor shows now: a system colour as `palette` (the
// application's palette when none is given) has it, an RGB value as itself.
QColor ColorToQColor(TColor color);
QColor ColorToQColor(TColor color, const QPalette& palette);

enum TFontStyle : unsigned {
    fsBold = 1u << 0,
    fsItalic = 1u << 1,
    fsUnderline = 1u << 2,
    fsStrikeOut = 1u << 3
};
using TFontStyles = unsigned;

enum TFontPitch { fpDefault, fpVariable, fpFixed };
enum TFontQuality { fqDefault, fqDraft, fqProof, fqNonAntialiased, fqAntialiased, fqClearType };

// A font as the program describes it. Height is in pixels at PixelsPerInch:
// negative, the character height (the em); positive, the cell height with
// the internal leading. Weight is kept only as the bold flag.
class TFont {
  public:
    QString Name = QStringLiteral("Tahoma");
    int Height = -11;
    int PixelsPerInch = 96;
    TFontCharset Charset = DEFAULT_CHARSET;
    TColor Color = clWindowText;
    TFontStyles Style = 0;
    TFontPitch Pitch = fpDefault;
    int Orientation = 0; // tenths of a degree
    TFontQuality Quality = fqDefault;

    // The size in points, rounded: |Height| * 72 / PixelsPerInch.
    int Size() const;
    // Sets Height to the character height of `points` points at PixelsPerInch.
    void SetSize(int points);

    // Takes over every attribute of `source`; when the two are set up for
    // different pixel densities, the size in points is taken over instead of
    // the pixel height, and PixelsPerInch stays.
    void Assign(const TFont& source);
    bool operator==(const TFont& other) const = default;
};

// The character height in pixels of `points` points at `pixelsPerInch`,
// negative as TFont::Height keeps it: -round(points * ppi / 72).
int HeightFromPoints(double points, int pixelsPerInch);
// The size in points, rounded, of a TFont::Height at `pixelsPerInch`.
int PointsFromHeight(int height, int pixelsPerInch);

// The style flags of a Qt font: fsBold only above weight 400 (a medium face
// counts as bold), plus italic, underline and strike-out.
TFontStyles StylesFromQFont(const QFont& font);

// The Qt font that realises `font` on screen: the face, the pixel height in
// device-independent pixels, weight 700 with fsBold and 400 without, the
// other styles, pitch and quality. Charset and Orientation have no Qt
// counterpart: Qt picks glyphs per character, and text is never rotated.
QFont ToQFont(const TFont& font);

// Gives `widget` the font `font` describes, and its colour as the text
// colour of the widget's palette, which this function owns. clWindowText is
// not copied into the palette: the text then follows the system palette.
void ApplyFont(QWidget* widget, const TFont& font);
