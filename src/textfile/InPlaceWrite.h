#pragma once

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
// writing; `oldLength` bytes long; `baseName` names it in a backup's name),
// keeping its inode, so that its other
// names, its owner and all its attributes stay.
//
// The old content is first copied to a backup, fsynced, mode 0600: a hidden
// file beside the target when `place` is given and its folder takes one,
// otherwise in the user's cache folder. The part of the new content past the
// old end is written and synced first, so a full disk or the size limit is
// met before an old byte changes; then the rest is written, the file cut to
// length and synced, and the backup removed. On a failure the old content is
// put back from the backup; if that fails too the backup stays.
//
// Throws EWriteError "Stream write error" (the file has its old content), or
// the same with " The previous content is kept in "<path>"." when it could
// not be put back.
void WriteInPlace(int fd, qint64 oldLength, const FilePlace* place, const QByteArray& baseName,
                  const SaveContent& content, SaveSignalGuard& guard);
