/*
 * Makes the reproducible texts and files the benchmarks run on, and the helpers that time and
 * weigh those runs. TextMaker draws a case's text from a generator seeded by the content kind and
 * stops once the encoded size is reached. makeText takes that text whole, while ensureFile pulls
 * it in pieces, encodes each with encodeWithQt and leaves the finished file in dataDir for later
 * calls. The rest talks to Linux and glibc directly: allocator policy, resident-set figures and a
 * timed cp. resetPeakRss has to run before the work whose peak peakRssSinceResetKiB reports.
 */
#include "BenchData.h"

#include "textfile/Encoding.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bench {

namespace {

// A small deterministic generator (64-bit LCG, high bits out).
class Rng {
  public:
    explicit Rng(quint64 seed) : FState(seed) {}
    // Returns 0..bound-1; bound must not be 0. The low bits of such a generator repeat after short
    // periods, so the shift keeps only the top 31 bits.
    unsigned next(unsigned bound)
    {
        FState = FState * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<unsigned>((FState >> 33) % bound);
    }

  private:
    quint64 FState;
};

constexpr char16_t accentedLetters[] = u"\u00e9\u00e8\u00e0\u00f9\u00e2\u00ea\u00ee\u00f4"
                                       u"\u00fb\u00e7\u00eb\u00ef\u00fc\u00f6\u00e4\u00f1";
// The -1 leaves out the literal's terminating null, which would otherwise be drawn as a letter.
constexpr unsigned accentedCount = sizeof accentedLetters / sizeof accentedLetters[0] - 1;

// Bytes one UTF-16 unit takes in the encoded file: U+00E9 costs 1 in ASCII (written as Latin-1), 2
// in UNICODE and 2 in UTF8. It must agree with encodeWithQt, or files miss their size. A surrogate
// half would be counted wrongly, but TextMaker makes none.
qsizetype byteCost(Enc e, char16_t c)
{
    switch (e) {
    case Enc::ASCII:
        return 1;
    case Enc::UNICODE:
        return 2;
    case Enc::UTF8:
        return c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
    }
    return 1;
}

} // namespace

std::string Case::name() const
{
    const char* content_ = content == Content::AsciiOnly ? "ascii"
                           : content == Content::Cjk     ? "cjk"
                                                         : "accented";
    const char* breaks_ = breaks == Breaks::Lf ? "LF" : breaks == Breaks::CrLf ? "CRLF" : "nobreak";
    return std::string(encName(enc)) + "/" + content_ + "/" + breaks_ + "/" +
           std::to_string(megabytes) + "MB";
}

QString Case::fileName() const
{
    QString n = QString::fromStdString(name()).toLower();
    n.replace(QLatin1Char('/'), QLatin1Char('-'));
    // Lowercasing also hit the size suffix, so it is put back: "UTF8/accented/LF/20MB" becomes
    // "utf8-accented-lf-20mb", then "utf8-accented-lf-20MB". No other part of a name contains
    // "mb".
    n.replace(QStringLiteral("mb"), QStringLiteral("MB"));
    return n + QStringLiteral(".txt");
}

const char* encName(Enc e)
{
    switch (e) {
    case Enc::ASCII:
        return "ASCII";
    case Enc::UNICODE:
        return "UNICODE";
    case Enc::UTF8:
        return "UTF8";
    }
    return "?";
}

TEncoding* encoding(Enc e)
{
    switch (e) {
    case Enc::ASCII:
        return TEncoding::ASCII();
    case Enc::UNICODE:
        return TEncoding::Unicode();
    case Enc::UTF8:
        return TEncoding::UTF8();
    }
    return nullptr;
}

