#pragma once

#include <QList>
#include <QString>

class QMenuBar;

// Captions with an access letter each ('&' before it), unique within the
// list: the first letter not yet taken, word starts before other letters.
// A caption that already has one, or has no free letter, keeps its own.
QList<QString> WithAccessKeys(const QList<QString>& captions);

// Gives every item of the menu bar and of each of its menus an access letter
// unique within its menu.
void AssignAccessKeys(QMenuBar* menuBar);
