// Opening and saving without the edit area: the raw read, decoding, line-break
// normalisation, encoding and writing, each beside the floor it is judged
// against. Every figure is "<step>/<case>", its floor "<step>-floor/<case>";
// bench/run-bench pairs them and prints the ratios.

#include "BenchData.h"
#include "BenchRegister.h"

#include "textfile/Encoding.h"
#include "textfile/LineBreaks.h"
#include "textfile/Stream.h"
#include "textfile/Strings.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <unistd.h>

using namespace bench;

namespace {

using Clock = std::chrono::steady_clock;

// The inputs of the case being measured; consecutive benchmarks share them,
// older ones are dropped so that at most a few cases are held at once.
struct Inputs {
    QString text;
    QByteArray bytes; // encodeWithQt(text), no preamble
};

const Inputs& inputsFor(const Case& c)
{
    static std::map<std::string, Inputs> cache;
    const std::string key = c.name();
    auto it = cache.find(key);
    if (it != cache.end())
        return it->second;
    if (cache.size() >= 2)
        cache.clear();
    Inputs in;
    in.text = makeText(c);
    in.bytes = encodeWithQt(c.enc, in.text);
    return cache.emplace(key, std::move(in)).first->second;
}

// The text as the edit area holds it: the save cases are generated with CR LF
// breaks (or none), so no code under test shapes their input.
QString crlfText(const Case& c)
{
    if (c.breaks == Breaks::Lf)
        throw std::logic_error("a save case needs CR LF breaks or none");
    return inputsFor(c).text;
}

void setBytes(benchmark::State& state, qsizetype perIteration)
{
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(perIteration));
}

// --- open: raw read ------------------------------------------------------------

// What the load does before decoding: open, size, one buffer, read it whole.
void readWithStream(benchmark::State& state, Case c)
{
    const QString path = ensureFile(c);
    qsizetype size = 0;
    for (auto _ : state) {
        TFileStream stream(path, fmOpenRead | fmShareDenyWrite);
        const qint64 count = stream.Size() - stream.Position();
        QByteArray buffer(static_cast<qsizetype>(count), Qt::Uninitialized);
        const qint64 got = stream.Read(buffer.data(), count);
        benchmark::DoNotOptimize(buffer.data());
        size = static_cast<qsizetype>(got);
    }
    setBytes(state, size);
}

void readFloor(benchmark::State& state, Case c)
{
    const QString path = ensureFile(c);
    qsizetype size = 0;
    for (auto _ : state) {
        QByteArray bytes = readWholeFile(path);
        benchmark::DoNotOptimize(bytes.data());
        size = bytes.size();
    }
    setBytes(state, size);
}

// --- open: decoding ------------------------------------------------------------

// Stops the benchmark before it measures a conversion that gives a wrong result.
void expect(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("wrong result: ") + what);
}

void decode(benchmark::State& state, Case c)
{
    const QByteArray& bytes = inputsFor(c).bytes;
    TEncoding* enc = encoding(c.enc);
    {
        QString expected = inputsFor(c).text;
        if (c.enc == Enc::ASCII) // bytes 80..FF decode as U+FFFD
            for (QChar& ch : expected)
                if (ch.unicode() >= 0x80)
                    ch = QChar(0xFFFD);
        expect(enc->GetString(bytes, 0, bytes.size()) == expected, "GetString");
    }
    for (auto _ : state) {
        QString text = enc->GetString(bytes, 0, bytes.size());
        benchmark::DoNotOptimize(text.data());
    }
    setBytes(state, bytes.size());
}

// A widening copy of the same bytes (UNICODE: a plain copy of the units).
void decodeFloor(benchmark::State& state, Case c)
{
    const QByteArray& bytes = inputsFor(c).bytes;
    for (auto _ : state) {
        QString text =
            c.enc == Enc::UNICODE
                ? QString(reinterpret_cast<const QChar*>(bytes.constData()), bytes.size() / 2)
                : QString::fromLatin1(bytes);
        benchmark::DoNotOptimize(text.data());
    }
    setBytes(state, bytes.size());
}

// --- open: line breaks -----------------------------------------------------------

void normalise(benchmark::State& state, Case c)
{
    const QString& text = inputsFor(c).text;
    expect(NormalizeLineBreaks(text).size() ==
               text.size() + (c.breaks == Breaks::Lf ? text.count(u'\n') : 0),
           "NormalizeLineBreaks");
    for (auto _ : state) {
        QString out = NormalizeLineBreaks(text);
        benchmark::DoNotOptimize(out.constData());
    }
    setBytes(state, text.size() * 2);
}

