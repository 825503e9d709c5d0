#include "dialogs/TextFileDialog.h"

#include <QWidget>

TOpenTextFileDialog::TOpenTextFileDialog(QWidget* owner)
    : QObject(owner), FOwner(owner), FEncodings(std::make_unique<TStringList>())
{
}

TOpenTextFileDialog::~TOpenTextFileDialog() = default;

bool TOpenTextFileDialog::Execute()
{
    // The dialog itself is being built; until then nothing is confirmed.
    (void)FOwner;
    return false;
}

TSaveTextFileDialog::TSaveTextFileDialog(QWidget* owner) : TOpenTextFileDialog(owner) {}

TSaveTextFileDialog::~TSaveTextFileDialog() = default;
