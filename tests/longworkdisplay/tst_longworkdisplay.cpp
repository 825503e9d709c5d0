// The window's long-work runner: where a work runs, when the bar shows and
// what it shows, what a work throws, and input held while it runs.

#include "../common/ChunkSplitting.h"
#include "../common/HeldLongWork.h"
#include "../common/SaveFaults.h"
#include "core/Exception.h"
#include "core/LongWork.h"
#include "core/SysUtils.h"
#include "textfile/Encoding.h"
#include "textfile/Stream.h"
#include "ui/LongWorkDisplay.h"

#include <QAction>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>
#include <new>
#include <thread>

#include <csignal>
#include <sys/syscall.h>
#include <unistd.h>

// Drives RunLongWork against a real window and checks the thread a work runs on, the progress
// bar's timing and content, exceptions crossing threads, held input, and the byte counts of loads
// and decodes. Each test row gets a new window from init(), and cleanup() destroys it. Where a
// test must look at the window during a work, a Ticker callback samples the widgets while the work
// waits on a Gate; the callback opens the gate once it has seen enough, and the results are
// compared after RunLongWork has returned. Waits inside the works are bounded, so a missing bar or
// lost tick fails the test instead of hanging it.
class tst_LongWorkDisplay : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void cleanup();
    void whereTheWorkRuns_data();
    void whereTheWorkRuns();
    void barOnlyAfterDelay_data();
    void barOnlyAfterDelay();
    void thrownAgainHere_data();
    void thrownAgainHere();
    void inputHeldUntilTheEnd();
    void signalDuringSaveOnItsThread();
    void outOfMemoryInTheLoad();
    void loadCountsReadingAndDecoding_data();
    void loadCountsReadingAndDecoding();
    void decodeCountsItsBytes_data();
    void decodeCountsItsBytes();

  private:
    // Owns everything below: the raw pointers are to objects that die with the window, so none may
    // be used after window.reset().
    std::unique_ptr<QWidget> window;
    QWidget* area = nullptr;
    QLineEdit* edit = nullptr;
    QPushButton* button = nullptr;
    TLongWorkDisplay* display = nullptr;
};

void tst_LongWorkDisplay::init()
{
    window = std::make_unique<QWidget>();
    window->resize(300, 200);
    edit = new QLineEdit(window.get());
    edit->setGeometry(10, 10, 200, 24);
    button = new QPushButton(QStringLiteral("Push"), window.get());
    button->setGeometry(10, 40, 80, 24);
    area = new QWidget(window.get());
    area->setGeometry(10, 80, 280, 110);
    display = new TLongWorkDisplay(window.get(), area);
    window->show();
    // The window has to be on screen before a test starts, because a hidden one makes the work run
    // on the caller's thread, as the "hidden" row expects.
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
}

void tst_LongWorkDisplay::cleanup()
{
    // Does nothing in the row that has already reset the window itself.
    window.reset();
}

void tst_LongWorkDisplay::whereTheWorkRuns_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("onItsOwnThread");
    QTest::newRow("from the window's thread") << "gui" << true;
    QTest::newRow("with the window hidden") << "hidden" << false;
    QTest::newRow("from another thread") << "thread" << false;
    QTest::newRow("inside another work") << "nested" << false;
    QTest::newRow("without a runner") << "none" << false;
}

void tst_LongWorkDisplay::whereTheWorkRuns()
{
    QFETCH(QString, how);
    QFETCH(bool, onItsOwnThread);
    // Set inside each branch, since the thread that calls RunLongWork is not the same in all of
    // them. A default id stands for no thread, which is how a work that never ran is noticed
    // below.
    std::thread::id caller;
    std::thread::id ranOn;
    const LongWork work = [&](LongWorkProgress&) { ranOn = std::this_thread::get_id(); };
    if (how == QLatin1String("hidden")) {
        window->hide();
        caller = std::this_thread::get_id();
        RunLongWork(work);
    } else if (how == QLatin1String("thread")) {
        // The window's thread sits in join() and handles no events meanwhile, so this call cannot
        // depend on the window's event loop to finish.
        std::thread other([&] {
            caller = std::this_thread::get_id();
            RunLongWork(work);
        });
        other.join();
    } else if (how == QLatin1String("nested")) {
        // Here the caller is the outer work's thread, not the window's; the inner work is expected
        // to stay on it rather than get a further thread.
        RunLongWork([&](LongWorkProgress&) {
            caller = std::this_thread::get_id();
            RunLongWork(work);
        });
    } else if (how == QLatin1String("none")) {
        window.reset(); // the display goes with it and takes its runner away
        caller = std::this_thread::get_id();
        RunLongWork(work);
    } else {
        caller = std::this_thread::get_id();
        RunLongWork(work);
    }
    QVERIFY(ranOn != std::thread::id());
    QCOMPARE(ranOn != caller, onItsOwnThread);
    QVERIFY(!LongWorkRunning());
}

