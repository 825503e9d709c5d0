#pragma once

#include "ui/Font.h"

#include <QColor>
#include <QFont>
#include <QFontDatabase>
#include <QObject>
#include <QString>

#include <span>

class QWidget;

// The font dialog component: a non-native QFontDialog with strike-out,
// underline and a colour list, listing the screen's fonts with no size
// limit and no Apply or Help button. It opens on its own Font, never on
// anyone else's, and writes the confirmed choice back into it.
class TFontDialog : public QObject {
    Q_OBJECT
  public:
    explicit TFontDialog(QWidget* owner);
    ~TFontDialog() override;

    TFont* Font() { return &FFont; }

    // Runs the dialog modally over the owner, placed on the active form's
    // screen. True when the user confirmed a font, which Font then holds;
    // false when the dialog was cancelled, closed or could not be shown, and
    // then nothing has changed.
    bool Execute();

    // What the dialog holds when the user presses OK.
    struct Choice {
        QFont font;
        QFontDatabase::WritingSystem writingSystem = QFontDatabase::Any;
        QColor color;
        // The user picked in the writing-system list, resp. the colour list.
        bool charsetPicked = false;
        bool colorPicked = false;
    };

    // Rewrites `font` from a confirmed choice: Name, Height (the chosen size
    // at font's PixelsPerInch) and Style always; Charset only when the user
    // picked a writing system or the face differs, ignoring case, from
    // `openedName`; Color, as plain RGB, only when the user picked a colour.
    // Pitch, Orientation and Quality stay.
    static void ConfirmChoice(TFont& font, const QString& openedName, const Choice& choice);

    // The Qt font the dialog opens on for `font`: its face, its size in
    // points, weight 700 with fsBold or 400, italic, underline, strike-out.
    static QFont DialogFont(const TFont& font);

    // The colours of the colour list, in order, with their names.
    struct NamedColor {
        const char* name;
        TColor color;
    };
    static std::span<const NamedColor> Colors();

  private:
    QWidget* FOwner;
    TFont FFont;
};
