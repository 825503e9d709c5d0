#pragma once

#include <sys/types.h>

// While one lives, every signal whose default action ends the program and
// that comes from outside (SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2,
// SIGALRM, SIGPIPE, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGPOLL, SIGPWR,
// SIGSTKFLT and SIGRTMIN..SIGRTMAX; each only if it is still at its default
// action, so SIGXFSZ, which a save ignores, never) undoes what the save has
// left half done and then ends the program as the signal would: the
// temporary file is removed; an in-place write gets its old content back
// from the backup (and the backup is removed), or the backup stays where it
// is when that fails. The faults a bug raises on the spot (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT) keep their default action. A
// signal that reaches another thread is passed on to the saving thread. The
// handler uses async-signal-safe calls only. Not for nesting or for two
// threads at once.
class SaveSignalGuard {
  public:
    SaveSignalGuard();
    ~SaveSignalGuard();
    SaveSignalGuard(const SaveSignalGuard&) = delete;
    SaveSignalGuard& operator=(const SaveSignalGuard&) = delete;

    // The temporary file `name` in the folder `dirFd` exists; it goes.
    void TempCreated(int dirFd, const char* name);
    // It was renamed or removed.
    void TempGone();

    // An in-place write on `targetFd`, whose old length is `oldLength`, is
    // about to start; its backup is `name` in `dirFd`, open on `backupFd`
    // (-1 without a backup, for an empty old file).
    void InPlaceStarted(int targetFd, off_t oldLength, int dirFd, const char* name, int backupFd);
    // The target may grow past its old length from now on.
    void TailStarted();
    // Old bytes below `end` may be overwritten from now on.
    void MayOverwrite(off_t end);
    // The new content is complete and synced: only the backup would go.
    void WriteDone();
    // Nothing to undo any more: the backup was removed, or is to be kept.
    void InPlaceEnded();
};

// Copies bytes [0, count) of `from` to the same offsets of `to` with
// `pwriteFn`. Returns false on any failure, and when `from` ends early.
// Async-signal-safe.
bool CopyBytes(int from, int to, off_t count, ssize_t (*pwriteFn)(int, const void*, size_t, off_t));

// Puts the backup's bytes [0, touched) back into the target and gives the
// target its old length, then syncs it. Uses a reflink where the file system
// has them, copies otherwise. `pwriteFn`/`fdatasyncFn` are the calls to use.
// Returns true when the old content is back and synced. Async-signal-safe.
bool RestoreFromBackup(int targetFd, int backupFd, off_t oldLength, off_t touched,
                       ssize_t (*pwriteFn)(int, const void*, size_t, off_t),
                       int (*fdatasyncFn)(int));
