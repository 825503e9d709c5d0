#pragma once

#include "ui/Font.h"

#include <QObject>

class QWidget;

// The font dialog component: opens on its own Font and writes the confirmed
// choice back into it.
class TFontDialog : public QObject {
    Q_OBJECT
public:
    explicit TFontDialog(QWidget* owner);
    ~TFontDialog() override;

    TFont* Font() { return &FFont; }

    // Runs the dialog modally; true when the user confirmed a font.
    bool Execute();

private:
    QWidget* FOwner;
    TFont FFont;
};
