// Opening into and saving from the shown edit area, offscreen.
//
//   bench_memo [benchmark options]       the timed figures:
//     load/<case>          Lines()->LoadFromFile into a shown TMemo, to idle; its
//                          counter floor_ms: the same decoded text, setPlainText
//                          on a bare QPlainTextEdit, to idle, timed in turns
//     save/<case>          Lines()->SaveToFile from a TMemo holding the text
//     save-readout/<case>  the document's raw text read out
//     save-text/<case>     the edit area's text (read out, breaks as CR LF)
//     save-encode/<case>   GetBytes of that text
//   bench_memo --make <case>                  writes the case's file, prints its path
//   bench_memo --peak load|floor <case>       one load (or its floor) in this fresh
//                                             process; prints its memory as JSON
//
// A case is written as its name, e.g. UTF8/accented/LF/20MB.

#include "BenchData.h"
#include "BenchRegister.h"

#include "textfile/Encoding.h"
#include "textfile/LineBreaks.h"
#include "ui/Memo.h"

#include <benchmark/benchmark.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QFile>
#include <QPlainTextEdit>
#include <QTextDocument>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

using namespace bench;

namespace {

using Clock = std::chrono::steady_clock;

// Runs the event loop until nothing is left to do: posted events delivered,
// pending updates painted, so the visible part is laid out and drawn.
void waitIdle()
{
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    int quiet = 0;
    while (quiet < 2) {
        QCoreApplication::sendPostedEvents();
        if (dispatcher->processEvents(QEventLoop::AllEvents))
            quiet = 0;
        else
            ++quiet;
    }
}

template <class Edit> std::unique_ptr<Edit> shownEdit()
{
    auto edit = std::make_unique<Edit>();
    edit->resize(800, 600);
    edit->show();
    waitIdle();
    return edit;
}

// The file's text as the load decodes it (the chosen encoding's preamble
// skipped), for the floor.
QString decodedFile(const Case& c, const QString& path)
{
    const QByteArray bytes = readWholeFile(path);
    const qsizetype skip = bytes.startsWith(preambleOf(c.enc)) ? preambleOf(c.enc).size() : 0;
    return encoding(c.enc)->GetString(bytes, skip, bytes.size() - skip);
}

std::optional<Case> parseCase(const std::string& name)
{
    const QStringList parts = QString::fromStdString(name).split(QLatin1Char('/'));
    if (parts.size() != 4 || !parts[3].endsWith(QStringLiteral("MB")))
        return std::nullopt;
    Case c{};
    if (parts[0] == QStringLiteral("ASCII"))
        c.enc = Enc::ASCII;
    else if (parts[0] == QStringLiteral("UNICODE"))
        c.enc = Enc::UNICODE;
    else if (parts[0] == QStringLiteral("UTF8"))
        c.enc = Enc::UTF8;
    else
        return std::nullopt;
    if (parts[1] == QStringLiteral("ascii"))
        c.content = Content::AsciiOnly;
    else if (parts[1] == QStringLiteral("accented"))
        c.content = Content::Accented;
    else
        return std::nullopt;
    if (parts[2] == QStringLiteral("LF"))
        c.breaks = Breaks::Lf;
    else if (parts[2] == QStringLiteral("CRLF"))
        c.breaks = Breaks::CrLf;
    else if (parts[2] == QStringLiteral("nobreak"))
        c.breaks = Breaks::None;
    else
        return std::nullopt;
    bool ok = false;
    c.megabytes = parts[3].chopped(2).toInt(&ok);
    if (!ok || c.megabytes <= 0)
        return std::nullopt;
    return c;
}

// Stops the benchmark when the code measured gave a wrong result.
void expect(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("wrong result: ") + what);
}