// A plain copy of the decoded string into new memory.
void normaliseFloor(benchmark::State& state, Case c)
{
    const QString& text = inputsFor(c).text;
    for (auto _ : state) {
        QString out(text.constData(), text.size());
        benchmark::DoNotOptimize(out.data());
    }
    setBytes(state, text.size() * 2);
}

// --- save: encoding --------------------------------------------------------------

void encode(benchmark::State& state, Case c)
{
    const QString text = crlfText(c);
    TEncoding* enc = encoding(c.enc);
    {
        const QByteArray once = enc->GetBytes(text);
        if (c.enc == Enc::ASCII && c.content == Content::Accented)
            expect(once.size() == text.size(), "GetBytes");
        else
            expect(once == encodeWithQt(c.enc, text), "GetBytes");
    }
    qsizetype size = 0;
    for (auto _ : state) {
        QByteArray bytes = enc->GetBytes(text);
        benchmark::DoNotOptimize(bytes.data());
        size = bytes.size();
    }
    setBytes(state, size);
}

// A narrowing copy into new memory (UNICODE: a plain copy of the units).
void encodeFloor(benchmark::State& state, Case c)
{
    const QString text = crlfText(c);
    qsizetype size = 0;
    for (auto _ : state) {
        QByteArray bytes =
            c.enc == Enc::UNICODE
                ? QByteArray(reinterpret_cast<const char*>(text.constData()), text.size() * 2)
                : text.toLatin1();
        benchmark::DoNotOptimize(bytes.data());
        size = bytes.size();
    }
    setBytes(state, size);
}

// --- save: writing ---------------------------------------------------------------

// An encoding that hands out bytes encoded beforehand, whatever the text; the
// time its copy takes is kept so that the write can be timed without it.
class PreEncoded : public TEncoding {
  public:
    PreEncoded(QByteArray preamble, QByteArray bytes)
        : FPreamble(std::move(preamble)), FBytes(std::move(bytes))
    {
    }

    TBytes GetPreamble() const override { return FPreamble; }
    int CodePage() const override { return 0; }
    qsizetype GetCharCount(const char*, qsizetype) const override { return 0; }
    qsizetype GetChars(const char*, qsizetype, char16_t*, qsizetype) const override { return 0; }
    qsizetype GetByteCount(const char16_t*, qsizetype) const override { return FBytes.size(); }
    qsizetype GetBytes(const char16_t*, qsizetype, char* bytes, qsizetype byteCount) const override
    {
        const auto start = Clock::now();
        const qsizetype n = std::min(byteCount, FBytes.size());
        std::memcpy(bytes, FBytes.constData(), static_cast<size_t>(n));
        FCopySeconds += std::chrono::duration<double>(Clock::now() - start).count();
        return n;
    }
    using TEncoding::GetBytes;

    double takeCopySeconds()
    {
        const double s = FCopySeconds;
        FCopySeconds = 0;
        return s;
    }

  private:
    QByteArray FPreamble;
    QByteArray FBytes;
    mutable double FCopySeconds = 0;
};

// A list whose text is one letter: the encoding above ignores it anyway.
class OneLetter : public TStrings {
  public:
    qsizetype Count() const override { return 1; }
    QString Strings(qsizetype) const override { return QStringLiteral("x"); }
    TObject* Objects(qsizetype) const override { return nullptr; }
    qsizetype AddObject(const QString&, TObject*) override { return 0; }
    void Clear() override {}

  protected:
    QString GetTextStr() const override { return QStringLiteral("x"); }
};

QString writeDir()
{
    const QString dir = dataDir() + QStringLiteral("/write");
    QDir().mkpath(dir);
    return dir;
}

// SaveToFile's writing: preamble, bytes, sync, permissions, rename, directory
// sync, over an existing file as a repeated save does.
void write(benchmark::State& state, Case c)
{
    PreEncoded enc(preambleOf(c.enc), encoding(c.enc)->GetBytes(crlfText(c)));
    OneLetter lines;
    const QString target = writeDir() + QStringLiteral("/saved.txt");
    lines.SaveToFile(target, &enc);
    enc.takeCopySeconds();
    for (auto _ : state) {
        const auto start = Clock::now();
        lines.SaveToFile(target, &enc);
        const double all = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(all - enc.takeCopySeconds());
    }
    setBytes(state, QFile(target).size());
    expect(readWholeFile(target) == enc.GetPreamble() + encoding(c.enc)->GetBytes(crlfText(c)),
           "SaveToFile");
    QFile::remove(target);
}

