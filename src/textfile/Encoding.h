#pragma once

#include "core/Exception.h"
#include "core/Object.h"
#include "core/TextChunk.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <memory>
#include <span>

class TCodePageConverter;

// Byte strings in and out of the encodings.
using TBytes = QByteArray;

// A text encoding: bytes to UTF-16 text and back. The three shared objects
// (ASCII, Unicode, UTF8) are created on first request and live until the
// process ends; callers only borrow them.
class TEncoding : public TObject {
  public:
    TEncoding(const TEncoding&) = delete;
    TEncoding& operator=(const TEncoding&) = delete;
    ~TEncoding() override;

    // The shared encodings. Each returns the same object on every call, also
    // under concurrent first calls. Throws EEncodingError when the object
    // cannot be created; nothing is published then and the next call retries.
    static TEncoding* ASCII();
    static TEncoding* Unicode();
    static TEncoding* UTF8();

    // The byte-order mark this encoding writes ahead of a text (may be empty).
    virtual TBytes GetPreamble() const = 0;
    virtual int CodePage() const = 0;

    // ByteCount bytes from ByteIndex decoded to text of exactly the counted
    // length. Throws EEncodingError (no mapping) when ByteCount >= 1 and the
    // count is 0. The range must lie inside Bytes.
    QString GetString(const TBytes& Bytes, qsizetype ByteIndex, qsizetype ByteCount) const;
    QString GetString(const TBytes& Bytes) const;

    // GetString with every lone CR and lone LF made CR LF on the way, in one
    // pass: exactly NormalizeLineBreaks(GetString(...)) (LineBreaks.h), the
    // same ranges refused with the same error. A large range is decoded in
    // chunks on every core; the call returns when the text is complete.
    QString GetStringCrLf(const TBytes& Bytes, qsizetype ByteIndex, qsizetype ByteCount) const;

    // The whole text encoded to a byte array of exactly GetByteCount bytes.
    // Never throws for any text.
    TBytes GetBytes(const QString& S) const;

    // Bytes to text: the number of UTF-16 code units the range decodes to
    // (0 when it cannot be decoded), and the conversion into `chars`, which
    // has room for `charCount` units. Returns the units written, or 0 when the
    // range cannot be decoded or its text does not fit.
    virtual qsizetype GetCharCount(const char* bytes, qsizetype byteCount) const = 0;
    virtual qsizetype GetChars(const char* bytes, qsizetype byteCount, char16_t* chars,
                               qsizetype charCount) const = 0;

    // Text to bytes: the number of bytes the text needs, and the conversion
    // into `bytes`, which has room for `byteCount`. Returns the bytes written,
    // or 0 when they do not fit. Never fails for any text otherwise.
    virtual qsizetype GetByteCount(const char16_t* chars, qsizetype charCount) const = 0;
    virtual qsizetype GetBytes(const char16_t* chars, qsizetype charCount, char* bytes,
                               qsizetype byteCount) const = 0;

    // The chunks laid end to end (TextChunk.h) as one text, a surrogate pair
    // whose halves end one chunk and start the next being one character:
    // the bytes they need, and their conversion into `bytes`, which has room
    // for `byteCount`; returns the bytes written, or 0 when they do not fit.
    // The bytes are exactly those of the joined text. The defaults join the
    // chunks into one UTF-16 string and convert it. Throws std::bad_alloc.
    virtual qsizetype GetChunksByteCount(std::span<const TTextChunk> chunks) const;
    virtual qsizetype GetChunksBytes(std::span<const TTextChunk> chunks, char* bytes,
                                     qsizetype byteCount) const;
    // The most bytes that any `units` code units encode to; -1 (the
    // default) when the encoding cannot tell.
    virtual qsizetype MaxByteCount(qsizetype units) const;

  protected:
    TEncoding() = default;

    // The whole range decoded into a string of exactly the counted length
    // (empty when the count is 0). The default counts, then converts; an
    // encoding may do both in one pass. Throws std::bad_alloc.
    virtual QString decodeRange(const char* bytes, qsizetype byteCount) const;
    // decodeRange with the CR LF rule applied (empty when the count is 0).
    // The default decodes, then normalises. Throws std::bad_alloc.
    virtual QString decodeRangeCrLf(const char* bytes, qsizetype byteCount) const;
    // The whole text encoded into an array of exactly the counted size. The
    // default counts, then converts. Throws std::bad_alloc.
    virtual TBytes encodeRange(const char16_t* chars, qsizetype charCount) const;
};

