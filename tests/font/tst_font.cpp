// The font: the designed one, its conversions to and from Qt's, and the font
// dialog's conversions of a choice.

#include "ui/Font.h"
#include "ui/FontDialog.h"

#include <QApplication>
#include <QColor>
#include <QFont>
#include <QFontDatabase>
#include <QTest>

// Compares the font value and its conversions with worked values, mostly one row per case. A
// height is a negative number of pixels tied to the font's own PixelsPerInch, and points are
// derived from the two, so the tests go both ways between them. Styles, character sets and colours
// are checked alone first, then together in confirmChoice, where a dialog's choice is merged into
// an existing font, and in dialogFont, which goes from the font to Qt's.
class tst_Font : public QObject {
    Q_OBJECT
  private slots:
    void designedFont();
    void heightFromPoints_data();
    void heightFromPoints();
    void pointsFromHeight_data();
    void pointsFromHeight();
    void stylesFromQFont_data();
    void stylesFromQFont();
    void charsetOfWritingSystem_data();
    void charsetOfWritingSystem();
    void colorConversion_data();
    void colorConversion();
    void assignAcrossPixelDensities();
    void confirmChoice_data();
    void confirmChoice();
    void dialogFont();
};

void tst_Font::designedFont()
{
    const TFont font;
    QCOMPARE(font.Name, QStringLiteral("Tahoma"));
    QCOMPARE(font.Height, -11);
    QCOMPARE(font.PixelsPerInch, 96);
    // The size is derived from the height: 11 * 72 / 96 = 8.25, which gives 8.
    QCOMPARE(font.Size(), 8);
    QCOMPARE(int(font.Charset), int(DEFAULT_CHARSET));
    QCOMPARE(font.Color, clWindowText);
    // The default colour names a system role and is no fixed value, so it follows the palette when
    // converted.
    QVERIFY(IsSystemColor(font.Color));
    QCOMPARE(font.Style, TFontStyles(0));
}

// The height is points * ppi / 72, rounded to the nearest pixel and negated. 8 pt at 96 is 10.67,
// hence -11; 8 pt at 120 is 13.33, hence -13.
void tst_Font::heightFromPoints_data()
{
    QTest::addColumn<double>("points");
    QTest::addColumn<int>("ppi");
    QTest::addColumn<int>("height");
    QTest::newRow("8 pt at 96") << 8.0 << 96 << -11;
    QTest::newRow("12 pt at 96") << 12.0 << 96 << -16;
    QTest::newRow("9 pt at 96") << 9.0 << 96 << -12;
    QTest::newRow("8 pt at 120") << 8.0 << 120 << -13;
    QTest::newRow("8 pt at 144") << 8.0 << 144 << -16;
    QTest::newRow("10 pt at 72") << 10.0 << 72 << -10;
    // Points may be fractional: 10.5 * 96 / 72 is exactly 14, while a size cut to 10 first would
    // give -13.
    QTest::newRow("10.5 pt at 96") << 10.5 << 96 << -14;
}

void tst_Font::heightFromPoints()
{
    QFETCH(double, points);
    QFETCH(int, ppi);
    QFETCH(int, height);
    QCOMPARE(HeightFromPoints(points, ppi), height);
}

// The way back is -height * 72 / ppi in whole points. Heights were rounded, so the result must be
// rounded as well: 13 * 72 / 120 is 7.8 and has to give 8, not 7.
void tst_Font::pointsFromHeight_data()
{
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("ppi");
    QTest::addColumn<int>("points");
    QTest::newRow("-11 at 96") << -11 << 96 << 8;
    QTest::newRow("-16 at 96") << -16 << 96 << 12;
    QTest::newRow("-13 at 120") << -13 << 120 << 8;
    QTest::newRow("-12 at 96") << -12 << 96 << 9;
    // A density of 0 must not be divided by; the answer is the 8 points that -11 has at 96.
    QTest::newRow("no pixel density") << -11 << 0 << 8;
}

void tst_Font::pointsFromHeight()
{
    QFETCH(int, height);
    QFETCH(int, ppi);
    QFETCH(int, points);
    QCOMPARE(PointsFromHeight(height, ppi), points);
}

