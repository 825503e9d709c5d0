#pragma once

#include "textbuffer/TextBuffer.h"
#include "ui/EditController.h"
#include "ui/MemoLayout.h"

#include <QRect>

#include <optional>

// The part of the text the edit area shows: the display line at the top of
// the view, scrolling, hit-testing, the caret's and the characters'
// rectangles, over the segment layouts of a MemoLayout. Holds no widget:
// the widget gives it the rectangle the text is shown in, and asks it where
// things stand in that widget's coordinates.
//
// After an edit, only the layouts of the edited paragraphs are built again
// (textChanged); a change of the font or the width lays everything out
// anew.
class Viewport : public CaretGeometry {
  public:
    explicit Viewport(const TextBuffer& buffer);

    MemoLayout& layout() { return m_layout; }
    const MemoLayout& layout() const { return m_layout; }

    // Where the text is shown, in widget coordinates; lines wrap at its
    // width.
    void setTextRect(const QRect& rect);
    const QRect& textRect() const { return m_rect; }
    void setFont(const QFont& font);

    // The first position shown, a display line's start.
    qsizetype top() const { return m_top; }
    void setTop(qsizetype position);
    // The top placed back on a display line's start.
    void snapTop();
    // Shows the text from its start and forgets every layout (after a
    // failure to lay out, or a whole new text).
    void reset();

    // After a change of the text (of any size): the layouts of the edited
    // paragraphs are dropped, the others kept and shifted with the text; the
    // top moves with the text before it. The caller snaps the top after it
    // has set the preedit again.
    void textChanged(const TextBuffer::Change& change);
    // What the last textChanged changed on screen, once the top is in place:
    // the rectangle of the edited paragraph when the edit lay inside it, left
    // its height and the top as they were and `caret` is in it (an empty one
    // when it is not shown), else none (everything shown may have moved).
    std::optional<QRect> changedRect(qsizetype caret);

    // The y of a display line's top, if it is shown.
    std::optional<qreal> lineY(qsizetype position);
    // Scrolls the least that shows the display line holding `position`.
    void ensureVisible(qsizetype position);
    // Scrolls by display lines (down when positive), no further than puts
    // the text's last line at the bottom.
    void scrollLines(qsizetype count);

    // The caret's rectangle at `caret`, and the rectangle of the character
    // at `position` (empty when not shown).
    QRect caretRect(qsizetype caret);
    QRect characterRect(qsizetype position);
    // The grapheme boundary nearest to a point; below the view, on its last
    // line. Throws EOutOfMemory.
    qsizetype positionAt(QPoint point);

    // CaretGeometry: every position is a grapheme boundary.
    qsizetype displayLineStart(qsizetype position) override;
    qsizetype displayLineEnd(qsizetype position) override;
    bool rightToLeft(qsizetype position) override;
    qreal xOfPosition(qsizetype position) override;
    std::optional<qsizetype> positionLinesAway(qsizetype position, qsizetype count,
                                               qreal x) override;
    int pageLines() override;
    void scrollPage(qsizetype lines) override { scrollLines(lines); }

    // The segment layouts built so far.
    qsizetype layoutsBuilt() const { return m_layout.layoutsBuilt(); }

    // Whether some lines come from a provisional wrap (MemoLayout) that
    // walkOn has yet to make exact.
    bool walking() const { return m_layout.hasProvisional(); }
    // Walks the exact wrap on for about `budget`; the top stays on the
    // display line holding the text position it stood at. Returns true when
    // what is shown may have changed.
    bool walkOn(std::chrono::nanoseconds budget);

  private:
    int visibleHeight() const { return std::max(1, m_rect.height()); }
    // The grapheme boundary on `line` nearest to `x`, among the layout's
    // own answer and the boundaries just before and after it.
    qsizetype boundaryAtX(const MemoLayout::Line& line, qreal x);

    const TextBuffer& m_buffer;
    MemoLayout m_layout;
    QRect m_rect{0, 0, 100, 100};
    qsizetype m_top = 0;
    qsizetype m_lineCount = 1; // the text's line count when last seen
    // What the last edit left: the edited paragraph's position, the height
    // its layout had and the top, when changedRect can tell.
    struct Edited {
        qsizetype position;
        qreal height;
        qsizetype top;
    };
    std::optional<Edited> m_edited;
};
