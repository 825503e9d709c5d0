#include "textfile/SaveSignals.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The signals whose default action ends the program and that come from
// outside (kill, a terminal, a timer, a resource limit, a closed pipe), and
// the real-time ones. Faults that a bug raises on the spot (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT) keep their default action.
constexpr int FixedSignals[] = {SIGTERM, SIGINT,  SIGHUP,  SIGQUIT,   SIGUSR1,
                                SIGUSR2, SIGALRM, SIGPIPE, SIGVTALRM, SIGPROF,
                                SIGXCPU, SIGXFSZ, SIGPOLL, SIGPWR,    SIGSTKFLT};
constexpr int MaxGuarded = 64;
int guardedSignals[MaxGuarded];
int guardedCount = 0;

// Fills guardedSignals once: the fixed ones, then SIGRTMIN..SIGRTMAX (which
// the C library tells at run time).
void listGuardedSignals()
{
    if (guardedCount > 0)
        return;
    int n = 0;
    for (int sig : FixedSignals)
        guardedSignals[n++] = sig;
    for (int sig = SIGRTMIN; sig <= SIGRTMAX && n < MaxGuarded; ++sig)
        guardedSignals[n++] = sig;
    guardedCount = n;
}

// What the handler undoes. Written by the saving thread only; the handler
// reads it on that thread (signals reaching other threads are passed on).
// The names are filled in before the flag that makes them count is set.
struct Undo {
    std::atomic<long> tid{0};
    std::atomic<int> hasTemp{0};
    std::atomic<int> tempDir{-1};
    char tempName[NAME_MAX + 1] = {};

    // 0: no in-place write; 1: only the backup would go; 2: the target may
    // have grown past its old length; 3: old bytes may have been overwritten.
    std::atomic<int> stage{0};
    std::atomic<int> target{-1};
    std::atomic<long long> oldLength{0};
    std::atomic<int> backupDir{-1};
    std::atomic<int> backupFd{-1};
    char backupName[NAME_MAX + 1] = {};
    std::atomic<long long> touched{0};
};

Undo undo;
struct sigaction previous[MaxGuarded];
bool installed[MaxGuarded] = {};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<long long>::is_always_lock_free,
              "the signal handler needs lock-free atomics");

// Copies a file name into a fixed buffer, cut at NAME_MAX.
void copyName(char* to, const char* from)
{
    std::strncpy(to, from, NAME_MAX);
    to[NAME_MAX] = '\0';
}

// The kernel's id of the calling thread.
long currentThread()
{
    return static_cast<long>(::syscall(SYS_gettid));
}

// Removes the temporary file, and puts an in-place write's old content back
// (removing its backup) or keeps the backup where that fails.
void undoSave()
{
    if (undo.hasTemp.load() != 0)
        ::unlinkat(undo.tempDir.load(), undo.tempName, 0);
    const int stage = undo.stage.load();
    if (stage == 0)
        return;
    const int target = undo.target.load();
    const int backup = undo.backupFd.load();
    const off_t oldLength = static_cast<off_t>(undo.oldLength.load());
    const off_t touched = static_cast<off_t>(undo.touched.load());
    bool keep = false;
    if (stage == 3)
        keep = !RestoreFromBackup(target, backup, oldLength, touched, ::pwrite, ::fdatasync);
    else if (stage == 2)
        keep = ::ftruncate(target, oldLength) != 0 || ::fdatasync(target) != 0;
    if (!keep && backup >= 0)
        ::unlinkat(undo.backupDir.load(), undo.backupName, 0);
}

// Undoes the save, then ends the program by the signal's default action.
extern "C" void onTerminatingSignal(int sig)
{
    const long saver = undo.tid.load();
    if (saver != 0 && currentThread() != saver) {
        // Only the saving thread may touch its files: hand the signal over.
        ::syscall(SYS_tgkill, static_cast<long>(::getpid()), saver, static_cast<long>(sig));
        return;
    }
    undoSave();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    ::_exit(128 + sig); // not reached: the default action ends the program
}

} // namespace

