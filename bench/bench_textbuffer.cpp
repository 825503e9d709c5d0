// The edit area's text store on a text the size of a 100 MB file, each figure
// beside its floor ("<step>/<case>" and "<step>-floor/<case>"; bench/run-bench
// pairs them):
//   store-readout        text() after a few hundred scattered edits, against a
//                        plain copy of as many units into a fresh QString, the
//                        two timed in turns (the floor as the counter floor_ms)
//   store-replaceall     replaceAll taking the text over, against the same copy,
//                        also in turns
//   store-edit-<where>   one insert and one remove at the start, middle or end,
//                        against the same on a 1 KB text
//   grapheme-next        10,000 nextGraphemeBoundary calls at scattered
//                        positions, against Qt's QTextBoundaryFinder over the
//                        same windows, in turns (no target: for information)

#include "BenchData.h"
#include "BenchRegister.h"

#include "textbuffer/TextBoundaries.h"
#include "textbuffer/TextBuffer.h"

#include <benchmark/benchmark.h>

#include <QString>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace bench;

namespace {

const Case Big{Enc::UTF8, Content::Accented, Breaks::CrLf, 100};

// The case's text, made once.
const QString& textOf(const Case& c)
{
    static std::map<std::string, QString> made;
    QString& text = made[c.name()];
    if (text.isEmpty())
        text = makeText(c);
    return text;
}

// A store holding `text` after `edits` scattered edits (short inserts and
// removals spread over the text), with the same edits done on `model`.
std::unique_ptr<TextBuffer> editedStore(const QString& text, int edits, QString& model)
{
    auto store = std::make_unique<TextBuffer>();
    store->replaceAll(text, {});
    model = text;
    quint64 state = 0x5eed0003;
    for (int i = 0; i < edits; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const qsizetype at = static_cast<qsizetype>((state >> 33) % quint64(model.size() - 8));
        if (i % 2 == 0) {
            store->replace(at, 0, u"edit\u00e9", {}, {});
            model.insert(at, QStringLiteral("edit\u00e9"));
        } else {
            store->replace(at, 3, u"", {}, {});
            model.remove(at, 3);
        }
    }
    store->clearHistory();
    return store;
}

void expect(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("wrong result: ") + what);
}

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A plain copy of `model` into new memory; returns the seconds it took (its
// freeing not counted).
double timedCopy(const QString& model)
{
    const auto start = Clock::now();
    QString out(model.constData(), model.size());
    benchmark::DoNotOptimize(out.data());
    return secondsSince(start);
}

// Reports the floor measured in turns with the figure, as run-bench reads it.
void reportFloor(benchmark::State& state, double floorSeconds)
{
    state.counters["floor_ms"] = floorSeconds * 1000 / double(state.iterations());
}

// text() and its floor in turns (which goes first alternates), so that both
// meet the same state of the machine.
void readout(benchmark::State& state, Case c)
{
    QString model;
    const auto store = editedStore(textOf(c), 300, model);
    expect(store->text() == model, "text()");
    double floor = 0;
    bool floorFirst = false;
    for (auto _ : state) {
        if (floorFirst)
            floor += timedCopy(model);
        {
            // Timed up to the text built, as the copy is: freeing it is not.
            const auto start = Clock::now();
            QString out = store->text();
            benchmark::DoNotOptimize(out.constData());
            state.SetIterationTime(secondsSince(start));
        }
        if (!floorFirst)
            floor += timedCopy(model);
        floorFirst = !floorFirst;
    }
    reportFloor(state, floor);
    state.SetBytesProcessed(state.iterations() * model.size() * 2);
}

// replaceAll taking the text over, and the floor in turns.
void replaceAll(benchmark::State& state, Case c)
{
    const QString& text = textOf(c);
    TextBuffer store;
    double floor = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        store.replaceAll(text, {});
        benchmark::DoNotOptimize(store.lineCount());
        state.SetIterationTime(secondsSince(start));
        floor += timedCopy(text);
    }
    expect(store.equals(text) && store.lineCount() == text.count(u'\n') + 1, "replaceAll");
    reportFloor(state, floor);
    state.SetBytesProcessed(state.iterations() * text.size() * 2);
}

enum class Where { Start, Middle, End };

// One insert and one remove at `where`, on `text` after `edits` scattered edits.
void insertRemove(benchmark::State& state, const QString& text, int edits, Where where)
{
    QString model;
    const auto store = editedStore(text, edits, model);
    const qsizetype at = where == Where::Start    ? 0
                         : where == Where::Middle ? model.size() / 2
                                                  : model.size();
    for (auto _ : state) {
        store->replace(at, 0, u"x", {}, {});
        store->replace(at, 1, u"", {}, {});
    }
    expect(store->equals(model), "insert and remove");
}

// 10,000 grapheme steps at scattered positions, and in turns the same steps
// through QTextBoundaryFinder over a window of the same size read from the
// store.
void graphemeSteps(benchmark::State& state, Case c)
{
    TextBuffer store;
    store.replaceAll(textOf(c), {});
    std::vector<qsizetype> at;
    quint64 seed = 0x5eed0004;
    for (int i = 0; i < 10000; ++i) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        at.push_back(static_cast<qsizetype>((seed >> 33) % quint64(store.length())));
    }
    const qsizetype window = 2 * GraphemeReach + 6;
    double floor = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (qsizetype p : at)
            benchmark::DoNotOptimize(nextGraphemeBoundary(store, p));
        state.SetIterationTime(secondsSince(start));
        start = Clock::now();
        for (qsizetype p : at) {
            const qsizetype from = std::max<qsizetype>(0, p - window / 2);
            QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, store.mid(from, window));
            finder.setPosition(p - from);
            benchmark::DoNotOptimize(finder.toNextBoundary());
        }
        floor += secondsSince(start);
    }
    reportFloor(state, floor);
}

// A 1 KB text of the same kind of lines.
const QString& smallText()
{
    static const QString text =
        makeText(Case{Enc::UTF8, Content::Accented, Breaks::CrLf, 1}).left(1000);
    return text;
}

void registerAll()
{
    const std::string name = Big.name();
    RegisterFigure("store-readout/" + name, readout, Big, true)->Iterations(10);
    RegisterFigure("store-replaceall/" + name, replaceAll, Big, true)->Iterations(10);
    RegisterFigure("grapheme-next/" + name, graphemeSteps, Big, true)->Iterations(20);
    benchmark::internal::Benchmark* b = nullptr;
    const struct {
        const char* name;
        Where where;
    } places[] = {{"start", Where::Start}, {"middle", Where::Middle}, {"end", Where::End}};
    for (const auto& p : places) {
        const Where where = p.where;
        b = RegisterFigure(
            std::string("store-edit-") + p.name + "/" + name,
            [where](benchmark::State& s, Case c) { insertRemove(s, textOf(c), 300, where); }, Big,
            false);
        b->Unit(benchmark::kMicrosecond);
        b = RegisterFigure(
            std::string("store-edit-") + p.name + "-floor/" + name,
            [where](benchmark::State& s, Case) { insertRemove(s, smallText(), 3, where); }, Big,
            false);
        b->Unit(benchmark::kMicrosecond);
    }
}

} // namespace

int main(int argc, char** argv)
{
    useFreshMemoryForLargeBuffers();
    registerAll();
    return RunFigures(argc, argv);
}