// `cp` of a file of the same bytes over an existing copy, then an fsync of it.
void writeFloor(benchmark::State& state, Case c)
{
    const QByteArray content = preambleOf(c.enc) + encoding(c.enc)->GetBytes(crlfText(c));
    const QString source = writeDir() + QStringLiteral("/source.txt");
    const QString target = writeDir() + QStringLiteral("/copy.txt");
    {
        QFile f(source);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            f.write(content) != content.size())
            throw std::runtime_error("cannot write the source of cp");
    }
    copyAndSyncSeconds(source, target);
    for (auto _ : state)
        state.SetIterationTime(copyAndSyncSeconds(source, target));
    setBytes(state, content.size());
    QFile::remove(source);
    QFile::remove(target);
}

// --- the cases -------------------------------------------------------------------

constexpr Enc allEncs[] = {Enc::ASCII, Enc::UNICODE, Enc::UTF8};
constexpr Content allContents[] = {Content::AsciiOnly, Content::Accented};
constexpr int sizes[] = {1, 20, 100};

template <class Fn> void registerOne(const std::string& name, Fn fn, const Case& c, bool manual)
{
    benchmark::internal::Benchmark* b = RegisterFigure(name, fn, c, manual);
    // Large cases are bound by page faults and the disk: a few runs are enough.
    if (c.megabytes >= 100)
        b->Iterations(manual ? 2 : 4);
    else if (c.megabytes >= 20)
        b->MinTime(0.2);
    else
        b->MinTime(0.1);
    // A sync now and then waits for someone else's writes: the median of a
    // few repetitions keeps one such wait from deciding the figure.
    if (manual)
        b->Repetitions(3)->ReportAggregatesOnly(true);
}

template <class Fn, class Floor>
void registerPair(const char* step, Fn fn, Floor floor, const Case& c, bool manual = false)
{
    registerOne(std::string(step) + "/" + c.name(), fn, c, manual);
    registerOne(std::string(step) + "-floor/" + c.name(), floor, c, manual);
}

void registerAll()
{
    for (int mb : sizes)
        registerPair("read", readWithStream, readFloor,
                     Case{Enc::UTF8, Content::Accented, Breaks::Lf, mb});

    // Decoding and normalising take what a file holds: LF breaks here, or none.
    for (Enc e : allEncs)
        for (Content k : allContents) {
            for (int mb : sizes)
                registerPair("decode", decode, decodeFloor, Case{e, k, Breaks::Lf, mb});
            registerPair("decode", decode, decodeFloor, Case{e, k, Breaks::None, 20});
        }
    for (Content k : allContents) {
        for (int mb : sizes)
            registerPair("normalise", normalise, normaliseFloor,
                         Case{Enc::UTF8, k, Breaks::Lf, mb});
        registerPair("normalise", normalise, normaliseFloor, Case{Enc::UTF8, k, Breaks::CrLf, 20});
        registerPair("normalise", normalise, normaliseFloor, Case{Enc::UTF8, k, Breaks::None, 20});
    }

    // Encoding and writing take what the edit area holds: CR LF breaks, or none.
    for (Enc e : allEncs)
        for (Content k : allContents) {
            for (int mb : sizes)
                registerPair("encode", encode, encodeFloor, Case{e, k, Breaks::CrLf, mb});
            registerPair("encode", encode, encodeFloor, Case{e, k, Breaks::None, 20});
        }
    for (Enc e : allEncs) {
        for (int mb : sizes)
            registerPair("write", write, writeFloor, Case{e, Content::Accented, Breaks::CrLf, mb},
                         true);
        registerPair("write", write, writeFloor, Case{e, Content::AsciiOnly, Breaks::CrLf, 20},
                     true);
        registerPair("write", write, writeFloor, Case{e, Content::Accented, Breaks::None, 20},
                     true);
    }
}

} // namespace

int main(int argc, char** argv)
{
    useFreshMemoryForLargeBuffers();
    registerAll();
    return RunFigures(argc, argv);
}