void tst_LongWorkDisplay::barOnlyAfterDelay_data()
{
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("done");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<int>("value");
    // The bar's scale is 0 to 1000 whatever the total: 40 of 100 gives 40 * 1000 / 100 = 400, and
    // 7 of 7 gives 1000.
    QTest::newRow("40 of 100") << qint64(100) << qint64(40) << 1000 << 400;
    QTest::newRow("all of 7") << qint64(7) << qint64(7) << 1000 << 1000;
    // A maximum of 0 puts a QProgressBar in its busy state. Its value means nothing then, so -1 is
    // recorded in its place.
    QTest::newRow("no total: busy") << qint64(0) << qint64(5) << 0 << -1;
}

void tst_LongWorkDisplay::barOnlyAfterDelay()
{
    QFETCH(qint64, total);
    QFETCH(qint64, done);
    QFETCH(int, maximum);
    QFETCH(int, value);
    QProgressBar* bar = display->Bar();
    QVERIFY(bar->isHidden());

    Gate gate;
    // Atomic because the work's thread stores it while the ticker's callback reads it.
    std::atomic<qint64> workRan{0};
    bool gateOpened = false;
    QElapsedTimer sinceStart;
    bool shownEarly = false;
    bool shown = false;
    // -2 is no row's expected value, not even the busy row's -1, so a bar that was never sampled
    // cannot pass by chance.
    int seenMaximum = -2;
    int seenValue = -2;
    QRect seenGeometry;
    const Ticker ticker([&] {
        if (!bar->isVisible())
            return;
        // The runner's clock started after this one.
        if (sinceStart.elapsed() < TLongWorkDisplay::ShowAfterMs)
            shownEarly = true;
        // Samples once, at the first tick that finds the bar visible and the work at least 600 ms
        // old, then lets the work end.
        if (!shown && workRan.load() >= 600) {
            shown = true;
            seenMaximum = bar->maximum();
            seenValue = maximum == 0 ? -1 : bar->value();
            seenGeometry = bar->geometry();
            gate.open();
        }
    });
    // Must start before RunLongWork: its reading is then never behind the runner's, and a bar seen
    // below ShowAfterMs is early beyond doubt.
    sinceStart.start();
    RunLongWork([&](LongWorkProgress& progress) {
        // Limits the loop below to 30 s. If the bar never appears, the work still ends, with
        // gateOpened false, and the first check after it fails.
        QElapsedTimer clock;
        clock.start();
        progress.SetTotal(total);
        progress.Advance(done);
        // Until the test has seen the bar with the work 600 ms old.
        while (!(gateOpened = gate.waitFor(5)) && clock.elapsed() < 30000)
            workRan = clock.elapsed();
    });
    QVERIFY(gateOpened);
    QVERIFY(!shownEarly);
    QVERIFY(shown);
    QCOMPARE(seenMaximum, maximum);
    QCOMPARE(seenValue, value);
    // A thin bar over the bottom of the area, as wide as the area.
    QCOMPARE(seenGeometry.left(), area->geometry().left());
    // With the area init() sets up, the bar is 280 wide and its bottom is 80 + 110 - 1 = 189, as
    // QRect::bottom() is the last row inside.
    QCOMPARE(seenGeometry.width(), area->width());
    QCOMPARE(seenGeometry.bottom(), area->geometry().bottom());
    QVERIFY(seenGeometry.height() > 0 && seenGeometry.height() <= 10);
    QVERIFY(bar->isHidden());
}

void tst_LongWorkDisplay::thrownAgainHere_data()
{
    QTest::addColumn<bool>("outOfMemory");
    QTest::newRow("an Exception") << false;
    QTest::newRow("std::bad_alloc") << true;
}

