#pragma once

// Pieces shared by the steps of a file replacement (FileReplace.cpp,
// InPlaceWrite.cpp, FileAttributes.cpp) and the content it writes
// (SaveStream.cpp); not for use elsewhere.

#include <QByteArray>
#include <QString>

#include <sys/types.h>

// An owned descriptor, closed on destruction.
class Fd {
  public:
    explicit Fd(int fd = -1) : FFd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : FFd(other.release()) {}
    Fd& operator=(Fd&& other) noexcept
    {
        reset(other.release());
        return *this;
    }

    int get() const { return FFd; }
    bool valid() const { return FFd >= 0; }
    void reset(int fd = -1);
    int release()
    {
        const int fd = FFd;
        FFd = -1;
        return fd;
    }
    // Closes and returns close's own result (0, or -1 with errno).
    int close();

  private:
    int FFd;
};

// Writes `count` bytes from `data` at `offset` of `fd`, through
// ReplaceCalls().pwrite, continuing after short writes and EINTR. Adds what
// landed to `*landed` when given. Returns 0, or the errno of the failure
// (ENOSPC for a write that made no progress without saying why).
int WriteAt(int fd, const char* data, qint64 count, qint64 offset, qint64* landed);

// Creates a file named `prefix` + six random characters in the folder
// `dirFd` (O_CREAT | O_EXCL, never following a link), open for reading and
// writing, with `mode` less what the kernel takes off. Returns the
// descriptor and sets `name`, or returns -1 with errno set.
int CreateUniqueFile(int dirFd, const QByteArray& prefix, mode_t mode, QByteArray& name);

// `name` shortened so that `name` + `extra` bytes fit in one path component.
QByteArray FitName(const QByteArray& name, qsizetype extra);

// Syncs the folder `dirFd` (an O_PATH descriptor will do) through
// ReplaceCalls().fsync; failures are not reported, the data itself being
// synced already.
void SyncFolder(int dirFd);

// Whether the folder `dirFd` (an O_PATH descriptor will do) is append-only
// or immutable (FS_APPEND_FL, FS_IMMUTABLE_FL), so that a file created in
// it could be neither renamed nor removed. False when that cannot be told.
bool FolderKeepsItsFiles(int dirFd);

// The absolute path of an open folder for messages: what /proc tells, else
// `fallback` made absolute.
QString FolderPath(int dirFd, const QByteArray& fallback);

[[noreturn]] void RaiseCreateError(const QString& fileName, int err);
[[noreturn]] void RaiseNotRegular(const QString& fileName, mode_t mode);
[[noreturn]] void RaiseWriteError();
// "The file "<name>" was saved without <what>. <reason>"
[[noreturn]] void RaisePrivilegesLost(const QString& fileName, const QString& what, int err);
// "Stream write error. The previous content is kept in "<path>"."
[[noreturn]] void RaiseWriteErrorKept(const QString& backupPath);
