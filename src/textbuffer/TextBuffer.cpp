#include "textbuffer/TextBuffer.h"

#include "core/Exception.h"
#include "core/SysUtils.h"

#include <algorithm>
#include <deque>
#include <new>

namespace {

constexpr char16_t CR = u'\r';
constexpr char16_t LF = u'\n';

[[noreturn]] void outOfMemory()
{
    throw EOutOfMemory(QString::fromLatin1(SOutOfMemory));
}

} // namespace

// A step holds the text it took out while it is done (or put in, while it is
// undone): `present` units at `position` are what it left in the text.
struct HistoryStep {
    qsizetype position = 0;
    qsizetype present = 0;
    QString absent;
    TextBuffer::Selection before;
    TextBuffer::Selection after;
    bool whole = false;
};

struct TextBuffer::Impl {
    QString text;
    std::deque<HistoryStep> steps;
    std::size_t done = 0;
    bool typingOpen = false;
    qsizetype typingEnd = 0;
};

TextBuffer::TextBuffer() : d(std::make_unique<Impl>()) {}

TextBuffer::~TextBuffer() = default;

qsizetype TextBuffer::length() const
{
    return d->text.size();
}

qsizetype TextBuffer::lineCount() const
{
    qsizetype n = 1;
    for (qsizetype i = 1; i < d->text.size(); ++i)
        if (d->text.at(i) == LF && d->text.at(i - 1) == CR)
            ++n;
    return n;
}

char16_t TextBuffer::at(qsizetype position) const
{
    if (position < 0 || position >= d->text.size())
        return 0;
    return d->text.at(position).unicode();
}

QString TextBuffer::mid(qsizetype position, qsizetype count) const
{
    try {
        return d->text.mid(position, count);
    } catch (const std::bad_alloc&) {
        outOfMemory();
    }
}

QString TextBuffer::text() const
{
    return d->text;
}

void TextBuffer::copyTo(qsizetype position, qsizetype count, char16_t* out) const
{
    std::copy_n(reinterpret_cast<const char16_t*>(d->text.constData()) + position, count, out);
}

bool TextBuffer::equals(QStringView other) const
{
    return QStringView(d->text) == other;
}

void TextBuffer::visitChunks(qsizetype position, qsizetype count, bool (*visit)(void*, QStringView),
                             void* context) const
{
    position = std::clamp(position, qsizetype(0), d->text.size());
    count = std::clamp(count, qsizetype(0), d->text.size() - position);
    if (count > 0)
        visit(context, QStringView(d->text).mid(position, count));
}

qsizetype TextBuffer::lineStart(qsizetype line) const
{
    qsizetype seen = 0;
    for (qsizetype i = 1; i < d->text.size() && seen < line; ++i)
        if (d->text.at(i) == LF && d->text.at(i - 1) == CR && ++seen == line)
            return i + 1;
    return 0;
}

qsizetype TextBuffer::lineEnd(qsizetype line) const
{
    if (line + 1 >= lineCount())
        return d->text.size();
    return lineStart(line + 1) - 2;
}

qsizetype TextBuffer::lineOf(qsizetype position) const
{
    qsizetype n = 0;
    for (qsizetype i = 1; i < position && i < d->text.size(); ++i)
        if (d->text.at(i) == LF && d->text.at(i - 1) == CR)
            ++n;
    return n;
}

