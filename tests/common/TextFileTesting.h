#pragma once

// What the tests of the textfile library share: a string list that stands in
// for the edit area, exceptions described as text, small files, forked
// children (as nobody when asked), and the nodes a test puts at a name.

#include "ChildProcess.h"
#include "core/Exception.h"
#include "core/SysUtils.h"
#include "textfile/LineBreaks.h"
#include "textfile/Strings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <functional>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

constexpr uid_t NobodyUid = 65534;
constexpr gid_t NogroupGid = 65534;

// Stands in for the edit area: the whole text is one string, and setting it
// normalises line breaks as the memo does.
class TestLines : public TStrings {
  public:
    QString text;
    int setTextCalls = 0;
    QList<bool> updateStates;

    qsizetype Count() const override { return SplitLines(text).size(); }
    QString Strings(qsizetype index) const override
    {
        const QStringList lines = SplitLines(text);
        if (index < 0 || index >= lines.size())
            ListIndexError(index);
        return lines.at(index);
    }
    TObject* Objects(qsizetype index) const override
    {
        if (index < 0 || index >= Count())
            ListIndexError(index);
        return nullptr;
    }
    qsizetype AddObject(const QString& S, TObject*) override
    {
        text += S + QStringLiteral("\r\n");
        return Count() - 1;
    }
    void Clear() override { text.clear(); }

  protected:
    QString GetTextStr() const override { return text; }
    void SetTextStr(QString Value) override
    {
        ++setTextCalls;
        text = NormalizeLineBreaks(Value);
    }
    void SetUpdateState(bool Updating) override { updateStates.append(Updating); }
};

// Lines that record what a load hands to the loaded-text setter, which does
// not normalise.
class LoadedLines : public TestLines {
  public:
    int loadedCalls = 0;

  protected:
    void SetLoadedTextStr(QString Value) override
    {
        ++loadedCalls;
        text = std::move(Value);
    }
};

// "Kind: message" of an exception, most derived kind first.
inline QString describe(const Exception& e)
{
    const char* kind = "Exception";
    if (dynamic_cast<const EFOpenError*>(&e))
        kind = "EFOpenError";
    else if (dynamic_cast<const EFCreateError*>(&e))
        kind = "EFCreateError";
    else if (dynamic_cast<const EReadError*>(&e))
        kind = "EReadError";
    else if (dynamic_cast<const EWriteError*>(&e))
        kind = "EWriteError";
    else if (dynamic_cast<const EEncodingError*>(&e))
        kind = "EEncodingError";
    else if (dynamic_cast<const EOutOfMemory*>(&e))
        kind = "EOutOfMemory";
    else if (dynamic_cast<const EInvalidOperation*>(&e))
        kind = "EInvalidOperation";
    return QString::fromLatin1(kind) + QStringLiteral(": ") + e.Message();
}

// What `f` threw, described; "ok" when it returned.
inline QString outcome(const std::function<void()>& f)
{
    try {
        f();
    } catch (const Exception& e) {
        return describe(e);
    } catch (const std::exception& e) {
        return QStringLiteral("std::exception: ") + QString::fromLocal8Bit(e.what());
    }
    return QStringLiteral("ok");
}

inline QString openError(const QString& path, const QString& reason)
{
    return QStringLiteral("EFOpenError: ") + QString::fromLatin1(SFOpenErrorEx).arg(path, reason);
}

inline QString createError(const QString& path, const QString& reason)
{
    return QStringLiteral("EFCreateError: ") +
           QString::fromLatin1(SFCreateErrorEx).arg(path, reason);
}

inline const QString WriteErrorText =
    QStringLiteral("EWriteError: ") + QString::fromLatin1(SWriteError);
inline const QString NoMappingText =
    QStringLiteral("EEncodingError: ") + QString::fromLatin1(SNoMappingForUnicodeCharacter);

inline bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(bytes) == bytes.size();
}

inline QByteArray readBytes(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArrayLiteral("<unreadable>");
    return f.readAll();
}

// Every entry of the directory (hidden ones included) not named in `expected`.
inline QStringList leftovers(const QString& dir, const QStringList& expected)
{
    QStringList extra;
    const QStringList all =
        QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : all)
        if (!expected.contains(name))
            extra.append(name);
    return extra;
}

inline bool becomeNobody(QString& why)
{
    if (::geteuid() != 0)
        return true; // already unprivileged
    if (::setgroups(0, nullptr) != 0 || ::setresgid(NogroupGid, NogroupGid, NogroupGid) != 0 ||
        ::setresuid(NobodyUid, NobodyUid, NobodyUid) != 0) {
        why = QStringLiteral("SKIP cannot become nobody: ") +
              QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    return true;
}

// Runs `body` in a forked child (as nobody when asked and we are root) and
// returns what it returned, an uncaught exception described.
inline QString runInChild(const std::function<QString()>& body, bool asNobody = false,
                          unsigned timeout = 30)
{
    return RunInChild(
        [&] {
            QString result;
            if (asNobody && !becomeNobody(result))
                return result;
            try {
                result = body();
            } catch (const Exception& e) {
                result = QStringLiteral("uncaught ") + describe(e);
            }
            return result;
        },
        timeout);
}

#define SKIP_IF_CHILD_SKIPPED(result)                                                              \
    do {                                                                                           \
        if ((result).startsWith(QLatin1String("SKIP ")))                                           \
            QSKIP(qPrintable((result).mid(5)));                                                    \
    } while (false)

inline int openDescriptors()
{
    return static_cast<int>(
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

// What a test puts at a name before the call under test.
enum class Node {
    Nothing,
    Directory,
    Fifo,
    LinkToFifo, // a link to a FIFO named "fifo" beside it
    LinkToSelf, // a link that names itself
};

// Makes `node` at `path`; false when it could not.
inline bool makeNode(const QString& path, Node node)
{
    const QByteArray name = QFile::encodeName(path);
    switch (node) {
    case Node::Nothing:
        return true;
    case Node::Directory:
        return ::mkdir(name.constData(), 0777) == 0;
    case Node::Fifo:
        return ::mkfifo(name.constData(), 0666) == 0;
    case Node::LinkToFifo:
        return makeNode(QFileInfo(path).dir().filePath(QStringLiteral("fifo")), Node::Fifo) &&
               ::symlink("fifo", name.constData()) == 0;
    case Node::LinkToSelf:
        return ::symlink(QFile::encodeName(QFileInfo(path).fileName()).constData(),
                         name.constData()) == 0;
    }
    return false;
}

inline const QString NotRegular = QStringLiteral("Not a regular file");

inline ino_t inodeOf(const QString& path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_ino;
}

inline const QString Previous = QStringLiteral("previous\r\ntext");

inline int modeOf(const QString& path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

Q_DECLARE_METATYPE(Node)

// Writes `bytes` to `name` in `dir` and returns its path; a failure ends the
// test program.
inline QString fixture(const QTemporaryDir& dir, const QByteArray& bytes,
                       const QString& name = QStringLiteral("f.txt"))
{
    const QString path = dir.filePath(name);
    if (!writeBytes(path, bytes))
        qFatal("cannot write fixture %s", qPrintable(path));
    return path;
}

// Checks what every failed load must leave: the old text, no text set, the
// update bracket closed.
inline void verifyUntouched(const TestLines& lines)
{
    QCOMPARE(lines.text, Previous);
    QCOMPARE(lines.setTextCalls, 0);
    QCOMPARE(lines.UpdateCount(), 0);
    QVERIFY(lines.updateStates.isEmpty() || lines.updateStates == (QList<bool>{true, false}));
}
