// Long runs of the file commands must not cost memory: thousands of opens and
// saves in a row, good ones and failing ones with their error boxes, leave
// the heap where it was after warming up. Under LeakSanitizer (make
// test-asan) the run also ends with a leak check while the form still lives.
//
// The long run answers the dialogs through a scripted dialog put in the
// form's place, so that it measures the commands and not Qt's file dialog;
// a shorter run goes through the real dialogs.
//
// Running out of memory in the middle of an open, a paste or typing over a
// text offered as the X selection, staged in a child process with its
// address space limited at several sizes, either completes the command or
// leaves the text and its history as they were and shows the "Out of memory"
// box; the program goes on either way.
//
// A clipboard or a drop whose text does not fit in memory (the platform's
// conversion throws std::bad_alloc) shows "Out of memory" and keeps the
// text, as every other out-of-memory does.
//
// FAULTS_ROUNDS sets the number of open-and-save rounds of the long run
// (10000 by default).

#include "app/GuiApplication.h"
#include "dialogs/TextFileDialog.h"
#include "textfile/Encoding.h"
#include "ui/Memo.h"
#include "ui/Unit1.h"

#include "../common/ChildProcess.h"
#include "../common/CommandDriver.h"
#include "../common/ModalDriver.h"
#include "../common/ProcessMemory.h"
#include "../common/Sanitizers.h"
#include "../common/ScriptedDialog.h"

#include <QAction>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <malloc.h>
#include <unistd.h>

#if QUILLET_TEST_ASAN
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
extern "C" int __lsan_do_recoverable_leak_check();
#endif

namespace {

// Bytes the program holds on the heap right now.
qint64 HeapInUse()
{
#if QUILLET_TEST_ASAN
    return static_cast<qint64>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<qint64>(info.uordblks + info.hblkhd);
#endif
}

// The inputs the rounds cycle through: one file per encoding that opens, and
// two that do not.
struct Sample {
    QByteArray bytes;
    int encoding; // 0 ASCII, 1 UNICODE, 2 UTF8
    bool opens;
};

QList<Sample> Samples()
{
    QByteArray ascii;
    QByteArray utf16("\xFF\xFE", 2);
    QByteArray utf8("\xEF\xBB\xBF", 3);
    const QString line = QStringLiteral("line \u00E9\u20AC\U0001F600 of text\n");
    for (int i = 0; i < 64; ++i) {
        ascii += "plain line of text\r\n";
        for (QChar c : line) {
            utf16 += char(c.unicode() & 0xFF);
            utf16 += char(c.unicode() >> 8);
        }
        utf8 += line.toUtf8();
    }
    QByteArray bad = utf8;
    bad.insert(bad.size() / 2, "\xC3\x28", 2); // ill-formed in the middle
    return {{ascii, 0, true},
            {utf16, 1, true},
            {utf8, 2, true},
            {bad, 2, false},
            {QByteArray("\xFF\xFE\x41", 3), 1, false}};
}

// Under an address-space limit: takes every free block the heap holds and
// all the room left up to the limit, then gives back `headroom` bytes of it,
// so that a command has that much to allocate whatever the heap held free
// before. The blocks taken are never given back (the child exits).
void KeepOnlyHeadroom(std::vector<void*>& taken, qsizetype headroom)
{
    constexpr size_t block = 64 * 1024;
    while (taken.size() < taken.capacity()) {
        void* p = std::malloc(block);
        if (p == nullptr)
            break;
        taken.push_back(p);
    }
    for (qsizetype freed = 0; freed < headroom && !taken.empty(); freed += qsizetype(block)) {
        std::free(taken.back());
        taken.pop_back();
    }
}

// Data whose text cannot be made: converting it runs out of memory, as a
// platform clipboard's conversion of a text too large does.
class UnconvertibleText : public QMimeData {
  public:
    QStringList formats() const override { return {QStringLiteral("text/plain")}; }
    bool hasFormat(const QString& mimeType) const override
    {
        return mimeType == QLatin1String("text/plain");
    }

  protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override
    {
        if (mimeType == QLatin1String("text/plain"))
            throw std::bad_alloc();
        return QMimeData::retrieveData(mimeType, type);
    }
};

bool WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

} // namespace