namespace {

// CJK text as Chinese and Japanese prose looks: mostly ideographs, runs of
// hiragana and now and then katakana, phrases ended by CJK punctuation, a
// few ASCII digits (numbers, dates) and spaces.
constexpr char16_t cjkPunctuation[] = u"\u3001\u3001\u3001\u3002\u3002\uff0c\u300c\u300d\uff1f";
// Repeated marks in the array act as weights: U+3001 fills three of the nine places, so it is
// drawn a third of the time.
constexpr unsigned cjkPunctuationCount = sizeof cjkPunctuation / sizeof cjkPunctuation[0] - 1;

// The case's text, made a piece at a time: the pieces joined are the same
// text on every run.
class TextMaker {
  public:
    // The seed depends on the content alone, so cases that differ only in encoding or size share
    // the same text up to the end of the shorter one. The number and order of draws are part of
    // the result: adding or moving one changes every text after it.
    explicit TextMaker(const Case& c)
        : FCase(c), FTarget(c.bytes()), FRng(c.content == Content::Accented ? 0x5eed0002
                                             : c.content == Content::Cjk    ? 0x5eed0003
                                                                            : 0x5eed0001)
    {
        FLineLength = newLineLength();
        if (c.content == Content::Cjk) {
            FWordLeft = 3 + FRng.next(10);
        } else {
            FUntilAccent = 10 + FRng.next(11); // 10..20, ~15 on average
            FWordLeft = 1 + FRng.next(9);
        }
    }

    // Checked before each step, so the text may pass the target by up to two bytes, as when a
    // three-byte character starts one byte short of it.
    bool done() const { return FBytes >= FTarget; }

    // Appends about `units` more units of the text (a line break may add one
    // more), fewer when the text ends first.
    void append(std::vector<char16_t>& out, qsizetype units)
    {
        const std::size_t until = out.size() + static_cast<std::size_t>(units);
        while (!done() && out.size() < until) {
            if (FCase.breaks != Breaks::None && FColumn >= FLineLength) {
                // CR and LF go out in the same step, so neither the end of a piece nor the end of
                // the text can separate them.
                if (FCase.breaks == Breaks::CrLf)
                    put(out, u'\r');
                put(out, u'\n');
                FColumn = 0;
                FLineLength = newLineLength();
                // A fresh word or phrase starts with the line, so no line opens with the space or
                // punctuation mark that was due next.
                FWordLeft = FCase.content == Content::Cjk ? 3 + FRng.next(10) : 1 + FRng.next(9);
                continue;
            }
            put(out, FCase.content == Content::Cjk ? nextCjk() : nextLatin());
            ++FColumn;
        }
    }

  private:
    // Characters a line: 70..100 (~85) of Latin letters, 20..60 (~40) of
    // CJK characters.
    qsizetype newLineLength()
    {
        return FCase.content == Content::Cjk ? 20 + FRng.next(41) : 70 + FRng.next(31);
    }

    char16_t nextLatin()
    {
        if (FWordLeft == 0) {
            FWordLeft = 1 + FRng.next(9);
            return u' ';
        }
        --FWordLeft;
        char16_t ch = static_cast<char16_t>(u'a' + FRng.next(26));
        // Counts letters, not spaces: a counter of 12 gives eleven plain letters and then an
        // accented one. For AsciiOnly the first test fails and the counter stays untouched.
        if (FCase.content == Content::Accented && --FUntilAccent == 0) {
            ch = accentedLetters[FRng.next(accentedCount)];
            FUntilAccent = 10 + FRng.next(11);
        }
        return ch;
    }

    // A phrase of 3..12 characters, then a punctuation mark (or now and
    // then a space); inside it a number of 1..4 digits once in ~40
    // characters, hiragana in runs, katakana once in ~12.
    char16_t nextCjk()
    {
        // Digits still owed come first and do not use up FWordLeft, so a number lengthens its
        // phrase.
        if (FDigitsLeft > 0) {
            --FDigitsLeft;
            return static_cast<char16_t>(u'0' + FRng.next(10));
        }
        if (FWordLeft == 0) {
            FWordLeft = 3 + FRng.next(10);
            if (FRng.next(8) == 0)
                return u' ';
            return cjkPunctuation[FRng.next(cjkPunctuationCount)];
        }
        --FWordLeft;
        const unsigned pick = FRng.next(40);
        if (pick == 0) {
            // 0..3 digits still to come, which with the one returned here makes 1..4.
            FDigitsLeft = FRng.next(4);
            return static_cast<char16_t>(u'0' + FRng.next(10));
        }
        // Of the 40 picks, 1..3 give katakana, 4..15 hiragana and 16..39 ideographs. The ranges
        // end at U+30FA, U+3096 and U+9DFF, all below the surrogates and three bytes each in
        // UTF-8.
        if (pick <= 3)
            return static_cast<char16_t>(0x30A1 + FRng.next(0x5A)); // katakana
        if (pick <= 15)
            return static_cast<char16_t>(0x3041 + FRng.next(0x56)); // hiragana
        return static_cast<char16_t>(0x4E00 + FRng.next(0x5000));   // unified ideographs
    }

