// Opening into, editing in and saving from the shown edit area, offscreen.
//
//   bench_memo [benchmark options]       the timed figures:
//     load/<case>          Lines()->LoadFromFile into a shown TMemo, to idle; its
//                          counter floor_ms: the text pipeline alone (read,
//                          decode, line breaks made CR LF, no widget), timed in
//                          turns with it
//     qplaintextedit/<case> the same decoded text, setPlainText on a bare
//                          QPlainTextEdit, to idle: the load's reference in a
//                          stock Qt text control
//     type-start|type-middle|type-end/<case>, ctrl-end/<case>,
//     pagedown20/<case>, resize/<case>, and type-middle, ctrl-end, resize on
//     <case>/256000units, the first 256,000 units of a case without breaks;
//     ctrl-end-cold/<case>/256000units: Ctrl+End from the start with every
//                          layout forgotten first; resize-at-end/<case>/256000units:
//                          a resize with the view at the text's end;
//     type-middle/UTF8/mixed-direction/nobreak/256000units: typing in the
//                          middle of 256,000 units of Arabic with Latin words
//                          and numbers;
//     settext/<case>/256000units: opening that text (SetText, to idle)
//                          one action on the shown edit area holding the case's
//                          text, with its repaint; "<action>-floor/<case>": the
//                          same action on 1 KB of the same kind of text; the
//                          counter exact_ms: to the exact wrap shown where the
//                          action showed a provisional one first
//     key-start|key-middle|key-end/<case>
//                          one keystroke with its repaint in the first 1000
//                          units of the case's text, the edit area 1000 px
//                          tall, the caret at the start, middle or end; its
//                          counter floor_ms: the same keystroke in a bare
//                          QPlainTextEdit of the same size and text, timed in
//                          turns with it; layouts_per_key: segment layouts
//                          built per keystroke, the repaint's included
//     idle/<case>          CPU time over 5 s of an idle, focused edit area with
//                          its caret blinking; idle-floor: the same, empty
//     readout/<case>       the whole text read out (what a save encodes);
//                          readout-floor: a plain copy of as many code units
//     save/<case>          Lines()->SaveToFile from a TMemo holding the text
//     save-encode/<case>   GetBytes of that text
//     save-vs-cp/<case>    the same save; its counter floor_ms: `cp` of a file
//                          of the same bytes plus an fsync of the copy, timed
//                          in turns with it
//   bench_memo --large [benchmark options]   only the open of a file of gigabytes,
//     open/UTF8/ascii/LF/4000MB: the whole open into the shown TMemo, to idle;
//                          its counter floor_ms: the file read on as many
//                          threads into fresh memory and checked to be ASCII,
//                          timed in turns with it (never held beside the text)
//   bench_memo --make <case>                  writes the case's file, prints its path
//   bench_memo --peak load|floor <case>       one load (or the bare pipeline) in
//                                             this fresh process; prints its
//                                             memory as JSON
//   bench_memo --peak save <case>             the same for one save of the
//                                             case's text, set beforehand
//
// A case is written as its name, e.g. UTF8/accented/LF/20MB.

#include "BenchData.h"
#include "BenchRegister.h"

#include "textfile/Chunks.h"
#include "textfile/Encoding.h"
#include "textfile/LineBreaks.h"
#include "ui/Memo.h"

#include <benchmark/benchmark.h>

#include <QAbstractEventDispatcher>
#include <QAccessible>
#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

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

// The edit area at its designed size, as the window first shows it.
constexpr int ShownWidth = 401;
constexpr int ShownHeight = 297;

template <class Edit> std::unique_ptr<Edit> shownEdit()
{
    auto edit = std::make_unique<Edit>();
    edit->resize(ShownWidth, ShownHeight);
    edit->show();
    waitIdle();
    return edit;
}

// A string list that keeps what a load hands it and nothing else: loading
// into it is the text pipeline alone, exactly as the edit area's load runs
// it (read, decode with CR LF, on as many threads), without the edit area.
class LoadedText : public TStringList {
  public:
    QString text;

  protected:
    void SetLoadedTextStr(QString Value) override { text = std::move(Value); }
};

