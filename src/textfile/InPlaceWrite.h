#pragma once

#include "textfile/FileReplace.h"
#include "textfile/FileReplaceSteps.h"

#include <QByteArray>
#include <QString>

class SaveSignalGuard;

// Where a file lives: an O_PATH descriptor of its folder, its name there,
// and the folder's path as far as it is known (for messages).
struct FilePlace {
    Fd dir;
    QByteArray name;
    QByteArray dirPath;
};

// Writes `content` over the regular file open on `fd` (for reading and
// writing; `oldLength` bytes long; `fileName` names it in messages,
// `baseName` in a backup's name), keeping its inode, so that its other
// names, its owner and all its attributes stay.
//
// The old content is first copied to a backup, fsynced, mode 0600: a reflink
// where the file system makes them, a hidden file beside the target when
// `place` is given and its folder takes one, otherwise in the user's cache
// folder. On a copy-on-write file system (btrfs, bcachefs, zfs, or any
// whose backup is a reflink, so that the file's blocks are shared),
// overwriting needs new room, and so does a restore that copies: there the
// save is refused before an old byte changes unless the file system grants
// a reservation (fallocate past the end, given back at once) as large as
// the new content and the old one together, with a small margin for
// metadata. The part of the new content past the old end is written and
// synced first, so a full disk or the size limit is met before an old byte
// changes; then the rest is written, the file cut to length and synced, the
// set-user-ID and set-group-ID bits and `security.capability` that the
// write stripped put back where allowed, the backup removed and its folder
// synced. On a failure the old content is put back from the backup; if that
// fails too the backup stays.
//
// Throws EFCreateError "Cannot create file "%s". %s" when nothing was
// touched (no backup could be made, or not the room that is needed: "No
// space left on device"); EWriteError "Stream write error" (the file has its
// old content), or the same with " The previous content is kept in
// "<path>"." when it could not be put back; EWriteError "The file "%s" was
// saved without %s. %s" when the new content is saved but what the write
// stripped could not be put back.
void WriteInPlace(const QString& fileName, int fd, qint64 oldLength, const FilePlace* place,
                  const QByteArray& baseName, const TSaveContent& content, SaveSignalGuard& guard);
