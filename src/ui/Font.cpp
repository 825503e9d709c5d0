#include "ui/Font.h"

void TFont::Assign(const TFont& source)
{
    *this = source;
}

bool TFont::operator==(const TFont& other) const
{
    return Name == other.Name && Height == other.Height && PixelsPerInch == other.PixelsPerInch &&
           Charset == other.Charset && Color == other.Color && Style == other.Style &&
           Pitch == other.Pitch && Orientation == other.Orientation && Quality == other.Quality;
}

#include <QWidget>

void ApplyFont(QWidget* widget, const TFont& font)
{
    QFont f(font.Name);
    f.setPixelSize(font.Height < 0 ? -font.Height : font.Height);
    f.setWeight((font.Style & fsBold) ? QFont::Bold : QFont::Normal);
    f.setItalic(font.Style & fsItalic);
    f.setUnderline(font.Style & fsUnderline);
    f.setStrikeOut(font.Style & fsStrikeOut);
    widget->setFont(f);
}
