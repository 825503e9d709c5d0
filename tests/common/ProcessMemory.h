#pragma once

// This process's memory as /proc/self/statm tells it.

#include <QFile>
#include <QList>
#include <QtGlobal>

#include <unistd.h>

// Field `index` of /proc/self/statm in bytes (0: all that is mapped, 1: the
// resident set), or -1 when it cannot be read.
inline qint64 StatmBytes(int index)
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    if (fields.size() <= index)
        return -1;
    bool ok = false;
    const qint64 pages = fields[index].toLongLong(&ok);
    return ok ? pages * ::sysconf(_SC_PAGESIZE) : -1;
}

// The bytes of address space mapped now, or -1.
inline qint64 MappedBytes()
{
    return StatmBytes(0);
}

// The resident set in bytes, or -1.
inline qint64 ResidentBytes()
{
    return StatmBytes(1);
}
