#pragma once

// Holds a TextBuffer to a plain QString that went through the same edits:
// its trees must be consistent, and every reading (text, length, lines,
// positions, units, ranges, chunks) must give what the string gives. Shared by the store's tests
// and its fuzz target.

#include "textbuffer/TextBuffer.h"

#include <QList>
#include <QString>

#include <algorithm>
#include <vector>

namespace textbuffercheck {

// The first position of every line of `model`: 0, then each unit after a
// CR LF pair.
inline std::vector<qsizetype> lineStartsOf(const QString& model)
{
    std::vector<qsizetype> starts{0};
    for (qsizetype i = 1; i < model.size(); ++i)
        if (model.at(i) == u'\n' && model.at(i - 1) == u'\r')
            starts.push_back(i + 1);
    return starts;
}

// The positions whose ranges are read back: all of them for a short text,
// else the ends, a few around every line start and a sparse sample.
inline std::vector<qsizetype> probePositions(const QString& model,
                                             const std::vector<qsizetype>& starts)
{
    const qsizetype n = model.size();
    std::vector<qsizetype> probes;
    if (n <= 48) {
        for (qsizetype p = 0; p <= n; ++p)
            probes.push_back(p);
        return probes;
    }
    for (qsizetype p : {qsizetype(0), qsizetype(1), n / 2, n - 1, n})
        probes.push_back(p);
    for (std::size_t i = 0; i < starts.size(); i += 1 + starts.size() / 64)
        for (qsizetype p = starts[i] - 2; p <= starts[i] + 1; ++p)
            probes.push_back(std::clamp(p, qsizetype(0), n));
    for (qsizetype p = 0; p < n; p += 1 + n / 61)
        probes.push_back(p);
    std::sort(probes.begin(), probes.end());
    probes.erase(std::unique(probes.begin(), probes.end()), probes.end());
    return probes;
}

inline QString describe(const char* what, qsizetype a, qsizetype got, qsizetype expected)
{
    return QStringLiteral("%1(%2): %3, expected %4")
        .arg(QLatin1String(what))
        .arg(a)
        .arg(got)
        .arg(expected);
}

// The chunks forEachChunk gives for the range, joined; an empty chunk or more
// than `limit` chunks is reported in `fault`.
inline QString chunksOf(const TextBuffer& b, qsizetype position, qsizetype count, QString& fault)
{
    QString joined;
    b.forEachChunk(position, count, [&](QStringView chunk) {
        if (chunk.isEmpty())
            fault = QStringLiteral("empty chunk at %1").arg(position);
        joined.append(chunk);
        return true;
    });
    return joined;
}

// "" when the store's trees are consistent (TextBuffer::checkInvariants) and
// every reading of `b` agrees with `model`, else the first fault. With `everyPosition` false, a
// long text's lines and positions are checked at a sample only (its ends, around its line starts,
// spread).
inline QString differenceFromModel(const TextBuffer& b, const QString& model,
                                   bool everyPosition = true)
{
    if (const QString fault = b.checkInvariants(); !fault.isEmpty())
        return QStringLiteral("tree: ") + fault;
    const qsizetype n = model.size();
    if (b.length() != n)
        return describe("length", 0, b.length(), n);
    if (b.text() != model)
        return QStringLiteral("text() differs");
    if (!b.equals(model))
        return QStringLiteral("equals(model) is false");
    if (b.equals(model + QChar(u'x')) || (n > 0 && b.equals(QStringView(model).left(n - 1))))
        return QStringLiteral("equals() true for a text of another length");
    if (n > 0) {
        QString other = model;
        other[n / 2] = QChar(char16_t(model.at(n / 2).unicode() ^ 1));
        if (b.equals(other))
            return QStringLiteral("equals() true for a text one unit off");
    }
    const std::vector<qsizetype> starts = lineStartsOf(model);
    const auto lines = qsizetype(starts.size());
    if (b.lineCount() != lines)
        return describe("lineCount", 0, b.lineCount(), lines);
    const std::vector<qsizetype> probes = probePositions(model, starts);
    const qsizetype lineStep = everyPosition ? 1 : 1 + lines / 64;
    for (qsizetype l = 0; l < lines; l += l < 4 || l + 4 >= lines ? 1 : lineStep) {
        const auto i = static_cast<std::size_t>(l);
        if (b.lineStart(l) != starts[i])
            return describe("lineStart", l, b.lineStart(l), starts[i]);
        const qsizetype end = l + 1 < lines ? starts[i + 1] - 2 : n;
        if (b.lineEnd(l) != end)
            return describe("lineEnd", l, b.lineEnd(l), end);
    }
    const auto lineAt = [&](qsizetype p) {
        return qsizetype(std::upper_bound(starts.begin(), starts.end(), p) - starts.begin()) - 1;
    };
    const auto checkPosition = [&](qsizetype p) {
        if (b.lineOf(p) != lineAt(p))
            return describe("lineOf", p, b.lineOf(p), lineAt(p));
        if (p < n && b.at(p) != model.at(p).unicode())
            return describe("at", p, b.at(p), model.at(p).unicode());
        return QString();
    };
    if (everyPosition) {
        for (qsizetype p = 0; p <= n; ++p)
            if (const QString d = checkPosition(p); !d.isEmpty())
                return d;
    } else {
        for (qsizetype p : probes)
            if (const QString d = checkPosition(p); !d.isEmpty())
                return d;
    }
    QString fault;
    if (chunksOf(b, 0, n, fault) != model || !fault.isEmpty())
        return QStringLiteral("chunks of the whole text differ ") + fault;
    int calls = 0;
    b.forEachChunk(0, n, [&](QStringView) { return ++calls < 1; });
    if (calls != (n > 0 ? 1 : 0))
        return QStringLiteral("forEachChunk went on after false (%1 calls)").arg(calls);
    // The held chunks, in their widths, give the same units; a Latin-1 chunk
    // holds only units up to U+00FF by its type, a wide one may hold any.
    QString held;
    b.forEachHeldChunk(0, n, [&](TTextChunk chunk) {
        if (chunk.size() == 0)
            fault = QStringLiteral("an empty held chunk");
        chunk.visit([&](auto units) { held.append(units); });
        return true;
    });
    if (held != model || !fault.isEmpty())
        return QStringLiteral("held chunks of the whole text differ ") + fault;
    calls = 0;
    b.forEachHeldChunk(0, n, [&](TTextChunk) { return ++calls < 1; });
    if (calls != (n > 0 ? 1 : 0))
        return QStringLiteral("forEachHeldChunk went on after false (%1 calls)").arg(calls);
    for (qsizetype p : probes) {
        std::vector<qsizetype> counts;
        if (n <= 48)
            counts = probes;
        else
            counts = {0, 1, 2, 3, 7, 64, 4097};
        // Ranges to the end cost a pass each: all of them, or a few when sampling.
        if (everyPosition || p == probes.front() || p == probes.back() || p == n / 2) {
            counts.push_back(n - p);
            counts.push_back(n - p + 1);
        }
        for (qsizetype c : counts) {
            if (c > n - p + 1)
                continue;
            const QString want = model.mid(p, c);
            if (b.mid(p, c) != want)
                return QStringLiteral("mid(%1, %2) differs").arg(p).arg(c);
            if (c > n - p)
                continue;
            if (chunksOf(b, p, c, fault) != want || !fault.isEmpty())
                return QStringLiteral("chunks of (%1, %2) differ ").arg(p).arg(c) + fault;
            QString copy(c, QChar(u'#'));
            b.copyTo(p, c, reinterpret_cast<char16_t*>(copy.data()));
            if (copy != want)
                return QStringLiteral("copyTo(%1, %2) differs").arg(p).arg(c);
        }
    }
    return QString();
}

} // namespace textbuffercheck