// The text pipeline alone: what the load does without the edit area.
QString pipeline(const Case& c, const QString& path)
{
    LoadedText list;
    list.LoadFromFile(path, encoding(c.enc));
    return std::move(list.text);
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
    else if (parts[1] == QStringLiteral("cjk"))
        c.content = Content::Cjk;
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

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// --- open ----------------------------------------------------------------------

// The load and its floor in turns, so that whatever else the machine does
// weighs on both alike: each iteration times one load (the figure) and one
// run of the pipeline alone (the counter floor_ms), in alternating order.
void load(benchmark::State& state, Case c)
{
    const QString path = ensureFile(c);
    auto memo = shownEdit<TMemo>();
    TEncoding* enc = encoding(c.enc);
    // One untimed turn of each first: the figures are of the steady state,
    // not of the first call's lazy set-up (glyph caches, thread stacks).
    memo->Lines()->LoadFromFile(path, enc);
    waitIdle();
    benchmark::DoNotOptimize(pipeline(c, path).data());
    double floorSeconds = 0;
    bool floorFirst = false;
    for (auto _ : state) {
        double loadSeconds = 0;
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == floorFirst) {
                const auto start = Clock::now();
                QString text = pipeline(c, path);
                benchmark::DoNotOptimize(text.data());
                floorSeconds += secondsSince(start);
            } else {
                memo->SetText(QString());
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
    expect(memo->Buffer().equals(pipeline(c, path)), "LoadFromFile");
}

// Runs `slice(k)` for every k below `threads`, each on a thread of its own
// (slice 0 on this one).
void onThreads(int threads, const std::function<void(int)>& slice)
{
    std::vector<std::thread> helpers;
    for (int k = 1; k < threads; ++k)
        helpers.emplace_back(slice, k);
    slice(0);
    for (std::thread& t : helpers)
        t.join();
}

// A widening copy of the bytes into fresh memory on `threads` threads, each
// its own slice (UNICODE: a plain copy of the units): what an open on as
// many threads cannot beat.
QString parallelWiden(const QByteArray& bytes, bool unicode, int threads)
{
    const qsizetype units = unicode ? bytes.size() / 2 : bytes.size();
    QString text(units, Qt::Uninitialized);
    char16_t* out = reinterpret_cast<char16_t*>(text.data());
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.constData());
    const auto slice = [&](int k) {
        const qsizetype from = units / threads * k;
        const qsizetype to = k + 1 == threads ? units : units / threads * (k + 1);
        if (unicode)
            std::memcpy(out + from, in + 2 * from, static_cast<size_t>(to - from) * 2);
        else
            for (qsizetype i = from; i < to; ++i)
                out[i] = in[i];
    };
    onThreads(threads, slice);
    return text;
}

// One open of `path` into `memo`, emptied first: LoadFromFile to idle, in
// seconds. What the emptied text leaves free in the allocator's arenas (the
// load's blocks are smaller than the 8 MiB from which memory is always
// fresh) goes back to the system first, so that every open pays for fresh
// pages as a program's first open does.
double timedOpen(TMemo& memo, const QString& path, TEncoding* enc)
{
    memo.SetText(QString());
    waitIdle();
    ::malloc_trim(0);
    const auto start = Clock::now();
    memo.Lines()->LoadFromFile(path, enc);
    waitIdle();
    return secondsSince(start);
}

// The whole open of the case's file into `memo` (the figure) against
// `floorTurn`, one run of a baseline that returns its seconds (the counter
// floor_ms), in alternating turns, after an untimed first turn of each.
void openAgainst(benchmark::State& state, const Case& c, TMemo& memo,
                 const std::function<double()>& floorTurn)
{
    const QString path = ensureFile(c);
    TEncoding* enc = encoding(c.enc);
    timedOpen(memo, path, enc);
    floorTurn();
    double floorSeconds = 0;
    bool floorFirst = false;
    for (auto _ : state) {
        double openSeconds = 0;
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) != floorFirst)
                openSeconds = timedOpen(memo, path, enc);
            else
                floorSeconds += floorTurn();
        }
        floorFirst = !floorFirst;
        state.SetIterationTime(openSeconds);
    }
    state.counters["floor_ms"] =
        benchmark::Counter(floorSeconds * 1000, benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(state.iterations() * QFile(path).size());
}

// The whole open into the shown edit area (the figure) against a baseline
// in alternating turns (the counter floor_ms): a parallel widening copy of
// the file's bytes on as many threads as the open uses, or (oneThread) the
// same open on one thread.
void open(benchmark::State& state, Case c, bool againstOneThread)
{
    const QString path = ensureFile(c);
    const QByteArray bytes = readWholeFile(path).mid(preambleOf(c.enc).size());
    const int threads = chunkCountFor(bytes.size());
    auto memo = shownEdit<TMemo>();
    TEncoding* enc = encoding(c.enc);
    openAgainst(state, c, *memo, [&] {
        if (againstOneThread) {
            TSplitting one = splitting();
            one.threshold = std::numeric_limits<qsizetype>::max();
            const TSplitting saved = splitting();
            setSplitting(one);
            const double seconds = timedOpen(*memo, path, enc);
            setSplitting(saved);
            return seconds;
        }
        const auto start = Clock::now();
        QString text = parallelWiden(bytes, c.enc == Enc::UNICODE, threads);
        benchmark::DoNotOptimize(text.data());
        return secondsSince(start);
    });
    state.counters["threads"] = threads;
    expect(memo->Buffer().equals(pipeline(c, path)), "LoadFromFile");
}

// --- open: a file of gigabytes ---------------------------------------------------

// About 4 GB of ASCII-range lines: past 2 GiB, in a store of one byte a unit.
const Case LargeOpenCase{Enc::UTF8, Content::AsciiOnly, Breaks::Lf, 4000};

