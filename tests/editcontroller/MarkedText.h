#pragma once

// Texts in the edit area's tables carry the selection as marks: '|' is the
// caret and '^' the anchor when something is selected ("a^bc|d" selects
// "bc" with the caret after it).

#include <QString>

// A text with its selection.
struct Marked {
    QString text;
    qsizetype anchor = 0;
    qsizetype caret = 0;
};

// The text of a marked string, with its anchor and caret.
inline Marked Unmark(const QString& marked)
{
    Marked m;
    qsizetype anchor = -1;
    for (const QChar c : marked) {
        if (c == u'|')
            m.caret = m.text.size();
        else if (c == u'^')
            anchor = m.text.size();
        else
            m.text += c;
    }
    m.anchor = anchor < 0 ? m.caret : anchor;
    return m;
}

// A text with its selection marked.
inline QString Marks(QString text, qsizetype anchor, qsizetype caret)
{
    if (anchor == caret)
        return text.insert(caret, u'|');
    if (anchor > caret)
        return text.insert(anchor, u'^').insert(caret, u'|');
    return text.insert(caret, u'|').insert(anchor, u'^');
}