void tst_LongWorkDisplay::thrownAgainHere()
{
    QFETCH(bool, outOfMemory);
    std::thread::id thrownOn;
    bool caughtRead = false;
    bool caughtBadAlloc = false;
    QString message;
    // Only these two types are caught, so an exception that came back as some unrelated type would
    // leave the test function instead of being taken for the right one.
    try {
        RunLongWork([&](LongWorkProgress&) {
            thrownOn = std::this_thread::get_id();
            if (outOfMemory)
                throw std::bad_alloc();
            throw EReadError(QStringLiteral("Read from the work"));
        });
    } catch (const EReadError& e) {
        caughtRead = true;
        message = e.Message();
    } catch (const std::bad_alloc&) {
        caughtBadAlloc = true;
    }
    // Without this check the test would also pass if the work ran on the calling thread, where a
    // throw reaches the catch by itself.
    QVERIFY(thrownOn != std::this_thread::get_id());
    QCOMPARE(caughtRead, !outOfMemory);
    QCOMPARE(caughtBadAlloc, outOfMemory);
    if (!outOfMemory)
        QCOMPARE(message, QStringLiteral("Read from the work"));
    QVERIFY(display->Bar()->isHidden());
    QVERIFY(!LongWorkRunning());
}

void tst_LongWorkDisplay::inputHeldUntilTheEnd()
{
    // Held input is handed on, in its order, once the work has ended.
    window->activateWindow();
    // The action's shortcut has the default window context, so it can fire only while its window
    // is active.
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    edit->setFocus();
    auto* action = new QAction(window.get());
    action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_K));
    window->addAction(action);
    QSignalSpy triggered(action, &QAction::triggered);
    QSignalSpy clicked(button, &QPushButton::clicked);

    Gate gate;
    int ticks = 0;
    // These starting values differ from the expected ones, so the comparisons fail if the tenth
    // tick never came.
    QString textDuring = QStringLiteral("not looked at");
    int triggeredDuring = -1;
    int clickedDuring = -1;
    const Ticker ticker([&] {
        if (!LongWorkRunning())
            return;
        // Only ticks during the work count. The first two send input and the tenth looks at the
        // widgets, which leaves several ticks for input that was not held to show its effect.
        if (++ticks == 1) {
            // Posted, so it arrives through the event queue, unlike the QTest calls of the next
            // tick. The queue takes ownership of the event. Coming first, its "x" must also come
            // first in the final "xy".
            QCoreApplication::postEvent(edit, new QKeyEvent(QEvent::KeyPress, Qt::Key_X,
                                                            Qt::NoModifier, QStringLiteral("x")));
        } else if (ticks == 2) {
            // After the posted key has come and been held.
            QTest::keyClick(edit, Qt::Key_Y);
            QTest::keyClick(window.get(), Qt::Key_K, Qt::ControlModifier);
            QTest::mouseClick(button, Qt::LeftButton);
        } else if (ticks == 10) {
            textDuring = edit->text();
            triggeredDuring = int(triggered.count());
            clickedDuring = int(clicked.count());
            gate.open();
        }
    });
    RunLongWork([&](LongWorkProgress&) { gate.waitFor(30000); });
    QCOMPARE(textDuring, QString());
    QCOMPARE(triggeredDuring, 0);
    QCOMPARE(clickedDuring, 0);
    // Retries while events are processed, so the held input need not have been delivered by the
    // time RunLongWork returns.
    QTRY_COMPARE(edit->text(), QStringLiteral("xy"));
    QTRY_COMPARE(clicked.count(), 1);
}