class tst_Faults : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void cleanup();
    // First: the child processes fork before the real dialogs below have
    // started their folder-reading threads.
    void outOfMemoryLeavesTheText_data();
    void outOfMemoryLeavesTheText();
    void unconvertibleTextIsOutOfMemory_data();
    void unconvertibleTextIsOutOfMemory();
    void manyCommandsKeepMemoryFlat();
    void realDialogsKeepMemoryFlat();

  private:
    // Runs one open or paste of the large text with `headroom` bytes of
    // address space to spare; "done", "refused" or what went wrong.
    QString commandUnderLimit(const QString& command, qint64 headroom);
    // One open of `sample` and, when it opened, a save of the text; returns
    // false (with the failure recorded) when a command did not do its part.
    bool openAndSave(const Sample& sample, int round);
    void leakCheck();

    std::unique_ptr<TForm1> FForm;
    ScriptedDialog<TOpenTextFileDialog>* FOpen = nullptr;
    ScriptedDialog<TSaveTextFileDialog>* FSave = nullptr;
    // Saves sync every file they write; on a RAM disk, when there is one,
    // that costs nothing, and memory is what this test is about.
    QTemporaryDir FDir{QFileInfo(QStringLiteral("/dev/shm")).isWritable()
                           ? QStringLiteral("/dev/shm/tst_faults-XXXXXX")
                           : QDir::tempPath() + QStringLiteral("/tst_faults-XXXXXX")};
    int FBoxes = 0;
    // The large text that is opened or pasted: as a file, as a text with LF
    // breaks, and as the edit area holds it; made once.
    QString FLargePath;
    QString FLargeLf;
    QString FLargeText;
};

void tst_Faults::init()
{
    FForm = std::make_unique<TForm1>();
    FForm->show();
    QVERIFY(QTest::qWaitForWindowExposed(FForm.get()));
    QVERIFY(FDir.isValid());
    FBoxes = 0;
}

void tst_Faults::cleanup()
{
    FForm.reset();
    FOpen = nullptr;
    FSave = nullptr;
}

bool tst_Faults::openAndSave(const Sample& sample, int round)
{
    const QString in = FDir.filePath(QStringLiteral("in.txt"));
    const QString out = FDir.filePath(QStringLiteral("out.txt"));
    const QString where = QStringLiteral("round %1: ").arg(round);
    if (!WriteFile(in, sample.bytes)) {
        QTest::qFail(qPrintable(where + QStringLiteral("cannot stage the file")), __FILE__,
                     __LINE__);
        return false;
    }
    FOpen->answerName = in;
    FOpen->answerEncoding = sample.encoding;
    const QString before = FForm->Memo1->Text();
    int boxes = 0;
    {
        // A failing open shows its error box; the driver accepts it.
        ModalDriver driver(
            [&boxes](QWidget* w) {
                if (auto* box = qobject_cast<QMessageBox*>(w)) {
                    ++boxes;
                    box->button(QMessageBox::Ok)->click();
                } else {
                    w->close();
                }
            },
            20000, true);
        FForm->MenuItemOpenFile->trigger();
    }
    FBoxes += boxes;
    if (boxes != (sample.opens ? 0 : 1) || (!sample.opens && FForm->Memo1->Text() != before)) {
        QTest::qFail(qPrintable(where + QStringLiteral("open showed %1 boxes").arg(boxes)),
                     __FILE__, __LINE__);
        return false;
    }
    if (!sample.opens)
        return true;

    FSave->answerName = out;
    FSave->answerEncoding = sample.encoding;
    FForm->MenuItemSaveFile->trigger();
    QFile saved(out);
    if (!saved.open(QIODevice::ReadOnly) || saved.size() == 0) {
        QTest::qFail(qPrintable(where + QStringLiteral("nothing saved")), __FILE__, __LINE__);
        return false;
    }
    return true;
}

void tst_Faults::leakCheck()
{
#if QUILLET_TEST_ASAN
    // Everything the commands allocated and lost is unreachable now; the
    // report, if any, is printed above.
    QVERIFY2(__lsan_do_recoverable_leak_check() == 0, "LeakSanitizer found leaks");
#endif
}

void tst_Faults::outOfMemoryLeavesTheText_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("headroomMiB");
    QTest::addColumn<QString>("expected"); // "either": the limit falls somewhere inside
    // "xselection": typing over the whole text while it is offered as the X
    // selection, which copies it first.
    for (const char* command : {"open", "paste", "xselection"}) {
        const QString name = QString::fromLatin1(command);
        QTest::addRow("%s, 8 MiB to spare", command) << name << 8 << "refused";
        for (int headroom : {16, 20, 24, 28, 32, 36, 40, 48, 64, 128})
            QTest::addRow("%s, %d MiB to spare", command, headroom) << name << headroom << "either";
        QTest::addRow("%s, 1 GiB to spare", command) << name << 1024 << "done";
    }
}

