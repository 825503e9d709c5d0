#pragma once

// Real file systems for tests: an image made with mkfs, mounted on a loop
// device inside a private mount namespace of a forked child. The mount goes
// away with the child's namespace, and the loop device with the mount (it is
// set to clear itself on its last close), however the child ends.

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace LoopMount {

inline QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Makes a `bytes`-byte image of `type` at `image` with mkfs.<type> and its
// `mkfsArgs` (the image's path is added last). Returns an empty string, or
// why it cannot be made (for QSKIP). For the parent, before forking.
inline QString MakeImage(const QString& image, const QString& type, qint64 bytes,
                         const QStringList& mkfsArgs)
{
    if (::geteuid() != 0)
        return QStringLiteral("mounting a %1 image needs root").arg(type);
    const QString mkfs = QStandardPaths::findExecutable(
        QStringLiteral("mkfs.") + type, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"),
                                         QStringLiteral("/usr/bin"), QStringLiteral("/bin")});
    if (mkfs.isEmpty())
        return QStringLiteral("mkfs.%1 is not installed (scripts/install-deps installs it)")
            .arg(type);
    QFile f(image);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || !f.resize(bytes))
        return QStringLiteral("cannot make the image file: ") + f.errorString();
    f.close();
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(mkfs, QStringList(mkfsArgs) << image);
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return QStringLiteral("mkfs.%1 failed: %2").arg(type, QString::fromLocal8Bit(p.readAll()));
    return QString();
}

// Gives the calling process a mount namespace of its own, with nothing
// shared back. Returns empty, or why not. For a forked child only.
inline QString EnterPrivateMountNamespace()
{
    if (::unshare(CLONE_NEWNS) != 0)
        return QStringLiteral("no private mount namespace: ") + errnoText();
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return QStringLiteral("cannot make / private: ") + errnoText();
    return QString();
}

// Attaches `imageFd` to a free loop device that clears itself on its last
// close; returns the device's descriptor, or -1 with `why` set. `spare` is a
// path where a device node may be made when /dev lacks it.
inline int attachLoop(int imageFd, const QByteArray& spare, QString& why)
{
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        why = QStringLiteral("no loop devices (/dev/loop-control: %1)").arg(errnoText());
        return -1;
    }
    for (int tries = 0; tries < 16; ++tries) {
        const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
        if (n < 0) {
            why = QStringLiteral("no free loop device: ") + errnoText();
            break;
        }
        QByteArray node = "/dev/loop" + QByteArray::number(n);
        int dev = ::open(node.constData(), O_RDWR | O_CLOEXEC);
        if (dev < 0 && errno == ENOENT) {
            ::unlink(spare.constData());
            if (::mknod(spare.constData(), S_IFBLK | 0600, makedev(7, static_cast<unsigned>(n))) ==
                0)
                dev = ::open(spare.constData(), O_RDWR | O_CLOEXEC);
            ::unlink(spare.constData());
        }
        if (dev < 0) {
            why = QStringLiteral("cannot open %1: %2").arg(QString::fromLatin1(node), errnoText());
            break;
        }
        loop_config config{};
        config.fd = static_cast<__u32>(imageFd);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (::ioctl(dev, LOOP_CONFIGURE, &config) == 0) {
            ::close(control);
            return dev;
        }
        if (errno == EINVAL || errno == ENOTTY) { // before LOOP_CONFIGURE
            loop_info64 info{};
            info.lo_flags = LO_FLAGS_AUTOCLEAR;
            if (::ioctl(dev, LOOP_SET_FD, imageFd) == 0) {
                if (::ioctl(dev, LOOP_SET_STATUS64, &info) == 0) {
                    ::close(control);
                    return dev;
                }
                ::ioctl(dev, LOOP_CLR_FD, 0);
            }
        }
        const int err = errno;
        ::close(dev);
        if (err != EBUSY) { // EBUSY: another process took it first
            errno = err;
            why = QStringLiteral("cannot set up a loop device: ") + errnoText();
            break;
        }
    }
    ::close(control);
    if (why.isEmpty())
        why = QStringLiteral("every loop device was taken");
    return -1;
}

// In a forked child: enters a private mount namespace and mounts the image
// of `type` at `mountPoint` with `options`. Returns empty, or why not.
inline QString MountImage(const QString& image, const QString& type, const QString& mountPoint,
                          const char* options = nullptr)
{
    QString why = EnterPrivateMountNamespace();
    if (!why.isEmpty())
        return why;
    const int imageFd = ::open(QFile::encodeName(image).constData(), O_RDWR | O_CLOEXEC);
    if (imageFd < 0)
        return QStringLiteral("cannot open the image: ") + errnoText();
    const QByteArray point = QFile::encodeName(mountPoint);
    const int dev = attachLoop(imageFd, point + ".loopdev", why);
    ::close(imageFd);
    if (dev < 0)
        return why;
    const QByteArray devPath = "/proc/self/fd/" + QByteArray::number(dev);
    const QByteArray fsType = type.toLatin1();
    if (::mount(devPath.constData(), point.constData(), fsType.constData(), 0, options) != 0) {
        why = QStringLiteral("cannot mount %1: %2").arg(type, errnoText());
        ::ioctl(dev, LOOP_CLR_FD, 0);
        ::close(dev);
        return why;
    }
    ::close(dev); // the mount holds the device now
    return QString();
}

} // namespace LoopMount