    // Every unit must go through here, since FBytes is what ends the text.
    void put(std::vector<char16_t>& out, char16_t ch)
    {
        out.push_back(ch);
        FBytes += byteCost(FCase.enc, ch);
    }

    // Members are initialised in this order, and newLineLength() in the constructor body needs
    // both FCase and FRng ready.
    const Case FCase;
    const qsizetype FTarget;
    Rng FRng;
    qsizetype FBytes = 0;
    qsizetype FColumn = 0;
    qsizetype FLineLength = 0;
    unsigned FUntilAccent = 0;
    unsigned FWordLeft = 0;
    unsigned FDigitsLeft = 0;
};

QString toQString(const std::vector<char16_t>& units)
{
    // Copies the units, so the caller may clear and refill its vector afterwards.
    return QString(reinterpret_cast<const QChar*>(units.data()),
                   static_cast<qsizetype>(units.size()));
}

} // namespace

QString makeText(const Case& c)
{
    std::vector<char16_t> out;
    // Sized to avoid regrowth: Latin text has at most one unit per byte, and CJK text averages at
    // least two bytes a unit in UNICODE and UTF8. The spare 16 cover the overshoot at the end.
    out.reserve(static_cast<size_t>(c.content == Content::Cjk ? c.bytes() / 2 : c.bytes()) + 16);
    TextMaker maker(c);
    // In effect no limit, so only done() ends the text; half the maximum leaves room for the
    // addition inside append.
    maker.append(out, std::numeric_limits<qsizetype>::max() / 2);
    return toQString(out);
}

QByteArray preambleOf(Enc e)
{
    switch (e) {
    case Enc::ASCII:
        return QByteArray();
    case Enc::UNICODE:
        return QByteArray("\xFF\xFE", 2);
    case Enc::UTF8:
        return QByteArray("\xEF\xBB\xBF", 3);
    }
    return QByteArray();
}

QByteArray encodeWithQt(Enc e, const QString& text)
{
    switch (e) {
    case Enc::ASCII:
        return text.toLatin1();
    case Enc::UNICODE:
        // Copies the units as they lie in memory, which is UTF-16 LE on a little-endian machine.
        return QByteArray(reinterpret_cast<const char*>(text.constData()), text.size() * 2);
    case Enc::UTF8:
        return text.toUtf8();
    }
    return QByteArray();
}

QString dataDir()
{
    // Settled on the first call, so later changes to the variable have no effect. A throw leaves
    // it unset and the next call tries again.
    static const QString dir = [] {
        const QString fromEnv = qEnvironmentVariable("QUILLET_BENCH_DIR");
        if (!fromEnv.isEmpty()) {
            QDir().mkpath(fromEnv);
            return fromEnv;
        }
        // Static so that the directory outlives this lambda; its destructor removes it at program
        // exit. A directory named by the variable is kept, and its files serve later runs.
        static QTemporaryDir temp(QDir::tempPath() + QStringLiteral("/quillet-bench-XXXXXX"));
        if (!temp.isValid())
            throw std::runtime_error("cannot create a temporary directory");
        return temp.path();
    }();
    return dir;
}

