/*
 * Picks a screen, falling back from active window to main form to primary screen, and positions
 * the dialog inside its available area.
 */
#include "dialogs/DialogPlacement.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

void PlaceDialogOnActiveScreen(QWidget* dialog, QWidget* mainForm)
{
    QWidget* form = QApplication::activeWindow();
    // The dialog's own current screen must not decide the choice.
    if (!form || form == dialog)
        form = mainForm;
    QScreen* screen = form ? form->screen() : nullptr;
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    const QSize size = dialog->frameGeometry().size();
    // A dialog larger than the screen keeps its top-left corner on it.
    const int x = area.left() + std::max(0, (area.width() - size.width()) / 2);
    // Heights 1000 and 400 leave 600, so the dialog starts 200 below the area's top.
    const int y = area.top() + std::max(0, (area.height() - size.height()) / 3);
    dialog->move(x, y);
}
