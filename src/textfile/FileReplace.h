#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

// Puts `preamble` followed by `bytes` in place of the named file's contents,
// creating the file when it does not exist.
//
// The name is opened by the kernel, so its rules for following symbolic
// links apply; a chain of links stays as it is and the file it ends at is
// replaced. The new content is written to a temporary file beside that file,
// given the old file's owner, group, mode and extended attributes (POSIX
// ACLs and security labels among them), synced and renamed over it. A new
// file gets what the kernel gives a file created with mode 0666 (the umask
// or the folder's default ACL).
//
// Where a rename would lose something (several hard links, an owner or an
// attribute we cannot give the temporary file, a folder we cannot create a
// file in, a bind-mounted file), the file is written in place instead, after
// its old content has been copied to a backup (beside it, or in the user's
// cache folder) so that a failure can put it back.
//
// Throws EFCreateError "Cannot create file "%s". %s" when the file cannot be
// opened or created, EWriteError "Stream write error" when writing fails; the
// file then has its old content. If even putting the old content back fails,
// the EWriteError's message names the backup that holds it. Nothing is left
// behind otherwise, also when SIGTERM, SIGINT or SIGHUP ends the program
// during the save (those still at their default action). One save runs at a
// time; concurrent calls wait for each other.
void ReplaceFileContents(const QString& fileName, const QByteArray& preamble,
                         const QByteArray& bytes);

// The system calls through which a replacement changes the disk. Tests swap
// them to stage faults; a signal handler never goes through them.
struct FileReplaceCalls {
    ssize_t (*pwrite)(int fd, const void* buffer, size_t count, off_t offset);
    int (*fsync)(int fd);
    int (*fdatasync)(int fd);
    int (*renameat)(int oldDirFd, const char* oldName, int newDirFd, const char* newName);
    int (*fsetxattr)(int fd, const char* name, const void* value, size_t size, int flags);
};

// The calls in force, to be changed by tests only (not thread-safe).
FileReplaceCalls& ReplaceCalls();
// Puts the real system calls back.
void ResetReplaceCalls();
