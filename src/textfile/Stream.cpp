/*
 * Moves bytes to and from Unix file descriptors and an in-memory byte array behind one stream
 * interface. The base class builds its all-or-throw buffer calls and a default size query on the
 * virtual Read, Write and Seek, so these may report a short count while the buffer calls turn it
 * into an exception. Descriptor reads share one loop that hides interruptions and partial results;
 * a descriptor write makes one capped request and leaves the looping to its caller. The file
 * stream adds a guarded read-only open that accepts regular files alone, and closes the descriptor
 * it opened.
 */
#include "textfile/Stream.h"

#include "core/SysUtils.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One read or write request never asks for more than this; Linux moves at
// most about 2 GiB per call anyway.
constexpr qint64 MaxChunk = qint64(1) << 30;

[[noreturn]] void raiseOpenError(const QString& fileName, const QString& reason)
{
    throw EFOpenError(QString::fromLatin1(SFOpenErrorEx).arg(ExpandFileName(fileName), reason));
}

} // namespace

QString NotRegularReason(mode_t mode)
{
    if (S_ISDIR(mode))
        return SysErrorMessage(EISDIR);
    return QStringLiteral("Not a regular file");
}

// A write past the process's file size limit raises SIGXFSZ, whose default action ends the
// program. With the signal ignored, the write fails with EFBIG instead and can be reported as an
// error. The change holds for the whole process and is tried once, whichever thread comes first.
void IgnoreFileSizeSignal()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction old {};
        if (sigaction(SIGXFSZ, nullptr, &old) != 0)
            return;
        // SA_SIGINFO is tested first because with it the handler is in sa_sigaction, so sa_handler
        // is not the member to read.
        if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL)
            return; // someone chose a handler; leave it
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        sigemptyset(&ign.sa_mask);
        sigaction(SIGXFSZ, &ign, nullptr);
    });
}

// ---------------------------------------------------------------------------

TStream::~TStream() = default;

// Finds the end by seeking there and then returns to the old position, so it needs a seekable
// stream; -1 when the current position can't be told.
qint64 TStream::Size()
{
    const qint64 pos = Seek(0, TSeekOrigin::soCurrent);
    if (pos < 0)
        return -1;
    const qint64 end = Seek(0, TSeekOrigin::soEnd);
    Seek(pos, TSeekOrigin::soBeginning);
    return end;
}

// A short read throws, but the bytes that did arrive have already been consumed from the stream.
void TStream::ReadBuffer(void* buffer, qint64 count)
{
    if (count <= 0)
        return;
    if (Read(buffer, count) != count)
        throw EReadError(QString::fromLatin1(SReadError));
}

void TStream::WriteBuffer(const void* buffer, qint64 count)
{
    const char* p = static_cast<const char*>(buffer);
    qint64 done = 0;
    bool first = true;
    while (done < count) {
        const qint64 n = Write(p + done, count - done);
        // Only the very first attempt may move nothing and be tried again. Results of 0 then 10
        // complete a count of 10; 4 then 0 throws, with 4 bytes already written.
        if (n <= 0) {
            if (!first)
                throw EWriteError(QString::fromLatin1(SWriteError));
        } else {
            done += n;
        }
        first = false;
    }
}

// ---------------------------------------------------------------------------

THandleStream::~THandleStream() = default;

namespace {

// Reads until `count` bytes are in or the file ends, in pieces of at most
// MaxChunk, retrying after EINTR; readSome(at, size, done) is one read(2) or
// pread(2) call. Throws EReadError on a read error.
template <class ReadSome> qint64 readFully(void* buffer, qint64 count, ReadSome readSome)
{
    char* p = static_cast<char*>(buffer);
    qint64 done = 0;
    while (done < count) {
        // A count of 2.5 GiB is asked for as 1, 1 and 0.5 GiB; short results just make for more
        // rounds.
        const qint64 ask = std::min(count - done, MaxChunk);
        const ssize_t n = readSome(p + done, static_cast<size_t>(ask), done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw EReadError(QString::fromLatin1(SReadError));
        }
        if (n == 0)
            break; // end of file
        done += n;
    }
    return done;
}

} // namespace

qint64 THandleStream::Read(void* buffer, qint64 count)
{
    return readFully(buffer, count,
                     [this](char* at, size_t size, qint64) { return ::read(FHandle, at, size); });
}

bool THandleStream::IsRegularFile() const
{
    struct stat st {};
    return ::fstat(FHandle, &st) == 0 && S_ISREG(st.st_mode);
}

// pread leaves the descriptor's file position alone, so each round has to add the bytes done so
// far to the offset itself.
qint64 THandleStream::ReadAt(void* buffer, qint64 count, qint64 offset) const
{
    return readFully(buffer, count, [this, offset](char* at, size_t size, qint64 done) {
        return ::pread(FHandle, at, size, static_cast<off_t>(offset + done));
    });
}

