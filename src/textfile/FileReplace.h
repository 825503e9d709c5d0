#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

// The bytes a save writes, made as they are written.
class TSaveContent {
  public:
    TSaveContent() = default;
    TSaveContent(const TSaveContent&) = delete;
    TSaveContent& operator=(const TSaveContent&) = delete;
    virtual ~TSaveContent() = default;

    // How many bytes there are; may take a pass over the content. Throws
    // what making the content throws (nothing has been written then).
    virtual qint64 size() const = 0;
    // Writes the bytes [begin, end) (end -1: to the last) at the same
    // offsets of `fd`, through ReplaceCalls().pwrite, continuing after short
    // writes. Adds what landed to `*landed` when given. Returns 0, or the
    // errno of the failure (ENOSPC for a write that made no progress without
    // saying why; ECANCELED when the content itself failed, which it keeps
    // for its owner to throw). Never throws.
    virtual int write(int fd, qint64 begin, qint64 end, qint64* landed) const = 0;
};

// Puts the content in place of the named file's contents,
// creating the file when it does not exist.
//
// The name is opened by the kernel, so its rules for following symbolic
// links apply; a chain of links stays as it is and the file it ends at is
// replaced. The new content is written to a temporary file beside that file,
// created mode 0600 and given the old file's owner, group, extended
// attributes (security labels, then the POSIX ACL) and last its mode before
// a byte of the text goes in, so that nobody whom the old file shuts out can
// open it at any moment; then it is synced and renamed over the old file.
// What writing strips (`security.capability`, the set-user-ID and
// set-group-ID bits of a saver without CAP_FSETID) is put back before the
// rename. A new file gets what the kernel gives a file created with mode
// 0666 (the umask or the folder's default ACL).
//
// Where a rename would lose something (several hard links, an owner or an
// attribute we cannot give the temporary file, a folder we cannot create a
// file in or whose files cannot be renamed or removed, being append-only or
// immutable, a bind-mounted file), the file is written in place instead,
// after its old content has been copied to a backup (beside it, or in the
// user's cache folder) so that a failure can put it back. A running program
// (ETXTBSY) is never written in place: it is replaced, or, where that would
// break its hard links, refused.
//
// Throws EFCreateError "Cannot create file "%s". %s" when the file cannot be
// opened or created, or when nothing was written because a temporary file,
// a backup or the room that writing in place safely needs could not be had
// (the system's reason, "No space left on device" for a copy-on-write file
// system without the room for the new content and for putting the old one
// back); EWriteError "Stream write error" when writing fails part-way; the
// file then has its old content. If even putting the old content back fails,
// the EWriteError's message names the backup that holds it. When the new
// content is saved in place but the set-user-ID or set-group-ID bits or
// `security.capability` that the write stripped cannot be put back,
// EWriteError "The file "%s" was saved without %s. %s" names them.
// What the content's size() throws goes through as it is, before a byte is
// written. Nothing is left behind otherwise, also when a signal from outside
// whose default action ends the program (SIGKILL aside; see SaveSignalGuard)
// ends it during the save. One save runs at a time; concurrent calls wait for
// each other.
void ReplaceFileContents(const QString& fileName, const TSaveContent& content);

// The system calls through which a replacement changes the disk. Tests swap
// them to stage faults; a signal handler never goes through them.
struct FileReplaceCalls {
    ssize_t (*pwrite)(int fd, const void* buffer, size_t count, off_t offset);
    int (*fsync)(int fd);
    int (*fdatasync)(int fd);
    int (*renameat)(int oldDirFd, const char* oldName, int newDirFd, const char* newName);
    int (*fsetxattr)(int fd, const char* name, const void* value, size_t size, int flags);
    // Removes a temporary file or a backup.
    int (*unlinkat)(int dirFd, const char* name, int flags);
};

// The calls in force, to be changed by tests only (not thread-safe).
FileReplaceCalls& ReplaceCalls();
// Puts the real system calls back.
void ResetReplaceCalls();
