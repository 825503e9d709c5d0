#pragma once

// Runs part of a test in a forked child, where an address-space limit, a
// crash or a hang cannot take the test program with it: the child's verdict
// comes back to the parent as text.

#include "ProcessMemory.h"

#include <QByteArray>
#include <QString>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <functional>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// What `body` returned in a forked child; "uncaught exception: ..." when it
// threw, "killed by signal N" when it crashed or outlived `timeoutSeconds`.
inline QString RunInChild(const std::function<QString()>& body, unsigned timeoutSeconds = 120)
{
    int channel[2];
    if (::pipe(channel) != 0)
        return QStringLiteral("pipe failed");
    const pid_t child = ::fork();
    if (child < 0)
        return QStringLiteral("fork failed");
    if (child == 0) {
        ::close(channel[0]);
        ::alarm(timeoutSeconds);
        QByteArray verdict;
        try {
            verdict = body().toUtf8();
        } catch (const std::exception& e) {
            verdict = QByteArray("uncaught exception: ") + e.what();
        } catch (...) {
            verdict = "uncaught exception";
        }
        for (qsizetype sent = 0; sent < verdict.size();) {
            const ssize_t n = ::write(channel[1], verdict.constData() + sent,
                                      static_cast<size_t>(verdict.size() - sent));
            if (n <= 0)
                break;
            sent += n;
        }
        ::_exit(0);
    }
    ::close(channel[1]);
    QByteArray verdict;
    char chunk[1024];
    for (ssize_t n; (n = ::read(channel[0], chunk, sizeof chunk)) != 0;) {
        if (n > 0)
            verdict.append(chunk, n);
        else if (errno != EINTR)
            break;
    }
    ::close(channel[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status))
        return QStringLiteral("killed by signal %1").arg(WTERMSIG(status));
    return QString::fromUtf8(verdict);
}

// Lets this process map at most `headroom` bytes more than it maps now, by
// its soft limit only, so that RestoreAddressSpace can lift it again; false
// when the limit cannot be set.
inline bool LimitAddressSpace(qsizetype headroom)
{
    const qint64 mapped = MappedBytes();
    struct rlimit limit {};
    if (mapped <= 0 || ::getrlimit(RLIMIT_AS, &limit) != 0)
        return false;
    limit.rlim_cur = static_cast<rlim_t>(mapped + headroom);
    return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

// Lifts the soft limit back to the hard one.
inline bool RestoreAddressSpace()
{
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) != 0)
        return false;
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(RLIMIT_AS, &limit) == 0;
}
