#include "BenchData.h"

#include "textfile/Encoding.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <chrono>
#include <cstring>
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
constexpr unsigned accentedCount = sizeof accentedLetters / sizeof accentedLetters[0] - 1;

qsizetype byteCost(Enc e, char16_t c)
{
    switch (e) {
    case Enc::ASCII:
        return 1;
    case Enc::UNICODE:
        return 2;
    case Enc::UTF8:
        return c < 0x80 ? 1 : 2;
    }
    return 1;
}

} // namespace

std::string Case::name() const
{
    const char* content_ = content == Content::AsciiOnly ? "ascii" : "accented";
    const char* breaks_ = breaks == Breaks::Lf ? "LF" : breaks == Breaks::CrLf ? "CRLF" : "nobreak";
    return std::string(encName(enc)) + "/" + content_ + "/" + breaks_ + "/" +
           std::to_string(megabytes) + "MB";
}

QString Case::fileName() const
{
    QString n = QString::fromStdString(name()).toLower();
    n.replace(QLatin1Char('/'), QLatin1Char('-'));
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

QString makeText(const Case& c)
{
    const qsizetype target = c.bytes();
    std::vector<char16_t> out;
    out.reserve(static_cast<size_t>(target) + 16);
    Rng rng(c.content == Content::Accented ? 0x5eed0002 : 0x5eed0001);

    qsizetype bytes = 0;
    qsizetype column = 0;
    qsizetype lineLength = 70 + rng.next(31); // 70..100, ~85 on average
    unsigned untilAccent = 10 + rng.next(11); // 10..20, ~15 on average
    unsigned wordLeft = 1 + rng.next(9);
    const auto put = [&](char16_t ch) {
        out.push_back(ch);
        bytes += byteCost(c.enc, ch);
    };
    while (bytes < target) {
        if (c.breaks != Breaks::None && column >= lineLength) {
            if (c.breaks == Breaks::CrLf)
                put(u'\r');
            put(u'\n');
            column = 0;
            lineLength = 70 + rng.next(31);
            wordLeft = 1 + rng.next(9);
            continue;
        }
        char16_t ch;
        if (wordLeft == 0) {
            ch = u' ';
            wordLeft = 1 + rng.next(9);
        } else {
            --wordLeft;
            ch = static_cast<char16_t>(u'a' + rng.next(26));
            if (c.content == Content::Accented && --untilAccent == 0) {
                ch = accentedLetters[rng.next(accentedCount)];
                untilAccent = 10 + rng.next(11);
            }
        }
        put(ch);
        ++column;
    }
    return QString(reinterpret_cast<const QChar*>(out.data()), static_cast<qsizetype>(out.size()));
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
        return QByteArray(reinterpret_cast<const char*>(text.constData()), text.size() * 2);
    case Enc::UTF8:
        return text.toUtf8();
    }
    return QByteArray();
}

QString dataDir()
{
    static const QString dir = [] {
        const QString fromEnv = qEnvironmentVariable("QUILLET_BENCH_DIR");
        if (!fromEnv.isEmpty()) {
            QDir().mkpath(fromEnv);
            return fromEnv;
        }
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
    if (QFile::exists(path))
        return path;
    const QByteArray bytes = preambleOf(c.enc) + encodeWithQt(c.enc, makeText(c));
    const QString partial = path + QStringLiteral(".part");
    QFile f(partial);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size() ||
        !f.flush())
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
    return fields.at(1).toLong() * (::sysconf(_SC_PAGESIZE) / 1024);
}

double copyAndSyncSeconds(const QString& source, const QString& target)
{
    const auto start = std::chrono::steady_clock::now();
    char cp[] = "cp";
    std::string a = QFile::encodeName(source).toStdString();
    std::string b = QFile::encodeName(target).toStdString();
    char* argv[] = {cp, a.data(), b.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) != 0)
        throw std::runtime_error("cannot start cp");
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("cp failed");
    const int fd = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0)
        throw std::runtime_error("cannot sync the copy");
    ::close(fd);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool resetPeakRss()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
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
