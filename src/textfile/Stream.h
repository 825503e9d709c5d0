#pragma once

#include "core/Exception.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <utility>

#include <sys/types.h>

// Open modes of TFileStream: the access mode, optionally or-ed with one share
// mode. Files are only ever opened for reading (saving replaces a file through
// ReplaceFileContents). POSIX has no mandatory share modes; the share bits are
// accepted and documented intent only (others can always open the file).
inline constexpr unsigned short fmOpenRead = 0x0000;
inline constexpr unsigned short fmShareExclusive = 0x0010;
inline constexpr unsigned short fmShareDenyWrite = 0x0020;
inline constexpr unsigned short fmShareDenyRead = 0x0030;
inline constexpr unsigned short fmShareDenyNone = 0x0040;

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

// A sequence of bytes with a position.
class TStream : public TObject {
  public:
    TStream() = default;
    TStream(const TStream&) = delete;
    TStream& operator=(const TStream&) = delete;
    ~TStream() override;

    // Reads up to `count` bytes into `buffer`; returns how many were read,
    // fewer only at the end of the stream. Throws EReadError on a read error.
    virtual qint64 Read(void* buffer, qint64 count) = 0;
    // Writes up to `count` bytes; returns how many were written, 0 when the
    // attempt failed (errno then tells why, for streams over descriptors).
    virtual qint64 Write(const void* buffer, qint64 count) = 0;
    // Moves the position; returns the new one, or -1 when it cannot move.
    virtual qint64 Seek(qint64 offset, TSeekOrigin origin) = 0;
    // The size in bytes, or -1 when it cannot be told. The default seeks to
    // the end and back.
    virtual qint64 Size();

    // The position, or -1 when it cannot be told.
    qint64 Position() { return Seek(0, TSeekOrigin::soCurrent); }
    void SetPosition(qint64 position) { Seek(position, TSeekOrigin::soBeginning); }

    // Reads exactly `count` bytes or throws EReadError "Stream read error".
    void ReadBuffer(void* buffer, qint64 count);
    // Writes all `count` bytes, continuing after partial writes; a call after
    // the first that makes no progress throws EWriteError "Stream write error".
    void WriteBuffer(const void* buffer, qint64 count);
    void WriteBuffer(const QByteArray& bytes) { WriteBuffer(bytes.constData(), bytes.size()); }
};

// A stream over an open POSIX descriptor that it borrows (never closes).
// Reads retry after EINTR and loop until every byte asked for is in or the
// file ends; writes retry after EINTR. The first write of the process sets
// SIGXFSZ to ignored (when it is still at its default), so writing past the
// file size limit fails with EFBIG instead of killing the program.
class THandleStream : public TStream {
  public:
    explicit THandleStream(int handle) : FHandle(handle) {}
    ~THandleStream() override;

    int Handle() const { return FHandle; }

    qint64 Read(void* buffer, qint64 count) override;
    qint64 Write(const void* buffer, qint64 count) override;
    qint64 Seek(qint64 offset, TSeekOrigin origin) override;
    // fstat's size.
    qint64 Size() override;

    // Whether the descriptor is a regular file (positional reads work).
    bool IsRegularFile() const;
    // Reads up to `count` bytes at `offset` (pread), as Read does but
    // without moving the position, so several threads can read one file at
    // once; fewer only where the file ended when it was read. Throws
    // EReadError on a read error. Virtual so that a test can stage a file
    // that changes between the reads of its slices.
    virtual qint64 ReadAt(void* buffer, qint64 count, qint64 offset) const;

  protected:
    int FHandle;
};

// A named file opened for reading over a descriptor that the stream owns and
// closes. The name is looked at first and opened only when it is a regular
// file, without blocking (a FIFO swapped in meanwhile cannot hang the caller),
// and what was opened is checked again. Anything that is not a regular file
// (directory, FIFO, device, socket) is refused. Throws EFOpenError "Cannot
// open file "%s". %s" with the absolute name and the OS's reason (see
// NotRegularReason), or EInvalidOperation for a mode other than fmOpenRead
// with share bits.
class TFileStream : public THandleStream {
  public:
    TFileStream(const QString& AFileName, unsigned short Mode);
    ~TFileStream() override;

    const QString& FileName() const { return FFileName; }

  private:
    QString FFileName;
};

// A stream over a byte array it owns; writing past the end grows it.
class TBytesStream : public TStream {
  public:
    TBytesStream() = default;
    explicit TBytesStream(QByteArray bytes) : FBytes(std::move(bytes)) {}
    ~TBytesStream() override;

    const QByteArray& Bytes() const { return FBytes; }

    qint64 Read(void* buffer, qint64 count) override;
    qint64 Write(const void* buffer, qint64 count) override;
    qint64 Seek(qint64 offset, TSeekOrigin origin) override;
    qint64 Size() override { return FBytes.size(); }

  private:
    QByteArray FBytes;
    qint64 FPosition = 0;
};

// Sets SIGXFSZ to ignored once per process when it is at its default action.
void IgnoreFileSizeSignal();

// Why a file of type `mode` (st_mode) that is not a regular file is refused:
// the OS's text for EISDIR for a folder, else "Not a regular file".
QString NotRegularReason(mode_t mode);