// The file read into one buffer of fresh memory on `threads` threads, each
// its own slice in steps of 4 MiB, each step checked to be ASCII after the
// encoding's preamble: what the open of an ASCII-range file into a store of
// one byte a unit cannot beat. Throws std::runtime_error (a read error, a
// byte that is not ASCII).
QByteArray parallelReadAndValidate(const QString& path, const QByteArray& preamble, int threads)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + name.toStdString());
    const qsizetype size = static_cast<qsizetype>(::lseek(fd, 0, SEEK_END));
    QByteArray bytes(size, Qt::Uninitialized);
    std::vector<char> failed(static_cast<std::size_t>(threads), 0);
    const auto slice = [&](int k) {
        const qsizetype from = size / threads * k;
        const qsizetype to = k + 1 == threads ? size : size / threads * (k + 1);
        constexpr qsizetype Step = qsizetype(4) << 20;
        unsigned char high = 0;
        for (qsizetype at = from; at < to;) {
            const ssize_t got =
                ::pread(fd, bytes.data() + at, static_cast<size_t>(std::min(Step, to - at)), at);
            if (got <= 0) {
                failed[static_cast<std::size_t>(k)] = 1;
                return;
            }
            const auto* b = reinterpret_cast<const unsigned char*>(bytes.constData());
            for (qsizetype i = std::max(at, preamble.size()); i < at + got; ++i)
                high |= b[i];
            at += got;
        }
        failed[static_cast<std::size_t>(k)] = (high & 0x80) != 0 ? 1 : 0;
    };
    onThreads(threads, slice);
    ::close(fd);
    if (std::find(failed.begin(), failed.end(), 1) != failed.end() || !bytes.startsWith(preamble))
        throw std::runtime_error("the file did not read back as ASCII text");
    return bytes;
}

// Unless `memo` is empty: that it holds `length` units.
void expectLength(const TMemo& memo, qsizetype length)
{
    if (memo.Buffer().length() != 0)
        expect(memo.Buffer().length() == length, "LoadFromFile");
}

// The whole open of an ASCII-range file of gigabytes into the shown edit
// area against its parallel read-and-validate, in turns: the file's bytes
// are never held beside the open's text.
void openLarge(benchmark::State& state, Case c)
{
    if (c.content != Content::AsciiOnly || c.breaks != Breaks::Lf)
        throw std::logic_error("a large open case is ASCII-range text with LF breaks");
    const QString path = ensureFile(c);
    const QByteArray preamble = preambleOf(c.enc);
    const int threads = chunkCountFor(QFile(path).size());
    qsizetype expectedLength = 0;
    {
        const QByteArray bytes = parallelReadAndValidate(path, preamble, threads);
        expectedLength = bytes.size() - preamble.size() + bytes.count('\n');
    }
    auto memo = shownEdit<TMemo>();
    openAgainst(state, c, *memo, [&] {
        // The floor's buffer never beside the open's text: the open's text
        // is checked (every LF became CR LF) and let go first.
        expectLength(*memo, expectedLength);
        memo->SetText(QString());
        waitIdle();
        const auto start = Clock::now();
        QByteArray bytes = parallelReadAndValidate(path, preamble, threads);
        benchmark::DoNotOptimize(bytes.data());
        const double seconds = secondsSince(start);
        bytes = QByteArray();
        return seconds;
    });
    state.counters["threads"] = threads;
    expectLength(*memo, expectedLength);
}

// A bare QPlainTextEdit given the same text, to idle: how a stock Qt text
// control loads it, for reference.
void qplaintextedit(benchmark::State& state, Case c)
{
    const QString path = ensureFile(c);
    const QString text = pipeline(c, path);
    auto edit = shownEdit<QPlainTextEdit>();
    for (auto _ : state) {
        edit->setPlainText(QString());
        waitIdle();
        const auto start = Clock::now();
        edit->setPlainText(text);
        waitIdle();
        state.SetIterationTime(secondsSince(start));
    }
}

// One load, or the pipeline alone, in a process of its own; ru_maxrss only
// grows, so each measurement needs a fresh process. Prints one JSON object.
// One save of the case's text, set beforehand, in a process of its own: the
// resident set before it and the peak during it. Prints one JSON object.
int savePeakMode(const Case& c)
{
    useFreshMemoryForLargeBuffers();
    auto memo = shownEdit<TMemo>();
    memo->SetText(NormalizeLineBreaks(makeText(c)));
    waitIdle();
    const QString target = dataDir() + QStringLiteral("/peak-save.txt");
    const long rssBefore = currentRssKiB();
    if (!resetPeakRss()) {
        std::fprintf(stderr, "bench_memo: the peak resident set cannot be reset\n");
        return 1;
    }
    const auto start = Clock::now();
    memo->Lines()->SaveToFile(target, encoding(c.enc));
    const double seconds = secondsSince(start);
    const long peak = peakRssSinceResetKiB();
    QFile::remove(target);
    std::printf("{\"mode\": \"save\", \"case\": \"%s\", \"rss_before_kib\": %ld, "
                "\"peak_after_kib\": %ld, \"text_units\": %lld, \"seconds\": %.3f}\n",
                c.name().c_str(), rssBefore, peak, static_cast<long long>(memo->Buffer().length()),
                seconds);
    return 0;
}