// The publication step behind the shared encodings: returns the object in
// `slot`, creating one with `create` (a callable returning a new TEncoding*)
// while the slot is empty. Concurrent first calls may each create an object,
// but a single compare-and-swap publishes exactly one; every losing creator
// deletes its own. When `create` throws, nothing is published and the
// exception propagates, so the next call tries again.
template <class Create>
TEncoding* obtainSharedEncoding(std::atomic<TEncoding*>& slot, Create create)
{
    if (TEncoding* published = slot.load(std::memory_order_acquire))
        return published;
    std::unique_ptr<TEncoding> fresh(create());
    TEncoding* expected = nullptr;
    if (slot.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel,
                                     std::memory_order_acquire))
        return fresh.release();
    return expected;
}

// An encoding through a code page: 20127 (US-ASCII) and 65001 (UTF-8) are the
// ones this program knows. The two flag words are passed to every conversion
// of their direction; MB_ERR_INVALID_CHARS makes byte-to-text strict (a range
// holding any byte the code page cannot decode counts 0). Without it, each
// such byte (ASCII) or maximal ill-formed subsequence (UTF-8) becomes U+FFFD.
// Text to bytes takes no flags: UTF-8 writes an unpaired surrogate as U+FFFD
// (EF BF BD); ASCII writes one byte per character, a character it cannot hold
// becoming the ASCII letter its canonical decomposition starts with, or '?'.
class TMBCSEncoding : public TEncoding {
  public:
    static constexpr unsigned MB_ERR_INVALID_CHARS = 8;

    // Throws EEncodingError "Invalid code page" for a code page we do not know.
    TMBCSEncoding(int codePage, unsigned mbToWCharFlags, unsigned wCharToMBFlags);

    TBytes GetPreamble() const override;
    int CodePage() const override { return FCodePage; }
    unsigned MBToWCharFlags() const { return FMBToWCharFlags; }
    unsigned WCharToMBFlags() const { return FWCharToMBFlags; }

    qsizetype GetCharCount(const char* bytes, qsizetype byteCount) const override;
    qsizetype GetChars(const char* bytes, qsizetype byteCount, char16_t* chars,
                       qsizetype charCount) const override;
    qsizetype GetByteCount(const char16_t* chars, qsizetype charCount) const override;
    qsizetype GetBytes(const char16_t* chars, qsizetype charCount, char* bytes,
                       qsizetype byteCount) const override;
    using TEncoding::GetBytes;
    qsizetype GetChunksByteCount(std::span<const TTextChunk> chunks) const override;
    qsizetype GetChunksBytes(std::span<const TTextChunk> chunks, char* bytes,
                             qsizetype byteCount) const override;
    qsizetype MaxByteCount(qsizetype units) const override;

  protected:
    QString decodeRange(const char* bytes, qsizetype byteCount) const override;
    QString decodeRangeCrLf(const char* bytes, qsizetype byteCount) const override;
    TBytes encodeRange(const char16_t* chars, qsizetype charCount) const override;

  private:
    bool strict() const { return (FMBToWCharFlags & MB_ERR_INVALID_CHARS) != 0; }

    int FCodePage;
    unsigned FMBToWCharFlags;
    unsigned FWCharToMBFlags;
    // Chosen by the code page when the object is created.
    const TCodePageConverter* FConverter;
};

// UTF-8, code page 65001, strict when decoding; preamble EF BB BF.
class TUTF8Encoding : public TMBCSEncoding {
  public:
    TUTF8Encoding();
    TBytes GetPreamble() const override;
};

// UTF-16 little-endian, code page 1200: code units copied as they are.
class TUnicodeEncoding : public TEncoding {
  public:
    TUnicodeEncoding() = default;

    TBytes GetPreamble() const override;
    int CodePage() const override { return 1200; }

    qsizetype GetCharCount(const char* bytes, qsizetype byteCount) const override;
    qsizetype GetChars(const char* bytes, qsizetype byteCount, char16_t* chars,
                       qsizetype charCount) const override;
    qsizetype GetByteCount(const char16_t* chars, qsizetype charCount) const override;
    qsizetype GetBytes(const char16_t* chars, qsizetype charCount, char* bytes,
                       qsizetype byteCount) const override;
    using TEncoding::GetBytes;
    qsizetype GetChunksByteCount(std::span<const TTextChunk> chunks) const override;
    qsizetype GetChunksBytes(std::span<const TTextChunk> chunks, char* bytes,
                             qsizetype byteCount) const override;
    qsizetype MaxByteCount(qsizetype units) const override;

  protected:
    QString decodeRangeCrLf(const char* bytes, qsizetype byteCount) const override;
    TBytes encodeRange(const char16_t* chars, qsizetype charCount) const override;
};
