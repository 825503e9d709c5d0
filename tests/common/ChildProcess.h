#pragma once

// Runs a piece of a test in a forked child process, so that what it does to
// its process (an address-space limit, a change of user, a crash) stays
// there, and hands back the text the child returned:
//
//     const QString got = RunInChild([] {
//         if (!LimitAddressSpace(64 << 20))
//             return QStringLiteral("SKIP cannot limit the address space");
//         ...
//         return QStringLiteral("ok");
//     });
//     SKIP_IF_CHILD_SKIPPED(got);
//
// The child ends with _exit: nothing of the parent's state is destroyed
// twice. Fork from a test process before it starts threads of its own (a
// file dialog's folder reader, for one): the child has only the thread that
// forked, and a lock another thread held stays locked there.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTest>

#include <cerrno>
#include <exception>
#include <functional>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs `body` in a forked child and returns what it returned; "uncaught
// exception: ..." when it threw, "killed by signal N" when the child died
// of a signal (an alarm ends one still running after `timeoutSeconds`).
inline QString RunInChild(const std::function<QString()>& body, unsigned timeoutSeconds = 30)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return QStringLiteral("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return QStringLiteral("fork failed");
    }
    if (pid == 0) {
        ::close(fds[0]);
        ::alarm(timeoutSeconds);
        QString result;
        try {
            result = body();
        } catch (const std::exception& e) {
            result = QStringLiteral("uncaught exception: ") + QString::fromLocal8Bit(e.what());
        } catch (...) {
            result = QStringLiteral("uncaught exception");
        }
        const QByteArray out = result.toUtf8();
        qsizetype done = 0;
        while (done < out.size()) {
            const ssize_t n =
                ::write(fds[1], out.constData() + done, static_cast<size_t>(out.size() - done));
            if (n <= 0)
                break;
            done += n;
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    QByteArray got;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got.append(buf, n);
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status))
        return QStringLiteral("killed by signal %1").arg(WTERMSIG(status));
    return QString::fromUtf8(got);
}

// Limits this process's address space to what it maps now plus `headroom`
// bytes; false when the size cannot be read or the limit not set.
inline bool LimitAddressSpace(qint64 headroom)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    qint64 mappedKiB = 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmSize:"))
            mappedKiB = line.mid(7).trimmed().split(' ').at(0).toLongLong();
    if (mappedKiB <= 0)
        return false;
    struct rlimit lim {};
    lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(mappedKiB * 1024 + headroom);
    return ::setrlimit(RLIMIT_AS, &lim) == 0;
}

// Ends the test function as skipped when the child said "SKIP <why>".
#define SKIP_IF_CHILD_SKIPPED(result)                                                              \
    do {                                                                                           \
        if ((result).startsWith(QLatin1String("SKIP ")))                                           \
            QSKIP(qPrintable((result).mid(5)));                                                    \
    } while (false)