void tst_LongWorkDisplay::signalDuringSaveOnItsThread()
{
    // The save runs on the work's thread; a SIGTERM that reaches the window's
    // thread while the temporary file is half written still ends the program
    // with nothing left behind and the old content in place.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray old = oldContent();
    QStringList names;
    const QString path = stageTarget(dir, old, false, names);
    // The signal is meant to end the process, so the save runs in a child and the checks on the
    // directory are made here afterwards.
    const QString got = runInChild([&] {
        // With the default action SIGTERM kills the process, instead of going to a handler that
        // was set earlier.
        std::signal(SIGTERM, SIG_DFL);
        // Taken before the save starts, on the thread that calls it. It is the kernel's thread id,
        // which tgkill needs to aim at one thread; a signal to the whole process could be taken by
        // another one.
        const long windowThread = ::syscall(SYS_gettid);
        fault::install();
        fault::pwrite = [&](int fd, const void* buffer, size_t count, off_t offset) {
            // Also proves where the save runs: if it wrote the temporary file on the window's
            // thread, no signal would be sent and the child would not be reported as killed.
            if (kindOf(fd) == u"temp" && ::syscall(SYS_gettid) != windowThread) {
                // Writes half, but at least one byte: a count of 5000 writes 2500, a count of 1
                // writes 1.
                const ssize_t n = ::pwrite(fd, buffer, std::max<size_t>(count / 2, 1), offset);
                ::syscall(SYS_tgkill, static_cast<long>(::getpid()), windowThread,
                          static_cast<long>(SIGTERM));
                // The signal comes back to this thread and ends the program.
                QElapsedTimer clock;
                // Gives the signal up to 10 s to end the process. If it survives, the hook returns
                // the short count and the save goes on, so the outcome differs from the expected
                // one.
                clock.start();
                while (clock.elapsed() < 10000)
                    ::usleep(1000);
                return n;
            }
            return ::pwrite(fd, buffer, count, offset);
        };
        TestLines lines;
        lines.text = QString(5000, QLatin1Char('N'));
        return outcome([&] { lines.SaveToFile(path, TEncoding::ASCII()); });
    });
    QCOMPARE(got, QStringLiteral("killed by signal %1").arg(SIGTERM));
    QCOMPARE(readBytes(path), old);
    QCOMPARE(leftovers(dir.path(), names), QStringList());
}

namespace {

// A stream whose read finds no memory, as a buffer that cannot be had.
class NoMemoryStream : public TBytesStream {
  public:
    using TBytesStream::TBytesStream;
    // Throws on the first call, so the bytes given to the constructor are never handed out by it.
    qint64 Read(void*, qint64) override { throw std::bad_alloc(); }
};

} // namespace

void tst_LongWorkDisplay::outOfMemoryInTheLoad()
{
    // std::bad_alloc on the work's thread is "Out of memory" here, and the
    // text and the recorded encoding stay as they were.
    TestLines lines;
    lines.text = Previous;
    NoMemoryStream stream(QByteArray("abc"));
    QCOMPARE(outcome([&] { lines.LoadFromStream(stream, TEncoding::UTF8()); }),
             QStringLiteral("EOutOfMemory: ") + SOutOfMemory);
    QCOMPARE(lines.text, Previous);
    // Nothing was loaded into this object before, so the encoding it must keep is null.
    QCOMPARE(lines.Encoding(), nullptr);
    QVERIFY(!LongWorkRunning());
}

void tst_LongWorkDisplay::loadCountsReadingAndDecoding_data()
{
    // `chunks`: 0 reads on the work's thread alone; more reads in that many
    // slices at once, started from the work's thread.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("chunks");
    QTest::addColumn<int>("percentDone");
    QTest::newRow("decodable") << QByteArray("one\ntwo\n") << 0 << 100;
    // 0xFF and 0xFE never occur in UTF-8. The 6 bytes give a total of 12, of which the reading
    // does 6 before the decoding fails: 50 percent.
    QTest::newRow("not UTF-8: read, not decoded") << QByteArray("ab\xFF\xFEzz") << 0 << 50;
    QTest::newRow("in 5 slices") << QByteArray("abcdefghij\r\n") << 5 << 100;
    // Slices of 10 MiB, each read in steps.
    QTest::newRow("20 MiB in 2 slices") << QByteArray(20 << 20, 'a') << 2 << 100;
}

