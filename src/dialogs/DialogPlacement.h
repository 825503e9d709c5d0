#pragma once

class QWidget;

// Moves a dialog, without resizing it, so that it is centred horizontally on
// the screen of the active form (the main form when none is active), with one
// third of the free height above it and two thirds below. A dialog larger than
// the screen's free area keeps its top-left corner on the screen.
void PlaceDialogOnActiveScreen(QWidget* dialog, QWidget* mainForm);