// May take less than `count`, at most MaxChunk per call, so callers must loop as WriteBuffer does.
// An error comes back as 0, not as a negative number.
qint64 THandleStream::Write(const void* buffer, qint64 count)
{
    if (count <= 0)
        return 0;
    IgnoreFileSizeSignal();
    const qint64 ask = std::min(count, MaxChunk);
    for (;;) {
        const ssize_t n = ::write(FHandle, buffer, static_cast<size_t>(ask));
        if (n >= 0)
            return n;
        if (errno != EINTR)
            return 0;
    }
}

qint64 THandleStream::Seek(qint64 offset, TSeekOrigin origin)
{
    int whence = SEEK_SET;
    switch (origin) {
    case TSeekOrigin::soBeginning:
        whence = SEEK_SET;
        break;
    case TSeekOrigin::soCurrent:
        whence = SEEK_CUR;
        break;
    case TSeekOrigin::soEnd:
        whence = SEEK_END;
        break;
    }
    return ::lseek(FHandle, static_cast<off_t>(offset), whence);
}

// Asks the descriptor directly, so unlike the base version it doesn't move the position.
qint64 THandleStream::Size()
{
    struct stat st {};
    if (::fstat(FHandle, &st) != 0)
        return -1;
    return st.st_size;
}

// ---------------------------------------------------------------------------

TFileStream::TFileStream(const QString& AFileName, unsigned short Mode)
    : THandleStream(-1), FFileName(AFileName)
{
    // Bits 4 to 7 of the mode are masked out, so any value there is accepted and has no effect;
    // any other difference from fmOpenRead is refused.
    if ((Mode & ~0x00F0) != fmOpenRead)
        throw EInvalidOperation(QStringLiteral("TFileStream opens files for reading only"));
    const QByteArray name = QFile::encodeName(AFileName);

    // Before opening anything, make sure it is not a device or FIFO: merely
    // opening one can have effects of its own (a FIFO's writer is let go and
    // its data lost). fstat below closes the race with a swap meanwhile.
    {
        struct stat st {};
        // A failing stat is passed over here: the open below then meets the problem and supplies
        // the error text.
        if (::stat(name.constData(), &st) == 0 && !S_ISREG(st.st_mode))
            raiseOpenError(AFileName, NotRegularReason(st.st_mode));
    }

    int fd;
    do
        fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        raiseOpenError(AFileName, SysErrorMessage(err));
    }

    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // errno is saved before close, which may overwrite it. The close is done by hand because
        // FHandle is still -1 and a constructor that throws doesn't get its own destructor run.
        const int err = errno;
        ::close(fd);
        raiseOpenError(AFileName, SysErrorMessage(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        raiseOpenError(AFileName, NotRegularReason(st.st_mode));
    }
    // Regular files never block; reads from here on are plain.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0)
        ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    FHandle = fd;
}

TFileStream::~TFileStream()
{
    if (FHandle >= 0)
        ::close(FHandle);
}

// ---------------------------------------------------------------------------

TBytesStream::~TBytesStream() = default;

qint64 TBytesStream::Read(void* buffer, qint64 count)
{
    // The position may lie past the end after a Seek, which counts as end of data.
    if (count <= 0 || FPosition >= FBytes.size())
        return 0;
    const qint64 n = std::min(count, FBytes.size() - FPosition);
    std::memcpy(buffer, FBytes.constData() + FPosition, static_cast<size_t>(n));
    FPosition += n;
    return n;
}

qint64 TBytesStream::Write(const void* buffer, qint64 count)
{
    if (count <= 0)
        return 0;
    try {
        const qint64 oldSize = FBytes.size();
        if (FPosition + count > oldSize) {
            // With 5 bytes held, position 8 and count 2, the array grows to 10, bytes 5 to 7 are
            // zeroed and the data lands at 8 and 9. resize leaves new bytes uninitialized, hence
            // the explicit fill.
            FBytes.resize(FPosition + count);
            if (FPosition > oldSize) // a gap left by seeking past the end reads as zeros
                std::memset(FBytes.data() + oldSize, 0, static_cast<size_t>(FPosition - oldSize));
        }
    } catch (const std::bad_alloc&) {
        return 0;
    }
    std::memcpy(FBytes.data() + FPosition, buffer, static_cast<size_t>(count));
    FPosition += count;
    return count;
}

qint64 TBytesStream::Seek(qint64 offset, TSeekOrigin origin)
{
    qint64 base = 0;
    switch (origin) {
    case TSeekOrigin::soBeginning:
        base = 0;
        break;
    case TSeekOrigin::soCurrent:
        base = FPosition;
        break;
    case TSeekOrigin::soEnd:
        base = FBytes.size();
        break;
    }
    const qint64 target = base + offset;
    // A target before the start is refused and the position kept; one past the end is allowed, and
    // the array grows only when something is written there.
    if (target < 0)
        return -1;
    FPosition = target;
    return FPosition;
}