int peakMode(const std::string& mode, const Case& c)
{
    const QString path = dataDir() + QLatin1Char('/') + c.fileName();
    if (!QFile::exists(path)) {
        std::fprintf(stderr, "bench_memo: %s is missing; run --make first\n", qPrintable(path));
        return 2;
    }
    auto memo = shownEdit<TMemo>();
    const long rssBefore = currentRssKiB();
    const long peakBefore = peakRssKiB();
    const auto start = Clock::now();
    qsizetype units = 0;
    if (mode == "load") {
        memo->Lines()->LoadFromFile(path, encoding(c.enc));
        waitIdle();
        units = memo->Buffer().length();
    } else {
        const QString text = pipeline(c, path);
        units = text.size();
    }
    const double seconds = secondsSince(start);
    const long peakAfter = peakRssKiB();
    const long rssAfter = currentRssKiB();
    std::printf("{\"mode\": \"%s\", \"case\": \"%s\", \"rss_before_kib\": %ld, "
                "\"peak_before_kib\": %ld, \"peak_after_kib\": %ld, \"rss_after_kib\": %ld, "
                "\"text_units\": %lld, \"accessibility\": %s, \"seconds\": %.3f}\n",
                mode.c_str(), c.name().c_str(), rssBefore, peakBefore, peakAfter, rssAfter,
                static_cast<long long>(units), QAccessible::isActive() ? "true" : "false", seconds);
    return 0;
}

// --- editing ---------------------------------------------------------------------

// Shown edit areas holding a case's text, shared by the benchmarks of one
// case; main releases them before the application goes.
std::map<std::string, std::unique_ptr<TMemo>> heldMemos;

TMemo& memoHolding(const std::string& key, const std::function<QString()>& text)
{
    auto& held = heldMemos[key];
    if (!held) {
        if (heldMemos.size() > 3) {
            // Only the last few cases stay: a 100 MB text is large.
            for (auto it = heldMemos.begin(); it != heldMemos.end();)
                it = it->first == key ? std::next(it) : heldMemos.erase(it);
        }
        heldMemos[key] = shownEdit<TMemo>();
        heldMemos[key]->SetText(text());
        waitIdle();
    }
    return *heldMemos[key];
}

// The case's text as the edit area holds it.
TMemo& memoFor(const Case& c)
{
    return memoHolding(c.name(), [&] { return NormalizeLineBreaks(makeText(c)); });
}

// 1 KB of the same kind of text: the baseline of an action.
TMemo& smallMemoFor(const Case& c)
{
    return memoHolding("1KB/" + c.name(), [&] {
        const Case small{c.enc, c.content, c.breaks, 1};
        return NormalizeLineBreaks(makeText(small)).left(1000);
    });
}

