// Loading a string list's whole text from a file or stream, and saving it.

#include "textfile/Strings.h"

#include "core/SysUtils.h"
#include "textfile/Encoding.h"
#include "textfile/Stream.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The largest file or stream a load accepts: the count is a 32-bit number.
constexpr qint64 MaxLoadSize = std::numeric_limits<qint32>::max();

QString fileError(const char* format, const QString& fileName, const QString& reason)
{
    return QString::fromLatin1(format).arg(ExpandFileName(fileName), reason);
}

[[noreturn]] void raiseCreateError(const QString& fileName, int err)
{
    throw EFCreateError(fileError(SFCreateErrorEx, fileName, SysErrorMessage(err)));
}

[[noreturn]] void raiseWriteError()
{
    throw EWriteError(QString::fromLatin1(SWriteError));
}

void checkEncoding(const TEncoding* encoding)
{
    if (encoding == nullptr)
        throw EInvalidOperation(QStringLiteral("No encoding given"));
}

// Ends the update bracket however the scope is left.
class UpdateGuard {
  public:
    explicit UpdateGuard(TStrings& strings) : FStrings(strings) { FStrings.BeginUpdate(); }
    ~UpdateGuard() { FStrings.EndUpdate(); }
    UpdateGuard(const UpdateGuard&) = delete;
    UpdateGuard& operator=(const UpdateGuard&) = delete;

  private:
    TStrings& FStrings;
};

// The bytes a save writes: the preamble (possibly empty) and the encoded text.
struct Encoded {
    QByteArray preamble;
    QByteArray bytes;
    qint64 size() const { return preamble.size() + bytes.size(); }
};

// The whole text encoded, before anything is written. Throws EOutOfMemory.
Encoded encodeText(const TStrings& strings, TEncoding* encoding)
{
    checkEncoding(encoding);
    try {
        Encoded e;
        const QString text = strings.Text();
        e.bytes = encoding->GetBytes(text);
        if (strings.WriteBOM)
            e.preamble = encoding->GetPreamble();
        return e;
    } catch (const std::bad_alloc&) {
        throw EOutOfMemory(QString::fromLatin1(SOutOfMemory));
    }
}

void writeEncoded(TStream& stream, const Encoded& e)
{
    if (!e.preamble.isEmpty())
        stream.WriteBuffer(e.preamble);
    if (!e.bytes.isEmpty())
        stream.WriteBuffer(e.bytes);
}

// An owned descriptor.
class Fd {
  public:
    explicit Fd(int fd = -1) : FFd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return FFd; }
    void reset(int fd = -1)
    {
        if (FFd >= 0)
            ::close(FFd);
        FFd = fd;
    }
    // Closes and reports close's own result (0, or -1 with errno).
    int close()
    {
        const int fd = FFd;
        FFd = -1;
        return fd >= 0 ? ::close(fd) : 0;
    }

  private:
    int FFd;
};

// A temporary file that is removed unless it was renamed into place.
class TempFile {
  public:
    TempFile() = default;
    ~TempFile() { discard(); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    QByteArray path;
    Fd fd;
    bool kept = false;

    void discard()
    {
        fd.reset();
        if (!kept && !path.isEmpty())
            ::unlink(path.constData());
        path.clear();
    }
};

QByteArray directoryOf(const QByteArray& path)
{
    const qsizetype slash = path.lastIndexOf('/');
    if (slash < 0)
        return QByteArrayLiteral(".");
    if (slash == 0)
        return QByteArrayLiteral("/");
    return path.left(slash);
}

QByteArray baseNameOf(const QByteArray& path)
{
    const qsizetype slash = path.lastIndexOf('/');
    return slash < 0 ? path : path.mid(slash + 1);
}

// The file a save writes: the name itself, or the file its chain of symbolic
// links ends at (which need not exist yet). `exists` tells whether that file
// exists, and `st` is then its stat. Throws EFCreateError when the name
// cannot be looked at (no search permission, a loop of links...).
QByteArray resolveTarget(const QString& fileName, bool& exists, struct stat& st)
{
    QByteArray path = QFile::encodeName(fileName);
    if (path.isEmpty())
        raiseCreateError(fileName, ENOENT);
    for (int hops = 0; hops < 40; ++hops) {
        if (::lstat(path.constData(), &st) != 0) {
            const int err = errno;
            if (err != ENOENT)
                raiseCreateError(fileName, err);
            exists = false;
            return path;
        }
        if (!S_ISLNK(st.st_mode)) {
            exists = true;
            return path;
        }
        QByteArray link(qsizetype(4096), Qt::Uninitialized);
        const ssize_t n =
            ::readlink(path.constData(), link.data(), static_cast<size_t>(link.size()));
        if (n < 0 || n >= link.size())
            raiseCreateError(fileName, n < 0 ? errno : ENAMETOOLONG);
        link.truncate(n);
        if (link.startsWith('/'))
            path = link;
        else
            path = directoryOf(path) + '/' + link;
    }
    raiseCreateError(fileName, ELOOP);
}

// The mode a new file gets: 0666 less the process's umask.
mode_t newFileMode()
{
    mode_t mask = 0;
    bool found = false;
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            if (std::strncmp(line, "Umask:", 6) == 0) {
                mask = static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8));
                found = true;
                break;
            }
        }
        std::fclose(f);
    }
    if (!found) {
        mask = ::umask(022);
        ::umask(mask);
    }
    return 0666 & ~mask;
}