void tst_LongWorkDisplay::loadCountsReadingAndDecoding()
{
    // A load's progress: its total is the bytes twice (reading, decoding),
    // and what it has done when it ends.
    QFETCH(QByteArray, bytes);
    QFETCH(int, chunks);
    QFETCH(int, percentDone);
    // Stays empty for 0 chunks, which leaves the splitting as it is. Otherwise it lives to the end
    // of the test, and the division is kept at 1 or more: 12 bytes in 5 chunks give 2.
    std::unique_ptr<SplittingGuard> split;
    if (chunks > 0)
        split = std::make_unique<SplittingGuard>(
            TSplitting{0, std::max<qsizetype>(1, bytes.size() / chunks), 8192, chunks});
    QTemporaryDir dir;
    const QString path = fixture(dir, bytes);
    qint64 total = -1;
    qint64 done = -1;
    // Takes the window's runner out so that the wrapper can call it. This needs its own step, as
    // the wrapper refers to `windows`, which must hold the runner first.
    LongWorkRunner windows = SetLongWorkRunner({});
    SetLongWorkRunner([&](const LongWork& work, LongWorkProgress& progress) {
        // A failed load leaves the runner by an exception, so the counts are noted on that path
        // too, and the exception goes on to outcome().
        try {
            windows(work, progress);
        } catch (...) {
            total = progress.Total();
            done = progress.Done();
            throw;
        }
        total = progress.Total();
        done = progress.Done();
    });
    TestLines lines;
    const QString got = outcome([&] { lines.LoadFromFile(path, TEncoding::UTF8()); });
    // The wrapper refers to locals of this function, so it has to be replaced before they go. Keep
    // checks that can return early out of the stretch above.
    SetLongWorkRunner(std::move(windows));
    QCOMPARE(got == QLatin1String("ok"), percentDone == 100);
    QCOMPARE(total, 2 * bytes.size());
    // Whole-number percent; the comparison before it has already returned if the total is not
    // twice the size, so for these rows the divisor is not zero.
    QCOMPARE(done * 100 / total, qint64(percentDone));
    if (percentDone == 100)
        QCOMPARE(lines.text, NormalizeLineBreaks(QString::fromUtf8(bytes)));
}

void tst_LongWorkDisplay::decodeCountsItsBytes_data()
{
    // Both passes of a chunked decode, with the CR LF rule adding units
    // (block by block) or not (each chunk straight).
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("utf16");
    QTest::addColumn<int>("chunks");
    // 13 bytes a line make 5,200,000 bytes; the CR LF text has 14 a line, 5,600,000 in all.
    const QByteArray lf = QByteArray("line of text\n").repeated(400000);
    const QByteArray crlf = QByteArray("line of text\r\n").repeated(400000);
    QTest::newRow("UTF8, LF, 4 chunks") << lf << false << 4;
    QTest::newRow("UTF8, CR LF, 3 chunks") << crlf << false << 3;
    QTest::newRow("UTF8, LF, one chunk") << lf << false << 1;
    // The size is in bytes, two for each UTF-16 unit. QByteArray copies them, so the temporary
    // QString may go at the end of the statement.
    QTest::newRow("UNICODE, LF, 4 chunks")
        << QByteArray(reinterpret_cast<const char*>(QString::fromLatin1(lf).utf16()), 2 * lf.size())
        << true << 4;
}

void tst_LongWorkDisplay::decodeCountsItsBytes()
{
    // Run inside a long work, a decode counts each of its bytes into the
    // work's progress once, as its chunks go.
    QFETCH(QByteArray, bytes);
    QFETCH(bool, utf16);
    QFETCH(int, chunks);
    const SplittingGuard split(
        TSplitting{0, std::max<qsizetype>(1, bytes.size() / chunks), 8192, chunks});
    TEncoding* encoding = utf16 ? TEncoding::Unicode() : TEncoding::UTF8();
    qint64 counted = -1;
    QString text;
    // The decode is not handed the progress; it has to find that of the work it runs in, which is
    // why it is called from inside one.
    RunLongWork([&](LongWorkProgress& progress) {
        // Taking the difference leaves out whatever was counted before the decode.
        const qint64 before = progress.Done();
        text = encoding->GetStringCrLf(bytes, 0, bytes.size());
        counted = progress.Done() - before;
    });
    // Bytes, not units, and not once per pass: the 5,200,000 byte rows would give 10,400,000 if
    // two passes each counted in full.
    QCOMPARE(counted, bytes.size());
    // Decoded by Qt in one piece, so the expected text does not depend on the chunked decoder
    // under test.
    const QString decoded =
        utf16 ? QString(reinterpret_cast<const QChar*>(bytes.constData()), bytes.size() / 2)
              : QString::fromUtf8(bytes);
    QCOMPARE(text, NormalizeLineBreaks(decoded));
}

// Supplies a main() that creates the application object the widgets need before any slot runs.
QTEST_MAIN(tst_LongWorkDisplay)
#include "tst_longworkdisplay.moc"