void sendKey(QWidget& widget, int key, Qt::KeyboardModifiers modifiers, const QString& text = {})
{
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QCoreApplication::sendEvent(&widget, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
    QCoreApplication::sendEvent(&widget, &release);
}

enum class Where { Start, Middle, End };

// An action: `prepare` runs untimed before each timed `act`.
struct Action {
    std::function<void(TMemo&)> prepare;
    std::function<void(TMemo&)> act;
};

// Typing one character; the one typed before is taken back first, untimed,
// so that every keystroke meets the same text and the figures after it
// (the 1 KB baselines share one edit area) meet the text they were made with.
Action typing(Where where)
{
    return {[where](TMemo& memo) {
                // The caret goes to its place once, and stays there.
                if (memo.property("typingAt").isValid()) {
                    sendKey(memo, Qt::Key_Backspace, Qt::NoModifier);
                    waitIdle();
                    return;
                }
                const qsizetype length = memo.Buffer().length();
                const qsizetype at = where == Where::Start ? 0
                                     : where == Where::End ? length
                                                           : length / 2;
                memo.SetSelStart(at);
                memo.setProperty("typingAt", at);
                waitIdle();
            },
            [](TMemo& memo) { sendKey(memo, Qt::Key_X, Qt::NoModifier, QStringLiteral("x")); }};
}

Action ctrlEnd()
{
    return {[](TMemo& memo) {
                memo.SetSelStart(0);
                waitIdle();
            },
            [](TMemo& memo) { sendKey(memo, Qt::Key_End, Qt::ControlModifier); }};
}

// The first Ctrl+End after the layouts are forgotten (a paragraph's wrap is
// walked afresh).
Action ctrlEndCold()
{
    return {[](TMemo& memo) {
                memo.SetSelStart(0);
                memo.View().layout().invalidate();
                memo.update();
                waitIdle();
            },
            [](TMemo& memo) { sendKey(memo, Qt::Key_End, Qt::ControlModifier); }};
}

Action pageDown20()
{
    return {[](TMemo& memo) {
                memo.SetSelStart(0);
                waitIdle();
            },
            [](TMemo& memo) {
                for (int i = 0; i < 20; ++i) {
                    sendKey(memo, Qt::Key_PageDown, Qt::NoModifier);
                    waitIdle();
                }
            }};
}

// Runs the event loop until the view shows no provisional wrap.
void waitExact(TMemo& memo)
{
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    while (memo.View().walking())
        dispatcher->processEvents(QEventLoop::WaitForMoreEvents);
    waitIdle();
}

// A resize with the view at the text's start, whatever the figure before
// left (pagedown20 leaves it twenty pages down a long paragraph, ctrl-end at
// its end, so that the same figure measured different work run alone and in
// the whole run); resize-at-end shows it at the end.
Action resizing()
{
    return {[](TMemo& memo) {
                if (memo.SelStart() == 0 && memo.SelLength() == 0 && memo.View().top() == 0)
                    return;
                memo.SetSelStart(0);
                waitExact(memo);
            },
            [](TMemo& memo) {
                memo.resize(memo.width() == ShownWidth ? ShownWidth * 4 / 5 : ShownWidth,
                            memo.height());
            }};
}

// The figure: the action with its repaint. Where that shows a provisional
// wrap, the walk to the exact one runs after the figure's time, untimed;
// its counter exact_ms: from the action to the exact wrap shown.
// The same with the view at the text's end, the caret there. Each resize
// keeps the top on the line that holds its text, which may start a little
// before it: the view is brought back to the end whenever the caret has left
// it, so that the figure does not creep up the text from one resize to the
// next.
Action resizingAtEnd()
{
    return {[](TMemo& memo) {
                const qsizetype end = memo.Buffer().length();
                if (memo.SelStart() != end)
                    memo.SetSelStart(end);
                memo.View().ensureVisible(end);
                memo.update();
                waitExact(memo);
            },
            resizing().act};
}

void runAction(benchmark::State& state, TMemo& memo, const Action& action)
{
    double exactSeconds = 0;
    for (auto _ : state) {
        action.prepare(memo);
        const auto start = Clock::now();
        action.act(memo);
        waitIdle();
        state.SetIterationTime(secondsSince(start));
        waitExact(memo);
        exactSeconds += secondsSince(start);
    }
    state.counters["exact_ms"] =
        benchmark::Counter(exactSeconds * 1000, benchmark::Counter::kAvgIterations);
    if (memo.property("typingAt").isValid()) {
        // The last character typed goes too.
        sendKey(memo, Qt::Key_Backspace, Qt::NoModifier);
        waitIdle();
        memo.setProperty("typingAt", QVariant());
    }
}

// A paragraph of 256,000 units, a little shorter than the longest that wraps
// as one, so that typing in it leaves it so: the first units of the case's
// text (a case without breaks).
constexpr qsizetype ParagraphUnits = 256000;

TMemo& paragraphMemoFor(const Case& c)
{
    return memoHolding("256K/" + c.name(), [&] {
        const Case one{c.enc, c.content, c.breaks, 1};
        return makeText(one).left(ParagraphUnits);
    });
}

// Opening a text: the text handed to the shown edit area, to idle.
Action opening(std::function<QString()> text)
{
    auto held = std::make_shared<QString>();
    return {[held, text](TMemo& memo) {
                if (held->isEmpty())
                    *held = text();
                memo.SetText(QString());
                waitIdle();
            },
            [held](TMemo& memo) { memo.SetText(*held); }};
}

// An action on a 256,000-unit paragraph, "<step>/<name>/256000units", against
// the same on 1 KB of the same kind of text.
void registerParagraphAction(const std::string& step, const Action& action, const std::string& name,
                             const Case& c, std::function<TMemo&()> paragraph,
                             std::function<TMemo&()> small)
{
    RegisterFigure(
        step + "/" + name + "/256000units",
        [action, paragraph](benchmark::State& s, Case) { runAction(s, paragraph(), action); }, c,
        true)
        ->MinTime(0.3);
    RegisterFigure(
        step + "-floor/" + name + "/256000units",
        [action, small](benchmark::State& s, Case) { runAction(s, small(), action); }, c, true)
        ->MinTime(0.3);
}

void registerParagraphAction(const std::string& step, const Action& action, const Case& c)
{
    registerParagraphAction(
        step, action, c.name(), c, [c]() -> TMemo& { return paragraphMemoFor(c); },
        [c]() -> TMemo& { return smallMemoFor(c); });
}

// Arabic words with Latin words, numbers and brackets among them, `units`
// units of them without a break: a paragraph whose bidi levels are not all
// its own.
QString mixedDirection(qsizetype units)
{
    const QString words[] = {QStringLiteral("مرحبا"), QStringLiteral("بالعالم"),
                             QStringLiteral("هذا"),   QStringLiteral("نص"),
                             QStringLiteral("عربي"),  QStringLiteral("word"),
                             QStringLiteral("2026"),  QStringLiteral("(Qt 6.4)")};
    QString text;
    text.reserve(units + 16);
    for (quint32 state = 1; text.size() < units;) {
        state = state * 1103515245u + 12345u;
        text += words[(state >> 16) % std::size(words)];
        text += u' ';
    }
    text.truncate(units);
    return text;
}

void registerAction(const std::string& step, const Action& action, const Case& c)
{
    RegisterFigure(
        step + "/" + c.name(),
        [action](benchmark::State& s, Case k) { runAction(s, memoFor(k), action); }, c, true)
        ->MinTime(0.3);
    RegisterFigure(
        step + "-floor/" + c.name(),
        [action](benchmark::State& s, Case k) { runAction(s, smallMemoFor(k), action); }, c, true)
        ->MinTime(0.3);
}

// --- one keystroke in a tall edit area ---------------------------------------------

constexpr int TallHeight = 1000;

// The first 1000 units of the case's text (TMemo: its LF breaks made CR LF).
QString kilobyteOf(const Case& c)
{
    return makeText(Case{c.enc, c.content, c.breaks, 1}).left(1000);
}

// The caret's place for a keystroke figure.
qsizetype placeFor(Where where, qsizetype length)
{
    return where == Where::Start ? 0 : where == Where::End ? length : length / 2;
}

template <class Edit> std::unique_ptr<Edit> tallEdit()
{
    auto edit = std::make_unique<Edit>();
    edit->resize(ShownWidth, TallHeight);
    edit->show();
    edit->activateWindow();
    edit->setFocus();
    return edit;
}

// One "x" typed into `edit` and painted; an untimed Backspace first when
// `takeBack`, so that the text stays the same from key to key.
double keystroke(QWidget& edit, bool takeBack)
{
    if (takeBack) {
        sendKey(edit, Qt::Key_Backspace, Qt::NoModifier);
        waitIdle();
    }
    const auto start = Clock::now();
    sendKey(edit, Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
    waitIdle();
    return secondsSince(start);
}

// The keystroke in the edit area (the figure) and in a bare QPlainTextEdit
// of the same size and text (the counter floor_ms) in alternating turns, so
// that whatever else the machine does weighs on both alike; the counter
// layouts_per_key: the segment layouts the edit area built per keystroke,
// its repaint's included.
void keystrokes(benchmark::State& state, Case c, Where where)
{
    const QString text = kilobyteOf(c);
    auto memo = tallEdit<TMemo>();
    memo->SetText(NormalizeLineBreaks(text));
    memo->SetSelStart(placeFor(where, memo->Buffer().length()));
    auto plain = tallEdit<QPlainTextEdit>();
    plain->setPlainText(text);
    QTextCursor cursor = plain->textCursor();
    cursor.setPosition(int(placeFor(where, text.size())));
    plain->setTextCursor(cursor);
    waitIdle();
    double floorSeconds = 0;
    qsizetype layouts = 0;
    bool takeBack = false;
    bool floorFirst = false;
    for (auto _ : state) {
        double memoSeconds = 0;
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == floorFirst) {
                floorSeconds += keystroke(*plain, takeBack);
            } else {
                if (takeBack) {
                    sendKey(*memo, Qt::Key_Backspace, Qt::NoModifier);
                    waitIdle();
                }
                const qsizetype before = memo->View().layoutsBuilt();
                memoSeconds = keystroke(*memo, false);
                layouts += memo->View().layoutsBuilt() - before;
            }
        }
        takeBack = true;
        floorFirst = !floorFirst;
        state.SetIterationTime(memoSeconds);
    }
    state.counters["floor_ms"] =
        benchmark::Counter(floorSeconds * 1000, benchmark::Counter::kAvgIterations);
    state.counters["layouts_per_key"] =
        benchmark::Counter(double(layouts), benchmark::Counter::kAvgIterations);
    expect(memo->Buffer().length() == NormalizeLineBreaks(text).size() + 1, "typed");
    expect(plain->document()->characterCount() - 1 == text.size() + 1, "typed");
}