// Writes `e` over the file open on `fd` in place (its other names see the new
// content). Space is reserved first and the size limit checked, so a full
// disk or a too-large content is reported before a byte of the old content
// is touched; a later failure (an I/O error) leaves the file half written.
void writeInPlace(int fd, const Encoded& e)
{
    IgnoreFileSizeSignal();
    const qint64 total = e.size();

    struct rlimit lim {};
    if (::getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
        static_cast<rlim_t>(total) > lim.rlim_cur)
        raiseWriteError();
    if (total > 0 && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(total)) != 0) {
        const int err = errno;
        if (err == ENOSPC || err == EDQUOT || err == EFBIG)
            raiseWriteError();
        // EOPNOTSUPP and the like: the file system cannot reserve; go on.
    }

    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0)
        ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    if (::lseek(fd, 0, SEEK_SET) != 0)
        raiseWriteError();
    THandleStream stream(fd);
    writeEncoded(stream, e);
    if (::ftruncate(fd, static_cast<off_t>(total)) != 0)
        raiseWriteError();
    if (::fdatasync(fd) != 0 && errno != EINVAL)
        raiseWriteError();
}

} // namespace

// ---------------------------------------------------------------------------

void TStrings::LoadFromFile(const QString& FileName, TEncoding* Encoding)
{
    checkEncoding(Encoding);
    TFileStream Stream(FileName, fmOpenRead | fmShareDenyWrite);
    const qint64 size = Stream.Size();
    const qint64 position = Stream.Position();
    if (size >= 0 && position >= 0 && size - position > MaxLoadSize)
        throw EFOpenError(fileError(SFOpenErrorEx, FileName, QStringLiteral("File too large")));
    LoadFromStream(Stream, Encoding);
}

// Reads from the stream's position to the size measured at the start: a
// stream that grows meanwhile gives the bytes up to that size, one that
// shrinks gives what was really read. The text is unchanged on any error; the
// encoding is recorded once the bytes are read, before they are decoded.
void TStrings::LoadFromStream(TStream& Stream, TEncoding* Encoding)
{
    checkEncoding(Encoding);
    UpdateGuard update(*this);

    const qint64 size = Stream.Size();
    const qint64 position = Stream.Position();
    if (size < 0 || position < 0)
        throw EReadError(QString::fromLatin1(SReadError));
    const qint64 count = size > position ? size - position : 0;
    if (count > MaxLoadSize)
        throw EReadError(QStringLiteral("Stream too large: %1 bytes, at most %2 can be loaded")
                             .arg(count)
                             .arg(MaxLoadSize));

    QString text;
    try {
        QByteArray buffer(static_cast<qsizetype>(count), Qt::Uninitialized);
        const qint64 got = count > 0 ? Stream.Read(buffer.data(), count) : 0;
        buffer.truncate(static_cast<qsizetype>(got));

        const TBytes preamble = Encoding->GetPreamble();
        qsizetype skip = 0;
        if (preamble.size() <= buffer.size() &&
            std::memcmp(buffer.constData(), preamble.constData(),
                        static_cast<size_t>(preamble.size())) == 0)
            skip = preamble.size();

        FEncoding = Encoding;
        text = Encoding->GetString(buffer, skip, buffer.size() - skip);
    } catch (const std::bad_alloc&) {
        throw EOutOfMemory(QString::fromLatin1(SOutOfMemory));
    }
    try {
        SetTextStr(std::move(text));
    } catch (const std::bad_alloc&) {
        throw EOutOfMemory(QString::fromLatin1(SOutOfMemory));
    }
}

