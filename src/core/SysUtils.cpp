#include "core/SysUtils.h"

#include <QDir>
#include <QFileInfo>

#include <cstring>

QString SysErrorMessage(int errorCode)
{
    // strerror_r in its GNU form returns the text, which need not be in buf.
    char buf[256];
    const char* text = strerror_r(errorCode, buf, sizeof buf);
    QString s = QString::fromLocal8Bit(text);
    qsizetype n = s.size();
    while (n > 0) {
        const char16_t c = s.at(n - 1).unicode();
        if (c == u' ' || c == u'.' || c < 0x20 || c == 0x7F)
            --n;
        else
            break;
    }
    s.truncate(n);
    return s;
}

QString ExpandFileName(const QString& fileName)
{
    if (fileName.isEmpty())
        return QDir::currentPath();
    return QDir::cleanPath(QFileInfo(fileName).absoluteFilePath());
}