void registerKeystroke(const std::string& step, Where where, const Case& c)
{
    RegisterFigure(
        step + "/" + c.name(), [where](benchmark::State& s, Case k) { keystrokes(s, k, where); }, c,
        true)
        ->MinTime(0.5);
}

// CPU time this process used over 5 s of an idle event loop, with the edit
// area focused and its caret blinking.
double idleCpuSeconds(TMemo& memo)
{
    memo.activateWindow();
    memo.setFocus();
    waitIdle();
    expect(memo.hasFocus(), "the edit area has the focus");
    timespec before{}, after{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
    QEventLoop loop;
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
    return double(after.tv_sec - before.tv_sec) + double(after.tv_nsec - before.tv_nsec) * 1e-9;
}

void idle(benchmark::State& state, Case c)
{
    TMemo& memo = memoFor(c);
    memo.SetSelStart(memo.Buffer().length() / 2);
    for (auto _ : state)
        state.SetIterationTime(idleCpuSeconds(memo));
}

void idleFloor(benchmark::State& state, Case c)
{
    TMemo& memo = memoHolding("empty", [] { return QString(); });
    (void)c;
    for (auto _ : state)
        state.SetIterationTime(idleCpuSeconds(memo));
}

// --- save ----------------------------------------------------------------------

// The edit area's text after a few hundred scattered edits, as a save reads
// it out: the figure; a plain copy of as many units: its floor.
TMemo& editedMemoFor(const Case& c)
{
    TMemo& memo = memoFor(c);
    if (!memo.property("edited").isValid()) {
        const qsizetype length = memo.Buffer().length();
        for (int i = 0; i < 300; ++i) {
            memo.SetSelStart(length / 300 * i);
            memo.SetSelText(QStringLiteral("e"));
        }
        memo.setProperty("edited", true);
        waitIdle();
    }
    return memo;
}

void readout(benchmark::State& state, Case c)
{
    TMemo& memo = editedMemoFor(c);
    for (auto _ : state) {
        QString text = memo.Text();
        benchmark::DoNotOptimize(text.data());
    }
}

void readoutFloor(benchmark::State& state, Case c)
{
    const QString source = editedMemoFor(c).Text();
    for (auto _ : state) {
        QString copy(source.constData(), source.size());
        benchmark::DoNotOptimize(copy.data());
    }
}

QString saveTarget()
{
    return dataDir() + QStringLiteral("/saved-from-memo.txt");
}

void save(benchmark::State& state, Case c)
{
    TMemo& memo = memoFor(c);
    TEncoding* enc = encoding(c.enc);
    const QString target = saveTarget();
    memo.Lines()->SaveToFile(target, enc);
    for (auto _ : state)
        memo.Lines()->SaveToFile(target, enc);
    state.SetBytesProcessed(state.iterations() * QFile(target).size());
    expect(readWholeFile(target) == enc->GetPreamble() + enc->GetBytes(memo.Text()), "SaveToFile");
    QFile::remove(target);
}

// The save (the figure) against `cp` of a file of the same bytes and an
// fsync of the copy (the counter floor_ms), in alternating turns.
void saveVsCp(benchmark::State& state, Case c)
{
    TMemo& memo = memoFor(c);
    TEncoding* enc = encoding(c.enc);
    const QString target = saveTarget();
    const QString source = dataDir() + QStringLiteral("/cp-source.txt");
    const QString copy = dataDir() + QStringLiteral("/cp-copy.txt");
    // Untimed first turns; the saved file is the source of cp.
    memo.Lines()->SaveToFile(target, enc);
    copyAndSyncSeconds(target, source);
    copyAndSyncSeconds(source, copy);
    double floorSeconds = 0;
    bool floorFirst = false;
    for (auto _ : state) {
        double saveSeconds = 0;
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) != floorFirst) {
                const auto start = Clock::now();
                memo.Lines()->SaveToFile(target, enc);
                saveSeconds = secondsSince(start);
            } else {
                floorSeconds += copyAndSyncSeconds(source, copy);
            }
        }
        floorFirst = !floorFirst;
        state.SetIterationTime(saveSeconds);
    }
    state.counters["floor_ms"] =
        benchmark::Counter(floorSeconds * 1000, benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(state.iterations() * QFile(target).size());
    QFile::remove(source);
    QFile::remove(copy);
    if (c.megabytes <= 100)
        expect(readWholeFile(target) == enc->GetPreamble() + enc->GetBytes(memo.Text()),
               "SaveToFile");
    QFile::remove(target);
}