// There is one bold flag for the whole range of Qt weights. Anything above 400 sets it, so medium
// becomes bold, while lighter weights such as 300 count as regular.
void tst_Font::stylesFromQFont_data()
{
    QTest::addColumn<int>("weight");
    QTest::addColumn<bool>("italic");
    QTest::addColumn<bool>("underline");
    QTest::addColumn<bool>("strikeOut");
    QTest::addColumn<unsigned>("style");
    QTest::newRow("regular 400") << 400 << false << false << false << 0u;
    QTest::newRow("light 300") << 300 << false << false << false << 0u;
    QTest::newRow("just above 400") << 401 << false << false << false << unsigned(fsBold);
    QTest::newRow("medium 500") << 500 << false << false << false << unsigned(fsBold);
    QTest::newRow("bold 700") << 700 << false << false << false << unsigned(fsBold);
    QTest::newRow("black 900 italic")
        << 900 << true << false << false << unsigned(fsBold | fsItalic);
    QTest::newRow("underline, strike-out")
        << 400 << false << true << true << unsigned(fsUnderline | fsStrikeOut);
}

void tst_Font::stylesFromQFont()
{
    QFETCH(int, weight);
    QFETCH(bool, italic);
    QFETCH(bool, underline);
    QFETCH(bool, strikeOut);
    QFETCH(unsigned, style);
    QFont font(QStringLiteral("DejaVu Sans"));
    // Qt accepts weights between its named ones, so 401 is valid though it has no enumerator; it
    // pins the boundary of the bold rule.
    font.setWeight(QFont::Weight(weight));
    font.setItalic(italic);
    font.setUnderline(underline);
    font.setStrikeOut(strikeOut);
    QCOMPARE(StylesFromQFont(font), style);
}

// The first two columns test the way from script to character set, the last the way back. They
// differ where a script has no set of its own: Armenian gives DEFAULT_CHARSET, and that leads back
// to Any.
void tst_Font::charsetOfWritingSystem_data()
{
    QTest::addColumn<QFontDatabase::WritingSystem>("system");
    QTest::addColumn<int>("charset");
    QTest::addColumn<QFontDatabase::WritingSystem>("shownFor");
    QTest::newRow("Any") << QFontDatabase::Any << int(DEFAULT_CHARSET) << QFontDatabase::Any;
    QTest::newRow("Latin") << QFontDatabase::Latin << int(ANSI_CHARSET) << QFontDatabase::Latin;
    QTest::newRow("Greek") << QFontDatabase::Greek << int(GREEK_CHARSET) << QFontDatabase::Greek;
    QTest::newRow("Cyrillic") << QFontDatabase::Cyrillic << int(RUSSIAN_CHARSET)
                              << QFontDatabase::Cyrillic;
    QTest::newRow("Hebrew") << QFontDatabase::Hebrew << int(HEBREW_CHARSET)
                            << QFontDatabase::Hebrew;
    QTest::newRow("Arabic") << QFontDatabase::Arabic << int(ARABIC_CHARSET)
                            << QFontDatabase::Arabic;
    QTest::newRow("Thai") << QFontDatabase::Thai << int(THAI_CHARSET) << QFontDatabase::Thai;
    QTest::newRow("Japanese") << QFontDatabase::Japanese << int(SHIFTJIS_CHARSET)
                              << QFontDatabase::Japanese;
    QTest::newRow("Symbol") << QFontDatabase::Symbol << int(SYMBOL_CHARSET)
                            << QFontDatabase::Symbol;
    // Scripts no character set names let the system choose.
    QTest::newRow("Armenian") << QFontDatabase::Armenian << int(DEFAULT_CHARSET)
                              << QFontDatabase::Any;
    QTest::newRow("Devanagari") << QFontDatabase::Devanagari << int(DEFAULT_CHARSET)
                                << QFontDatabase::Any;
}

void tst_Font::charsetOfWritingSystem()
{
    QFETCH(QFontDatabase::WritingSystem, system);
    QFETCH(int, charset);
    QFETCH(QFontDatabase::WritingSystem, shownFor);
    QCOMPARE(int(CharsetFromWritingSystem(system)), charset);
    // Starts from the expected character set, not the one just computed, so each function is
    // judged by itself.
    QCOMPARE(WritingSystemFromCharset(TFontCharset(charset)), shownFor);
}

