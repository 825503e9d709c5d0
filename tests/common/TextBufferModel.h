/*
 * Keeps a text and a linear undo history side by side. Edits enter through replace and replaceAll,
 * which hand a Step to record and then change FText; undo and redo move FDone along FSteps and let
 * swap exchange a step's stored text with the text in place. Steps below FDone are applied, the
 * rest are undone.
 */
#pragma once

// The text store's behaviour written the plain way, on one QString with
// whole-string copies: the reference its fuzz target compares it with, edit
// by edit. Slow and simple on purpose; the history rules are the store's.

#include "textbuffer/TextBuffer.h"

#include <QString>

#include <algorithm>
#include <deque>

class TextModel {
  public:
    using Change = TextBuffer::Change;
    using Selection = TextBuffer::Selection;

    const QString& text() const { return FText; }
    bool canUndo() const { return FDone > 0; }
    bool canRedo() const { return FDone < FSteps.size(); }
    void closeTypingStep() { FTypingOpen = false; }
    void clearHistory()
    {
        FSteps.clear();
        FDone = 0;
        FTypingOpen = false;
    }

    Change replace(qsizetype position, qsizetype removed, const QString& text, Selection before,
                   Selection after, bool typing)
    {
        // The removed length is clamped against the clamped position, so this order matters: on
        // five characters, position 9 with removed 3 becomes 5 and 0.
        position = std::clamp(position, qsizetype(0), FText.size());
        removed = std::clamp(removed, qsizetype(0), FText.size() - position);
        const Change change{position, removed, text.size()};
        // An edit that changes nothing leaves the history alone and an open typing step open.
        if (removed == 0 && text.isEmpty())
            return change;
        // An insertion must start where the last edit ended; a pure deletion must end there
        // (Backspace) or start there (Delete). Removing and inserting at once starts a new step.
        const bool continues = removed == 0 ? position == FTypingEnd
                                            : text.isEmpty() && (position + removed == FTypingEnd ||
                                                                 position == FTypingEnd);
        if (typing && FTypingOpen && FDone > 0 && FDone == FSteps.size() && continues) {
            Step& s = FSteps[FDone - 1];
            const qsizetype end = position + removed;
            if (position < s.position)
                s.absent.prepend(FText.mid(position, s.position - position));
            if (end > s.position + s.present)
                s.absent.append(FText.mid(s.position + s.present, end - s.position - s.present));
            // Counts the removed characters that the step itself had put in. Say "abc" became
            // "axbc" by typing x, and Backspace takes "ax": absent gains "a", inside is 1, present
            // falls to 0 and position to 0, so undo restores "abc".
            const qsizetype inside =
                std::max(std::min(end, s.position + s.present) - std::max(position, s.position),
                         qsizetype(0));
            s.present += text.size() - inside;
            s.position = std::min(position, s.position);
            s.after = after;
        } else {
            record({position, text.size(), FText.mid(position, removed), before, after, false});
            FTypingOpen = typing;
        }
        FText.replace(position, removed, text);
        FTypingEnd = position + text.size();
        return change;
    }

    Change replaceAll(const QString& text, Selection before)
    {
        FTypingOpen = false;
        const Change change{0, FText.size(), text.size()};
        if (FText.isEmpty() && text.isEmpty())
            return change;
        record({0, text.size(), FText, before, {}, true});
        FText = text;
        return change;
    }

    TextBuffer::Step undo()
    {
        FTypingOpen = false;
        if (FDone == 0)
            return {};
        Step& s = FSteps[--FDone];
        return {swap(s), s.before};
    }

    TextBuffer::Step redo()
    {
        FTypingOpen = false;
        if (FDone == FSteps.size())
            return {};
        Step& s = FSteps[FDone++];
        return {swap(s), s.after};
    }

  private:
    struct Step {
        qsizetype position;
        qsizetype present;
        QString absent;
        Selection before;
        Selection after;
        bool whole;
    };

    void record(Step s)
    {
        // A new edit discards the undone steps, which makes FDone equal the size; the trims below
        // then lower both together.
        FSteps.resize(FDone);
        FSteps.push_back(std::move(s));
        FDone = FSteps.size();
        int wholes = 0;
        for (const Step& h : FSteps)
            wholes += h.whole ? 1 : 0;
        while (wholes > TextBuffer::MaxReplaceAllSteps) {
            wholes -= FSteps.front().whole ? 1 : 0;
            FSteps.pop_front();
            --FDone;
        }
        while (FSteps.size() > std::size_t(TextBuffer::MaxSteps)) {
            FSteps.pop_front();
            --FDone;
        }
    }

    // Leaves the step holding the opposite exchange, so the same call serves undo and redo.
    Change swap(Step& s)
    {
        const QString present = FText.mid(s.position, s.present);
        FText.replace(s.position, s.present, s.absent);
        const Change change{s.position, s.present, s.absent.size()};
        s.present = s.absent.size();
        s.absent = present;
        return change;
    }

    QString FText;
    std::deque<Step> FSteps;
    std::size_t FDone = 0;
    bool FTypingOpen = false;
    qsizetype FTypingEnd = 0;
};
