// Replays one fuzz target's committed corpus: every file in it is handed to
// the target's LLVMFuzzerTestOneInput once, as libFuzzer would. A broken
// property aborts inside the target; the failing row names the file.

#include <QDir>
#include <QFile>
#include <QTest>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

class tst_FuzzCorpus : public QObject {
    Q_OBJECT
  private slots:
    void corpus_data();
    void corpus();
};

void tst_FuzzCorpus::corpus_data()
{
    QTest::addColumn<QByteArray>("input");
    const QDir dir(QStringLiteral(QUILLET_FUZZ_CORPUS));
    const QStringList names = dir.entryList(QDir::Files | QDir::Hidden, QDir::Name);
    // An empty or missing corpus would make this test pass without checking
    // anything.
    QVERIFY2(!names.isEmpty(),
             qPrintable(QStringLiteral("no corpus for " QUILLET_FUZZ_TARGET " in ") + dir.path()));
    // libFuzzer always tries the empty input too.
    QTest::newRow("(empty input)") << QByteArray();
    for (const QString& name : names) {
        QFile f(dir.filePath(name));
        QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(f.fileName()));
        QTest::newRow(qPrintable(name)) << f.readAll();
    }
}

void tst_FuzzCorpus::corpus()
{
    QFETCH(QByteArray, input);
    // A null pointer for no bytes, as libFuzzer may pass.
    const auto* data =
        input.isEmpty() ? nullptr : reinterpret_cast<const std::uint8_t*>(input.constData());
    QCOMPARE(LLVMFuzzerTestOneInput(data, static_cast<std::size_t>(input.size())), 0);
}

QTEST_APPLESS_MAIN(tst_FuzzCorpus)
#include "tst_fuzzcorpus.moc"