void tst_Font::colorConversion_data()
{
    QTest::addColumn<QColor>("color");
    QTest::addColumn<int>("value");
    QTest::newRow("black") << QColor(0, 0, 0) << 0x000000;
    QTest::newRow("red is the low byte") << QColor(255, 0, 0) << 0x0000FF;
    QTest::newRow("blue is the high byte") << QColor(0, 0, 255) << 0xFF0000;
    // Red is the low byte, green the middle and blue the high one: 0x12, 0x34, 0x56 become
    // 0x563412. Three different values reveal any two bytes being swapped, which black could not.
    QTest::newRow("mixed") << QColor(0x12, 0x34, 0x56) << 0x563412;
}

void tst_Font::colorConversion()
{
    QFETCH(QColor, color);
    QFETCH(int, value);
    QCOMPARE(ColorFromQColor(color), value);
    // A plain value must not pass for a system colour, or it would be looked up in the palette
    // instead of being converted byte by byte.
    QVERIFY(!IsSystemColor(value));
    QCOMPARE(ColorToQColor(value), color);
    // A system colour is the palette's colour of its role, now.
    QPalette palette;
    // The role behind clWindowText is QPalette::Text, not Qt's similarly named WindowText, so
    // setting another role here would not reach the conversion.
    palette.setColor(QPalette::Text, color);
    QCOMPARE(ColorToQColor(clWindowText, palette), color);
}

void tst_Font::assignAcrossPixelDensities()
{
    TFont source;
    source.Name = QStringLiteral("DejaVu Sans");
    source.Height = -16; // 12 pt at 96
    source.Style = fsItalic;
    TFont same;
    same.Assign(source);
    // At equal densities nothing is rescaled and the copy compares equal as a whole.
    QVERIFY(same == source);

    TFont denser;
    // Set before Assign, which converts the height for the density the target has at that moment.
    denser.PixelsPerInch = 120;
    denser.Assign(source);
    QCOMPARE(denser.PixelsPerInch, 120);
    // Assign keeps the target's density and the size in points, and changes the height: 16 * 120 /
    // 96 = 20.
    QCOMPARE(denser.Height, -20); // 12 pt at 120
    QCOMPARE(denser.Size(), 12);
    QCOMPARE(denser.Name, source.Name);
    QCOMPARE(denser.Style, source.Style);
}

// The rows start from a font with RUSSIAN_CHARSET and the colour clWindowText. The character set
// changes if the user picked a script or the face is another one; the colour changes only if
// picked; name, height and style always come from the choice.
void tst_Font::confirmChoice_data()
{
    QTest::addColumn<QString>("openedName");
    QTest::addColumn<QString>("chosenName");
    QTest::addColumn<int>("points");
    QTest::addColumn<int>("weight");
    QTest::addColumn<QFontDatabase::WritingSystem>("system");
    QTest::addColumn<bool>("charsetPicked");
    QTest::addColumn<bool>("colorPicked");
    QTest::addColumn<int>("charset");
    QTest::addColumn<int>("color");
    QTest::addColumn<int>("height");
    QTest::addColumn<unsigned>("style");

    const int red = 0x0000FF;
    // Greek is the dialog's current script, but it was not picked and the face is the same, so the
    // Russian set stays. 12 points become -16.
    QTest::newRow("new size alone") << "DejaVu Sans"
                                    << "DejaVu Sans" << 12 << 400 << QFontDatabase::Greek << false
                                    << false << int(RUSSIAN_CHARSET) << clWindowText << -16 << 0u;
    // Faces are compared without regard to case, so this is no new face and the set stays, though
    // the name takes the spelling of the choice.
    QTest::newRow("face differing only in case")
        << "dejavu sans"
        << "DejaVu Sans" << 8 << 400 << QFontDatabase::Greek << false << false
        << int(RUSSIAN_CHARSET) << clWindowText << -11 << 0u;
    // The old set may not suit a new face, so the script shown in the dialog is taken over even
    // though the user did not pick it.
    QTest::newRow("another face") << "Tahoma"
                                  << "DejaVu Serif" << 8 << 400 << QFontDatabase::Greek << false
                                  << false << int(GREEK_CHARSET) << clWindowText << -11 << 0u;
    QTest::newRow("another face, any script")
        << "Tahoma"
        << "DejaVu Serif" << 8 << 400 << QFontDatabase::Any << false << false
        << int(DEFAULT_CHARSET) << clWindowText << -11 << 0u;
    QTest::newRow("script picked") << "DejaVu Sans"
                                   << "DejaVu Sans" << 8 << 400 << QFontDatabase::Greek << true
                                   << false << int(GREEK_CHARSET) << clWindowText << -11 << 0u;
    // Without a pick the colour stays clWindowText and goes on following the palette; with one it
    // becomes the fixed value of red.
    QTest::newRow("colour picked") << "DejaVu Sans"
                                   << "DejaVu Sans" << 8 << 400 << QFontDatabase::Any << false
                                   << true << int(RUSSIAN_CHARSET) << red << -11 << 0u;
    QTest::newRow("medium weight")
        << "DejaVu Sans"
        << "DejaVu Sans" << 8 << 500 << QFontDatabase::Any << false << false << int(RUSSIAN_CHARSET)
        << clWindowText << -11 << unsigned(fsBold);
    QTest::newRow("regular weight") << "DejaVu Sans"
                                    << "DejaVu Sans" << 8 << 400 << QFontDatabase::Any << false
                                    << false << int(RUSSIAN_CHARSET) << clWindowText << -11 << 0u;
}

