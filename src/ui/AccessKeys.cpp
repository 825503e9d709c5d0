/*
 * Puts '&' marks into menu captions in two passes: the marks already present are gathered first,
 * then each unmarked caption takes a letter still free. The bar's titles form one set and the
 * direct items of each menu another; menus nested deeper are not entered.
 */
#include "ui/AccessKeys.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

#include <set>

namespace {

// Index of the letter to mark in `caption`, or -1.
qsizetype ChooseKey(const QString& caption, std::set<char32_t>& taken)
{
    auto usable = [&](qsizetype i) {
        const QChar c = caption.at(i);
        return c.isLetterOrNumber() && !taken.count(c.toLower().unicode());
    };
    // With F taken, "Find" has no other word start, so the second loop settles on its 'i' and the
    // caption becomes "F&ind".
    for (qsizetype i = 0; i < caption.size(); ++i)
        if ((i == 0 || caption.at(i - 1).isSpace()) && usable(i))
            return i;
    for (qsizetype i = 0; i < caption.size(); ++i)
        if (usable(i))
            return i;
    return -1;
}

} // namespace

QList<QString> WithAccessKeys(const QList<QString>& captions)
{
    std::set<char32_t> taken;
    QList<QString> result = captions;
    // This pass must finish before any letter is chosen, or an early caption could claim a letter
    // that a later one already marks. "&&" is Qt's escape for a literal ampersand and reserves
    // nothing.
    for (const QString& c : captions) {
        const qsizetype amp = c.indexOf(u'&');
        if (amp >= 0 && amp + 1 < c.size() && c.at(amp + 1) != u'&')
            taken.insert(c.at(amp + 1).toLower().unicode());
    }
    for (QString& c : result) {
        if (c.contains(u'&'))
            continue;
        const qsizetype i = ChooseKey(c, taken);
        if (i < 0)
            continue;
        taken.insert(c.at(i).toLower().unicode());
        c.insert(i, u'&');
    }
    return result;
}

namespace {

void AssignWithin(const QList<QAction*>& actions)
{
    QList<QString> captions;
    for (QAction* a : actions)
        captions.append(a->text());
    const QList<QString> marked = WithAccessKeys(captions);
    for (qsizetype i = 0; i < actions.size(); ++i)
        actions.at(i)->setText(marked.at(i));
}

} // namespace

void AssignAccessKeys(QMenuBar* menuBar)
{
    AssignWithin(menuBar->actions());
    for (QAction* a : menuBar->actions())
        if (QMenu* menu = a->menu())
            AssignWithin(menu->actions());
}