void tst_Faults::outOfMemoryLeavesTheText()
{
#if QUILLET_TEST_ASAN
    QSKIP("an address-space limit does not mix with AddressSanitizer");
#endif
    QFETCH(QString, command);
    QFETCH(int, headroomMiB);
    QFETCH(QString, expected);
    if (FLargeText.isEmpty()) {
        // 16 MB of short lines with LF breaks: 32 MB of UTF-16, and more
        // once the breaks are CR LF.
        QByteArray bytes;
        for (int i = 0; bytes.size() < 16 * 1024 * 1024; ++i)
            bytes += "line of text " + QByteArray::number(i) + '\n';
        FLargePath = FDir.filePath(QStringLiteral("large.txt"));
        QVERIFY(WriteFile(FLargePath, bytes));
        FLargeLf = QString::fromLatin1(bytes);
        FLargeText = QString(FLargeLf).replace(u'\n', QStringLiteral("\r\n"));
    }
    const QString got = commandUnderLimit(command, qint64(headroomMiB) << 20);
    qInfo("%s", qPrintable(got));
    if (got.startsWith(QLatin1String("SKIP ")))
        QSKIP(qPrintable(got.mid(5)));
    if (expected == u"either")
        QVERIFY2(got == u"done" || got == u"refused", qPrintable(got));
    else
        QCOMPARE(got, expected);
}

