#pragma once

// The shared encoding for an entry name of the encoding table.

#include "textfile/Encoding.h"

#include <QString>
#include <QtGlobal>

inline TEncoding* EncodingNamed(const QString& name)
{
    if (name == u"ASCII")
        return TEncoding::ASCII();
    if (name == u"UNICODE")
        return TEncoding::Unicode();
    if (name == u"UTF8")
        return TEncoding::UTF8();
    qFatal("unknown encoding %s", qPrintable(name));
}