// Encodes the whole text, then writes it next to the target and renames it
// into place (see the header); falls back to writing in place where a
// replacement would lose a hard link or the file's owner.
void TStrings::SaveToFile(const QString& FileName, TEncoding* Encoding)
{
    const Encoded e = encodeText(*this, Encoding);
    IgnoreFileSizeSignal();

    bool exists = false;
    struct stat st {};
    const QByteArray target = resolveTarget(FileName, exists, st);
    if (exists && !S_ISREG(st.st_mode)) {
        const QString reason =
            S_ISDIR(st.st_mode) ? SysErrorMessage(EISDIR) : QStringLiteral("Not a regular file");
        throw EFCreateError(fileError(SFCreateErrorEx, FileName, reason));
    }

    // An existing file must be writable by us: a read-only file is refused,
    // not silently replaced. Opening does not change it.
    Fd existing;
    if (exists) {
        int fd;
        do
            fd = ::open(target.constData(),
                        O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
        while (fd < 0 && errno == EINTR);
        if (fd < 0)
            raiseCreateError(FileName, errno);
        existing.reset(fd);
        if (::fstat(fd, &st) != 0)
            raiseCreateError(FileName, errno);
        if (!S_ISREG(st.st_mode))
            throw EFCreateError(
                fileError(SFCreateErrorEx, FileName, QStringLiteral("Not a regular file")));
        if (st.st_nlink > 1) {
            writeInPlace(existing.get(), e);
            if (existing.close() != 0)
                raiseWriteError();
            return;
        }
    }

    const QByteArray dir = directoryOf(target);
    QByteArray base = baseNameOf(target);
    if (base.size() > 200)
        base.truncate(200); // room for the marker within NAME_MAX
    TempFile temp;
    {
        QByteArray pattern = dir + "/." + base + ".quillet-XXXXXX";
        const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            if (exists && (err == EACCES || err == EPERM || err == EROFS)) {
                writeInPlace(existing.get(), e);
                if (existing.close() != 0)
                    raiseWriteError();
                return;
            }
            raiseCreateError(FileName, err);
        }
        temp.path = pattern;
        temp.fd.reset(fd);
    }

    if (exists) {
        struct stat ts {};
        if (::fstat(temp.fd.get(), &ts) != 0)
            raiseCreateError(FileName, errno);
        if ((ts.st_uid != st.st_uid || ts.st_gid != st.st_gid) &&
            ::fchown(temp.fd.get(), st.st_uid, st.st_gid) != 0) {
            temp.discard();
            writeInPlace(existing.get(), e);
            if (existing.close() != 0)
                raiseWriteError();
            return;
        }
    }
    existing.reset();

    THandleStream stream(temp.fd.get());
    writeEncoded(stream, e);
    if (::fdatasync(temp.fd.get()) != 0 && errno != EINVAL)
        raiseWriteError();
    const mode_t mode = exists ? (st.st_mode & 07777) : newFileMode();
    if (::fchmod(temp.fd.get(), mode) != 0)
        raiseCreateError(FileName, errno);
    if (temp.fd.close() != 0)
        raiseWriteError();
    if (::rename(temp.path.constData(), target.constData()) != 0)
        raiseCreateError(FileName, errno);
    temp.kept = true;

    // Make the rename itself durable. The new content is in place by now,
    // so a failure here is not reported as a failed save.
    Fd d(::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.get() >= 0)
        ::fsync(d.get());
}

void TStrings::SaveToStream(TStream& Stream, TEncoding* Encoding)
{
    const Encoded e = encodeText(*this, Encoding);
    writeEncoded(Stream, e);
}
