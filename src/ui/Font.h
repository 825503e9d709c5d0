#pragma once

#include <QFont>
#include <QObject>
#include <QString>

#include <functional>

// Character sets a font can ask for; DEFAULT_CHARSET lets the system choose.
enum TFontCharset : unsigned char {
    ANSI_CHARSET = 0,
    DEFAULT_CHARSET = 1,
    SYMBOL_CHARSET = 2,
};

// A colour: a plain RGB value (0x00BBGGRR), or a system colour when the top
// byte is set. clWindowText follows the system's text colour.
using TColor = int;
inline constexpr TColor clWindowText = static_cast<TColor>(0xFF000008);

enum TFontStyle : unsigned { fsBold = 1u << 0, fsItalic = 1u << 1, fsUnderline = 1u << 2, fsStrikeOut = 1u << 3 };
using TFontStyles = unsigned;

enum TFontPitch { fpDefault, fpVariable, fpFixed };
enum TFontQuality { fqDefault, fqDraft, fqProof, fqNonAntialiased, fqAntialiased, fqClearType };

// A font as the program describes it: face, pixel height, style, colour.
class TFont {
public:
    QString Name = QStringLiteral("Tahoma");
    int Height = -11; // negative: character height in pixels at PixelsPerInch
    int PixelsPerInch = 96;
    TFontCharset Charset = DEFAULT_CHARSET;
    TColor Color = clWindowText;
    TFontStyles Style = 0;
    TFontPitch Pitch = fpDefault;
    int Orientation = 0;
    TFontQuality Quality = fqDefault;

    // Takes over every attribute of `source`.
    void Assign(const TFont& source);
    bool operator==(const TFont& other) const;
};

class QWidget;

// Gives `widget` the font and text colour `font` describes: weight 700 with
// fsBold, 400 without; a system colour follows the system palette.
void ApplyFont(QWidget* widget, const TFont& font);
