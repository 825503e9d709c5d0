#include "textfile/FileAttributes.h"

#include "textfile/FileReplace.h"

#include <QList>
#include <QStringList>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <sys/xattr.h>

namespace {

constexpr char AclAccess[] = "system.posix_acl_access";
constexpr char Capability[] = "security.capability";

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

// Gives `to` the attribute `name` of `from`; false when it was listed but
// cannot be read, or cannot be given.
bool copyOne(int from, int to, const QByteArray& name)
{
    QByteArray value;
    if (!readValue(from, name, value))
        return errno == ENODATA; // removed meanwhile; listed but unreadable: only in place keeps it
    if (ReplaceCalls().fsetxattr(to, name.constData(), value.constData(),
                                 static_cast<size_t>(value.size()), 0) == 0)
        return true;
    // A label the new file already carries need not be set again.
    QByteArray has;
    return readValue(to, name, has) && has == value;
}

// Sets the permission bits unless the file has them: some file systems
// (FAT) refuse every change of mode, also to the one the file has already.
bool setMode(int fd, mode_t mode)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 && ((st.st_mode & 07777) == mode || ::fchmod(fd, mode) == 0);
}

} // namespace

bool CopyAttributes(int from, int to, mode_t mode)
{
    QList<QByteArray> names;
    if (!listNames(from, names))
        return false;
    bool hasAcl = false;
    for (const QByteArray& name : names) {
        if (name == AclAccess)
            hasAcl = true;
        else if (!copyOne(from, to, name))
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
    if (hasAcl && !copyOne(from, to, AclAccess))
        return false;
    if (!setMode(to, mode))
        return false;
    struct stat st {};
    return ::fstat(to, &st) == 0 && (st.st_mode & 07777) == mode;
}

bool ReadPrivileges(int fd, TPrivileges& privileges)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    privileges.mode = st.st_mode & 07777;
    privileges.hasCapability = readValue(fd, Capability, privileges.capability);
    if (!privileges.hasCapability)
        privileges.capability.clear();
    return privileges.hasCapability || errno == ENODATA || unsupported(errno);
}

QString RestorePrivileges(int fd, const TPrivileges& privileges, int& err)
{
    QStringList lost;
    err = 0;
    // The capability first, then the bits: a change of mode leaves the
    // capability as it is.
    if (privileges.hasCapability) {
        QByteArray now;
        if ((!readValue(fd, Capability, now) || now != privileges.capability) &&
            ReplaceCalls().fsetxattr(fd, Capability, privileges.capability.constData(),
                                     static_cast<size_t>(privileges.capability.size()), 0) != 0) {
            err = errno;
            lost << QStringLiteral("its security.capability attribute");
        }
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        err = errno;
        lost.prepend(QStringLiteral("its mode"));
        return lost.join(QStringLiteral(" and "));
    }
    // Only the bits a write takes away are put back, and only when nothing
    // else about the mode changed.
    const mode_t special = S_ISUID | S_ISGID;
    mode_t missing = privileges.mode & ~(st.st_mode & 07777) & special;
    if (missing != 0 && ((st.st_mode & 07777) | missing) == privileges.mode) {
        if (::fchmod(fd, privileges.mode) != 0) {
            if (err == 0)
                err = errno;
        } else if (::fstat(fd, &st) == 0) {
            // The kernel drops set-group-ID quietly for a group we are not in.
            missing = privileges.mode & ~(st.st_mode & 07777) & special;
            if (missing != 0 && err == 0)
                err = EPERM;
        }
        if (missing == special)
            lost.prepend(QStringLiteral("its set-user-ID and set-group-ID bits"));
        else if (missing == S_ISUID)
            lost.prepend(QStringLiteral("its set-user-ID bit"));
        else if (missing == S_ISGID)
            lost.prepend(QStringLiteral("its set-group-ID bit"));
    }
    return lost.join(QStringLiteral(" and "));
}
