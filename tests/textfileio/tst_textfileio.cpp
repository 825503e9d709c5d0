// File streams, loading a text from a file and saving it without ever losing
// the old file.

#include "../common/ChildProcess.h"
#include "../common/ChunkSplitting.h"
#include "../common/LoopMount.h"
#include "../common/TestEncodings.h"
#include "core/SysUtils.h"
#include "textfile/Encoding.h"
#include "textfile/FileReplace.h"
#include "textfile/LineBreaks.h"
#include "textfile/Stream.h"
#include "textfile/Strings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <functional>
#include <new>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "../common/Sanitizers.h"

namespace {

// The unprivileged identity used throughout the tests: becomeNobody() switches a child to it, and
// the ownership and ACL tests give files and ACL entries to it. Both halves are plain numbers, so
// no user database is consulted and the two ids need not have names on the machine.
constexpr uid_t NobodyUid = 65534;
constexpr gid_t NogroupGid = 65534;

// Stands in for the edit area: the whole text is one string, and setting it
// normalises line breaks as the memo does.
class TestLines : public TStrings {
  public:
    // Tests assign this directly to stage a starting text. That bypasses SetTextStr(), so
    // setTextCalls stays 0 until the code under test sets the text itself.
    QString text;
    // Counts calls of the normalising setter. A successful load is expected to raise it to 1, a
    // refused load and every save to leave it at 0.
    int setTextCalls = 0;
    // One entry for each change of the update state, in order. A load that opened and closed its
    // bracket leaves exactly {true, false}, whether it succeeded or failed inside the bracket.
    QList<bool> updateStates;

    // Nothing is cached: the text is split again on each call, so the count follows every direct
    // assignment to the string.
    int Count() const override { return static_cast<int>(SplitLines(text).size()); }
    QString Strings(int index) const override
    {
        const QStringList lines = SplitLines(text);
        // The range check has to come before at(), which does not accept an index outside the
        // list. An empty list refuses index 0 as well.
        if (index < 0 || index >= lines.size())
            ListIndexError(index);
        return lines.at(index);
    }
    TObject* Objects(int index) const override
    {
        if (index < 0 || index >= Count())
            ListIndexError(index);
        // Objects given to AddObject() are dropped, so a valid index yields null; the index is
        // still checked, to refuse the same positions as Strings().
        return nullptr;
    }
    int AddObject(const QString& S, TObject*) override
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
        // Breaks are normalised here as the edit area would do it, so a text with LF handed to
        // this setter is stored with CR LF. Tests that need to see the text exactly as it was
        // handed over use LoadedLines instead.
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
    // Keeps the value untouched so that a test sees the very breaks the load produced. TestLines
    // does not override this setter, and there the same load arrives in SetTextStr() instead,
    // which is why loadBytes() expects setTextCalls to be 1 and loadHandsOverCrLfText() expects it
    // to be 0.
    void SetLoadedTextStr(QString Value) override
    {
        ++loadedCalls;
        text = std::move(Value);
    }
};

// "Kind: message" of an exception, most derived kind first.
QString describe(const Exception& e)
{
    // An Exception that matches none of the casts keeps this name, so an unexpected kind shows up
    // in the failed comparison instead of passing for a known one.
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
QString outcome(const std::function<void()>& f)
{
    // Our own Exception is caught first so that its kind is kept. Any other std::exception gets a
    // different prefix, which none of the expected texts has, so a raw std::bad_alloc that escapes
    // conversion fails the comparison instead of matching EOutOfMemory.
    try {
        f();
    } catch (const Exception& e) {
        return describe(e);
    } catch (const std::exception& e) {
        return QStringLiteral("std::exception: ") + QString::fromLocal8Bit(e.what());
    }
    return QStringLiteral("ok");
}

// Builds the full text that outcome() gives for a refused open, from the program's own message
// format. Both arguments go into one arg() call, which replaces %1 and %2 in a single pass, so a
// percent sign in the path is not taken for a placeholder.
QString openError(const QString& path, const QString& reason)
{
    return QStringLiteral("EFOpenError: ") + QString::fromLatin1(SFOpenErrorEx).arg(path, reason);
}

// The counterpart of openError() for saving: a target that cannot be created, opened or replaced
// is reported this way, while a failure to store the bytes gives WriteErrorText.
QString createError(const QString& path, const QString& reason)
{
    return QStringLiteral("EFCreateError: ") +
           QString::fromLatin1(SFCreateErrorEx).arg(path, reason);
}

// Kept as the complete described text, kind included, so that it can be compared with outcome()
// directly and extended with the notes the child processes append, such as " | old content".
const QString WriteErrorText = QStringLiteral("EWriteError: ") + QString::fromLatin1(SWriteError);
const QString NoMappingText =
    QStringLiteral("EEncodingError: ") + QString::fromLatin1(SNoMappingForUnicodeCharacter);

// Creates or truncates the file. A short write counts as failure, so a caller never goes on with a
// half-staged file believing it whole.
bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(bytes) == bytes.size();
}

// A file that cannot be opened yields a marker text instead of an empty array; otherwise a missing
// file would compare equal to an expected empty one.
QByteArray readBytes(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArrayLiteral("<unreadable>");
    return f.readAll();
}

// Every entry of the directory (hidden ones included) not named in `expected`.
QStringList leftovers(const QString& dir, const QStringList& expected)
{
    // Reports only names that are too many, not expected names that are absent; saveRefused()
    // therefore compares the number of entries too. Hidden entries matter because temporary files
    // and backups begin with a dot, and the System filter brings in FIFOs and dangling links.
    QStringList extra;
    const QStringList all =
        QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : all)
        if (!expected.contains(name))
            extra.append(name);
    return extra;
}

