#pragma once

// Extended attributes and POSIX ACLs for the saving tests: read them all,
// set one, build an ACL's bytes, find out whether a folder takes them.

#include <QByteArray>
#include <QFile>
#include <QMap>
#include <QString>
#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include <sys/xattr.h>

using Attributes = QMap<QByteArray, QByteArray>;

// Every extended attribute of the file (not following a link), by name.
inline Attributes attributesOf(const QString& path)
{
    Attributes all;
    const QByteArray name = QFile::encodeName(path);
    QByteArray list(65536, '\0');
    const ssize_t n = ::llistxattr(name.constData(), list.data(), static_cast<size_t>(list.size()));
    if (n <= 0)
        return all;
    list.truncate(n);
    for (const QByteArray& attr : list.split('\0')) {
        if (attr.isEmpty())
            continue;
        QByteArray value(65536, '\0');
        const ssize_t m = ::lgetxattr(name.constData(), attr.constData(), value.data(),
                                      static_cast<size_t>(value.size()));
        value.truncate(m < 0 ? 0 : m);
        all.insert(attr, m < 0 ? QByteArrayLiteral("<unreadable>") : value);
    }
    return all;
}

inline bool setAttribute(const QString& path, const char* name, const QByteArray& value)
{
    return ::lsetxattr(QFile::encodeName(path).constData(), name, value.constData(),
                       static_cast<size_t>(value.size()), 0) == 0;
}

// POSIX ACLs in the form the kernel keeps them as extended attributes.
constexpr quint16 AclUserObj = 0x01;
constexpr quint16 AclUser = 0x02;
constexpr quint16 AclGroupObj = 0x04;
constexpr quint16 AclMask = 0x10;
constexpr quint16 AclOther = 0x20;
constexpr quint32 AclNoId = 0xFFFFFFFF;
constexpr char AclAccess[] = "system.posix_acl_access";
constexpr char AclDefault[] = "system.posix_acl_default";

struct AclEntry {
    quint16 tag;
    quint16 perm;
    quint32 id;
};

// The attribute value of an ACL: version 2, then each entry little-endian.
inline QByteArray aclValue(std::initializer_list<AclEntry> entries)
{
    QByteArray v;
    const auto put = [&v](auto x) {
        const auto le = qToLittleEndian(x);
        v.append(reinterpret_cast<const char*>(&le), sizeof le);
    };
    put(quint32(2));
    for (const AclEntry& e : entries) {
        put(e.tag);
        put(e.perm);
        put(e.id);
    }
    return v;
}

// Empty when files in `dir` take the attribute `name`, else why not.
inline QString attributeSupport(const QString& dir, const char* name, const QByteArray& value)
{
    const QString probe = dir + QStringLiteral("/.probe");
    QFile f(probe);
    if (!f.open(QIODevice::WriteOnly))
        return QStringLiteral("cannot make a probe file");
    f.close();
    const bool ok = setAttribute(probe, name, value);
    const int err = errno;
    QFile::remove(probe);
    if (ok)
        return QString();
    return QStringLiteral("the file system of %1 does not take %2: %3")
        .arg(dir, QString::fromLatin1(name), QString::fromLocal8Bit(std::strerror(err)));
}
