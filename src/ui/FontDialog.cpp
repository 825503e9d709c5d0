#include "ui/FontDialog.h"

#include <QWidget>

TFontDialog::TFontDialog(QWidget* owner) : QObject(owner), FOwner(owner) {}

TFontDialog::~TFontDialog() = default;

bool TFontDialog::Execute()
{
    (void)FOwner;
    return false;
}