QString ensureFile(const Case& c)
{
    const QString path = dataDir() + QLatin1Char('/') + c.fileName();
    // An existing file is accepted by name alone. After a change to the generated text, files kept
    // in a lasting directory must be deleted to be made anew.
    if (QFile::exists(path))
        return path;
    // Written under another name and renamed when complete, so an interrupted run leaves only a
    // .part file, which the next run truncates.
    const QString partial = path + QStringLiteral(".part");
    QFile f(partial);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot write " + partial.toStdString());
    const auto writeAll = [&](const QByteArray& bytes) {
        if (f.write(bytes) != bytes.size())
            throw std::runtime_error("cannot write " + partial.toStdString());
    };
    // In pieces of 16 Mi units, so that a file of gigabytes never needs its
    // whole text in memory; every encoding here encodes a piece on its own
    // as it would in the whole (the texts have no surrogate pairs).
    writeAll(preambleOf(c.enc));
    TextMaker maker(c);
    std::vector<char16_t> piece;
    while (!maker.done()) {
        piece.clear();
        maker.append(piece, qsizetype(16) << 20);
        writeAll(encodeWithQt(c.enc, toQString(piece)));
    }
    // QFile buffers writes, so a full disk may show only here; it has to be caught before the
    // rename makes the file count as complete.
    if (!f.flush())
        throw std::runtime_error("cannot write " + partial.toStdString());
    f.close();
    if (!QFile::rename(partial, path))
        throw std::runtime_error("cannot rename " + partial.toStdString());
    return path;
}

QByteArray readWholeFile(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + name.toStdString() + ": " + std::strerror(errno));
    const off_t size = ::lseek(fd, 0, SEEK_END);
    ::lseek(fd, 0, SEEK_SET);
    QByteArray bytes(static_cast<qsizetype>(size), Qt::Uninitialized);
    qsizetype got = 0;
    // One read may return less than asked for, and Linux caps a single call just under 2 GiB, so
    // large files need several rounds.
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, static_cast<size_t>(bytes.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += n;
    }
    ::close(fd);
    bytes.truncate(got);
    return bytes;
}

void useFreshMemoryForLargeBuffers()
{
    // Setting the threshold by hand also stops glibc from adjusting it. The trim threshold below
    // lets the heap keep up to 256 MiB free at its top for reuse by smaller buffers.
    mallopt(M_MMAP_THRESHOLD, 8 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    // Transparent huge pages come and go with the kernel's free memory: a
    // figure that got them and a floor that did not differ by their fault
    // cost alone (seen: a 190 MB copy in 22 ms against 120 ms). Every fresh
    // page is then a 4 KiB page, for figure and floor alike.
    ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
}

long peakRssKiB()
{
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    // Linux gives ru_maxrss in KiB already.
    return ru.ru_maxrss;
}

long currentRssKiB()
{
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = f.readAll().split(' ');
    if (fields.size() < 2)
        return -1;
    // The second field counts resident pages: with 4096-byte pages, 2500 of them make 10000 KiB.
    return fields.at(1).toLong() * (::sysconf(_SC_PAGESIZE) / 1024);
}

double copyAndSyncSeconds(const QString& source, const QString& target)
{
    // The clock starts before the spawn, so starting the cp process is part of the figure.
    const auto start = std::chrono::steady_clock::now();
    char cp[] = "cp";
    std::string a = QFile::encodeName(source).toStdString();
    std::string b = QFile::encodeName(target).toStdString();
    char* argv[] = {cp, a.data(), b.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) != 0)
        throw std::runtime_error("cannot start cp");
    int status = 0;
    // A signal can interrupt the wait; without the retry, status would still be 0 and read as
    // success while cp was running.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("cp failed");
    // fsync works on the file, not on the descriptor's own writes, so a read-only descriptor also
    // flushes what cp wrote.
    const int fd = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0)
        throw std::runtime_error("cannot sync the copy");
    ::close(fd);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool resetPeakRss()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    // Writing 5 to clear_refs tells the kernel to set VmHWM back to the current resident set.
    return f.open(QIODevice::WriteOnly) && f.write("5") == 1;
}

long peakRssSinceResetKiB()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

} // namespace bench