void tst_Font::confirmChoice()
{
    QFETCH(QString, openedName);
    QFETCH(QString, chosenName);
    QFETCH(int, points);
    QFETCH(int, weight);
    QFETCH(QFontDatabase::WritingSystem, system);
    QFETCH(bool, charsetPicked);
    QFETCH(bool, colorPicked);
    QFETCH(int, charset);
    QFETCH(int, color);
    QFETCH(int, height);
    QFETCH(unsigned, style);

    TFont font;
    font.Name = openedName;
    // No row's script converts to this set, so finding it afterwards proves that it was kept.
    font.Charset = RUSSIAN_CHARSET;
    font.Style = fsItalic | fsUnderline; // replaced by the choice
    // Pitch, orientation and quality are not replaced by the choice and must come through
    // unchanged.
    font.Pitch = fpFixed;
    font.Orientation = 900;
    font.Quality = fqProof;

    TFontDialog::Choice choice;
    choice.font = QFont(chosenName, points);
    choice.font.setWeight(QFont::Weight(weight));
    choice.writingSystem = system;
    // Red in every row, so the rows that expect clWindowText show that a colour not picked is
    // ignored.
    choice.color = QColor(255, 0, 0);
    choice.charsetPicked = charsetPicked;
    choice.colorPicked = colorPicked;
    // Changes font in place. The name the dialog was opened with is passed along, as the face to
    // tell a new one from.
    TFontDialog::ConfirmChoice(font, openedName, choice);

    QCOMPARE(font.Name, chosenName);
    QCOMPARE(font.Height, height);
    QCOMPARE(int(font.Charset), charset);
    QCOMPARE(font.Color, color);
    QCOMPARE(font.Style, style);
    QCOMPARE(font.Pitch, fpFixed);
    QCOMPARE(font.Orientation, 900);
    QCOMPARE(font.Quality, fqProof);
}

void tst_Font::dialogFont()
{
    TFont font;
    QFont q = TFontDialog::DialogFont(font);
    QCOMPARE(q.family(), QStringLiteral("Tahoma"));
    QCOMPARE(q.pointSize(), 8);
    // Normal is weight 400 and Bold is 700, on either side of the limit StylesFromQFont uses, so a
    // style taken to the dialog and back is not altered.
    QCOMPARE(q.weight(), QFont::Normal);
    QVERIFY(!q.italic() && !q.underline() && !q.strikeOut());

    font.Style = fsBold | fsItalic | fsUnderline | fsStrikeOut;
    // 16 pixels at the default density of 96 are 16 * 72 / 96 = 12 points.
    font.Height = -16;
    q = TFontDialog::DialogFont(font);
    QCOMPARE(q.pointSize(), 12);
    QCOMPARE(q.weight(), QFont::Bold);
    QVERIFY(q.italic() && q.underline() && q.strikeOut());
}

// QFont and the font database need a GUI application object, which this main creates before the
// tests run.
QTEST_MAIN(tst_Font)

#include "tst_font.moc"