bool CopyBytes(int from, int to, off_t count, ssize_t (*pwriteFn)(int, const void*, size_t, off_t))
{
    char buffer[16384];
    off_t done = 0;
    while (done < count) {
        const size_t ask = static_cast<size_t>(
            count - done < off_t(sizeof buffer) ? count - done : off_t(sizeof buffer));
        const ssize_t got = ::pread(from, buffer, ask, done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        ssize_t put = 0;
        while (put < got) {
            const ssize_t n =
                pwriteFn(to, buffer + put, static_cast<size_t>(got - put), done + put);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            put += n;
        }
        done += got;
    }
    return true;
}

bool RestoreFromBackup(int targetFd, int backupFd, off_t oldLength, off_t touched,
                       ssize_t (*pwriteFn)(int, const void*, size_t, off_t),
                       int (*fdatasyncFn)(int))
{
    // Cut what a longer new content added first (a reflink may end at the
    // file's end only); a full copy-on-write file system may refuse even a
    // truncate that changes nothing, so only one that does is asked for.
    struct stat st {};
    if (::fstat(targetFd, &st) != 0)
        return false;
    if (st.st_size != oldLength && ::ftruncate(targetFd, oldLength) != 0)
        return false;
    if (touched > oldLength)
        touched = oldLength;
    if (touched > 0) {
        if (backupFd < 0)
            return false;
        const off_t block = st.st_blksize > 0 ? st.st_blksize : 4096;
        const off_t rounded = (touched + block - 1) / block * block;
        struct file_clone_range range {};
        range.src_fd = backupFd;
        range.src_offset = 0;
        range.src_length = rounded >= oldLength ? 0 : static_cast<__u64>(rounded); // 0: to the end
        range.dest_offset = 0;
        // A reflink needs no free space, which a copy-on-write file system
        // that just ran out of it would not have for a copy.
        if (::ioctl(targetFd, FICLONERANGE, &range) != 0 &&
            !CopyBytes(backupFd, targetFd, touched, pwriteFn))
            return false;
    }
    return fdatasyncFn(targetFd) == 0 || errno == EINVAL;
}

SaveSignalGuard::SaveSignalGuard()
{
    undo.hasTemp = 0;
    undo.stage = 0;
    undo.tid = currentThread();
    listGuardedSignals();
    for (int i = 0; i < guardedCount; ++i) {
        installed[i] = false;
        struct sigaction old {};
        if (::sigaction(guardedSignals[i], nullptr, &old) != 0)
            continue;
        // An ignored signal stays ignored; a handler someone chose is theirs.
        if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL)
            continue;
        struct sigaction act {};
        act.sa_handler = onTerminatingSignal;
        sigemptyset(&act.sa_mask);
        for (int k = 0; k < guardedCount; ++k)
            sigaddset(&act.sa_mask, guardedSignals[k]);
        act.sa_flags = SA_RESTART;
        previous[i] = old;
        installed[i] = ::sigaction(guardedSignals[i], &act, nullptr) == 0;
    }
}

SaveSignalGuard::~SaveSignalGuard()
{
    for (int i = 0; i < guardedCount; ++i)
        if (installed[i])
            ::sigaction(guardedSignals[i], &previous[i], nullptr);
    undo.hasTemp = 0;
    undo.stage = 0;
    undo.tid = 0;
}

void SaveSignalGuard::TempCreated(int dirFd, const char* name)
{
    undo.tempDir = dirFd;
    copyName(undo.tempName, name);
    undo.hasTemp = 1;
}

void SaveSignalGuard::TempGone()
{
    undo.hasTemp = 0;
}

void SaveSignalGuard::InPlaceStarted(int targetFd, off_t oldLength, int dirFd, const char* name,
                                     int backupFd)
{
    undo.target = targetFd;
    undo.oldLength = oldLength;
    undo.backupDir = dirFd;
    copyName(undo.backupName, name != nullptr ? name : "");
    undo.backupFd = backupFd;
    undo.touched = 0;
    undo.stage = 1;
}

void SaveSignalGuard::TailStarted()
{
    undo.stage = 2;
}

void SaveSignalGuard::MayOverwrite(off_t end)
{
    if (end > undo.touched.load())
        undo.touched = end;
    undo.stage = 3;
}

void SaveSignalGuard::WriteDone()
{
    undo.stage = 1;
}

void SaveSignalGuard::InPlaceEnded()
{
    undo.stage = 0;
}