QString tst_Faults::commandUnderLimit(const QString& command, qint64 headroom)
{
    TMemo* memo = FForm->Memo1;
    memo->SetText(QStringLiteral("old text\r\nsecond line"));
    memo->SetSelStart(memo->Buffer().length());
    QTest::keyClicks(memo, QStringLiteral("x"));
    // A caret jump ends the typing run, so that later typing is a step of
    // its own.
    memo->SetSelStart(memo->Buffer().length());
    if (command == u"xselection") {
        memo->SetText(FLargeText);
        QTest::keySequence(memo, QKeySequence::SelectAll);
    }
    const QString before = memo->Text();
    const bool couldUndo = memo->CanUndo();
    if (command == u"open") {
        auto* open = new ScriptedDialog<TOpenTextFileDialog>(FForm.get());
        delete FForm->OpenTextFileDialog1;
        FForm->OpenTextFileDialog1 = open;
        open->answerName = FLargePath;
        open->answerEncoding = 2; // UTF8
    } else if (command == u"paste") {
        QGuiApplication::clipboard()->setText(
            QString(FLargeText).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    }
    // What the edit area holds when the command completes.
    const QString after = command == u"open"         ? FLargeText
                          : command == u"xselection" ? QStringLiteral("z")
                                                     : before + FLargeText;

    return RunInChild(
        [&] {
            QStringList boxes;
            std::vector<void*> taken;
            taken.reserve(std::size_t(1) << 18);
            if (!LimitAddressSpace(headroom))
                return QStringLiteral("SKIP cannot limit the address space");
            KeepOnlyHeadroom(taken, headroom);
            {
                ModalDriver driver(
                    [&boxes](QWidget* w) {
                        auto* box = qobject_cast<QMessageBox*>(w);
                        boxes.append(
                            box ? box->text()
                                : QStringLiteral("a %1").arg(w->metaObject()->className()));
                        if (box)
                            box->button(QMessageBox::Ok)->click();
                        else
                            w->close();
                    },
                    20000, true);
                if (command == u"open")
                    FForm->MenuItemOpenFile->trigger();
                else if (command == u"paste")
                    QTest::keySequence(memo, QKeySequence::Paste);
                else
                    QTest::keyClicks(memo, QStringLiteral("z"));
            }
            if (boxes.isEmpty()) {
                if (command == u"xselection" && memo->XSelectionText() != FLargeLf)
                    return QStringLiteral("completed, the X selection lost its text");
                return memo->Buffer().equals(after) ? QStringLiteral("done")
                                                    : QStringLiteral("completed, wrong text");
            }
            if (boxes != QStringList{QStringLiteral("Out of memory.")})
                return QStringLiteral("boxes: ") + boxes.join(QStringLiteral(" | "));
            if (!memo->Buffer().equals(before))
                return QStringLiteral("refused, the text changed");
            if (memo->CanUndo() != couldUndo)
                return QStringLiteral("refused, the history changed");
            if (command == u"xselection") {
                // A small selection takes the X selection's place; typing
                // over it and undoing work.
                QTest::keyClick(memo, Qt::Key_Home, Qt::ControlModifier);
                QTest::keyClick(memo, Qt::Key_Right, Qt::ShiftModifier);
                QTest::keyClicks(memo, QStringLiteral("y"));
                if (memo->Buffer().length() != before.size() || memo->Buffer().at(0) != u'y' ||
                    memo->XSelectionText() != before.left(1))
                    return QStringLiteral("refused, then typing over a new selection went wrong");
                memo->Undo();
                if (memo->Buffer().length() != before.size() ||
                    memo->Buffer().at(0) != before.at(0))
                    return QStringLiteral("refused, then undo went wrong");
                return QStringLiteral("refused");
            }
            // The program goes on: typing still works, undo takes it back.
            QTest::keyClicks(memo, QStringLiteral("y"));
            if (!memo->Buffer().equals(before + u'y'))
                return QStringLiteral("refused, then typing went wrong");
            memo->Undo();
            if (!memo->Buffer().equals(before))
                return QStringLiteral("refused, then undo went wrong");
            return QStringLiteral("refused");
        },
        120);
}

void tst_Faults::unconvertibleTextIsOutOfMemory_data()
{
    QTest::addColumn<QString>("command");
    QTest::newRow("paste with the key") << "key";
    QTest::newRow("paste from the context menu") << "menu";
    QTest::newRow("drop") << "drop";
}

void tst_Faults::unconvertibleTextIsOutOfMemory()
{
    QFETCH(QString, command);
    TMemo* memo = FForm->Memo1;
    memo->SetText(QStringLiteral("old text"));
    memo->SetSelection(1, 3);
    QTest::keyClicks(memo, QStringLiteral("x"));
    const QString before = memo->Text();
    const qsizetype caret = memo->CaretPosition();
    QStringList boxes;
    {
        ModalDriver driver(
            [&boxes](QWidget* w) {
                auto* box = qobject_cast<QMessageBox*>(w);
                boxes.append(box ? box->text() : QString::fromLatin1(w->metaObject()->className()));
                if (box)
                    box->button(QMessageBox::Ok)->click();
                else
                    w->close();
            },
            20000, true);
        if (command == u"drop") {
            UnconvertibleText data;
            const QPoint at = memo->CharacterRect(5).center();
            QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, {});
            QApplication::sendEvent(memo, &enter);
            QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, {});
            QApplication::sendEvent(memo, &drop);
        } else {
            QGuiApplication::clipboard()->setMimeData(new UnconvertibleText);
            if (command == u"key") {
                QTest::keySequence(memo, QKeySequence::Paste);
            } else {
                std::unique_ptr<QMenu> menu(memo->CreateContextMenu());
                const QList<QAction*> actions = menu->actions();
                const auto paste = std::find_if(actions.begin(), actions.end(), [](QAction* a) {
                    return a->text().remove(u'&') == QLatin1String("Paste");
                });
                QVERIFY(paste != actions.end());
                (*paste)->trigger();
            }
        }
    }
    QGuiApplication::clipboard()->clear();
    QCOMPARE(boxes, QStringList{QStringLiteral("Out of memory.")});
    QCOMPARE(memo->Text(), before);
    QCOMPARE(memo->CaretPosition(), caret);
    // One undo takes back the typing: the failed command left no step.
    memo->Undo();
    QCOMPARE(memo->Text(), QStringLiteral("old text"));
    QVERIFY(!memo->CanUndo());
}