void saveEncode(benchmark::State& state, Case c)
{
    const QString text = memoFor(c).Text();
    TEncoding* enc = encoding(c.enc);
    for (auto _ : state) {
        QByteArray bytes = enc->GetBytes(text);
        benchmark::DoNotOptimize(bytes.data());
    }
}

// --- the cases -------------------------------------------------------------------

void registerLoad(const Case& c)
{
    benchmark::internal::Benchmark* b = RegisterFigure("load/" + c.name(), load, c, true);
    if (c.megabytes >= 100)
        b->Iterations(3);
    else if (c.megabytes >= 20)
        b->Iterations(5);
    else
        b->MinTime(0.2)->Repetitions(3)->ReportAggregatesOnly(true);
    // A bare QPlainTextEdit needs seconds for the large cases: one run is enough
    // to show the difference.
    RegisterFigure("qplaintextedit/" + c.name(), qplaintextedit, c, true)
        ->Iterations(c.megabytes >= 20 ? 1 : 3);
}

// The open against its floor and against one thread; a 1 GB open only
// against its floor, twice (the one-thread open would take seconds).
void registerOpen(const Case& c)
{
    if (c.megabytes >= 1000) {
        RegisterFigure(
            "open/" + c.name(), [](benchmark::State& s, Case k) { open(s, k, false); }, c, true)
            ->Iterations(2);
        return;
    }
    for (const bool oneThread : {false, true}) {
        benchmark::internal::Benchmark* b = RegisterFigure(
            (oneThread ? "open-vs-1thread/" : "open/") + c.name(),
            [oneThread](benchmark::State& s, Case k) { open(s, k, oneThread); }, c, true);
        if (c.megabytes >= 20)
            b->Iterations(c.megabytes >= 100 ? 4 : 8);
        else
            b->MinTime(0.2)->Repetitions(3)->ReportAggregatesOnly(true);
    }
}

void registerSave(const Case& c)
{
    // The sync may wait for someone else's writes: the median of three.
    RegisterFigure("save/" + c.name(), save, c, false)
        ->Iterations(c.megabytes >= 100 ? 1 : 2)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
    RegisterFigure("save-encode/" + c.name(), saveEncode, c, false)->MinTime(0.2);
}

