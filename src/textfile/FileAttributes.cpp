#include "textfile/FileAttributes.h"

#include "textfile/FileReplace.h"

#include <QByteArray>
#include <QList>

#include <cerrno>

#include <sys/stat.h>
#include <sys/xattr.h>

namespace {

// Whether the error says the file system keeps no extended attributes.
bool unsupported(int err)
{
    return err == ENOTSUP || err == ENOSYS;
}

// The names of the file's extended attributes; false when they cannot be
// listed (not for a file system without them: that gives an empty list).
bool listNames(int fd, QList<QByteArray>& names)
{
    names.clear();
    QByteArray buffer;
    for (int tries = 0; tries < 8; ++tries) {
        const ssize_t need = ::flistxattr(fd, nullptr, 0);
        if (need < 0)
            return unsupported(errno);
        if (need == 0)
            return true;
        buffer.resize(need);
        const ssize_t got = ::flistxattr(fd, buffer.data(), static_cast<size_t>(need));
        if (got >= 0) {
            buffer.truncate(got);
            for (const QByteArray& name : buffer.split('\0'))
                if (!name.isEmpty())
                    names.append(name);
            return true;
        }
        if (errno != ERANGE)
            return unsupported(errno);
    }
    return false;
}

// The attribute's value; false with errno set when it cannot be read.
bool readValue(int fd, const QByteArray& name, QByteArray& value)
{
    for (int tries = 0; tries < 8; ++tries) {
        const ssize_t need = ::fgetxattr(fd, name.constData(), nullptr, 0);
        if (need < 0)
            return false;
        value.resize(need);
        if (need == 0)
            return true;
        const ssize_t got =
            ::fgetxattr(fd, name.constData(), value.data(), static_cast<size_t>(need));
        if (got >= 0) {
            value.truncate(got);
            return true;
        }
        if (errno != ERANGE)
            return false;
    }
    errno = ERANGE;
    return false;
}

} // namespace

bool CopyAttributes(int from, int to, mode_t mode)
{
    // Some file systems (FAT) refuse every change of mode, also to the one
    // the file has already.
    struct stat st {};
    if (::fstat(to, &st) != 0 || ((st.st_mode & 07777) != mode && ::fchmod(to, mode) != 0))
        return false;

    QList<QByteArray> names;
    if (!listNames(from, names))
        return false;
    for (const QByteArray& name : names) {
        QByteArray value;
        if (!readValue(from, name, value)) {
            if (errno == ENODATA)
                continue; // removed meanwhile
            return false; // listed but unreadable: only an in-place write keeps it
        }
        if (ReplaceCalls().fsetxattr(to, name.constData(), value.constData(),
                                     static_cast<size_t>(value.size()), 0) == 0)
            continue;
        // A label the new file already carries need not be set again.
        QByteArray has;
        if (!readValue(to, name, has) || has != value)
            return false;
    }

    QList<QByteArray> inherited;
    if (!listNames(to, inherited))
        return false;
    for (const QByteArray& name : inherited) {
        if (names.contains(name))
            continue;
        if (::fremovexattr(to, name.constData()) != 0 && errno != ENODATA)
            return false;
    }
    // Taking an inherited ACL away leaves the mode as it is, but make sure.
    return ::fstat(to, &st) == 0 && (st.st_mode & 07777) == mode;
}