void tst_Faults::manyCommandsKeepMemoryFlat()
{
    // Swap the form's dialogs for scripted ones; the form owns them as it
    // owned the real ones.
    delete FForm->OpenTextFileDialog1;
    delete FForm->SaveTextFileDialog1;
    FOpen = new ScriptedDialog<TOpenTextFileDialog>(FForm.get());
    FSave = new ScriptedDialog<TSaveTextFileDialog>(FForm.get());
    FForm->OpenTextFileDialog1 = FOpen;
    FForm->SaveTextFileDialog1 = FSave;

    bool ok = false;
    int rounds = qEnvironmentVariableIntValue("FAULTS_ROUNDS", &ok);
    if (!ok || rounds <= 0)
        rounds = 10000;
    const int warmUp = std::min(2000, rounds / 5);
    const QList<Sample> samples = Samples();

    qint64 heapAfterWarmUp = 0;
    qint64 residentAfterWarmUp = 0;
    qint64 opensAndSavesAtWarmUp = 0;
    for (int round = 0; round < rounds; ++round) {
        if (round == warmUp) {
            heapAfterWarmUp = HeapInUse();
            residentAfterWarmUp = ResidentBytes();
            opensAndSavesAtWarmUp = FOpen->uses + FSave->uses;
        }
        // Every tenth open fails and shows its error box.
        const Sample& sample = round % 10 == 9 ? samples[3 + (round / 10) % 2] : samples[round % 3];
        if (!openAndSave(sample, round))
            return;
    }
    const qint64 heapGrowth = HeapInUse() - heapAfterWarmUp;
    const qint64 residentGrowth = ResidentBytes() - residentAfterWarmUp;
    // Printed past the test log, which stops after its quota of warnings.
    std::fprintf(stderr,
                 "%d rounds (%d open, %d save commands, %d error boxes): heap %+lld bytes, "
                 "resident %+lld bytes after warming up\n",
                 rounds, FOpen->uses, FSave->uses, FBoxes, static_cast<long long>(heapGrowth),
                 static_cast<long long>(residentGrowth));
    QVERIFY(FOpen->tableSeen && FSave->tableSeen);
    QCOMPARE(FOpen->uses, rounds);
    QVERIFY(FBoxes > 0);

    // Qt's caches still settle for a while (some tens of kilobytes, growing
    // ever slower); one lost allocation per command, 16 bytes at the very
    // least, would be twice this bound, a lost text buffer megabytes.
    const qint64 commandsAfterWarmUp = FOpen->uses + FSave->uses - opensAndSavesAtWarmUp;
    const qint64 heapBound = 8 * commandsAfterWarmUp;
    QVERIFY2(heapGrowth < heapBound,
             qPrintable(QStringLiteral("the heap grew by %1 bytes").arg(heapGrowth)));
#if !QUILLET_TEST_ASAN
    // The allocator may keep freed pages; the resident set still stays put.
    const qint64 residentBound = 4 * 1024 * 1024;
    QVERIFY2(residentGrowth < residentBound,
             qPrintable(QStringLiteral("the resident set grew by %1 bytes").arg(residentGrowth)));
#endif
    leakCheck();
}

void tst_Faults::realDialogsKeepMemoryFlat()
{
    // Fewer rounds, each through the real open and save dialogs.
    const QString in = FDir.filePath(QStringLiteral("real-in.txt"));
    const QString out = FDir.filePath(QStringLiteral("real-out.txt"));
    const QList<Sample> samples = Samples();
    const int rounds = 150;
    const int warmUp = 30;
    qint64 heapAfterWarmUp = 0;
    static const char* const Names[] = {"ASCII", "UNICODE", "UTF8"};

    for (int round = 0; round < rounds; ++round) {
        if (round == warmUp)
            heapAfterWarmUp = HeapInUse();
        const Sample& sample = samples[round % samples.size()];
        QVERIFY(WriteFile(in, sample.bytes));
        const QString name = QString::fromLatin1(Names[sample.encoding]);
        const CommandResult opened = OpenThroughCommand(*FForm, name, in);
        QVERIFY(opened.dialogDriven);
        QCOMPARE(opened.boxes.size(), sample.opens ? 0 : 1);
        if (sample.opens) {
            QFile::remove(out);
            const CommandResult saved = SaveThroughCommand(*FForm, name, out);
            QVERIFY(saved.dialogDriven);
            QCOMPARE(saved.boxes, QStringList());
            QVERIFY(QFile::exists(out));
        }
    }
    const qint64 heapGrowth = HeapInUse() - heapAfterWarmUp;
    std::fprintf(stderr, "%d rounds through the real dialogs: heap %+lld bytes after warming up\n",
                 rounds, static_cast<long long>(heapGrowth));
    // A dialog, its file model and its widgets left behind per use would be
    // tens of kilobytes each.
    QVERIFY2(heapGrowth < 256 * 1024,
             qPrintable(QStringLiteral("the heap grew by %1 bytes").arg(heapGrowth)));
    leakCheck();
}

int main(int argc, char* argv[])
{
    TGuiApplication app(argc, argv);
    tst_Faults test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_faults.moc"