void registerAll()
{
    const Case utf8_1{Enc::UTF8, Content::Accented, Breaks::Lf, 1};
    const Case utf8_20{Enc::UTF8, Content::Accented, Breaks::Lf, 20};
    const Case utf8_100{Enc::UTF8, Content::Accented, Breaks::Lf, 100};
    const Case oneLine{Enc::UTF8, Content::Accented, Breaks::None, 20};
    for (const Case& c : {utf8_1, utf8_20, utf8_100, oneLine})
        registerLoad(c);
    for (const Case& c :
         {utf8_1, utf8_20, utf8_100, Case{Enc::UNICODE, Content::Accented, Breaks::Lf, 100},
          Case{Enc::UTF8, Content::Accented, Breaks::Lf, 1000},
          Case{Enc::ASCII, Content::AsciiOnly, Breaks::CrLf, 100}})
        registerOpen(c);

    registerAction("type-start", typing(Where::Start), utf8_100);
    registerAction("type-middle", typing(Where::Middle), utf8_100);
    registerAction("type-end", typing(Where::End), utf8_100);
    registerAction("type-middle", typing(Where::Middle), oneLine);
    for (const Case& c : {utf8_100, oneLine}) {
        registerAction("ctrl-end", ctrlEnd(), c);
        registerAction("pagedown20", pageDown20(), c);
        registerAction("resize", resizing(), c);
    }
    // The same four on a 256,000-unit paragraph; its open against opening 1 KB.
    const Case small{oneLine.enc, oneLine.content, oneLine.breaks, 1};
    RegisterFigure(
        "settext/" + oneLine.name() + "/256000units",
        [small](benchmark::State& s, Case k) {
            runAction(s, paragraphMemoFor(k),
                      opening([small] { return makeText(small).left(ParagraphUnits); }));
        },
        oneLine, true)
        ->MinTime(0.3);
    RegisterFigure(
        "settext-floor/" + oneLine.name() + "/256000units",
        [small](benchmark::State& s, Case k) {
            runAction(s, smallMemoFor(k),
                      opening([small] { return NormalizeLineBreaks(makeText(small)).left(1000); }));
        },
        oneLine, true)
        ->MinTime(0.3);
    registerParagraphAction("type-middle", typing(Where::Middle), oneLine);
    registerParagraphAction(
        "type-middle", typing(Where::Middle), "UTF8/mixed-direction/nobreak", oneLine,
        []() -> TMemo& {
            return memoHolding("256K/mixed", [] { return mixedDirection(ParagraphUnits); });
        },
        []() -> TMemo& { return memoHolding("1KB/mixed", [] { return mixedDirection(1000); }); });
    registerParagraphAction("ctrl-end", ctrlEnd(), oneLine);
    registerParagraphAction("ctrl-end-cold", ctrlEndCold(), oneLine);
    registerParagraphAction("resize", resizing(), oneLine);
    registerParagraphAction("resize-at-end", resizingAtEnd(), oneLine);
    registerKeystroke("key-start", Where::Start, utf8_1);
    registerKeystroke("key-middle", Where::Middle, utf8_1);
    registerKeystroke("key-end", Where::End, utf8_1);
    RegisterFigure("idle/" + oneLine.name(), idle, oneLine, true)->Iterations(1);
    RegisterFigure("idle-floor/" + oneLine.name(), idleFloor, oneLine, true)->Iterations(1);

    const Case save100{Enc::UTF8, Content::Accented, Breaks::CrLf, 100};
    RegisterFigure("readout/" + save100.name(), readout, save100, false)->Iterations(5);
    RegisterFigure("readout-floor/" + save100.name(), readoutFloor, save100, false)->Iterations(5);
    for (int mb : {1, 20, 100})
        registerSave(Case{Enc::UTF8, Content::Accented, Breaks::CrLf, mb});
    registerSave(Case{Enc::UNICODE, Content::AsciiOnly, Breaks::CrLf, 20});
    for (int mb : {100, 1000})
        for (Enc e : {Enc::ASCII, Enc::UNICODE, Enc::UTF8}) {
            const Case c{e, Content::Accented, Breaks::CrLf, mb};
            // A write of 1 GB now and then meets the page cache's reclaim or
            // someone else's writeback: the median of three.
            RegisterFigure("save-vs-cp/" + c.name(), saveVsCp, c, true)
                ->Iterations(mb >= 1000 ? 2 : 4)
                ->Repetitions(3)
                ->ReportAggregatesOnly(true);
        }
}

// The open of a file of gigabytes, in a process of its own (bench_memo --large).
void registerLarge()
{
    RegisterFigure("open/" + LargeOpenCase.name(), openLarge, LargeOpenCase, true)->Iterations(3);
}

// Takes `flag` out of the command line; whether it was there.
bool takeFlag(int& argc, char** argv, const char* flag)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], flag) == 0) {
            std::copy(argv + i + 1, argv + argc + 1, argv + i);
            --argc;
            return true;
        }
    return false;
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
        if (!c || (mode != "load" && mode != "floor" && mode != "save")) {
            std::fprintf(stderr, "usage: bench_memo --peak load|floor|save <case>\n");
            return 2;
        }
        try {
            return mode == "save" ? savePeakMode(*c) : peakMode(mode, *c);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bench_memo: %s\n", e.what());
            return 1;
        }
    }

    useFreshMemoryForLargeBuffers();
    if (takeFlag(argc, argv, "--large"))
        registerLarge();
    else
        registerAll();
    const int rc = RunFigures(argc, argv);
    heldMemos.clear();
    return rc;
}