// Gives up root for good, so it belongs in a forked child. False means the switch failed and the
// reason is in why, with the SKIP prefix that SKIP_IF_CHILD_SKIPPED looks for.
bool becomeNobody(QString& why)
{
    if (::geteuid() != 0)
        return true; // already unprivileged
    // The order matters: supplementary groups first, then the group ids, the user ids last,
    // because a process that has given up uid 0 may no longer change its groups. Real, effective
    // and saved ids are all set, so nothing is left to switch back to.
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
QString runInChild(const std::function<QString()>& body, bool asNobody = false,
                   unsigned timeout = 30)
{
    // The child's string is the one thing the parent judges by. Changes the body makes to captured
    // variables stay in the child's copy of memory, and so do resource limits, mounts, the working
    // directory and installed faults, which is why tests that alter those run here. QCOMPARE and
    // the like belong in the parent.
    return RunInChild(
        [&] {
            QString result;
            // When the switch fails, result already holds the SKIP text, and the body does not
            // run: running it as root would test something else.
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

// A macro and not a function because QSKIP returns from the function it stands in, and that has to
// be the test itself. The mid(5) drops the five characters of "SKIP " so that only the reason is
// shown.
#define SKIP_IF_CHILD_SKIPPED(result)                                                              \
    do {                                                                                           \
        if ((result).startsWith(QLatin1String("SKIP ")))                                           \
            QSKIP(qPrintable((result).mid(5)));                                                    \
    } while (false)

// Counts the entries of /proc/self/fd. The number alone means little; loadBytes() takes it before
// and after a load and expects no difference, which shows that the file was closed on the error
// path too.
int openDescriptors()
{
    return static_cast<int>(
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

// What a test puts at a name before the call under test.
enum class Node {
    // Makes nothing and leaves the name as it is: missing in a fresh folder, or an existing device
    // when the row names /dev/null.
    Nothing,
    Directory,
    Fifo,
    LinkToFifo, // a link to a FIFO named "fifo" beside it
    LinkToSelf, // a link that names itself
};

// Makes `node` at `path`; false when it could not.
bool makeNode(const QString& path, Node node)
{
    const QByteArray name = QFile::encodeName(path);
    // Every enumerator returns from its own case; a new one added without a case falls through to
    // the false at the end, and the QVERIFY around the call then stops the test.
    switch (node) {
    case Node::Nothing:
        return true;
    case Node::Directory:
        return ::mkdir(name.constData(), 0777) == 0;
    case Node::Fifo:
        return ::mkfifo(name.constData(), 0666) == 0;
    case Node::LinkToFifo:
        // The FIFO is made first and the link after it, only if that worked. The link text is the
        // bare name, which the kernel resolves from the link's own folder, so the pair works
        // wherever the temporary folder lies.
        return makeNode(QFileInfo(path).dir().filePath(QStringLiteral("fifo")), Node::Fifo) &&
               ::symlink("fifo", name.constData()) == 0;
    case Node::LinkToSelf:
        // The link holds its own file name, so following it leads back to itself until the kernel
        // gives up with ELOOP.
        return ::symlink(QFile::encodeName(QFileInfo(path).fileName()).constData(),
                         name.constData()) == 0;
    }
    return false;
}

// The reason given for anything that exists but is neither a regular file nor a directory. A
// directory is reported with the system's own EISDIR text instead.
const QString NotRegular = QStringLiteral("Not a regular file");

// The main evidence of how a save was done: the same inode before and after means written in
// place, another one means replaced by rename. It uses lstat, so for a link it is the link's own
// inode, and 0 stands for a name that is not there.
ino_t inodeOf(const QString& path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_ino;
}

// A file stream that runs `beforeRead` once, just before its first read.
class MeddledFileStream : public TFileStream {
  public:
    // The file is opened by the base class right here, so whatever beforeRead does to the name or
    // the content happens to a file that is already open.
    MeddledFileStream(const QString& name, std::function<void()> beforeRead)
        : TFileStream(name, fmOpenRead | fmShareDenyWrite), FBeforeRead(std::move(beforeRead))
    {
    }
    qint64 Read(void* buffer, qint64 count) override
    {
        // The hook runs before the first read is passed on and is then cleared, so the file is
        // altered once however many reads the load needs.
        if (FBeforeRead) {
            FBeforeRead();
            FBeforeRead = nullptr;
        }
        return TFileStream::Read(buffer, count);
    }

  private:
    std::function<void()> FBeforeRead;
};

// A stream that claims a size and counts reads; it holds that many zero
// bytes and then `extra` more, which its reads give without writing them
// (`touch` false) or as zeros.
class ClaimedSizeStream : public TStream {
  public:
    // The size that is claimed and the bytes that are there are kept apart: a size of 10 with
    // 69990 extra bytes reports 10 but yields 70000 before its reads return 0.
    explicit ClaimedSizeStream(qint64 size, qint64 extra = 0, bool touch = true)
        : FSize(size), FLeft(size + extra), FTouch(touch)
    {
    }
    // Counts every call, also those that return 0 at the end. A value of 0 proves that a load was
    // refused, or ran out of memory, before it read anything.
    int reads = 0;
    qint64 Read(void* buffer, qint64 count) override
    {
        ++reads;
        // Once nothing is left this is 0, which the reader takes as the end of the stream. With
        // touch off the buffer is not written, so a caller's huge buffer need not be backed by
        // real memory.
        const qint64 n = std::min(count, FLeft);
        if (FTouch)
            std::memset(buffer, 0, static_cast<size_t>(n));
        FLeft -= n;
        return n;
    }
    qint64 Write(const void*, qint64) override { return 0; }
    // The position is given as 0 whatever is asked, so the whole claimed size appears to lie ahead
    // of the reader.
    qint64 Seek(qint64, TSeekOrigin) override { return 0; }
    qint64 Size() override { return FSize; }

  private:
    qint64 FSize;
    qint64 FLeft;
    bool FTouch;
};

// A stream whose writes accept at most `perCall` bytes, and nothing at all
// from the call numbered `failFrom` on (1-based; 0: never fails).
class StingyStream : public TStream {
  public:
    // The two limits stage different troubles: perCall alone makes each write partial, and
    // failFrom makes the stream stall, after as many good calls as come before it.
    StingyStream(qint64 perCall, int failFrom) : FPerCall(perCall), FFailFrom(failFrom) {}
    QByteArray bytes;
    int calls = 0;
    qint64 Read(void*, qint64) override { return 0; }
    qint64 Write(const void* buffer, qint64 count) override
    {
        ++calls;
        // A call that fails is still counted, so the tests can tell how often a stalled write was
        // tried again.
        if (FFailFrom > 0 && calls >= FFailFrom)
            return 0;
        const qint64 n = std::min(count, FPerCall);
        bytes.append(static_cast<const char*>(buffer), n);
        return n;
    }
    qint64 Seek(qint64, TSeekOrigin) override { return bytes.size(); }

  private:
    qint64 FPerCall;
    int FFailFrom;
};

// An encoding whose text-to-bytes conversion runs out of memory.
class ExhaustedEncoding : public TEncoding {
  public:
    // Preamble and code page are those of UTF-8, so everything a save asks before the conversion
    // gets an ordinary answer, and the failure comes from the conversion alone.
    TBytes GetPreamble() const override { return QByteArrayLiteral("\xEF\xBB\xBF"); }
    int CodePage() const override { return 65001; }
    qsizetype GetCharCount(const char*, qsizetype) const override { return 0; }
    qsizetype GetChars(const char*, qsizetype, char16_t*, qsizetype) const override { return 0; }
    // Counting and converting both throw, so the save fails whichever it calls first. The tests
    // expect the std::bad_alloc to come out as EOutOfMemory.
    qsizetype GetByteCount(const char16_t*, qsizetype) const override { throw std::bad_alloc(); }
    qsizetype GetBytes(const char16_t*, qsizetype, char*, qsizetype) const override
    {
        throw std::bad_alloc();
    }
    using TEncoding::GetBytes;
};

// The text in place before a load that must fail. Its break is CR LF already, so normalising it
// again would not alter it; that such a call was made is seen from setTextCalls instead.
const QString Previous = QStringLiteral("previous\r\ntext");

// --- staged faults ---------------------------------------------------------

// The inode of the file a test saves to, for kindOf().
ino_t faultTarget = 0;

// What a descriptor of the save is open on: "target", "backup" (beside the
// target), "cache backup", "temp" or "other".
QString kindOf(int fd)
{
    // The target is known by its inode and not by its name, since a save may reach it through a
    // second hard link or a symbolic link. stageTarget(), or the test itself, has to set
    // faultTarget first.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_ino == faultTarget)
        return QStringLiteral("target");
    char buf[PATH_MAX];
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
    // The link under /proc/self/fd gives the path the descriptor was opened on. readlink does not
    // end the text with a zero byte, so the length it returns is used; a failure gives an empty
    // path and ends as "other".
    const ssize_t n = ::readlink(self.constData(), buf, sizeof buf);
    const QByteArray path = n > 0 ? QByteArray(buf, int(n)) : QByteArray();
    // Backups have to be looked for first: their names contain ".quillet-" too and would otherwise
    // be taken for temporary files. The folder name tells a backup in the cache from one beside
    // the target, and it is the same name that cacheFolder() uses.
    if (path.contains(".quillet-backup-"))
        return path.contains("/quillet/") ? QStringLiteral("cache backup")
                                          : QStringLiteral("backup");
    if (path.contains(".quillet-"))
        return QStringLiteral("temp");
    return QStringLiteral("other");
}

// The replacement's system calls, each going to its std::function when set.
namespace fault {
// Inside this namespace the plain name means this object, not the system call, so the hooks and
// the lambdas of the tests write ::pwrite when they want the kernel. The same holds for the four
// below.
std::function<ssize_t(int, const void*, size_t, off_t)> pwrite;
std::function<int(int)> fsync;
std::function<int(int)> fdatasync;
std::function<int(int, const char*, int, const char*)> renameat;
std::function<int(int, const char*, const void*, size_t, int)> fsetxattr;

// Goes to the test's function if one is set and to the kernel if not, so a test replaces just the
// calls it wants to disturb. The other hooks work alike.
ssize_t hookPwrite(int fd, const void* buffer, size_t count, off_t offset)
{
    return pwrite ? pwrite(fd, buffer, count, offset) : ::pwrite(fd, buffer, count, offset);
}
int hookFsync(int fd)
{
    return fsync ? fsync(fd) : ::fsync(fd);
}
int hookFdatasync(int fd)
{
    return fdatasync ? fdatasync(fd) : ::fdatasync(fd);
}
int hookRenameat(int oldDir, const char* oldName, int newDir, const char* newName)
{
    return renameat ? renameat(oldDir, oldName, newDir, newName)
                    : ::renameat(oldDir, oldName, newDir, newName);
}
int hookFsetxattr(int fd, const char* name, const void* value, size_t size, int flags)
{
    return fsetxattr ? fsetxattr(fd, name, value, size, flags)
                     : ::fsetxattr(fd, name, value, size, flags);
}

// Routes the replacement's system calls through the hooks. Setting one of the functions above has
// no effect until this has been called. Done in a forked child, it leaves the parent's table as it
// was.
void install()
{
    // The initialisers are matched by position, so their order has to follow the order of the
    // members of FileReplaceCalls.
    ReplaceCalls() =
        FileReplaceCalls{hookPwrite, hookFsync, hookFdatasync, hookRenameat, hookFsetxattr};
}

// Drops the test's functions and gives the real calls back. The lambdas refer to locals of the
// test that set them, so they must not be called once that test has returned; cleanup() calls this
// for tests that leave early on a failed check.
void clear()
{
    pwrite = nullptr;
    fsync = nullptr;
    fdatasync = nullptr;
    renameat = nullptr;
    fsetxattr = nullptr;
    ResetReplaceCalls();
}

// Behaves as a failed system call does: errno is set and -1 returned, so a lambda can end with a
// single return statement.
int fail(int err)
{
    errno = err;
    return -1;
}
} // namespace fault

// 3000 bytes that no new content of a test equals in any part.
QByteArray oldContent()
{
    // Each of the 750 rounds adds four bytes, "old0" to "old9" over and over, which makes 3000.
    // The new contents are runs of the letter N, so any mixture of old and new bytes differs from
    // both.
    QByteArray old;
    for (int i = 0; i < 750; ++i)
        old += "old" + QByteArray::number(i % 10);
    return old;
}

// The backup an error message names, or empty.
QString keptBackup(const QString& outcome)
{
    // The pattern is anchored at both ends, so a plain write error or any other outcome gives no
    // match and the result is empty. The path is whatever stands between the first and the last
    // quotation mark.
    static const QRegularExpression kept(
        QStringLiteral("^EWriteError: Stream write error\\. The previous content is kept in "
                       "\"(.+)\"\\.$"));
    const QRegularExpressionMatch m = kept.match(outcome);
    return m.hasMatch() ? m.captured(1) : QString();
}

// --- extended attributes ---------------------------------------------------

using Attributes = QMap<QByteArray, QByteArray>;

// Every extended attribute of the file (not following a link), by name.
Attributes attributesOf(const QString& path)
{
    // The result is a map, so two files compare equal whatever order the kernel lists their
    // attributes in.
    Attributes all;
    const QByteArray name = QFile::encodeName(path);
    QByteArray list(65536, '\0');
    // The kernel writes the names one after another, each closed by a zero byte. No attributes, a
    // missing file and a file system without attributes all end in an empty map.
    const ssize_t n = ::llistxattr(name.constData(), list.data(), static_cast<size_t>(list.size()));
    if (n <= 0)
        return all;
    list.truncate(n);
    // Because the list ends with a zero byte, split() yields an empty last piece, which the check
    // below skips.
    for (const QByteArray& attr : list.split('\0')) {
        if (attr.isEmpty())
            continue;
        // 64 KiB is the largest value Linux allows for one attribute, so the value is read in one
        // call without asking for its size first.
        QByteArray value(65536, '\0');
        const ssize_t m = ::lgetxattr(name.constData(), attr.constData(), value.data(),
                                      static_cast<size_t>(value.size()));
        value.truncate(m < 0 ? 0 : m);
        // An attribute whose value cannot be read stays in the map under a marker, so it still
        // counts when two files are compared.
        all.insert(attr, m < 0 ? QByteArrayLiteral("<unreadable>") : value);
    }
    return all;
}

// The flags are 0, so an attribute is created or replaced as needed. On failure errno tells why,
// and attributeSupport() and newFileLeftToTheKernel() read it right after the call.
bool setAttribute(const QString& path, const char* name, const QByteArray& value)
{
    return ::lsetxattr(QFile::encodeName(path).constData(), name, value.constData(),
                       static_cast<size_t>(value.size()), 0) == 0;
}

// POSIX ACLs in the form the kernel keeps them as extended attributes.
constexpr quint16 AclUserObj = 0x01;
// An entry for a user named by its id; the id field means something here, while the other entries
// used in these tests carry AclNoId.
constexpr quint16 AclUser = 0x02;
constexpr quint16 AclGroupObj = 0x04;
// The upper limit for the named users and the owning group. On a file with such an entry, stat and
// chmod show and set the mask where the group bits normally are.
constexpr quint16 AclMask = 0x10;
constexpr quint16 AclOther = 0x20;
constexpr quint32 AclNoId = 0xFFFFFFFF;
constexpr char AclAccess[] = "system.posix_acl_access";
// Found on directories only: what a file created inside starts out with. It does not alter files
// that already exist there.
constexpr char AclDefault[] = "system.posix_acl_default";

struct AclEntry {
    quint16 tag;
    // The usual permission bits: 4 to read, 2 to write, 1 to execute or enter, so 6 is read and
    // write.
    quint16 perm;
    quint32 id;
};

// The attribute value of an ACL: version 2, then each entry little-endian.
QByteArray aclValue(std::initializer_list<AclEntry> entries)
{
    // The value is 4 bytes of version followed by 8 bytes an entry, so an ACL of three entries
    // takes 28 bytes and one of five takes 44. The kernel also expects the entries in a fixed
    // order: owner, named users, group, mask, others; the callers list them that way.
    QByteArray v;
    const auto put = [&v](auto x) {
        // The width written follows from the argument's type, two bytes for tag and permissions
        // and four for the id. For the same reason the version is passed as quint32(2): a plain
        // literal would do by accident, a narrower type would break the layout.
        const auto le = qToLittleEndian(x);
        v.append(reinterpret_cast<const char*>(&le), sizeof le);
    };
    put(quint32(2));
    for (const AclEntry& e : entries) {
        put(e.tag);
        put(e.perm);
        put(e.id);
    }
    return v;
}

// Empty when files in `dir` take the attribute `name`, else why not.
QString attributeSupport(const QString& dir, const char* name, const QByteArray& value)
{
    // Tries the attribute on a real file in the folder, since support depends on the file system
    // and its mount options. The result is a text for QSKIP, not an error: a machine without the
    // feature cannot run the row.
    const QString probe = dir + QStringLiteral("/.probe");
    QFile f(probe);
    if (!f.open(QIODevice::WriteOnly))
        return QStringLiteral("cannot make a probe file");
    f.close();
    const bool ok = setAttribute(probe, name, value);
    // Kept before the probe is removed, because the removal makes system calls of its own that may
    // change errno.
    const int err = errno;
    QFile::remove(probe);
    if (ok)
        return QString();
    return QStringLiteral("the file system of %1 does not take %2: %3")
        .arg(dir, QString::fromLatin1(name), QString::fromLocal8Bit(std::strerror(err)));
}

// Includes the set-id and sticky bits. The -1 for a file that is not there cannot be a mode, so it
// does not match any expected value.
int modeOf(const QString& path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

} // namespace

// Lets the data columns carry a Node in a QVariant. The macro has to stand outside all namespaces
// and before the first addColumn<Node>().
Q_DECLARE_METATYPE(Node)

class tst_TextFileIO : public QObject {
    Q_OBJECT

  private:
    QString fixture(const QTemporaryDir& dir, const QByteArray& bytes,
                    const QString& name = QStringLiteral("f.txt"))
    {
        const QString path = dir.filePath(name);
        // qFatal() ends the whole run. QVERIFY is not available here because it returns without a
        // value, and this function has to return the path.
        if (!writeBytes(path, bytes))
            qFatal("cannot write fixture %s", qPrintable(path));
        return path;
    }

    // Checks what every failed load must leave: the old text, no text set,
    // the update bracket closed.
    static void verifyUntouched(const TestLines& lines)
    {
        // The macros return from this helper only; after a failed check the calling test goes on,
        // though it is marked as failed.
        QCOMPARE(lines.text, Previous);
        QCOMPARE(lines.setTextCalls, 0);
        QCOMPARE(lines.UpdateCount(), 0);
        // Both forms occur: an empty list when the load was refused before the update bracket was
        // opened, and {true, false} when it failed inside it.
        QVERIFY(lines.updateStates.isEmpty() || lines.updateStates == (QList<bool>{true, false}));
    }

    // Backups that do not fit beside their file go here ($XDG_CACHE_HOME),
    // open to nobody as well.
    QTemporaryDir cacheHome;
    // The folder name has to match the one kindOf() looks for when it tells a cache backup from
    // one beside the target.
    QString cacheFolder() const { return cacheHome.filePath(QStringLiteral("quillet")); }

    // Writes `old` to `name` in `dir` (and a hard link g.txt to it when
    // `hardLinked`, so that the save must write in place); returns its path
    // and sets faultTarget to its inode.
    QString stageTarget(const QTemporaryDir& dir, const QByteArray& old, bool hardLinked,
                        QStringList& names)
    {
        const QString path = fixture(dir, old);
        // Tells the caller which names the folder may hold after the save, for leftovers(); the
        // hard link is added only when it is made.
        names = QStringList{QStringLiteral("f.txt")};
        if (hardLinked) {
            if (::link(QFile::encodeName(path).constData(),
                       QFile::encodeName(dir.filePath(QStringLiteral("g.txt"))).constData()) != 0)
                qFatal("link failed");
            names << QStringLiteral("g.txt");
        }
        // The inode is still the right one while the save writes in place. When the save replaces
        // the file, the inode stays that of the old content, so the temporary file is not mistaken
        // for the target.
        faultTarget = inodeOf(path);
        return path;
    }

  private slots:
    void initTestCase()
    {
        ::umask(022);
        QVERIFY(cacheHome.isValid());
        QVERIFY(QDir().mkdir(cacheFolder()));
        // QTemporaryDir makes its folder for the owner alone, so a child running as nobody could
        // not enter it. The mode is set with chmod because the umask set above would take bits
        // away from a mode given to mkdir.
        for (const QString& d : {cacheHome.path(), cacheFolder()})
            QCOMPARE(::chmod(QFile::encodeName(d).constData(), 01777), 0);
        // Set once before any save; the forked children inherit it. Without it, backups from these
        // tests would go to the cache of the user who runs them.
        qputenv("XDG_CACHE_HOME", QFile::encodeName(cacheHome.path()));
    }

    void cleanup()
    {
        // Runs after each data row, also after one that failed, so hooks that refer to the locals
        // of a finished test are gone before the next save.
        fault::clear();
        // No backup is ever left in the cache folder unless a test keeps it.
        const QStringList stray = leftovers(cacheFolder(), {});
        // The strays are removed before they are reported; otherwise one backup left by a single
        // row would make all later rows fail as well.
        for (const QString& name : stray)
            QFile::remove(cacheFolder() + u'/' + name);
        QCOMPARE(stray, QStringList());
    }

    // --- streams -----------------------------------------------------------

    void fileStreamReadsWholeFile()
    {
        QTemporaryDir dir;
        const QByteArray bytes(100000, 'x');
        const QString path = fixture(dir, bytes);
        TFileStream s(path, fmOpenRead | fmShareDenyWrite);
        QCOMPARE(s.Size(), bytes.size());
        QCOMPARE(s.Position(), 0);
        // The buffer is ten bytes larger than the file, so the count returned has to come from the
        // file and not from the request. The next read then finds the end and returns 0.
        QByteArray got(bytes.size() + 10, '\0');
        QCOMPARE(s.Read(got.data(), got.size()), bytes.size());
        got.truncate(bytes.size());
        QCOMPARE(got, bytes);
        QCOMPARE(s.Read(got.data(), 1), 0);
        // The descriptor is blocking again after the checks at open.
        QCOMPARE(::fcntl(s.Handle(), F_GETFL) & O_NONBLOCK, 0);
        // The descriptor must not be passed on to programs started while the file is open.
        QVERIFY(::fcntl(s.Handle(), F_GETFD) & FD_CLOEXEC);
    }

    void fileStreamClosesOnDestruction()
    {
        QTemporaryDir dir;
        const QString path = fixture(dir, "abc");
        int fd = -1;
        {
            TFileStream s(path, fmOpenRead);
            fd = s.Handle();
            QVERIFY(::fcntl(fd, F_GETFD) >= 0);
        }
        // The number was saved while the stream was alive; now the kernel must not know it any
        // more. Nothing may be opened between the closing brace and this check, since a new
        // descriptor could get the same number.
        QCOMPARE(::fcntl(fd, F_GETFD), -1);
        QCOMPARE(errno, EBADF);
    }

    void fileStreamOpensForReadingOnly()
    {
        QTemporaryDir dir;
        const QString path = fixture(dir, "abc");
        QCOMPARE(outcome([&] { TFileStream s(path, 0x0001); }),
                 QStringLiteral("EInvalidOperation: TFileStream opens files for reading only"));
        QCOMPARE(outcome([&] { TFileStream s(path, fmOpenRead | fmShareDenyNone); }),
                 QStringLiteral("ok"));
        // Read after both attempts: neither the refused mode nor the accepted one may have changed
        // or truncated the file.
        QCOMPARE(readBytes(path), QByteArrayLiteral("abc"));
    }

    void fileStreamRefusesNonRegular_data()
    {
        QTest::addColumn<QString>("name"); // in a fresh folder, or absolute
        QTest::addColumn<Node>("node");
        QTest::addColumn<QString>("reason");
        QTest::newRow("directory") << "sub" << Node::Directory << SysErrorMessage(EISDIR);
        QTest::newRow("fifo") << "fifo" << Node::Fifo << NotRegular;
        QTest::newRow("device") << "/dev/null" << Node::Nothing << NotRegular;
    }

    void fileStreamRefusesNonRegular()
    {
        QFETCH(QString, name);
        QFETCH(Node, node);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        // filePath() returns an absolute name unchanged, so the row for /dev/null reaches the
        // device itself while the other names land in the fresh folder.
        const QString path = QDir(dir.path()).filePath(name);
        QVERIFY(makeNode(path, node));
        // In a child with an alarm: a FIFO open that blocks fails the test
        // instead of hanging it.
        const QString got = runInChild(
            [&] { return outcome([&] { TFileStream s(path, fmOpenRead); }); }, false, 10);
        QCOMPARE(got, openError(path, reason));
    }

    void writeBufferLoop_data()
    {
        QTest::addColumn<qint64>("perCall");
        QTest::addColumn<int>("failFrom");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("calls");
        // 10 bytes: "0123456789".
        QTest::newRow("one call") << qint64(100) << 0 << "ok" << 1;
        // Ten bytes at no more than three a call go out as 3, 3, 3 and 1, hence four calls.
        QTest::newRow("partial writes continue") << qint64(3) << 0 << "ok" << 4;
        // A first call that writes nothing is tried once more before the error is raised, so two
        // calls are counted.
        QTest::newRow("first call writes nothing, one more try")
            << qint64(100) << 1 << WriteErrorText << 2;
        // Four and four bytes are accepted, then the third call gives nothing. Once there has been
        // progress, a call that writes nothing is final, so the count stays at three and is not
        // four.
        QTest::newRow("stalls after progress") << qint64(4) << 3 << WriteErrorText << 3;
    }

    void writeBufferLoop()
    {
        QFETCH(qint64, perCall);
        QFETCH(int, failFrom);
        QFETCH(QString, expected);
        QFETCH(int, calls);
        StingyStream s(perCall, failFrom);
        QCOMPARE(outcome([&] { s.WriteBuffer(QByteArrayLiteral("0123456789")); }), expected);
        QCOMPARE(s.calls, calls);
        // The bytes are compared for a complete write only; a failed one may have stored a part,
        // as the row that stalls after eight bytes does.
        if (expected == u"ok")
            QCOMPARE(s.bytes, QByteArrayLiteral("0123456789"));
    }

    void bytesStream()
    {
        TBytesStream s;
        s.WriteBuffer(QByteArrayLiteral("abc"));
        // The stream holds three bytes and is positioned at 5, past its end. The write that
        // follows fills the gap with zero bytes, so the result is abc, two zeros and z, six bytes
        // in all.
        QCOMPARE(s.Seek(5, TSeekOrigin::soBeginning), 5);
        s.WriteBuffer(QByteArrayLiteral("z"));
        QCOMPARE(s.Bytes(), QByteArray("abc\0\0z", 6));
        s.SetPosition(1);
        char two[2];
        s.ReadBuffer(two, 2);
        QCOMPARE(QByteArray(two, 2), QByteArrayLiteral("bc"));
        QCOMPARE(s.Size(), 6);
        char many[10];
        // The position is 3 after the two bytes read from 1, so three bytes are left where ten are
        // asked for. ReadBuffer takes that as an error, where a plain Read would return the
        // smaller count.
        QCOMPARE(outcome([&] { s.ReadBuffer(many, 10); }),
                 QStringLiteral("EReadError: ") + SReadError);
    }

    // --- loading -----------------------------------------------------------

    void loadBytes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("encoding");
        QTest::addColumn<QString>("expected"); // the text, or the error described
        QTest::addColumn<bool>("fails");

        // An empty file is a valid empty text in every encoding, unlike a file with bytes that
        // decode to nothing, which the rows further down refuse.
        for (const char* e : {"ASCII", "UNICODE", "UTF8"})
            QTest::addRow("empty as %s", e) << QByteArray() << e << QString() << false;
        QTest::newRow("preamble only, UNICODE")
            << QByteArray("\xFF\xFE") << "UNICODE" << QString() << false;
        QTest::newRow("preamble only, UTF8")
            << QByteArray("\xEF\xBB\xBF") << "UTF8" << QString() << false;
        QTest::newRow("UTF-8 preamble as UTF8")
            << QByteArray("\xEF\xBB\xBFHi") << "UTF8" << QStringLiteral("Hi") << false;
        // The UTF-8 mark is not a preamble for this encoding, so it is decoded: EF BB and BF 48
        // give the little-endian units BBEF and 48BF, and the fifth byte has no partner and is
        // dropped.
        QTest::newRow("UTF-8 preamble as UNICODE, odd byte dropped")
            << QByteArray("\xEF\xBB\xBFHi") << "UNICODE" << QString(QChar(0xBBEF)) + QChar(0x48BF)
            << false;
        QTest::newRow("UTF-8 preamble as ASCII is text")
            << QByteArray("\xEF\xBB\xBF") << "ASCII" << QStringLiteral("\uFFFD\uFFFD\uFFFD")
            << false;
        // Little-endian decoding is kept even when the file starts with the other byte order's
        // mark: FE FF becomes the unit FFFE and 00 41 becomes 4100. The bytes are not swapped and
        // nothing is skipped.
        QTest::newRow("big-endian mark as UNICODE")
            << QByteArray("\xFE\xFF\x00\x41", 4) << "UNICODE"
            << QString(QChar(0xFFFE)) + QChar(0x4100) << false;
        QTest::newRow("FF FE as UTF8") << QByteArray("\xFF\xFE") << "UTF8" << NoMappingText << true;
        // A single byte is no whole unit, so a file that is not empty would turn into an empty
        // text; that is refused. The odd byte is dropped without complaint only where at least one
        // whole unit came before it, as in the FF FE 41 00 42 row.
        QTest::newRow("one byte as UNICODE")
            << QByteArray("A") << "UNICODE" << NoMappingText << true;
        QTest::newRow("preamble + one byte as UNICODE")
            << QByteArray("\xFF\xFE\x41") << "UNICODE" << NoMappingText << true;
        // The text before the broken sequence decodes well, yet the load is refused as a whole. A
        // start byte without its second byte counts as undecodable even at the very end of the
        // file.
        QTest::newRow("lone C3 at the end as UTF8")
            << QByteArray("ab\xC3") << "UTF8" << NoMappingText << true;
        QTest::newRow("FF FE 41 00 42 as UNICODE")
            << QByteArray("\xFF\xFE\x41\x00\x42", 5) << "UNICODE" << QStringLiteral("A") << false;
        for (const char* e : {"ASCII", "UTF8"}) {
            QTest::addRow("LF, %s", e)
                << QByteArray("a\nb") << e << QStringLiteral("a\r\nb") << false;
            QTest::addRow("lone CR, %s", e)
                << QByteArray("a\rb") << e << QStringLiteral("a\r\nb") << false;
            QTest::addRow("final CR LF kept, %s", e)
                << QByteArray("a\r\n") << e << QStringLiteral("a\r\n") << false;
            // A CR followed by LF is one break and every other CR or LF is one by itself. CR CR LF
            // is therefore two breaks, and so is LF CR in the next row.
            QTest::addRow("CR CR LF, %s", e)
                << QByteArray("a\r\r\nb") << e << QStringLiteral("a\r\n\r\nb") << false;
            QTest::addRow("LF CR, %s", e)
                << QByteArray("a\n\rb") << e << QStringLiteral("a\r\n\r\nb") << false;
            QTest::addRow("final lone CR, %s", e)
                << QByteArray("a\r") << e << QStringLiteral("a\r\n") << false;
        }
        QTest::newRow("UTF-16 a LF")
            << QByteArray("a\0\n\0", 4) << "UNICODE" << QStringLiteral("a\r\n") << false;
        // The lengths are given explicitly here and in the rows with UTF-16 data, because a plain
        // literal would end at its first zero byte.
        QTest::newRow("U+0000 in the middle, UTF8")
            << QByteArray("a\0b", 3) << "UTF8" << QStringView(u"a\0b", 3).toString() << false;
        // The literal is split after the preamble since a hexadecimal escape takes in all hex
        // digits that follow it, and the letter a is one.
        QTest::newRow("U+0000 in the middle, UNICODE")
            << QByteArray("\xFF\xFE"
                          "a\0\0\0b\0",
                          8)
            << "UNICODE" << QStringView(u"a\0b", 3).toString() << false;
        QTest::newRow("accented UTF8") << QByteArray("\xC3\xA9t\xC3\xA9") << "UTF8"
                                       << QStringLiteral("\u00E9t\u00E9") << false;
        QTest::newRow("non-BMP UTF8")
            << QByteArray("\xF0\x9F\x98\x80") << "UTF8" << QStringLiteral("\U0001F600") << false;
        QTest::newRow("high bytes as ASCII")
            << QByteArray("H\xE9") << "ASCII" << QStringLiteral("H\uFFFD") << false;
        // One mark is taken off as the preamble. The second is ordinary text and stays as U+FEFF.
        QTest::newRow("U+FEFF after the preamble stays")
            << QByteArray("\xEF\xBB\xBF\xEF\xBB\xBFx") << "UTF8" << QStringLiteral("\uFEFFx")
            << false;
    }

    void loadBytes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, encoding);
        QFETCH(QString, expected);
        QFETCH(bool, fails);
        QTemporaryDir dir;
        const QString path = fixture(dir, bytes);

        TestLines lines;
        lines.text = Previous;
        TEncoding* enc = EncodingNamed(encoding);
        const int descriptors = openDescriptors();
        const QString got = outcome([&] { lines.LoadFromFile(path, enc); });
        // Compared before the outcome is looked at, so that a descriptor left open shows up for
        // the refused rows as well.
        QCOMPARE(openDescriptors(), descriptors); // the file is closed, also after an error
        QCOMPARE(lines.UpdateCount(), 0);
        // The load opens the update bracket once and closes it once, also when decoding fails in
        // between; an unbalanced bracket would leave a real edit area frozen.
        QCOMPARE(lines.updateStates, (QList<bool>{true, false}));
        if (fails) {
            QCOMPARE(got, expected);
            verifyUntouched(lines);
            // Bytes that were read but do not decode leave the chosen
            // encoding recorded, as a finished read does.
            QCOMPARE(lines.Encoding(), enc);
        } else {
            QCOMPARE(got, QStringLiteral("ok"));
            QCOMPARE(lines.text, expected);
            QCOMPARE(lines.text.size(), expected.size());
            QCOMPARE(lines.setTextCalls, 1);
            QCOMPARE(lines.Encoding(), enc);
        }
    }

    // The same files loaded with the decoding forced into chunks of a few
    // bytes: the same texts, the same refusals.
    void loadBytesInChunks_data() { loadBytes_data(); }

    void loadBytesInChunks()
    {
        // The row's data come from the same columns, which loadBytes() fetches anew in each round.
        // The guard puts one splitting in force for the length of the round.
        for (const TSplitting& s : ForcedSplittings()) {
            const SplittingGuard guard(s);
            loadBytes();
            // A failed check inside loadBytes() returns from that function only, so the loop has
            // to ask, or it would go on with the other splittings and bury the first failure.
            if (QTest::currentTestFailed())
                return;
        }
    }

    // A load hands its text to the loaded-text setter with every break CR
    // LF already, once, and never to the normalising setter; a refused load
    // hands nothing.
    void loadHandsOverCrLfText_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("encoding");
        QTest::addColumn<QString>("expected"); // empty: refused
        QTest::newRow("LF, UTF8") << QByteArray("a\nb\n") << "UTF8"
                                  << "a\r\nb\r\n";
        QTest::newRow("CR and CR CR LF, ASCII") << QByteArray("a\rb\r\r\nc") << "ASCII"
                                                << "a\r\nb\r\n\r\nc";
        QTest::newRow("LF CR, UNICODE") << QByteArray("\xFF\xFE\n\0\r\0", 6) << "UNICODE"
                                        << "\r\n\r\n";
        // The two-byte letters shift the breaks, so that small chunks end between bytes that
        // belong together, such as CR and its LF. The lone CR at the end has nothing after it and
        // must still come out as one break.
        QTest::newRow("CR LF across a chunk edge, UTF8")
            << QByteArray("\xC3\xA9\r\n\xC3\xA9\r") << "UTF8"
            << QString::fromUtf8("\xC3\xA9\r\n\xC3\xA9\r\n");
        // Chunks before the broken one decode without trouble. The row makes sure that none of
        // their text is handed over when a later chunk fails.
        QTest::newRow("error in a later chunk, UTF8")
            << QByteArray("ab\ncd\nef\xC3") << "UTF8" << QString();
    }

    void loadHandsOverCrLfText()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, encoding);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        const QString path = fixture(dir, bytes);
        // The splitting in force at the start comes first, so the ordinary way of decoding is
        // checked along with the forced ones. The lines are made anew in each round, so the
        // counters start at 0.
        for (const TSplitting& s : QList<TSplitting>{splitting()} + ForcedSplittings()) {
            const SplittingGuard guard(s);
            LoadedLines lines;
            lines.text = Previous;
            const QString got = outcome([&] { lines.LoadFromFile(path, EncodingNamed(encoding)); });
            QCOMPARE(lines.setTextCalls, 0);
            if (expected.isEmpty()) {
                QCOMPARE(got, NoMappingText);
                QCOMPARE(lines.loadedCalls, 0);
                QCOMPARE(lines.text, Previous);
            } else {
                QCOMPARE(got, QStringLiteral("ok"));
                QCOMPARE(lines.loadedCalls, 1);
                QCOMPARE(lines.text, expected);
            }
        }
    }

    void loadFromStreamAtPosition()
    {
        // The count runs from the stream's position, not from its start.
        TBytesStream s(QByteArrayLiteral("skip\xEF\xBB\xBFtext"));
        // The mark follows directly after the four skipped bytes. It is recognised as a preamble
        // there, so the preamble too is looked for at the position and not at the start of the
        // stream.
        s.SetPosition(4);
        TestLines lines;
        lines.LoadFromStream(s, TEncoding::UTF8());
        QCOMPARE(lines.text, QStringLiteral("text"));
    }

    void loadFileErrors_data()
    {
        QTest::addColumn<Node>("node");     // at f.txt, unless a file is written there
        QTest::addColumn<qint64>("length"); // of f.txt; -1: none written
        QTest::addColumn<bool>("unreadable");
        QTest::addColumn<bool>("relative"); // opened as "f.txt" from its folder
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing file")
            << Node::Nothing << qint64(-1) << false << false << SysErrorMessage(ENOENT);
        QTest::newRow("directory")
            << Node::Directory << qint64(-1) << false << false << SysErrorMessage(EISDIR);
        QTest::newRow("FIFO without a writer")
            << Node::Fifo << qint64(-1) << false << false << NotRegular;
        // Run as nobody, because root may read a file whatever its permission bits say.
        QTest::newRow("no read permission, as nobody")
            << Node::Nothing << qint64(6) << true << false << SysErrorMessage(EACCES);
        // 2147483648 bytes, one more than the largest size accepted. The file is extended by
        // truncate, so it has the length without taking the space.
        QTest::newRow("larger than 2 GiB - 1, sparse")
            << Node::Nothing << (qint64(1) << 31) << false << false
            << QStringLiteral("File too large");
        QTest::newRow("relative name")
            << Node::Nothing << qint64(-1) << false << true << SysErrorMessage(ENOENT);
    }

    void loadFileErrors()
    {
        QFETCH(Node, node);
        QFETCH(qint64, length);
        QFETCH(bool, unreadable);
        QFETCH(bool, relative);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        // The folder is opened up so that nobody can reach the file inside; the refusal has to
        // come from the file's own permissions and not from the way to it.
        QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
        const QString path = dir.filePath(QStringLiteral("f.txt"));
        QVERIFY(makeNode(path, node));
        if (length >= 0) {
            fixture(dir, "secret");
            // Written with six bytes and then brought to the row's length, so 6 leaves the file as
            // it is and 2147483648 turns all the rest into a hole.
            QCOMPARE(::truncate(QFile::encodeName(path).constData(), static_cast<off_t>(length)),
                     0);
        }
        if (unreadable)
            QVERIFY(QFile::setPermissions(path, QFile::Permissions()));
        // Even when a bare name is opened, the expected message names the full path: openError()
        // below is given path in both cases.
        const QString nameToOpen = relative ? QStringLiteral("f.txt") : path;
        const QString got = runInChild(
            [&] {
                // The working directory belongs to the whole process, so it is changed in the
                // child and the runner keeps its own.
                if (relative && ::chdir(QFile::encodeName(dir.path()).constData()) != 0)
                    return QStringLiteral("chdir failed");
                TestLines lines;
                lines.text = Previous;
                QString r = outcome([&] { lines.LoadFromFile(nameToOpen, TEncoding::UTF8()); });
                // Since the file could not be opened, the encoding must still be unset. That
                // differs from bytes that were read but did not decode, after which loadBytes()
                // expects the chosen encoding to be recorded.
                if (lines.text != Previous || lines.setTextCalls != 0 || lines.UpdateCount() != 0 ||
                    lines.Encoding() != nullptr)
                    r += QStringLiteral(" [lines changed]");
                return r;
            },
            unreadable, 10);
        SKIP_IF_CHILD_SKIPPED(got);
        QCOMPARE(got, openError(path, reason));
    }

    void readErrorChangesNothing()
    {
        // A directory's descriptor has a size but fails every read (EISDIR).
        QTemporaryDir dir;
        const int fd =
            ::open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        THandleStream s(fd);
        // Makes sure that there is something to read: the failure under test should come from the
        // read itself and not depend on an empty stream.
        QVERIFY(s.Size() > 0);
        TestLines lines;
        lines.text = Previous;
        const QString got = outcome([&] { lines.LoadFromStream(s, TEncoding::ASCII()); });
        ::close(fd);
        QCOMPARE(got, QStringLiteral("EReadError: ") + SReadError);
        verifyUntouched(lines);
        // The read fails inside the update bracket, so both states are recorded; the bracket has
        // to be closed on the way out.
        QCOMPARE(lines.updateStates, (QList<bool>{true, false}));
    }

    void oversizeStreamRefusedBeforeReading_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("refused");
        // 2147483648 is one more than a signed 32-bit length can hold, the smallest size that has
        // to be refused.
        QTest::newRow("2 GiB") << (qint64(1) << 31) << true;
        QTest::newRow("far beyond") << (qint64(1) << 40) << true;
        QTest::newRow("small") << qint64(3) << false;
    }

    void oversizeStreamRefusedBeforeReading()
    {
        QFETCH(qint64, size);
        QFETCH(bool, refused);
        ClaimedSizeStream s(size);
        TestLines lines;
        lines.text = Previous;
        const QString got = outcome([&] { lines.LoadFromStream(s, TEncoding::ASCII()); });
        QCOMPARE(lines.UpdateCount(), 0);
        if (refused) {
            QVERIFY2(got.startsWith(QLatin1String("EReadError: Stream too large")),
                     qPrintable(got));
            // The claimed size alone settles the matter, so no read may happen and no buffer need
            // be made first.
            QCOMPARE(s.reads, 0);
            verifyUntouched(lines);
        } else {
            QCOMPARE(got, QStringLiteral("ok"));
            QVERIFY(s.reads > 0);
            // The three zero bytes of the stream are three characters, not an empty text; a zero
            // does not end the text.
            QCOMPARE(lines.text, QStringView(u"\0\0\0", 3).toString());
        }
    }

    void outOfMemoryWhileLoading()
    {
#if QUILLET_TEST_ASAN
        QSKIP("an address-space limit does not mix with AddressSanitizer");
#endif
        const QString got = runInChild([] {
            // Leave room for ordinary work but not for a 2 GiB buffer.
            if (!LimitAddressSpace(qint64(256) << 20))
                return QStringLiteral("SKIP cannot limit the address space");
            // 2147483647 is the largest size that is still accepted, so the load gets past the
            // size check and fails when it asks for the buffer, which cannot fit under the limit
            // of 256 MiB. The limit applies to the child alone.
            ClaimedSizeStream s(std::numeric_limits<qint32>::max());
            TestLines lines;
            lines.text = Previous;
            QString r = outcome([&] { lines.LoadFromStream(s, TEncoding::ASCII()); });
            // No read may have happened: the buffer is obtained before the stream is touched. The
            // lines must be as they were, with the update bracket closed.
            if (lines.text != Previous || lines.UpdateCount() != 0 || s.reads != 0)
                r += QStringLiteral(" [lines changed or stream read]");
            return r;
        });
        SKIP_IF_CHILD_SKIPPED(got);
        QCOMPARE(got, QStringLiteral("EOutOfMemory: ") + SOutOfMemory);
    }

    void fileChangesWhileRead_data()
    {
        QTest::addColumn<QByteArray>("initial");
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("expected");
        QTest::newRow("grows: read to its new end") << QByteArray("abc") << "append"
                                                    << "abcdef";
        QTest::newRow("shrinks: what was really read") << QByteArray("abcdef") << "truncate"
                                                       << "abc";
        QTest::newRow("replaced after opening: the opened file whole")
            << QByteArray("old content") << "replace"
            << "old content";
    }

    void fileChangesWhileRead()
    {
        QFETCH(QByteArray, initial);
        QFETCH(QString, change);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        const QString path = fixture(dir, initial);
        const QString other = fixture(dir, "new", QStringLiteral("other.txt"));
        // The file is open when this runs and has not been read yet, so anything the load learnt
        // when it opened the file may be out of date by now.
        MeddledFileStream s(path, [&] {
            if (change == u"append") {
                QFile f(path);
                if (f.open(QIODevice::Append))
                    f.write("def");
            } else if (change == u"truncate") {
                if (::truncate(QFile::encodeName(path).constData(), 3) != 0)
                    qFatal("truncate");
            } else {
                // The rename puts another inode under the name. The open descriptor still refers
                // to the old one, so the load must give the old content whole and none of the new.
                if (::rename(QFile::encodeName(other).constData(),
                             QFile::encodeName(path).constData()) != 0)
                    qFatal("rename");
            }
        });
        TestLines lines;
        lines.LoadFromStream(s, TEncoding::UTF8());
        QCOMPARE(lines.text, expected);
    }

    void fileReplacedBeforeOpening()
    {
        // The name chosen is opened when the load starts: a file put in its
        // place since is the one read.
        QTemporaryDir dir;
        const QString path = fixture(dir, "chosen");
        const QString other = fixture(dir, "replacement", QStringLiteral("other.txt"));
        QCOMPARE(
            ::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()), 0);
        TestLines lines;
        lines.LoadFromFile(path, TEncoding::UTF8());
        QCOMPARE(lines.text, QStringLiteral("replacement"));
    }

    // --- saving ------------------------------------------------------------

    void saveBytes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("encoding");
        QTest::addColumn<bool>("writeBOM");
        QTest::addColumn<QByteArray>("expected");

        const QString hi = QStringLiteral("Hi\r\n\u00E9");
        QTest::newRow("Hi CR LF e-acute, UTF8")
            << hi << "UTF8" << true << QByteArray("\xEF\xBB\xBFHi\r\n\xC3\xA9");
        QTest::newRow("Hi CR LF e-acute, UNICODE")
            << hi << "UNICODE" << true << QByteArray("\xFF\xFEH\0i\0\r\0\n\0\xE9\0", 12);
        // Characters that ASCII lacks are replaced and not refused: the accented e is written as a
        // plain e.
        QTest::newRow("Hi CR LF e-acute, ASCII") << hi << "ASCII" << true << QByteArray("Hi\r\ne");
        // ASCII has no preamble, so an empty text gives an empty file. The two encodings with a
        // preamble write it even when no text follows.
        QTest::newRow("empty, ASCII") << QString() << "ASCII" << true << QByteArray();
        QTest::newRow("empty, UNICODE") << QString() << "UNICODE" << true << QByteArray("\xFF\xFE");
        QTest::newRow("empty, UTF8") << QString() << "UTF8" << true << QByteArray("\xEF\xBB\xBF");
        // U+1F600 is the surrogate pair D83D DE00, each half stored with its low byte first: 3D D8
        // 00 DE.
        QTest::newRow("outside the BMP, UNICODE")
            << QStringLiteral("\U0001F600") << "UNICODE" << true
            << QByteArray("\xFF\xFE\x3D\xD8\x00\xDE", 6);
        QTest::newRow("outside the BMP, UTF8") << QStringLiteral("\U0001F600") << "UTF8" << true
                                               << QByteArray("\xEF\xBB\xBF\xF0\x9F\x98\x80");
        const QString unpaired = QString(QChar(0xD800)) + QLatin1Char('A');
        // The two halves of a surrogate pair count as one character, so there is one question mark
        // and not two.
        QTest::newRow("outside the BMP, ASCII is one byte")
            << QStringLiteral("a\U0001F600b") << "ASCII" << true << QByteArray("a?b");
        // UTF-16 can hold half a pair, so it is written as it is and survives a save and a load.
        // UTF-8 cannot, and the next row expects U+FFFD, the bytes EF BF BD, in its place.
        QTest::newRow("unpaired surrogate, UNICODE")
            << unpaired << "UNICODE" << true << QByteArray("\xFF\xFE\x00\xD8\x41\x00", 6);
        QTest::newRow("unpaired surrogate, UTF8") << unpaired << "UTF8" << true
                                                  << QByteArray("\xEF\xBB\xBF\xEF\xBF\xBD"
                                                                "A");
        QTest::newRow("no line break appended") << QStringLiteral("a") << "UTF8" << true
                                                << QByteArray("\xEF\xBB\xBF"
                                                              "a");
        QTest::newRow("final line break kept")
            << QStringLiteral("a\r\n") << "ASCII" << true << QByteArray("a\r\n");
        QTest::newRow("U+0000 kept")
            << QStringView(u"a\0b", 3).toString() << "UTF8" << false << QByteArray("a\0b", 3);
        QTest::newRow("without preamble")
            << QStringLiteral("a") << "UNICODE" << false << QByteArray("a\0", 2);
        QTest::newRow("long line stays one line")
            << QString(5000, QLatin1Char('w')) << "ASCII" << true << QByteArray(5000, 'w');
    }

    void saveBytes()
    {
        QFETCH(QString, text);
        QFETCH(QString, encoding);
        QFETCH(bool, writeBOM);
        QFETCH(QByteArray, expected);

        QTemporaryDir dir;
        TestLines lines;
        lines.text = text;
        lines.WriteBOM = writeBOM;
        const QString path = dir.filePath(QStringLiteral("out.txt"));
        lines.SaveToFile(path, EncodingNamed(encoding));
        QCOMPARE(readBytes(path), expected);
        QCOMPARE(lines.text, text);
        // Saving must only read the text; setting it again could normalise it and move the cursor
        // of a real edit area.
        QCOMPARE(lines.setTextCalls, 0);
        QCOMPARE(leftovers(dir.path(), {QStringLiteral("out.txt")}), QStringList());

        // The same bytes through a stream.
        TBytesStream s;
        lines.SaveToStream(s, EncodingNamed(encoding));
        QCOMPARE(s.Bytes(), expected);

        // Over a longer existing file: no tail is left.
        const QString old = fixture(dir, QByteArray(10000, 'o'), QStringLiteral("old.txt"));
        // The old file is 10000 bytes long, more than any of the rows write, so bytes left over
        // from it would show at the end.
        lines.SaveToFile(old, EncodingNamed(encoding));
        QCOMPARE(readBytes(old), expected);
    }

    void newFileMode_data()
    {
        QTest::addColumn<int>("mask");
        QTest::newRow("umask 022") << 022;
        QTest::newRow("umask 077") << 077;
        QTest::newRow("umask 002") << 002;
    }

    void newFileMode()
    {
        QFETCH(int, mask);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("new.txt"));
        // The umask belongs to the process and would affect every later test. The save runs inside
        // outcome(), which catches the exceptions, so the old mask is put back before anything is
        // checked.
        const mode_t old = ::umask(static_cast<mode_t>(mask));
        TestLines lines;
        lines.text = QStringLiteral("x");
        const QString got = outcome([&] { lines.SaveToFile(path, TEncoding::ASCII()); });
        ::umask(old);
        QCOMPARE(got, QStringLiteral("ok"));
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        // A new file gets what any program's file gets: 0666 less the mask, which makes 0644, 0600
        // and 0664 for the three rows. A temporary file's private mode must not survive the
        // rename.
        QCOMPARE(int(st.st_mode & 07777), 0666 & ~mask);
    }

    void roundTrip_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("encoding");
        QTest::newRow("ASCII") << QByteArray("line one\r\nline two\r\n\r\nend") << "ASCII";
        QTest::newRow("UTF8") << QByteArray("\xEF\xBB\xBF\xC3\xA9t\xC3\xA9\r\n\xF0\x9F\x98\x80\r\n")
                              << "UTF8";
        // The unit D800 has no second half, which shows that loading and saving UTF-16 pass such
        // units through. The bytes are 2 of preamble and five units of 2, twelve in all.
        QTest::newRow("UNICODE") << QByteArray("\xFF\xFE"
                                               "a\0\r\0\n\0\x00\xD8"
                                               "b\0",
                                               12)
                                 << "UNICODE";
        QTest::newRow("UTF8 with U+0000") << QByteArray("\xEF\xBB\xBF"
                                                        "a\0b\r\n",
                                                        8)
                                          << "UTF8";
    }

    void roundTrip()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, encoding);
        QTemporaryDir dir;
        const QString in = fixture(dir, bytes);
        TestLines lines;
        lines.LoadFromFile(in, EncodingNamed(encoding));
        const QString out = dir.filePath(QStringLiteral("out.txt"));
        lines.SaveToFile(out, EncodingNamed(encoding));
        QCOMPARE(readBytes(out), bytes);
        // The second save goes over the file the text came from, so a replaced file is held to the
        // same bytes as a new one.
        lines.SaveToFile(in, EncodingNamed(encoding));
        QCOMPARE(readBytes(in), bytes);
    }

    void encodedBeforeTheDiskIsTouched()
    {
        QTemporaryDir dir;
        const QString path = fixture(dir, "keep me");
        ExhaustedEncoding enc;
        TestLines lines;
        lines.text = QStringLiteral("new text");
        const ino_t before = inodeOf(path);
        QCOMPARE(outcome([&] { lines.SaveToFile(path, &enc); }),
                 QStringLiteral("EOutOfMemory: ") + SOutOfMemory);
        QCOMPARE(readBytes(path), QByteArrayLiteral("keep me"));
        // The same inode, the same content and no extra entry in the folder together show that the
        // text was converted before a temporary file was made or the target opened.
        QCOMPARE(inodeOf(path), before);
        QCOMPARE(leftovers(dir.path(), {QStringLiteral("f.txt")}), QStringList());
        TBytesStream s(QByteArrayLiteral("stream"));
        QCOMPARE(outcome([&] { lines.SaveToStream(s, &enc); }),
                 QStringLiteral("EOutOfMemory: ") + SOutOfMemory);
        // The stream still holds exactly what it started with: the preamble, too, must not be
        // written before the conversion has worked.
        QCOMPARE(s.Bytes(), QByteArrayLiteral("stream"));
    }

    void saveReplacesAtomically()
    {
        // The new content arrives under a new inode: the old file was never
        // opened for truncation.
        QTemporaryDir dir;
        const QString path = fixture(dir, "old");
        const QString keep = dir.filePath(QStringLiteral("keep"));
        // The file gets a second name and loses it again. Its link count is back at one, so the
        // save has to replace it; a file that once had two names is not to be treated as one that
        // has them now.
        QCOMPARE(::link(QFile::encodeName(path).constData(), QFile::encodeName(keep).constData()),
                 0);
        QCOMPARE(::unlink(QFile::encodeName(keep).constData()), 0); // one name again
        const ino_t before = inodeOf(path);
        TestLines lines;
        lines.text = QStringLiteral("new");
        // Kept open across the save. It holds on to the old inode, which both lets the test read
        // the old bytes afterwards and keeps the inode number from being given to the new file.
        int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        lines.SaveToFile(path, TEncoding::ASCII());
        QVERIFY(inodeOf(path) != before);
        QCOMPARE(readBytes(path), QByteArrayLiteral("new"));
        // A reader holding the old file still sees it whole.
        char buf[8] = {};
        QCOMPARE(::read(fd, buf, sizeof buf), ssize_t(3));
        QCOMPARE(QByteArray(buf, 3), QByteArrayLiteral("old"));
        ::close(fd);
    }

    void permissionsAndOwnerKept_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("foreignOwner");
        QTest::newRow("0640") << 0640 << false;
        QTest::newRow("0600") << 0600 << false;
        QTest::newRow("0755") << 0755 << false;
        QTest::newRow("0640 owned by nobody:nogroup") << 0640 << true;
    }

    void permissionsAndOwnerKept()
    {
        QFETCH(int, mode);
        QFETCH(bool, foreignOwner);
        if (foreignOwner && ::geteuid() != 0)
            QSKIP("giving a file to another owner needs root");
        QTemporaryDir dir;
        const QString path = fixture(dir, "old");
        const QByteArray name = QFile::encodeName(path);
        if (foreignOwner)
            QCOMPARE(::chown(name.constData(), NobodyUid, NogroupGid), 0);
        // chmod sets the bits exactly, whereas the mode of a file that is created passes through
        // the umask. Modes such as 0600 and 0755 differ from the 0644 a new file would get, so a
        // mode that was not carried over is noticed.
        QCOMPARE(::chmod(name.constData(), static_cast<mode_t>(mode)), 0);
        struct stat before {};
        QCOMPARE(::stat(name.constData(), &before), 0);
        TestLines lines;
        lines.text = QStringLiteral("new");
        lines.SaveToFile(path, TEncoding::ASCII());
        struct stat after {};
        QCOMPARE(::stat(name.constData(), &after), 0);
        QCOMPARE(readBytes(path), QByteArrayLiteral("new"));
        QCOMPARE(int(after.st_mode & 07777), mode);
        QCOMPARE(after.st_uid, before.st_uid);
        QCOMPARE(after.st_gid, before.st_gid);
        // The old and the new file exist side by side until the rename, so they cannot share an
        // inode number and this comparison is reliable.
        QVERIFY(after.st_ino != before.st_ino); // replaced, not written in place
    }

    void symbolicLink_data()
    {
        QTest::addColumn<QString>("linkText"); // what the link holds; %1: the directory
        QTest::addColumn<bool>("targetExists");
        QTest::newRow("absolute") << "%1/real.txt" << true;
        QTest::newRow("relative") << "real.txt" << true;
        // Resolves only because the folder sub exists: the kernel walks into it before it goes
        // back up.
        QTest::newRow("relative, into a subdirectory") << "sub/../real.txt" << true;
        QTest::newRow("dangling: the pointed-to file is created") << "real.txt" << false;
        // link.txt holds link2, and link2 in turn holds real.txt; the test adds the second link
        // further down.
        QTest::newRow("chain of two links") << "link2" << true;
    }

    void symbolicLink()
    {
        QFETCH(QString, linkText);
        QFETCH(bool, targetExists);
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("sub")));
        const QString real = dir.filePath(QStringLiteral("real.txt"));
        if (targetExists) {
            fixture(dir, "old content", QStringLiteral("real.txt"));
            // An unusual mode, so that a mode carried over from the old file can be told from the
            // 0644 that a newly made one gets.
            QCOMPARE(::chmod(QFile::encodeName(real).constData(), 0604), 0);
        }
        const QString link = dir.filePath(QStringLiteral("link.txt"));
        const QByteArray text =
            QFile::encodeName(QString(linkText).replace(QLatin1String("%1"), dir.path()));
        QCOMPARE(::symlink(text.constData(), QFile::encodeName(link).constData()), 0);
        QStringList names{QStringLiteral("sub"), QStringLiteral("real.txt"),
                          QStringLiteral("link.txt")};
        if (linkText == u"link2") {
            QCOMPARE(
                ::symlink("real.txt",
                          QFile::encodeName(dir.filePath(QStringLiteral("link2"))).constData()),
                0);
            names << QStringLiteral("link2");
        }

        TestLines lines;
        lines.text = QStringLiteral("new");
        lines.SaveToFile(link, TEncoding::ASCII());

        struct stat st {};
        QCOMPARE(::lstat(QFile::encodeName(link).constData(), &st), 0);
        QVERIFY(S_ISLNK(st.st_mode));
        char buf[4096];
        const ssize_t n = ::readlink(QFile::encodeName(link).constData(), buf, sizeof buf);
        // The link still holds the very text it was made with. A save that renamed onto the name
        // it was given would have put a regular file in the link's place.
        QCOMPARE(QByteArray(buf, int(n)), text);
        QCOMPARE(::lstat(QFile::encodeName(real).constData(), &st), 0);
        QVERIFY(S_ISREG(st.st_mode));
        // An existing target keeps its 0604. For the dangling link the file is created under the
        // umask of initTestCase(), so 0666 less 022 gives 0644.
        QCOMPARE(int(st.st_mode & 07777), targetExists ? 0604 : 0644);
        QCOMPARE(readBytes(real), QByteArrayLiteral("new"));
        QCOMPARE(leftovers(dir.path(), names), QStringList());
    }

    void hardLinksWrittenInPlace()
    {
        QTemporaryDir dir;
        const QString a =
            fixture(dir, "a much longer old content than the new one", QStringLiteral("a.txt"));
        const QString b = dir.filePath(QStringLiteral("b.txt"));
        // With two names on one inode a rename would give the new content to one name and leave
        // the old content under the other. The save therefore writes into the inode, and both
        // names must show the same bytes.
        QCOMPARE(::link(QFile::encodeName(a).constData(), QFile::encodeName(b).constData()), 0);
        const ino_t before = inodeOf(a);
        TestLines lines;
        lines.text = QStringLiteral("new");
        lines.SaveToFile(a, TEncoding::UTF8());
        // The old content is longer than the new, so writing in place must also cut the file; the
        // comparisons below would show a tail.
        QCOMPARE(inodeOf(a), before);
        QCOMPARE(inodeOf(b), before);
        QCOMPARE(readBytes(a), QByteArrayLiteral("\xEF\xBB\xBFnew"));
        QCOMPARE(readBytes(b), QByteArrayLiteral("\xEF\xBB\xBFnew"));
        QCOMPARE(leftovers(dir.path(), {QStringLiteral("a.txt"), QStringLiteral("b.txt")}),
                 QStringList());
    }

    void saveRefused_data()
    {
        QTest::addColumn<QString>("name"); // in a fresh folder; empty: the empty name
        QTest::addColumn<Node>("node");
        QTest::addColumn<bool>("reader"); // a reader holds the FIFO open
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QStringList>("entries"); // what the folder holds after
        const QStringList target{QStringLiteral("target")};
        QTest::newRow("name is a directory")
            << "target" << Node::Directory << false << SysErrorMessage(EISDIR) << target;
        QTest::newRow("FIFO with no reader")
            << "target" << Node::Fifo << false << NotRegular << target;
        // With a reader present, opening the FIFO for writing would work at once and bytes would
        // go into it. The refusal must come from the kind of file and not from a failing open.
        QTest::newRow("FIFO with a reader")
            << "target" << Node::Fifo << true << NotRegular << target;
        QTest::newRow("symbolic link to a FIFO")
            << "target" << Node::LinkToFifo << false << NotRegular
            << QStringList{QStringLiteral("target"), QStringLiteral("fifo")};
        QTest::newRow("folder that is not there")
            << "sub/new.txt" << Node::Nothing << false << SysErrorMessage(ENOENT) << QStringList();
        QTest::newRow("loop of symbolic links")
            << "target" << Node::LinkToSelf << false << SysErrorMessage(ELOOP) << target;
        QTest::newRow("empty name")
            << "" << Node::Nothing << false << SysErrorMessage(ENOENT) << QStringList();
    }

    void saveRefused()
    {
        QFETCH(QString, name);
        QFETCH(Node, node);
        QFETCH(bool, reader);
        QFETCH(QString, reason);
        QFETCH(QStringList, entries);
        QTemporaryDir dir;
        const QString path = name.isEmpty() ? QString() : dir.filePath(name);
        QVERIFY(makeNode(path, node));
        int readerFd = -1;
        if (reader) {
            // O_NONBLOCK lets the reading end open at once although no writer is there; without it
            // the test would wait here.
            readerFd =
                ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            QVERIFY(readerFd >= 0);
        }
        struct stat before {};
        // lstat looks at the entry itself, so for the links it is the link whose inode and mode
        // must be the same afterwards.
        const bool existed = ::lstat(QFile::encodeName(path).constData(), &before) == 0;
        const QString got = runInChild(
            [&] {
                TestLines lines;
                lines.text = QStringLiteral("new");
                return outcome([&] { lines.SaveToFile(path, TEncoding::UTF8()); });
            },
            false, 10);
        if (readerFd >= 0) {
            char buf[16];
            QCOMPARE(::read(readerFd, buf, sizeof buf), ssize_t(0)); // nothing was written into it
            ::close(readerFd);
        }
        // The empty name is reported as the current folder's.
        QCOMPARE(got, createError(name.isEmpty() ? QDir::currentPath() : path, reason));
        QCOMPARE(leftovers(dir.path(), entries), QStringList());
        // leftovers() finds names that should not be there; this count finds names that are gone.
        // Together they say that the folder holds exactly the listed entries.
        QCOMPARE(QDir(dir.path())
                     .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                     .size(),
                 entries.size());
        if (existed) {
            struct stat after {};
            QCOMPARE(::lstat(QFile::encodeName(path).constData(), &after), 0);
            QCOMPARE(after.st_ino, before.st_ino);
            QCOMPARE(after.st_mode, before.st_mode);
        }
    }

    void saveAsNobody_data()
    {
        QTest::addColumn<bool>("exists");   // f.txt is there before the save
        QTest::addColumn<bool>("rootOwns"); // it is root's, not the saving user's
        QTest::addColumn<int>("fileMode");
        QTest::addColumn<int>("folderMode");
        QTest::addColumn<int>("error"); // 0: the save succeeds, in place
        // The folder would allow a rename over the file, so the kernel would not stand in the way
        // of a replacement. The save has to respect the file's own permission bits and refuse with
        // EACCES.
        QTest::newRow("read-only file in a writable directory")
            << true << false << 0444 << 0777 << EACCES;
        QTest::newRow("another's file without write permission")
            << true << true << 0644 << 0777 << EACCES;
        QTest::newRow("new file in a read-only directory") << false << false << 0 << 0555 << EACCES;
        // No temporary file can be made in this folder, but the file itself may be written, so it
        // is written in place and the save succeeds.
        QTest::newRow("writable file in a read-only directory: in place")
            << true << false << 0644 << 0555 << 0;
        // A replacement would belong to the saving user, who may not give files away. Writing into
        // the existing file is the way to leave it with its owner.
        QTest::newRow("another's writable file: in place, owner kept")
            << true << true << 0666 << 0777 << 0;
    }

    void saveAsNobody()
    {
        QFETCH(bool, exists);
        QFETCH(bool, rootOwns);
        QFETCH(int, fileMode);
        QFETCH(int, folderMode);
        QFETCH(int, error);
        const bool root = ::geteuid() == 0;
        if (rootOwns && !root)
            QSKIP("staging another user's file needs root");
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("f.txt"));
        const QByteArray name = QFile::encodeName(path);
        const QByteArray old = "old content, longer than the new";
        // The file must belong to whoever the child is going to be: nobody when the tests run as
        // root, and the present user when the child cannot and need not change.
        const uid_t who = root ? NobodyUid : ::geteuid();
        const gid_t whoGroup = root ? NogroupGid : ::getegid();
        if (exists) {
            fixture(dir, old);
            if (!rootOwns)
                QCOMPARE(::chown(name.constData(), who, whoGroup), 0);
            QCOMPARE(::chmod(name.constData(), static_cast<mode_t>(fileMode)), 0);
        }
        // Done after the file has been made, since a folder with 0555 would not let an ordinary
        // user create it.
        QCOMPARE(
            ::chmod(QFile::encodeName(dir.path()).constData(), static_cast<mode_t>(folderMode)), 0);
        struct stat before {};
        QCOMPARE(::stat(name.constData(), &before) == 0, exists);

        const QString got = runInChild(
            [&] {
                TestLines lines;
                lines.text = QStringLiteral("new");
                return outcome([&] { lines.SaveToFile(path, TEncoding::ASCII()); });
            },
            true);
        // The folder is opened again before the macro below can leave the test, so that it can be
        // listed and the temporary folder removed.
        QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0700), 0);
        SKIP_IF_CHILD_SKIPPED(got);

        QCOMPARE(leftovers(dir.path(), {QStringLiteral("f.txt")}), QStringList());
        if (error != 0) {
            QCOMPARE(got, createError(path, SysErrorMessage(error)));
            if (exists)
                QCOMPARE(readBytes(path), old);
            else
                QVERIFY(!QFileInfo::exists(path));
            return;
        }
        QCOMPARE(got, QStringLiteral("ok"));
        QCOMPARE(readBytes(path), QByteArrayLiteral("new"));
        struct stat after {};
        QCOMPARE(::stat(name.constData(), &after), 0);
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(after.st_uid, before.st_uid);
        QCOMPARE(after.st_gid, before.st_gid);
        // The inode, owner, group and mode are compared one by one, because for another user's
        // file the point is that not one of them has moved.
        QCOMPARE(after.st_mode, before.st_mode);
    }

    // The size limit stops the write at the first byte, in the middle, at
    // the last byte; exactly enough room succeeds.
    void fileSizeLimit_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<bool>("hardLinked");
        for (bool linked : {false, true}) {
            const char* how = linked ? "in place (hard link)" : "replacing";
            for (const char* where : {"first", "middle", "last", "enough"})
                QTest::addRow("%s byte, %s", where, how) << QString::fromLatin1(where) << linked;
        }
    }

    void fileSizeLimit()
    {
        QFETCH(QString, where);
        QFETCH(bool, hardLinked);
        QTemporaryDir dir;
        const QByteArray old = "old content";
        const QString path = fixture(dir, old);
        QStringList names{QStringLiteral("f.txt")};
        if (hardLinked) {
            QCOMPARE(::link(QFile::encodeName(path).constData(),
                            QFile::encodeName(dir.filePath(QStringLiteral("g.txt"))).constData()),
                     0);
            names << QStringLiteral("g.txt");
        }
        const QString text(3000, QLatin1Char('t'));
        // 3 bytes of preamble and 3000 of text make 3003. The limits are then 0 for the first
        // byte, 1501 for the middle, 3002 for the last byte and 3003 for enough.
        const qint64 total = 3 + text.size(); // preamble + text in UTF-8
        rlim_t limit = 0;
        if (where == u"middle")
            limit = rlim_t(total / 2);
        else if (where == u"last")
            limit = rlim_t(total - 1);
        else if (where == u"enough")
            limit = rlim_t(total);

        const QString got = runInChild([&] {
            struct rlimit lim {};
            // The hard limit is lowered too, and an ordinary process cannot raise that again, so
            // it is done in the child. It counts for each file the child writes, temporary files
            // and backups included.
            lim.rlim_cur = lim.rlim_max = limit;
            if (::setrlimit(RLIMIT_FSIZE, &lim) != 0)
                return QStringLiteral("setrlimit failed");
            TestLines lines;
            lines.text = text;
            return outcome([&] { lines.SaveToFile(path, TEncoding::UTF8()); });
        });
        // Checked for the failed saves as well: a temporary file cut off by the limit has to be
        // removed again, and so has a backup once the old content is back.
        QCOMPARE(leftovers(dir.path(), names), QStringList());
        if (where == u"enough") {
            QCOMPARE(got, QStringLiteral("ok"));
            QCOMPARE(readBytes(path), QByteArray("\xEF\xBB\xBF") + text.toLatin1());
        } else {
            QCOMPARE(got, WriteErrorText);
            QCOMPARE(readBytes(path), old);
        }
    }

    void fullDisk_data()
    {
        QTest::addColumn<int>("freePages");
        QTest::addColumn<bool>("hardLinked");
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("full, first byte") << 0 << false << false;
        // The text needs five pages of 4096 bytes, so with one free the write begins well and then
        // fails; with eight in the last row there is room for all of it.
        QTest::newRow("one page free, fails in the middle") << 1 << false << false;
        QTest::newRow("full, in place") << 0 << true << false;
        QTest::newRow("enough room") << 8 << false << true;
    }

    void fullDisk()
    {
        QFETCH(int, freePages);
        QFETCH(bool, hardLinked);
        QFETCH(bool, succeeds);
        if (::geteuid() != 0)
            QSKIP("mounting a small tmpfs needs root");
        QTemporaryDir dir;
        const QString mountPoint = dir.filePath(QStringLiteral("fs"));
        QVERIFY(QDir().mkdir(mountPoint));
        const QString path = mountPoint + QStringLiteral("/f.txt");
        const QByteArray old = "old content";
        const QString text(5 * 4096, QLatin1Char('t'));

        // Everything happens in a child with a private mount namespace: the
        // tmpfs vanishes with it.
        const QString got = runInChild([&]() -> QString {
            if (::unshare(CLONE_NEWNS) != 0)
                return QStringLiteral("SKIP no private mount namespace: ") +
                       QString::fromLocal8Bit(std::strerror(errno));
            // On many systems mounts are shared between namespaces, so the root is made private,
            // with everything under it, before anything is mounted. Otherwise the tmpfs could show
            // up outside the child.
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return QStringLiteral("SKIP cannot make / private: ") +
                       QString::fromLocal8Bit(std::strerror(errno));
            // 64 KiB are sixteen pages, few enough to fill quickly and more than the test's files
            // need when room is given back.
            if (::mount("tmpfs", QFile::encodeName(mountPoint).constData(), "tmpfs", 0,
                        "size=64k,mode=0755") != 0)
                return QStringLiteral("SKIP cannot mount tmpfs: ") +
                       QString::fromLocal8Bit(std::strerror(errno));
            if (!writeBytes(path, old))
                return QStringLiteral("cannot stage the old file");
            QStringList names{QStringLiteral("f.txt"), QStringLiteral("filler")};
            if (hardLinked) {
                if (::link(QFile::encodeName(path).constData(),
                           QFile::encodeName(mountPoint + QStringLiteral("/g.txt")).constData()) !=
                    0)
                    return QStringLiteral("link failed");
                names << QStringLiteral("g.txt");
            }
            // Fill the file system, then give back the pages asked for.
            const QByteArray filler = QFile::encodeName(mountPoint + QStringLiteral("/filler"));
            const int fd =
                ::open(filler.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const QByteArray page(4096, 'f');
            qint64 size = 0;
            for (;;) {
                const ssize_t n = ::write(fd, page.constData(), static_cast<size_t>(page.size()));
                if (n <= 0)
                    break;
                size += n;
            }
            // errno is still that of the write that ended the loop. Any reason other than a full
            // disk means that the staging went wrong, and is reported as such.
            if (errno != ENOSPC)
                return QStringLiteral("filling stopped early");
            // Cutting whole pages off the filler frees exactly that many. The lower bound of 0
            // matters if the filler is smaller than what is to be given back.
            if (::ftruncate(fd, static_cast<off_t>(
                                    std::max<qint64>(0, size - qint64(freePages) * 4096))) != 0)
                return QStringLiteral("ftruncate failed");
            ::close(fd);

            TestLines lines;
            lines.text = text;
            QString r = outcome([&] { lines.SaveToFile(path, TEncoding::ASCII()); });
            const QByteArray now = readBytes(path);
            // The child adds to the outcome what became of the file, since the tmpfs is gone when
            // the parent looks. A successful row has to read exactly "ok | new content", so a
            // damaged file or a remaining temporary file breaks the comparison.
            if (now == old)
                r += QStringLiteral(" | old content");
            else if (now == text.toLatin1())
                r += QStringLiteral(" | new content");
            else
                r += QStringLiteral(" | damaged (%1 bytes)").arg(now.size());
            const QStringList extra = leftovers(mountPoint, names);
            if (!extra.isEmpty())
                r += QStringLiteral(" | left behind: ") + extra.join(u' ');
            return r;
        });
        SKIP_IF_CHILD_SKIPPED(got);
        if (succeeds)
            QCOMPARE(got, QStringLiteral("ok | new content"));
        else
            QCOMPARE(got, WriteErrorText + QStringLiteral(" | old content"));
    }

    void sizeLimitSignalDoesNotKill()
    {
        // A plain stream write past the limit: EWriteError, not SIGXFSZ.
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("s.bin"));
        const QString got = runInChild([&] {
            struct rlimit lim {};
            // Of the 100 bytes the first 10 fit; the next attempt is over the limit. The kernel
            // answers that with EFBIG and also with SIGXFSZ, whose default action ends the
            // process, and the outcome would then name the signal.
            lim.rlim_cur = lim.rlim_max = 10;
            if (::setrlimit(RLIMIT_FSIZE, &lim) != 0)
                return QStringLiteral("setrlimit failed");
            const int fd = ::open(QFile::encodeName(path).constData(),
                                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0)
                return QStringLiteral("open failed");
            THandleStream s(fd);
            const QString r = outcome([&] { s.WriteBuffer(QByteArray(100, 'x')); });
            ::close(fd);
            return r;
        });
        QCOMPARE(got, WriteErrorText);
        // What fitted under the limit stays in the file: a plain stream writes through and undoes
        // nothing, unlike a save by name.
        QCOMPARE(readBytes(path).size(), 10);
    }

    // --- reading to the end ------------------------------------------------

    void sizeReportedAsZero_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("contains");
        QTest::newRow("/proc/self/status") << "/proc/self/status"
                                           << "\r\nPid:\t";
        QTest::newRow("/proc/version") << "/proc/version"
                                       << "Linux version ";
    }

    void sizeReportedAsZero()
    {
        QFETCH(QString, path);
        QFETCH(QString, contains);
        struct stat st {};
        if (::stat(QFile::encodeName(path).constData(), &st) != 0)
            QSKIP("/proc is not mounted here");
        // If the kernel reported a size here, the row would pass without testing a read that goes
        // on beyond the size.
        QCOMPARE(st.st_size, off_t(0)); // the fault this row is about
        TestLines lines;
        lines.text = Previous;
        lines.LoadFromFile(path, TEncoding::UTF8());
        // The expected piece for the status file begins with CR LF, so it also shows that the LF
        // breaks of the kernel's text were converted.
        QVERIFY2(lines.text.contains(contains), qPrintable(lines.text.left(200)));
        QCOMPARE(lines.setTextCalls, 1);
    }

    void streamLongerThanItsSize_data()
    {
        QTest::addColumn<qint64>("claimed");
        QTest::addColumn<qint64>("extra");
        QTest::addColumn<bool>("tooLarge");
        QTest::newRow("size 0, content 100000 bytes") << qint64(0) << qint64(100000) << false;
        // 10 claimed bytes and 69990 more make 70000. The claimed size may serve as a first guess
        // for the buffer but not as the end of the content.
        QTest::newRow("size 10, content 70000 bytes") << qint64(10) << qint64(69990) << false;
        QTest::newRow("size at the limit, one byte more")
            << qint64(std::numeric_limits<qint32>::max()) << qint64(1) << true;
    }

    void streamLongerThanItsSize()
    {
        QFETCH(qint64, claimed);
        QFETCH(qint64, extra);
        QFETCH(bool, tooLarge);
        // The large row's bytes are never written, so most of its buffer
        // stays untouched address space.
        ClaimedSizeStream s(claimed, extra, !tooLarge);
        // The claimed 2147483647 bytes pass the check made before reading; the one byte more can
        // be found only by reading on, and must then give the same refusal as a size that was too
        // large from the start.
        TestLines lines;
        lines.text = Previous;
        const QString got = outcome([&] { lines.LoadFromStream(s, TEncoding::ASCII()); });
        if (tooLarge) {
            QVERIFY2(got.startsWith(QLatin1String("EReadError: Stream too large")),
                     qPrintable(got));
            verifyUntouched(lines);
        } else {
            QCOMPARE(got, QStringLiteral("ok"));
            QCOMPARE(lines.text, QString(claimed + extra, QChar(0)));
        }
    }

    void fifoWriterNotLetGo()
    {
        // A writer blocked opening the FIFO would be let go by any reader,
        // and what it writes lost when that reader closes.
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("fifo"));
        const QByteArray name = QFile::encodeName(path);
        QCOMPARE(::mkfifo(name.constData(), 0600), 0);
        // The writer is a plain fork and not runInChild(), because it has to stay blocked while
        // the parent goes on. It leaves through _exit, so that the copy of the test runner does
        // not run its own ending.
        const pid_t writer = ::fork();
        QVERIFY(writer >= 0);
        if (writer == 0) {
            ::alarm(20);
            const int fd = ::open(name.constData(), O_WRONLY | O_CLOEXEC); // blocks for a reader
            if (fd >= 0 && ::write(fd, "data", 4) == 4)
                ::_exit(0);
            ::_exit(1);
        }
        TestLines lines;
        lines.text = Previous;
        // The load must find out what the name is without opening the FIFO as a reader: such an
        // open would wake the writer, and its four bytes would be lost when the load closed again.
        const QString got = outcome([&] { lines.LoadFromFile(path, TEncoding::UTF8()); });
        // Now the one reader (in a child with an alarm: a writer let go by
        // the load may be gone, and the open would wait for another).
        const QString data = runInChild(
            [&] {
                const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
                QByteArray bytes;
                char buf[16];
                ssize_t n;
                // Reads until the writer has closed its end. If the open failed or the writer is
                // already gone, the bytes stay empty and the comparison in the parent tells so.
                while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0)
                    bytes.append(buf, int(n));
                return QString::fromLatin1(bytes);
            },
            false, 10);
        int status = 0;
        // The writer is collected before any of the results are compared, so that a failed check
        // does not leave it behind.
        QCOMPARE(::waitpid(writer, &status, 0), writer);
        QCOMPARE(got, openError(path, QStringLiteral("Not a regular file")));
        verifyUntouched(lines);
        QCOMPARE(data, QStringLiteral("data"));
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    // --- attributes --------------------------------------------------------

    void attributesKept_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("ACL whose mask lets the group write, group entry read-only") << "acl";
        QTest::newRow("user attribute with binary bytes") << "user";
        QTest::newRow("ACL and user attribute") << "acl+user";
        QTest::newRow("security attribute, as root") << "security";
        QTest::newRow("trusted attribute, as root") << "trusted";
        QTest::newRow("no ACL, in a folder with a default ACL") << "plain-in-default-acl";
    }

    void attributesKept()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        // The probe is the smallest ACL there is, with the owner, the group and the others; it
        // says no more than the mode 0644 does, but a file system without ACLs refuses it all the
        // same.
        const QString why = attributeSupport(
            dir.path(), AclAccess,
            aclValue(
                {{AclUserObj, 6, AclNoId}, {AclGroupObj, 4, AclNoId}, {AclOther, 4, AclNoId}}));
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
        if ((kind == u"security" || kind == u"trusted") && ::geteuid() != 0)
            QSKIP("setting security.* and trusted.* attributes needs root");
        const QString path = fixture(dir, "old content");
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0640), 0);
        // The name of the default-ACL row contains "acl" too, so it has to be left out by name
        // here and in the check of the mode below.
        if (kind.contains(QLatin1String("acl")) && kind != u"plain-in-default-acl")
            QVERIFY(setAttribute(path, AclAccess,
                                 aclValue({{AclUserObj, 6, AclNoId},
                                           {AclUser, 6, NobodyUid},
                                           {AclGroupObj, 4, AclNoId},
                                           {AclMask, 6, AclNoId},
                                           {AclOther, 0, AclNoId}})));
        // Matches the plain row and "acl+user". The value has a zero byte and a byte above 7F in
        // it, so it survives only if it is copied by its length and not as a text.
        if (kind.contains(QLatin1String("user")))
            QVERIFY(setAttribute(path, "user.quillet.note", QByteArray("\0\xFF note \x01", 9)));
        if (kind == u"security" && !setAttribute(path, "security.quillet", "label"))
            QSKIP("this file system refuses security.* attributes");
        if (kind == u"trusted")
            QVERIFY(setAttribute(path, "trusted.quillet", QByteArray("\x02\x03", 2)));
        // Set after the file was made, so the file itself has no ACL. A temporary file made in
        // this folder now starts with an inherited one, which must be gone by the time it takes
        // the file's place.
        if (kind == u"plain-in-default-acl")
            QVERIFY(setAttribute(dir.path(), AclDefault,
                                 aclValue({{AclUserObj, 7, AclNoId},
                                           {AclUser, 7, NobodyUid},
                                           {AclGroupObj, 5, AclNoId},
                                           {AclMask, 7, AclNoId},
                                           {AclOther, 5, AclNoId}})));
        const Attributes before = attributesOf(path);
        const int modeBefore = modeOf(path);
        const ino_t inodeBefore = inodeOf(path);
        // chmod gave 0640, then the ACL's mask of 6 took the place of the group bits, which makes
        // 0660 although the group entry still grants only reading. Copying the mode alone could
        // not keep these two apart.
        if (kind.contains(QLatin1String("acl")) && kind != u"plain-in-default-acl")
            QCOMPARE(modeBefore, 0660); // the mask shows as the group bits

        TestLines lines;
        lines.text = QStringLiteral("new");
        lines.SaveToFile(path, TEncoding::ASCII());
        QCOMPARE(readBytes(path), QByteArrayLiteral("new"));
        QVERIFY(inodeOf(path) != inodeBefore); // replaced, not written in place
        QCOMPARE(attributesOf(path), before);
        QCOMPARE(modeOf(path), modeBefore);
        QCOMPARE(leftovers(dir.path(), {QStringLiteral("f.txt")}), QStringList());
    }

    void newFileLeftToTheKernel_data()
    {
        QTest::addColumn<bool>("throughLink");
        QTest::newRow("new name") << false;
        QTest::newRow("through a link to a new name") << true;
    }

    void newFileLeftToTheKernel()
    {
        // In a folder with a default ACL, a new file gets what a file
        // created with mode 0666 (touch) gets there: ACL, mask and mode.
        QFETCH(bool, throughLink);
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("shared"));
        QVERIFY(QDir().mkdir(folder));
        if (!setAttribute(folder, AclDefault,
                          aclValue({{AclUserObj, 7, AclNoId},
                                    {AclUser, 6, NobodyUid},
                                    {AclGroupObj, 6, AclNoId},
                                    {AclMask, 6, AclNoId},
                                    {AclOther, 4, AclNoId}})))
            QSKIP(qPrintable(QStringLiteral("no default ACLs here: ") +
                             QString::fromLocal8Bit(std::strerror(errno))));
        const QString touched = folder + QStringLiteral("/touched");
        // The reference file is made by the kernel in the same folder under the same default ACL,
        // so the test need not work out itself how ACL, mask and mode combine.
        const int fd = ::open(QFile::encodeName(touched).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        QVERIFY(fd >= 0);
        ::close(fd);
        const QString saved = folder + QStringLiteral("/saved.txt");
        QString name = saved;
        if (throughLink) {
            name = dir.filePath(QStringLiteral("link"));
            // The link's text is relative and is resolved from the folder the link is in, which
            // leads into shared; the new file must get that folder's defaults and not those of the
            // link's folder.
            QCOMPARE(::symlink("shared/saved.txt", QFile::encodeName(name).constData()), 0);
        }
        TestLines lines;
        lines.text = QStringLiteral("new");
        lines.SaveToFile(name, TEncoding::ASCII());
        QCOMPARE(readBytes(saved), QByteArrayLiteral("new"));
        // Guards the comparison that follows: two files without any attribute would be equal as
        // well and prove nothing.
        QVERIFY(attributesOf(touched).contains(AclAccess));
        QCOMPARE(attributesOf(saved), attributesOf(touched));
        QCOMPARE(modeOf(saved), modeOf(touched));
        QCOMPARE(leftovers(folder, {QStringLiteral("touched"), QStringLiteral("saved.txt")}),
                 QStringList());
    }

    void attributeNotGivenWritesInPlace_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("user attribute refused (staged)") << "staged";
        QTest::newRow("security attribute the saver may not set, as nobody") << "security";
    }

    void attributeNotGivenWritesInPlace()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        // The folder is writable for everybody, so nobody could make a temporary file and rename
        // it there. If the file is written in place, the attribute is the reason and not the
        // folder.
        QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0777), 0);
        const QString path = fixture(dir, "old content, longer than the new");
        QString why;
        if (kind == u"staged") {
            why = attributeSupport(dir.path(), "user.quillet.note", "x");
            if (why.isEmpty())
                QVERIFY(setAttribute(path, "user.quillet.note", "note"));
        } else if (::geteuid() != 0) {
            why = QStringLiteral("setting a security.* attribute needs root");
        } else if (!setAttribute(path, "security.quillet", "label")) {
            why = QStringLiteral("this file system refuses security.* attributes");
        } else {
            // The attribute is set as root and the file is then given to nobody, who may write its
            // content but may not set a security attribute on a new file. A replacement would lose
            // it, so the save has to keep the inode.
            QCOMPARE(::chown(QFile::encodeName(path).constData(), NobodyUid, NogroupGid), 0);
        }
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
        const Attributes before = attributesOf(path);
        const ino_t inodeBefore = inodeOf(path);
        const QString got = runInChild(
            [&] {
                if (kind == u"staged") {
                    fault::install();
                    // Refuses user attributes and lets the others through, so that the save meets
                    // exactly one attribute which it cannot give to the new file.
                    fault::fsetxattr = [](int fd, const char* name, const void* value, size_t size,
                                          int flags) {
                        if (QByteArray(name).startsWith("user."))
                            return fault::fail(EPERM);
                        return ::fsetxattr(fd, name, value, size, flags);
                    };
                }
                TestLines lines;
                lines.text = QStringLiteral("new");
                return outcome([&] { lines.SaveToFile(path, TEncoding::ASCII()); });
            },
            kind == u"security");
        SKIP_IF_CHILD_SKIPPED(got);
        QCOMPARE(got, QStringLiteral("ok"));
        QCOMPARE(readBytes(path), QByteArrayLiteral("new"));
        QCOMPARE(inodeOf(path), inodeBefore);
        // The saved file still has the attribute that could not be copied, because its inode was
        // kept.
        QCOMPARE(attributesOf(path), before);
        QCOMPARE(leftovers(dir.path(), {QStringLiteral("f.txt")}), QStringList());
    }

    // --- staged faults and signals -----------------------------------------

    void stagedFaults_data()
    {
        QTest::addColumn<bool>("hardLinked");
        QTest::addColumn<bool>("shorter"); // the new content is shorter than the old
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("expected"); // "ok", "write error", "EIO", "kept"
        QTest::addColumn<bool>("sameInode");

        QTest::newRow("replacing: the temporary file cannot be written")
            << false << false << "temp write"
            << "write error" << true;
        QTest::newRow("replacing: the temporary file cannot be synced")
            << false << false << "temp fsync"
            << "write error" << true;
        QTest::newRow("replacing: the rename fails") << false << false << "rename EIO"
                                                     << "EIO" << true;
        // A rename refused with EBUSY or EXDEV says that this name cannot be replaced, not that
        // writing is impossible, so the save goes on in place and the inode stays. EIO in the row
        // before is final.
        QTest::newRow("replacing: EBUSY from the rename, written in place")
            << false << false << "rename EBUSY"
            << "ok" << true;
        QTest::newRow("replacing: EXDEV from the rename, written in place")
            << false << false << "rename EXDEV"
            << "ok" << true;
        QTest::newRow("replacing, succeeds") << false << false << "none"
                                             << "ok" << false;

        // The backup beside the target fails to sync, and the save makes one in the cache folder
        // before it touches the target. In the next row both places fail, and the target is left
        // alone.
        QTest::newRow("in place: no backup beside, one in the cache")
            << true << false << "backup fsync beside"
            << "ok" << true;
        QTest::newRow("in place: no backup anywhere, nothing touched")
            << true << false << "backup fsync"
            << "write error" << true;
        QTest::newRow("in place: writing past the old end fails") << true << false << "tail write"
                                                                  << "write error" << true;
        QTest::newRow("in place: syncing past the old end fails") << true << false << "tail sync"
                                                                  << "write error" << true;
        QTest::newRow("in place: overwriting fails half-way, old content put back")
            << true << false << "overwrite"
            << "write error" << true;
        QTest::newRow("in place: the last sync fails, old content put back")
            << true << false << "final sync"
            << "write error" << true;
        QTest::newRow("in place, shorter: the last sync fails, old length put back")
            << true << true << "final sync"
            << "write error" << true;
        QTest::newRow("in place: overwriting and putting back fail, the backup is named")
            << true << false << "overwrite for good"
            << "kept" << true;
        // The content can be put back but that cannot be confirmed on disk, so the backup is kept
        // and the error names it. In the other failing rows the old content is back and no backup
        // may remain.
        QTest::newRow("in place: every sync after the first fails, the backup is named")
            << true << false << "syncs for good"
            << "kept" << true;
        QTest::newRow("in place, succeeds") << true << false << "none"
                                            << "ok" << true;
        QTest::newRow("in place, shorter, succeeds") << true << true << "none"
                                                     << "ok" << true;
    }

    void stagedFaults()
    {
        QFETCH(bool, hardLinked);
        QFETCH(bool, shorter);
        // This string has the same name as the namespace. That does no harm, since before :: the
        // compiler looks for namespaces and types only, so fault::install() and the like still
        // mean the namespace.
        QFETCH(QString, fault);
        QFETCH(QString, expected);
        QFETCH(bool, sameInode);
        QTemporaryDir dir;
        const QByteArray old = oldContent();
        // The old content is 3000 bytes. 5000 new bytes leave 2000 past the old end, which are
        // written and synced first; 1000 leave nothing there, and the file has to be shortened
        // instead.
        const QString text(shorter ? 1000 : 5000, QLatin1Char('N'));
        const QByteArray fresh = text.toLatin1();
        QStringList names;
        const QString path = stageTarget(dir, old, hardLinked, names);
        const ino_t before = faultTarget;
        const off_t oldLength = static_cast<off_t>(old.size());

        QSet<QString> seen;
        // Writing in place syncs the part past the old end and then the overwritten part, so the
        // last sync is the second. A shorter text has no such part and its first sync is the last
        // one.
        const int finalSync = shorter ? 1 : 2; // the first follows what lies past the old end
        int overwrites = 0;
        int targetSyncs = 0;
        bool failed = false;
        fault::install();
        // The return type is written out because the branches differ: fail() gives an int, the
        // real call an ssize_t.
        fault::pwrite = [&](int fd, const void* buffer, size_t count, off_t offset) -> ssize_t {
            const QString kind = kindOf(fd);
            seen.insert(kind);
            if (fault == u"temp write" && kind == u"temp")
                return fault::fail(ENOSPC);
            // Offsets from 3000 on lie past the old end. At this stage the old bytes are all still
            // there, so putting things right takes no more than cutting the file back to its old
            // length.
            if (kind == u"target" && fault == u"tail write" && offset >= oldLength)
                return fault::fail(ENOSPC);
            if (kind == u"target" && fault.startsWith(QLatin1String("overwrite")) &&
                offset < oldLength) {
                if (failed && fault == u"overwrite")
                    return ::pwrite(fd, buffer, count, offset); // putting back
                // The first overwrite lands half, so a request of 3000 bytes stores 1500 and
                // leaves the file truly mixed. The next one fails and sets failed. From then on
                // "overwrite" lets the writes that restore the file through, while "overwrite for
                // good" goes on failing.
                if (++overwrites == 1)
                    return ::pwrite(fd, buffer, count / 2, offset);
                failed = true;
                return fault::fail(EIO);
            }
            return ::pwrite(fd, buffer, count, offset);
        };
        fault::fsync = [&](int fd) {
            const QString kind = kindOf(fd);
            seen.insert(kind);
            if (fault == u"temp fsync" && kind == u"temp")
                return fault::fail(EIO);
            // Matches "backup" and "cache backup" alike, so there is no place left for one; the
            // fault below is limited to the backup beside the target.
            if (fault == u"backup fsync" && kind.contains(QLatin1String("backup")))
                return fault::fail(EIO);
            if (fault == u"backup fsync beside" && kind == u"backup")
                return fault::fail(EIO);
            return ::fsync(fd);
        };
        fault::fdatasync = [&](int fd) {
            if (kindOf(fd) == u"target") {
                // Counts the syncs of the target whatever the fault is; finalSync is a number in
                // this count.
                ++targetSyncs;
                if (fault == u"tail sync" && targetSyncs == 1)
                    return fault::fail(EIO);
                // Fails this one sync and no other, so the sync that follows the restoring works
                // and the save can give up its backup. The next fault uses at least instead of
                // equal, and then the restoring cannot be confirmed either.
                if (fault == u"final sync" && targetSyncs == finalSync)
                    return fault::fail(EIO);
                if (fault == u"syncs for good" && targetSyncs >= finalSync)
                    return fault::fail(EIO);
                if (fault == u"overwrite for good" && failed)
                    return fault::fail(EIO);
            }
            return ::fdatasync(fd);
        };
        fault::renameat = [&](int oldDir, const char* oldName, int newDir, const char* newName) {
            if (fault == u"rename EIO")
                return fault::fail(EIO);
            if (fault == u"rename EBUSY")
                return fault::fail(EBUSY);
            if (fault == u"rename EXDEV")
                return fault::fail(EXDEV);
            return ::renameat(oldDir, oldName, newDir, newName);
        };

        TestLines lines;
        lines.text = text;
        const QString got = outcome([&] { lines.SaveToFile(path, TEncoding::ASCII()); });
        // Taken out before the first check, because a failed check returns at once and the lambdas
        // refer to the locals of this function.
        fault::clear();

        if (expected == u"ok") {
            QCOMPARE(got, QStringLiteral("ok"));
            QCOMPARE(readBytes(path), fresh);
        } else if (expected == u"kept") {
            const QString backup = keptBackup(got);
            QVERIFY2(!backup.isEmpty(), qPrintable(got));
            // The backup that the message names lies in the folder of the file, is private to its
            // owner and holds the old bytes whole. It is removed here so that the check for
            // leftovers applies to this row as well.
            QCOMPARE(QFileInfo(backup).absolutePath(), QFileInfo(path).absolutePath());
            QVERIFY(
                QFileInfo(backup).fileName().startsWith(QLatin1String(".f.txt.quillet-backup-")));
            QCOMPARE(readBytes(backup), old);
            QCOMPARE(modeOf(backup), 0600);
            QVERIFY(QFile::remove(backup));
        } else {
            // A rename that fails for good is reported like a file that could not be created, with
            // the system's reason; trouble while writing or syncing gives the general write error.
            QCOMPARE(got,
                     expected == u"EIO" ? createError(path, SysErrorMessage(EIO)) : WriteErrorText);
            QCOMPARE(readBytes(path), old);
        }
        QCOMPARE(inodeOf(path) == before, sameInode);
        QCOMPARE(leftovers(dir.path(), names), QStringList());
        // Without this the row would also pass if the save had gone ahead with no backup at all.
        if (fault == u"backup fsync beside")
            QVERIFY(seen.contains(QStringLiteral("cache backup")));
        // Both names must show the same content after success and after a restored failure. The
        // "kept" rows are left out because their content is mixed.
        if (hardLinked && expected != u"kept")
            QCOMPARE(readBytes(dir.filePath(QStringLiteral("g.txt"))), readBytes(path));
    }

    void signalDuringSave_data()
    {
        QTest::addColumn<bool>("inPlace");
        QTest::addColumn<QString>("moment");
        QTest::addColumn<int>("sig"); // negative: that signal is ignored, and comes
        QTest::addColumn<QString>("after");
        // "old": the old bytes, nothing left behind; "old, temp may stay";
        // "backup": the file is mixed and a backup beside holds the old bytes;
        // "new": the save went through.
        QTest::newRow("replacing: SIGTERM while writing") << false << "temp" << SIGTERM << "old";
        QTest::newRow("replacing: SIGINT while writing") << false << "temp" << SIGINT << "old";
        QTest::newRow("replacing: SIGHUP while writing") << false << "temp" << SIGHUP << "old";
        QTest::newRow("replacing: SIGTERM while syncing")
            << false << "temp sync" << SIGTERM << "old";
        QTest::newRow("replacing: SIGKILL while writing")
            << false << "temp" << SIGKILL << "old, temp may stay";
        QTest::newRow("in place: SIGTERM while syncing the backup")
            << true << "backup sync" << SIGTERM << "old";
        QTest::newRow("in place: SIGTERM while writing past the old end")
            << true << "tail" << SIGTERM << "old";
        QTest::newRow("in place: SIGTERM while overwriting")
            << true << "overwrite" << SIGTERM << "old";
        QTest::newRow("in place: SIGINT while overwriting")
            << true << "overwrite" << SIGINT << "old";
        QTest::newRow("in place: SIGTERM while syncing the new content")
            << true << "final sync" << SIGTERM << "old";
        QTest::newRow("in place: SIGKILL while writing past the old end")
            << true << "tail" << SIGKILL << "backup";
        QTest::newRow("in place: SIGKILL while overwriting")
            << true << "overwrite" << SIGKILL << "backup";
        QTest::newRow("in place: SIGHUP ignored, the save goes on")
            << true << "overwrite" << -SIGHUP << "new";
    }

    void signalDuringSave()
    {
        QFETCH(bool, inPlace);
        QFETCH(QString, moment);
        QFETCH(int, sig);
        QFETCH(QString, after);
        QTemporaryDir dir;
        const QByteArray old = oldContent();
        const QString text(5000, QLatin1Char('N'));
        QStringList names;
        const QString path = stageTarget(dir, old, inPlace, names);
        const off_t oldLength = static_cast<off_t>(old.size());

        const QString got = runInChild([&] {
            // Done before the save, so that the signals have their default effect when it starts;
            // a handler inherited from the runner would decide the outcome otherwise.
            for (int s : {SIGTERM, SIGINT, SIGHUP}) // the test runner's own handlers off
                std::signal(s, SIG_DFL);
            // A negative number in the row means that the signal is ignored, as under nohup. The
            // save has to leave it ignored and carry on.
            if (sig < 0)
                std::signal(-sig, SIG_IGN);
            const int raised = sig < 0 ? -sig : sig;
            int targetSyncs = 0;
            fault::install();
            fault::pwrite = [&](int fd, const void* buffer, size_t count, off_t offset) {
                const QString kind = kindOf(fd);
                // Says whether this write is the one to interrupt. For a new content of 5000 bytes
                // over 3000, "tail" is a write at 3000 or later and "overwrite" one before it.
                const bool now =
                    (moment == u"temp" && kind == u"temp") ||
                    (kind == u"target" && moment == u"tail" && offset >= oldLength) ||
                    (kind == u"target" && moment == u"overwrite" && offset < oldLength);
                if (!now)
                    return ::pwrite(fd, buffer, count, offset);
                // Half of the request, but at least one byte, is really written before the signal
                // comes, so the file is caught in the middle. Where the signal is ignored the
                // short count goes back to the save, which writes the rest in further calls; the
                // lower bound keeps each of them making progress.
                const ssize_t n = ::pwrite(fd, buffer, std::max<size_t>(count / 2, 1), offset);
                ::raise(raised);
                return n;
            };
            fault::fsync = [&](int fd) {
                const QString kind = kindOf(fd);
                if ((moment == u"temp sync" && kind == u"temp") ||
                    (moment == u"backup sync" && kind == u"backup"))
                    ::raise(raised);
                return ::fsync(fd);
            };
            fault::fdatasync = [&](int fd) {
                // Waits for the second sync of the target: the first one follows the bytes past
                // the old end, and only the second has the new content complete. The counter moves
                // for this moment alone, because the conditions before it are tested first.
                if (kindOf(fd) == u"target" && moment == u"final sync" && ++targetSyncs == 2)
                    ::raise(raised);
                return ::fdatasync(fd);
            };
            TestLines lines;
            lines.text = text;
            return outcome([&] { lines.SaveToFile(path, TEncoding::ASCII()); });
        });

        if (after == u"new") {
            QCOMPARE(got, QStringLiteral("ok"));
            QCOMPARE(readBytes(path), text.toLatin1());
            QCOMPARE(leftovers(dir.path(), names), QStringList());
            return;
        }
        // The save must not swallow the signal: the old content is put back first, and then the
        // process still ends by that same signal, as its parent would expect.
        QCOMPARE(got, QStringLiteral("killed by signal %1").arg(sig));
        QStringList extra = leftovers(dir.path(), names);
        if (after == u"old, temp may stay") {
            QCOMPARE(readBytes(path), old);
            for (const QString& name : extra) {
                // SIGKILL cannot be caught, so a temporary file may stay, but it must carry the
                // target's name and the usual mark. It cannot be a backup, since a replacement
                // does not make one.
                QVERIFY2(name.startsWith(QLatin1String(".f.txt.quillet-")), qPrintable(name));
                QVERIFY(!name.contains(QLatin1String("backup")));
                QVERIFY(QFile::remove(dir.filePath(name)));
            }
        } else if (after == u"backup") {
            // If the file still had its old bytes, the signal would have come too early and the
            // row would not have tested a half-written file.
            QVERIFY(readBytes(path) != old); // the fault was staged where meant
            // Exactly one extra file, the backup with the old bytes: after a kill in the middle of
            // writing this is the one whole copy.
            QCOMPARE(extra.size(), 1);
            QVERIFY(extra.at(0).startsWith(QLatin1String(".f.txt.quillet-backup-")));
            QCOMPARE(readBytes(dir.filePath(extra.at(0))), old);
            QVERIFY(QFile::remove(dir.filePath(extra.at(0))));
        } else {
            QCOMPARE(readBytes(path), old);
            QCOMPARE(extra, QStringList());
        }
    }

    // --- real file systems -------------------------------------------------

    void fullImage_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("inPlace");
        QTest::addColumn<int>("freeBlocks");   // given back after filling; -1: not filled
        QTest::addColumn<QString>("expected"); // "fails", "succeeds", "either"
        // New bytes past the old end that land before the disk is full, as a
        // range (the driver may hold a block back for its own use).
        QTest::addColumn<qint64>("landedFrom");
        QTest::addColumn<qint64>("landedTo");
        // ext2, 4 KiB blocks: the old content is 11 bytes in one block, the
        // new one needs nine more; the backup beside takes one block.
        const qint64 first = 4096 - 11;
        // Switches the check of the landed bytes off, for the rows where nothing is written past
        // an old end or the amount cannot be foretold.
        const qint64 none = -1;
        // With no block free, the 4085 bytes left in the old content's own block still take new
        // data, since 4096 less 11 is 4085. The next byte needs a new block and fails.
        QTest::newRow("ext2, in place, full: backup in the cache, first new byte")
            << "ext2" << true << 0 << "fails" << first << first;
        QTest::newRow("ext2, in place, backup beside, first new byte")
            << "ext2" << true << 1 << "fails" << first << first;
        // One of the five blocks goes to the backup, and four are left for the new bytes, or fewer
        // if the driver holds some back. That gives 4085 bytes and two to four whole blocks, from
        // 12277 to 20469.
        QTest::newRow("ext2, in place, middle")
            << "ext2" << true << 5 << "fails" << first + 2 * 4096 << first + 4 * 4096;
        // Nine blocks less one for the backup leave eight of the nine that are needed, so the last
        // one is missing.
        QTest::newRow("ext2, in place, last block")
            << "ext2" << true << 9 << "fails" << first + 7 * 4096 << first + 8 * 4096;
        QTest::newRow("ext2, in place, room") << "ext2" << true << 12 << "succeeds" << none << none;
        QTest::newRow("ext2, replacing, full") << "ext2" << false << 0 << "fails" << none << none;
        // A replacement needs all ten blocks of the new content, since the old file keeps its own
        // until the rename; nine are one too few.
        QTest::newRow("ext2, replacing, last block")
            << "ext2" << false << 9 << "fails" << none << none;
        QTest::newRow("ext2, replacing, room")
            << "ext2" << false << 12 << "succeeds" << none << none;
        // btrfs (copy-on-write: overwriting needs new space too): the old
        // content is 16 pages, the new one 64.
        QTest::newRow("btrfs, in place, full") << "btrfs" << true << 0 << "fails" << none << none;
        QTest::newRow("btrfs, in place, a quarter of the new content free")
            << "btrfs" << true << 16 << "either" << none << none;
        QTest::newRow("btrfs, in place, one page short")
            << "btrfs" << true << 63 << "either" << none << none;
        QTest::newRow("btrfs, in place, room")
            << "btrfs" << true << -1 << "succeeds" << none << none;
        // The same length again: no reservation can help, every page
        // overwritten needs a new one.
        QTest::newRow("btrfs, in place, same length, full")
            << "btrfs-same" << true << 0 << "fails" << none << none;
        QTest::newRow("btrfs, in place, same length, half of it free")
            << "btrfs-same" << true << 8 << "either" << none << none;
        QTest::newRow("btrfs, replacing, full") << "btrfs" << false << 0 << "fails" << none << none;
    }

    void fullImage()
    {
        QFETCH(QString, type);
        QFETCH(bool, inPlace);
        QFETCH(int, freeBlocks);
        const bool sameLength = type.endsWith(QLatin1String("-same"));
        // The ending is a mark for the test alone. Its five characters are cut off before the type
        // reaches the tools, which know just the plain name of the file system.
        if (sameLength)
            type.chop(5);
        QFETCH(QString, expected);
        QFETCH(qint64, landedFrom);
        QFETCH(qint64, landedTo);
        QTemporaryDir dir;
        const QString image = dir.filePath(QStringLiteral("fs.img"));
        const bool ext2 = type == u"ext2";
        // 2 MiB in blocks of 4096 make 512 blocks. No share is set aside for root, since the tests
        // run as root and would otherwise be able to write on a disk that counts as full. Mixed
        // btrfs puts data and metadata into the same space, so filling one fills the other.
        const QString why =
            ext2 ? LoopMount::MakeImage(image, type, 2 << 20,
                                        {QStringLiteral("-F"), QStringLiteral("-q"),
                                         QStringLiteral("-b"), QStringLiteral("4096"),
                                         QStringLiteral("-m"), QStringLiteral("0"),
                                         QStringLiteral("-N"), QStringLiteral("256")})
                 : LoopMount::MakeImage(
                       image, type, 16 << 20,
                       {QStringLiteral("-f"), QStringLiteral("-q"), QStringLiteral("--mixed")});
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
        const QString mountPoint = dir.filePath(QStringLiteral("mnt"));
        QVERIFY(QDir().mkdir(mountPoint));
        const qint64 block = 4096;
        QByteArray old = ext2 ? QByteArrayLiteral("old content") : QByteArray();
        // 8192 pieces of eight bytes, "old " and four digits, make 65536 bytes or sixteen pages.
        // Adding 1000 keeps every number at four digits.
        for (int i = 0; !ext2 && i < 16 * 4096 / 8; ++i)
            old += "old " + QByteArray::number(1000 + i % 9000).right(4);
        // 40960 bytes for ext2, and for btrfs either 65536, the same as the old content, or
        // 262144.
        const QString text(ext2 ? 10 * 4096 : (sameLength ? 16 : 64) * 4096, QLatin1Char('N'));

        const QString got = runInChild(
            [&]() -> QString {
                const QString mounted = LoopMount::MountImage(image, type, mountPoint);
                if (!mounted.isEmpty())
                    return QStringLiteral("SKIP ") + mounted;
                const QString path = mountPoint + QStringLiteral("/f.txt");
                const auto at = [&](const QString& name) {
                    return QFile::encodeName(mountPoint + u'/' + name);
                };
                if (!writeBytes(path, old))
                    return QStringLiteral("cannot stage the old file");
                if (inPlace && ::link(at(QStringLiteral("f.txt")).constData(),
                                      at(QStringLiteral("g.txt")).constData()) != 0)
                    return QStringLiteral("link failed");
                // Set in the child, after the mount, because the file exists only on the image
                // that is mounted there. The parent's copy of the variable is not touched.
                faultTarget = inodeOf(path);
                const QByteArray page(static_cast<qsizetype>(block), 'f');
                if (freeBlocks >= 0) {
                    // Reserve blocks, fill the rest (a big file, then one-block
                    // files for the last crumbs), then give back the reserve.
                    for (int i = 0; i < 64; ++i)
                        if (!writeBytes(QFile::decodeName(at(QStringLiteral("r%1").arg(i))), page))
                            return QStringLiteral("cannot reserve blocks");
                    const int fd = ::open(at(QStringLiteral("filler")).constData(),
                                          O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                    const QByteArray chunk(64 * 1024, 'f');
                    while (::write(fd, chunk.constData(), static_cast<size_t>(chunk.size())) > 0) {
                    }
                    ::close(fd);
                    // The big chunks leave a little space that is too small for them, and this
                    // loop takes it one block at a time. It ends with the first file that cannot
                    // be made or filled; the high count is just a stop.
                    for (int i = 0; i < 100000; ++i) {
                        const int c = ::open(at(QStringLiteral("c%1").arg(i)).constData(),
                                             O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                        const bool more = c >= 0 && ::write(c, page.constData(),
                                                            static_cast<size_t>(page.size())) ==
                                                        ssize_t(page.size());
                        if (c >= 0)
                            ::close(c);
                        if (!more)
                            break;
                    }
                    // Removing a reserve file gives back the one block of data it held. There are
                    // 64 of them, so a row cannot ask for more than that.
                    for (int i = 0; i < freeBlocks; ++i)
                        ::unlink(at(QStringLiteral("r%1").arg(i)).constData());
                    const int root = ::open(at(QString()).constData(), O_RDONLY | O_CLOEXEC);
                    ::syncfs(root);
                    struct statvfs vfs {};
                    ::fstatvfs(root, &vfs);
                    ::close(root);
                    // On ext2 the count must come out exactly, after a sync, or the numbers of
                    // landed bytes in the rows would not hold. For btrfs the free space is no such
                    // plain number, so it is not checked.
                    if (ext2 && vfs.f_bfree != static_cast<fsblkcnt_t>(freeBlocks))
                        return QStringLiteral("staging: %1 blocks free, not %2")
                            .arg(vfs.f_bfree)
                            .arg(freeBlocks);
                }
                // Count the new bytes past the old end that land before the
                // first failure.
                qint64 tail = 0;
                bool failed = false;
                fault::install();
                fault::pwrite = [&](int fd, const void* buffer, size_t count, off_t offset) {
                    const ssize_t n = ::pwrite(fd, buffer, count, offset);
                    // Adds up what the target accepts past its old end until the first failure.
                    // Writes that come later, or that put the old bytes back, lie outside the
                    // count.
                    if (kindOf(fd) == u"target" && offset >= old.size() && !failed) {
                        if (n > 0)
                            tail += n;
                        else
                            failed = true;
                    }
                    return n;
                };
                TestLines lines;
                lines.text = text;
                QString r = outcome([&] { lines.SaveToFile(path, TEncoding::ASCII()); });
                fault::clear();
                const QString backup = keptBackup(r);
                const QByteArray now = readBytes(path);
                if (now == old)
                    r += QStringLiteral(" | old content");
                else if (now == text.toLatin1())
                    r += QStringLiteral(" | new content");
                else
                    r += QStringLiteral(" | damaged (%1 bytes)").arg(now.size());
                if (!backup.isEmpty()) {
                    r += readBytes(backup) == old ? QStringLiteral(" | backup whole")
                                                  : QStringLiteral(" | backup damaged");
                    QFile::remove(backup);
                }
                QStringList hidden;
                // The files that filled the disk have no dot in front, so a hidden one can only
                // come from the save. The backup that the error names is allowed; anything else
                // was left behind.
                for (const QString& name : leftovers(mountPoint, {}))
                    if (name.startsWith(u'.') && (backup.isEmpty() || !backup.endsWith(name)))
                        hidden << name;
                if (!hidden.isEmpty())
                    r += QStringLiteral(" | left behind: ") + hidden.join(u' ');
                if (inPlace && readBytes(QFile::decodeName(at(QStringLiteral("g.txt")))) != now)
                    r += QStringLiteral(" | the other name differs");
                // The count is added to the text only when it is out of range, so the expected
                // result stays the same for all rows that pass.
                if (landedFrom >= 0 && (tail < landedFrom || tail > landedTo))
                    r += QStringLiteral(" | landed %1").arg(tail);
                return r;
            },
            false, 120);
        SKIP_IF_CHILD_SKIPPED(got);
        const QString failure = WriteErrorText + QStringLiteral(" | old content");
        const QString success = QStringLiteral("ok | new content");
        const QString noInode =
            createError(mountPoint + QStringLiteral("/f.txt"), SysErrorMessage(ENOSPC)) +
            QStringLiteral(" | old content");
        if (expected == u"fails") {
            // A full copy-on-write file system may not even make the
            // temporary file.
            if (inPlace || got != noInode)
                QCOMPARE(got, failure);
        } else if (expected == u"succeeds") {
            QCOMPARE(got, success);
        } else {
            // The third outcome allowed for "either": the restoring needed space that was not
            // there, and the backup is whole. Content that is damaged without such a backup is not
            // accepted in any row.
            const bool kept = got.startsWith(QLatin1String("EWriteError: Stream write error. The "
                                                           "previous content is kept in")) &&
                              got.endsWith(QLatin1String(" | backup whole"));
            QVERIFY2(got == failure || got == success || kept, qPrintable(got));
        }
    }

    void bindMountedFile()
    {
        // A file mounted onto another's name (as a container's /etc/hosts):
        // the rename is refused with EBUSY, the file is written in place.
        QTemporaryDir dir;
        const QString source = fixture(dir, "the mounted file", QStringLiteral("source.txt"));
        const QString target = fixture(dir, "under the mount", QStringLiteral("target.txt"));
        const QString got = runInChild([&]() -> QString {
            const QString why = LoopMount::EnterPrivateMountNamespace();
            if (!why.isEmpty())
                return QStringLiteral("SKIP ") + why;
            // The mount covers target.txt with source.txt in this namespace alone. A mount point
            // cannot be renamed over, so the save has to write into the mounted file.
            if (::mount(QFile::encodeName(source).constData(),
                        QFile::encodeName(target).constData(), nullptr, MS_BIND, nullptr) != 0)
                return QStringLiteral("SKIP cannot bind-mount a file: ") +
                       QString::fromLocal8Bit(std::strerror(errno));
            TestLines lines;
            lines.text = QStringLiteral("new");
            QString r = outcome([&] { lines.SaveToFile(target, TEncoding::ASCII()); });
            r += QStringLiteral(" | ") + QString::fromLatin1(readBytes(target));
            const QStringList extra =
                leftovers(dir.path(), {QStringLiteral("source.txt"), QStringLiteral("target.txt")});
            if (!extra.isEmpty())
                r += QStringLiteral(" | left behind: ") + extra.join(u' ');
            return r;
        });
        SKIP_IF_CHILD_SKIPPED(got);
        QCOMPARE(got, QStringLiteral("ok | new"));
        // Seen from the parent, where nothing is mounted: the new text went into the source file,
        // and the file under the mount was not touched.
        QCOMPARE(readBytes(source), QByteArrayLiteral("new")); // the mounted file itself
        QCOMPARE(readBytes(target), QByteArrayLiteral("under the mount"));
    }

    void linkRulesAreTheKernels_data()
    {
        QTest::addColumn<QString>("rule");
        QTest::newRow("link on a nosymfollow mount") << "nosymfollow";
        QTest::newRow("dangling link on a nosymfollow mount") << "nosymfollow-dangling";
        QTest::newRow("link planted by nobody in a sticky folder") << "protected";
    }

    void linkRulesAreTheKernels()
    {
        // The save follows links as the kernel does, so that the kernel's
        // rules refuse what they refuse; readlink would still read them.
        QFETCH(QString, rule);
        QTemporaryDir dir;
        QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
        const QString real = fixture(dir, "real content", QStringLiteral("real.txt"));
        const QString folder = dir.filePath(QStringLiteral("links"));
        QVERIFY(QDir().mkdir(folder));
        const QString link = folder + QStringLiteral("/link.txt");
        const QByteArray linkName = QFile::encodeName(link);
        const QByteArray pointsAt =
            QFile::encodeName(rule == u"nosymfollow-dangling" ? dir.filePath("new.txt") : real);
        // With this kernel setting a link in a sticky folder that everybody may write to is
        // followed only if it belongs to the user who follows it or to the owner of the folder.
        // Here nobody plants it in root's folder and root follows it.
        if (rule == u"protected") {
            QFile knob(QStringLiteral("/proc/sys/fs/protected_symlinks"));
            if (!knob.open(QIODevice::ReadOnly) || knob.readAll().trimmed() != "1")
                QSKIP(
                    "fs.protected_symlinks is off on this machine: the kernel follows such links");
            if (::geteuid() != 0)
                QSKIP("planting a link as another user needs root");
            QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 01777), 0);
            const QString planted = runInChild(
                [&] {
                    return ::symlink(pointsAt.constData(), linkName.constData()) == 0
                               ? QStringLiteral("ok")
                               : QStringLiteral("symlink failed");
                },
                true);
            SKIP_IF_CHILD_SKIPPED(planted);
            QCOMPARE(planted, QStringLiteral("ok"));
        } else {
            QCOMPARE(::symlink(pointsAt.constData(), linkName.constData()), 0);
        }
        const QString got = runInChild([&]() -> QString {
            if (rule != u"protected") {
                QString why = LoopMount::EnterPrivateMountNamespace();
                const QByteArray f = QFile::encodeName(folder);
                // Two steps are needed: a bind mount makes the folder a mount of its own, and the
                // flag is then added by a remount, because the first call ignores such flags.
                if (why.isEmpty() &&
                    (::mount(f.constData(), f.constData(), nullptr, MS_BIND, nullptr) != 0 ||
                     ::mount(nullptr, f.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_NOSYMFOLLOW,
                             nullptr) != 0))
                    why = QStringLiteral("cannot mount with nosymfollow: ") +
                          QString::fromLocal8Bit(std::strerror(errno));
                if (!why.isEmpty())
                    return QStringLiteral("SKIP ") + why;
            }
            // What the kernel says to following the link, and what the save does.
            char buf[PATH_MAX];
            // Reading the link works under both rules; what is refused is following it. A save
            // that resolved links by their text would get past the rule, and this line shows that
            // it could.
            if (::readlink(linkName.constData(), buf, sizeof buf) <= 0)
                return QStringLiteral("readlink failed");
            // Asks the kernel first, with the flags of a program that writes or creates a file.
            // The save must report the same error, so the expectation is measured on this machine
            // and compared with the fixed value below.
            const int fd = ::open(linkName.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            const int err = errno;
            if (fd >= 0) {
                ::close(fd);
                return QStringLiteral("the kernel followed the link");
            }
            TestLines lines;
            lines.text = QStringLiteral("new");
            return outcome([&] { lines.SaveToFile(link, TEncoding::ASCII()); }) +
                   QStringLiteral(" | kernel: ") + SysErrorMessage(err);
        });
        SKIP_IF_CHILD_SKIPPED(got);
        const int err = rule == u"protected" ? EACCES : ELOOP;
        QCOMPARE(got, createError(link, SysErrorMessage(err)) + QStringLiteral(" | kernel: ") +
                          SysErrorMessage(err));
        // The file that the link points to must be as it was. The two checks that follow make sure
        // that no file was created, not even the one a dangling link names.
        QCOMPARE(readBytes(real), QByteArrayLiteral("real content"));
        QCOMPARE(leftovers(dir.path(), {QStringLiteral("real.txt"), QStringLiteral("links")}),
                 QStringList());
        QCOMPARE(leftovers(folder, {QStringLiteral("link.txt")}), QStringList());
    }

    void longPath_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<QString>("kind");
        // PATH_MAX counts the closing zero byte, so PATH_MAX - 1 is the longest path the kernel
        // accepts in one call. A longer name beside the file could not be opened by its full path.
        for (int length : {4000, PATH_MAX - 1}) {
            for (const char* kind : {"new", "existing", "in place"})
                QTest::addRow("%d characters, %s", length, kind) << length << kind;
        }
    }

    void longPath()
    {
        // The temporary file's and the backup's names are longer than the
        // file's; only the folder's descriptor makes them reachable.
        QFETCH(int, length);
        QFETCH(QString, kind);
        QTemporaryDir dir;
        QString folder = dir.path();
        const QString name = QStringLiteral("f.txt");
        while (folder.size() + 1 + name.size() < length) {
            // What is left for letters after this folder's slash, the slash before the file name
            // and the name itself. Parts of at most 200 stay below the usual limit of 255 for one
            // name; the last part takes exactly what remains.
            const qsizetype room = length - folder.size() - 2 - name.size();
            const qsizetype part = std::min<qsizetype>(room, 200);
            if (part < 1)
                break;
            folder += u'/' + QString(part, QLatin1Char('d'));
        }
        const QString path = folder + u'/' + name;
        // If the remainder cannot be met exactly, the loop stops early, and this check says so
        // before the row tests another length than it claims.
        QCOMPARE(path.size(), length);
        QVERIFY(QDir().mkpath(folder));
        QStringList names{name};
        if (kind != u"new") {
            QVERIFY(writeBytes(path, "old content"));
            if (kind == u"in place") {
                // The second name in the same folder forces the save to write in place, so that
                // the long name of the backup is tried as well as that of the temporary file.
                QCOMPARE(::link(QFile::encodeName(path).constData(),
                                QFile::encodeName(folder + QStringLiteral("/g.txt")).constData()),
                         0);
                names << QStringLiteral("g.txt");
            }
        }
        const ino_t before = inodeOf(path);
        TestLines lines;
        lines.text = QStringLiteral("new");
        QCOMPARE(outcome([&] { lines.SaveToFile(path, TEncoding::ASCII()); }),
                 QStringLiteral("ok"));
        QCOMPARE(readBytes(path), QByteArrayLiteral("new"));
        if (kind == u"in place")
            QCOMPARE(inodeOf(path), before);
        QCOMPARE(leftovers(folder, names), QStringList());
    }
};

// Makes a main() that starts without a graphical application, so the tests run on a machine with
// no display.
QTEST_GUILESS_MAIN(tst_TextFileIO)
#include "tst_textfileio.moc"