// --- open ----------------------------------------------------------------------

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The load and its floor in turns, so that whatever else the machine does
// weighs on both alike: each iteration times one load (the figure) and one
// floor (the counter floor_ms), in alternating order, each into an emptied
// edit area.
void load(benchmark::State& state, Case c)
{
    const QString path = ensureFile(c);
    const QString decoded = decodedFile(c, path);
    auto memo = shownEdit<TMemo>();
    auto bare = shownEdit<QPlainTextEdit>();
    TEncoding* enc = encoding(c.enc);
    double floorSeconds = 0;
    bool floorFirst = false;
    for (auto _ : state) {
        double loadSeconds = 0;
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == floorFirst) {
                bare->setPlainText(QString());
                waitIdle();
                const auto start = Clock::now();
                bare->setPlainText(decoded);
                waitIdle();
                floorSeconds += secondsSince(start);
                bare->setPlainText(QString());
            } else {
                memo->setPlainText(QString());
                waitIdle();
                const auto start = Clock::now();
                memo->Lines()->LoadFromFile(path, enc);
                waitIdle();
                loadSeconds = secondsSince(start);
            }
        }
        floorFirst = !floorFirst;
        state.SetIterationTime(loadSeconds);
    }
    state.counters["floor_ms"] =
        benchmark::Counter(floorSeconds * 1000, benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(state.iterations() * QFile(path).size());
    expect(memo->Text() == NormalizeLineBreaks(decoded), "LoadFromFile");
}

// One load, or its floor, in a process of its own; ru_maxrss only grows, so
// each measurement needs a fresh process. Prints one JSON object.
int peakMode(const std::string& mode, const Case& c)
{
    const QString path = dataDir() + QLatin1Char('/') + c.fileName();
    if (!QFile::exists(path)) {
        std::fprintf(stderr, "bench_memo: %s is missing; run --make first\n", qPrintable(path));
        return 2;
    }
    std::unique_ptr<QPlainTextEdit> edit;
    if (mode == "load")
        edit = shownEdit<TMemo>();
    else
        edit = shownEdit<QPlainTextEdit>();
    const long rssBefore = currentRssKiB();
    const long peakBefore = peakRssKiB();
    const auto start = Clock::now();
    if (mode == "load") {
        static_cast<TMemo*>(edit.get())->Lines()->LoadFromFile(path, encoding(c.enc));
    } else {
        const QString text = decodedFile(c, path);
        edit->setPlainText(text);
    }
    waitIdle();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long peakAfter = peakRssKiB();
    std::printf("{\"mode\": \"%s\", \"case\": \"%s\", \"rss_before_kib\": %ld, "
                "\"peak_before_kib\": %ld, \"peak_after_kib\": %ld, \"seconds\": %.3f}\n",
                mode.c_str(), c.name().c_str(), rssBefore, peakBefore, peakAfter, seconds);
    return 0;
}

// --- save ----------------------------------------------------------------------

// A shown edit area holding the case's text with CR LF breaks, shared by the
// save benchmarks of one case; main releases it before the application goes.
std::string heldKey;
std::unique_ptr<TMemo> heldMemo;

TMemo& memoHolding(const Case& c)
{
    if (heldKey != c.name() || !heldMemo) {
        heldMemo.reset();
        heldMemo = shownEdit<TMemo>();
        heldMemo->setPlainText(makeText(c)); // the save cases have CR LF breaks or none
        waitIdle();
        heldKey = c.name();
    }
    return *heldMemo;
}

QString saveTarget()
{
    return dataDir() + QStringLiteral("/saved-from-memo.txt");
}

void save(benchmark::State& state, Case c)
{
    TMemo& memo = memoHolding(c);
    TEncoding* enc = encoding(c.enc);
    const QString target = saveTarget();
    memo.Lines()->SaveToFile(target, enc);
    for (auto _ : state)
        memo.Lines()->SaveToFile(target, enc);
    state.SetBytesProcessed(state.iterations() * QFile(target).size());
    expect(readWholeFile(target) == enc->GetPreamble() + enc->GetBytes(memo.Text()), "SaveToFile");
    QFile::remove(target);
}

void saveReadout(benchmark::State& state, Case c)
{
    TMemo& memo = memoHolding(c);
    for (auto _ : state) {
        QString raw = memo.document()->toRawText();
        benchmark::DoNotOptimize(raw.data());
    }
}

void saveText(benchmark::State& state, Case c)
{
    TMemo& memo = memoHolding(c);
    for (auto _ : state) {
        QString text = memo.Text();
        benchmark::DoNotOptimize(text.data());
    }
}

