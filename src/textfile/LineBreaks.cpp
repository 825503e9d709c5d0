#include "textfile/LineBreaks.h"

#include "core/Exception.h"
#include "core/SysUtils.h"

#include <new>

qsizetype NormalizedLength(const char16_t* text, qsizetype length)
{
    qsizetype n = length;
    for (qsizetype i = 0; i < length; ++i) {
        const char16_t c = text[i];
        if (c == u'\r') {
            if (i + 1 < length && text[i + 1] == u'\n')
                ++i; // CR LF: two units stay two
            else
                ++n; // lone CR gains an LF
        } else if (c == u'\n') {
            ++n; // lone LF gains a CR
        }
    }
    return n;
}

QString NormalizeLineBreaks(const QString& text)
{
    const char16_t* src = reinterpret_cast<const char16_t*>(text.constData());
    const qsizetype length = text.size();
    const qsizetype n = NormalizedLength(src, length);
    if (n == length)
        return text; // every break is already CR LF: share the data

    QString result;
    try {
        result.resize(n);
    } catch (const std::bad_alloc&) {
        throw EOutOfMemory(QString::fromLatin1(SOutOfMemory));
    }
    char16_t* dst = reinterpret_cast<char16_t*>(result.data());
    for (qsizetype i = 0; i < length; ++i) {
        const char16_t c = src[i];
        if (c == u'\r') {
            *dst++ = u'\r';
            *dst++ = u'\n';
            if (i + 1 < length && src[i + 1] == u'\n')
                ++i;
        } else if (c == u'\n') {
            *dst++ = u'\r';
            *dst++ = u'\n';
        } else {
            *dst++ = c;
        }
    }
    return result;
}

QStringList SplitLines(const QString& text)
{
    QStringList lines;
    const qsizetype length = text.size();
    qsizetype start = 0;
    for (qsizetype i = 0; i < length; ++i) {
        const QChar c = text.at(i);
        if (c == u'\r' || c == u'\n') {
            lines.append(text.mid(start, i - start));
            if (c == u'\r' && i + 1 < length && text.at(i + 1) == u'\n')
                ++i;
            start = i + 1;
        }
    }
    if (start < length)
        lines.append(text.mid(start));
    return lines;
}
