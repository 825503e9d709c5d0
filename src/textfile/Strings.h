#pragma once

#include "core/Exception.h"
#include "core/TextChunk.h"

#include <QList>
#include <QString>

class TTextBlocks;

class TEncoding;
class TStream;

// A list of strings, each with an attached object reference that the list
// borrows, and a whole text that can be loaded from and saved to a file.
class TStrings : public TObject {
  public:
    TStrings() = default;
    TStrings(const TStrings&) = delete;
    TStrings& operator=(const TStrings&) = delete;
    ~TStrings() override;

    // Counts and indexes are 64-bit: a list over a large text may hold more
    // than 2^31 lines.
    virtual qsizetype Count() const = 0;
    // The string and the object at `index` (0 <= index < Count()); throws
    // EInvalidOperation "List index out of bounds (%d)" otherwise.
    virtual QString Strings(qsizetype index) const = 0;
    virtual TObject* Objects(qsizetype index) const = 0;
    // Appends an entry and returns its index.
    virtual qsizetype AddObject(const QString& S, TObject* AObject) = 0;
    virtual void Clear() = 0;

    qsizetype Add(const QString& S) { return AddObject(S, nullptr); }
    // Replaces every entry by a copy of the source's names and object
    // references, in the source's order.
    void Assign(const TStrings& Source);

    // The whole text. A general list writes every line followed by CR LF.
    QString Text() const { return GetTextStr(); }
    void SetText(const QString& Value) { SetTextStr(Value); }

    // Calls `visit` with the whole text's chunks in order (none for an empty
    // text) until it returns false. Every chunk stays valid until this
    // returns; the text must not change meanwhile. Laid end to end the chunks
    // are Text(). The default gives GetTextStr() as one chunk, and throws
    // what it throws. May be called from any thread while nothing edits the
    // list.
    virtual void ForEachTextChunk(const TTextChunkVisitor& visit) const;

    // Updates nest; the outermost pair calls SetUpdateState(true/false).
    void BeginUpdate();
    void EndUpdate();
    int UpdateCount() const { return FUpdateCount; }

    // Replaces the text by the file's content decoded in `Encoding`, after
    // skipping that encoding's own preamble. Reads until the file ends,
    // whatever size it reports, as large as memory holds (past that
    // EOutOfMemory). Throws EFOpenError, EReadError, EEncodingError, EOutOfMemory,
    // or what the text setter throws; the text is unchanged then. Encoding()
    // becomes `Encoding` as soon as the bytes are read, before they are
    // decoded: a failed open or read leaves it as it was, a failed decoding
    // or text setter leaves it set. The file is closed before anything is
    // thrown.
    void LoadFromFile(const QString& FileName, TEncoding* Encoding);
    void LoadFromStream(TStream& Stream, TEncoding* Encoding);

    // Writes the preamble (when WriteBOM) and the whole text in `Encoding`.
    // The text's chunks (ForEachTextChunk) are encoded piece by piece as
    // they are written, a large text on every core, into a few buffers (for
    // the program's own encodings allocated before the disk is touched); no
    // copy of the whole text or of its bytes is made. The file is replaced by ReplaceFileContents
    // (FileReplace.h). Throws EFCreateError, EWriteError or EOutOfMemory (and
    // EInvalidOperation for a null encoding), or what the chunks' source or
    // the encoding threw; the target then keeps its old content, or the
    // error names the backup that holds it. A stream gets the preamble only
    // together with the first encoded bytes; a failure may leave it written
    // in part.
    void SaveToFile(const QString& FileName, TEncoding* Encoding);
    void SaveToStream(TStream& Stream, TEncoding* Encoding);

    // The encoding of the last load (borrowed; null before any load).
    TEncoding* Encoding() const { return FEncoding; }

    bool WriteBOM = true;
    bool TrailingLineBreak = true;

  protected:
    virtual QString GetTextStr() const;
    // Takes the text by value, so that a caller handing over its only copy
    // (std::move) lets the setter free it as soon as it is no longer needed.
    virtual void SetTextStr(QString Value);
    // The setter a load uses: every line break of Value is CR LF already.
    // The default hands it to SetTextStr.
    virtual void SetLoadedTextStr(QString Value);
    // The setter a load hands its text to, in blocks (core/TextBlocks.h),
    // every line break CR LF already; it may take the blocks over. The
    // default joins them into one string for SetLoadedTextStr. Throws
    // std::bad_alloc, or what that setter throws.
    virtual void SetLoadedText(TTextBlocks& Blocks);
    virtual void SetUpdateState(bool Updating);

    [[noreturn]] static void ListIndexError(qsizetype index);

  private:
    int FUpdateCount = 0;
    TEncoding* FEncoding = nullptr;
};

// The plain list: not sorted, never owning its objects.
class TStringList : public TStrings {
  public:
    TStringList() = default;
    ~TStringList() override;

    qsizetype Count() const override;
    QString Strings(qsizetype index) const override;
    TObject* Objects(qsizetype index) const override;
    qsizetype AddObject(const QString& S, TObject* AObject) override;
    void Clear() override;

  private:
    struct Item {
        QString string;
        TObject* object;
    };
    QList<Item> FItems;
};