TextBuffer::Change TextBuffer::replace(qsizetype position, qsizetype removed, QStringView text,
                                       Selection before, Selection after, bool typing)
{
    Impl& m = *d;
    position = std::clamp(position, qsizetype(0), m.text.size());
    removed = std::clamp(removed, qsizetype(0), m.text.size() - position);
    if (removed == 0 && text.isEmpty())
        return {position, 0, 0};
    try {
        QString next = m.text;
        next.replace(position, removed, text.toString());
        const bool joins =
            typing && m.typingOpen && m.done == m.steps.size() && m.done > 0 &&
            ((removed == 0 && position == m.typingEnd) ||
             (text.isEmpty() && (position + removed == m.typingEnd || position == m.typingEnd)));
        if (joins) {
            HistoryStep& s = m.steps[m.done - 1];
            const qsizetype a = position, b = position + removed;
            QString absent = s.absent;
            if (removed == 0) {
                s.present += text.size();
            } else {
                const qsizetype lo = std::max(a, s.position),
                                hi = std::min(b, s.position + s.present);
                if (a < s.position)
                    absent.prepend(QStringView(m.text).mid(a, s.position - a));
                if (b > s.position + s.present)
                    absent.append(QStringView(m.text).mid(s.position + s.present,
                                                          b - s.position - s.present));
                s.present -= std::max(qsizetype(0), hi - lo);
                s.position = std::min(a, s.position);
            }
            s.absent = std::move(absent);
            s.after = after;
            m.text = std::move(next);
            m.typingEnd = position + text.size();
        } else {
            HistoryStep s;
            s.position = position;
            s.present = text.size();
            s.absent = m.text.mid(position, removed);
            s.before = before;
            s.after = after;
            while (m.steps.size() > m.done)
                m.steps.pop_back();
            m.steps.push_back(std::move(s));
            m.done = m.steps.size();
            m.text = std::move(next);
            if (m.steps.size() > std::size_t(MaxSteps)) {
                m.steps.pop_front();
                --m.done;
            }
            m.typingOpen = typing;
            m.typingEnd = position + text.size();
        }
    } catch (const std::bad_alloc&) {
        outOfMemory();
    }
    return {position, removed, text.size()};
}

TextBuffer::Change TextBuffer::replaceAll(QString text, Selection before)
{
    Impl& m = *d;
    m.typingOpen = false;
    const Change change{0, m.text.size(), text.size()};
    if (m.text.isEmpty() && text.isEmpty())
        return change;
    try {
        HistoryStep s;
        s.present = text.size();
        s.absent = m.text;
        s.before = before;
        s.whole = true;
        while (m.steps.size() > m.done)
            m.steps.pop_back();
        m.steps.push_back(std::move(s));
        m.done = m.steps.size();
        m.text = std::move(text);
        int wholes = 0;
        for (const HistoryStep& h : m.steps)
            wholes += h.whole ? 1 : 0;
        while (wholes > MaxReplaceAllSteps) {
            wholes -= m.steps.front().whole ? 1 : 0;
            m.steps.pop_front();
            --m.done;
        }
        if (m.steps.size() > std::size_t(MaxSteps)) {
            m.steps.pop_front();
            --m.done;
        }
    } catch (const std::bad_alloc&) {
        outOfMemory();
    }
    return change;
}

void TextBuffer::closeTypingStep()
{
    d->typingOpen = false;
}

bool TextBuffer::canUndo() const
{
    return d->done > 0;
}

bool TextBuffer::canRedo() const
{
    return d->done < d->steps.size();
}

namespace {

// Swaps the step's present range with its absent text; returns the change.
TextBuffer::Change swapStep(QString& text, HistoryStep& s)
{
    QString next = text;
    QString present = text.mid(s.position, s.present);
    next.replace(s.position, s.present, s.absent);
    const TextBuffer::Change change{s.position, s.present, s.absent.size()};
    s.present = s.absent.size();
    s.absent = std::move(present);
    text = std::move(next);
    return change;
}

} // namespace

TextBuffer::Step TextBuffer::undo()
{
    Impl& m = *d;
    m.typingOpen = false;
    if (m.done == 0)
        return {};
    try {
        HistoryStep& s = m.steps[m.done - 1];
        const Change c = swapStep(m.text, s);
        --m.done;
        return {c, s.before};
    } catch (const std::bad_alloc&) {
        outOfMemory();
    }
}

TextBuffer::Step TextBuffer::redo()
{
    Impl& m = *d;
    m.typingOpen = false;
    if (m.done == m.steps.size())
        return {};
    try {
        HistoryStep& s = m.steps[m.done];
        const Change c = swapStep(m.text, s);
        ++m.done;
        return {c, s.after};
    } catch (const std::bad_alloc&) {
        outOfMemory();
    }
}

void TextBuffer::clearHistory()
{
    d->steps.clear();
    d->done = 0;
    d->typingOpen = false;
}