void saveEncode(benchmark::State& state, Case c)
{
    const QString text = memoHolding(c).Text();
    TEncoding* enc = encoding(c.enc);
    for (auto _ : state) {
        QByteArray bytes = enc->GetBytes(text);
        benchmark::DoNotOptimize(bytes.data());
    }
}

// --- the cases -------------------------------------------------------------------

template <class Fn>
benchmark::internal::Benchmark* registerOne(const std::string& name, Fn fn, const Case& c,
                                            bool slow, bool manual = false)
{
    benchmark::internal::Benchmark* b = RegisterFigure(name, fn, c, manual);
    // A load of 20 MB takes seconds: one or two runs are all the time allows.
    // One line of 20 MB is laid out whole: ten seconds and more per run.
    if (slow && (c.megabytes >= 100 || c.breaks == Breaks::None))
        b->Iterations(1);
    else if (slow && c.megabytes >= 20)
        b->Iterations(2);
    else if (c.megabytes >= 100)
        b->Iterations(3);
    else
        b->MinTime(0.2);
    return b;
}

void registerLoad(const Case& c)
{
    benchmark::internal::Benchmark* b = registerOne("load/" + c.name(), load, c, true, true);
    // Small loads are short enough to be shaken by whatever else the machine
    // does: the median of three repetitions.
    if (c.megabytes < 20)
        b->Repetitions(3)->ReportAggregatesOnly(true);
}

void registerSave(const Case& c)
{
    // The sync may wait for someone else's writes: the median of three.
    registerOne("save/" + c.name(), save, c, true)->Repetitions(3)->ReportAggregatesOnly(true);
    registerOne("save-readout/" + c.name(), saveReadout, c, false);
    registerOne("save-text/" + c.name(), saveText, c, false);
    registerOne("save-encode/" + c.name(), saveEncode, c, false);
}

void registerAll()
{
    constexpr Enc encs[] = {Enc::ASCII, Enc::UNICODE, Enc::UTF8};
    constexpr Content contents[] = {Content::AsciiOnly, Content::Accented};
    for (Enc e : encs)
        for (Content k : contents) {
            registerLoad(Case{e, k, Breaks::Lf, 1});
            registerLoad(Case{e, k, Breaks::CrLf, 1});
        }
    for (Enc e : encs)
        for (Content k : contents)
            registerLoad(Case{e, k, Breaks::Lf, 20});
    registerLoad(Case{Enc::UTF8, Content::Accented, Breaks::CrLf, 20});
    registerLoad(Case{Enc::UTF8, Content::Accented, Breaks::None, 20});
    registerLoad(Case{Enc::UTF8, Content::Accented, Breaks::Lf, 100});

    for (int mb : {1, 20, 100})
        registerSave(Case{Enc::UTF8, Content::Accented, Breaks::CrLf, mb});
    registerSave(Case{Enc::ASCII, Content::Accented, Breaks::CrLf, 20});
    registerSave(Case{Enc::UNICODE, Content::AsciiOnly, Breaks::CrLf, 20});
    registerSave(Case{Enc::UTF8, Content::Accented, Breaks::None, 20});
}

} // namespace

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    if (argc >= 3 && std::strcmp(argv[1], "--make") == 0) {
        const std::optional<Case> c = parseCase(argv[2]);
        if (!c) {
            std::fprintf(stderr, "bench_memo: bad case %s\n", argv[2]);
            return 2;
        }
        std::printf("%s\n", qPrintable(ensureFile(*c)));
        return 0;
    }

    QApplication app(argc, argv);
    if (argc >= 4 && std::strcmp(argv[1], "--peak") == 0) {
        const std::optional<Case> c = parseCase(argv[3]);
        const std::string mode = argv[2];
        if (!c || (mode != "load" && mode != "floor")) {
            std::fprintf(stderr, "usage: bench_memo --peak load|floor <case>\n");
            return 2;
        }
        try {
            return peakMode(mode, *c);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bench_memo: %s\n", e.what());
            return 1;
        }
    }

    useFreshMemoryForLargeBuffers();
    registerAll();
    const int rc = RunFigures(argc, argv);
    heldMemo.reset();
    return rc;
}
