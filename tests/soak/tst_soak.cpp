// The property soak: random bytes in random encodings, well formed and
// damaged, opened, saved and opened again through the real menu commands and
// the real file dialogs, headless. For every round: a failed open leaves the
// edit area exactly as it was and shows exactly one error box; a good open
// shows what an independent decoder makes of the bytes; the saved file is the
// text in the chosen encoding, and opening it gives the same text again; no
// command leaves a file behind that we did not ask for.
//
// SOAK_ROUNDS sets the number of rounds (200 by default), SOAK_SEED the seed
// (DefaultSeed by default, so that every run checks the same inputs). Every failure names the seed
// and the round; rounds run in order and carry the edit area over, so the same seed and round count
// replay the same run.

#include "app/GuiApplication.h"
#include "textfile/Encoding.h"
#include "ui/Memo.h"
#include "ui/Unit1.h"

#include "../common/FileDialogDriver.h"
#include "../common/ModalDriver.h"
#include "../common/TestEncodings.h"
#include "../utf8reference/Utf8Reference.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>
#include <random>

namespace {

const QString NoMappingShown = QStringLiteral(
    "No mapping for the Unicode character exists in the target multi-byte code page.");

enum class Enc { ASCII, UNICODE, UTF8 };
const char* const EncName[] = {"ASCII", "UNICODE", "UTF8"};

// The seed of a run that does not name one.
constexpr quint64 DefaultSeed = 20240229;

TEncoding* EncodingObject(Enc e)
{
    return EncodingNamed(QString::fromLatin1(EncName[static_cast<int>(e)]));
}

QByteArray Preamble(Enc e)
{
    switch (e) {
    case Enc::ASCII:
        return {};
    case Enc::UNICODE:
        return QByteArray("\xFF\xFE", 2);
    case Enc::UTF8:
        break;
    }
    return QByteArray("\xEF\xBB\xBF", 3);
}

// Every line break (CR LF, lone CR, lone LF) as CR LF; written here apart
// from the program's own pass so that the two can disagree.
QString CrLf(const QString& s)
{
    QString r;
    for (qsizetype i = 0; i < s.size(); ++i) {
        const QChar c = s.at(i);
        if (c == u'\r' || c == u'\n') {
            r += QStringLiteral("\r\n");
            if (c == u'\r' && i + 1 < s.size() && s.at(i + 1) == u'\n')
                ++i;
        } else {
            r += c;
        }
    }
    return r;
}

// What opening these bytes in this encoding must show, or nothing when the
// open must fail. Bytes 80..FF in "ASCII" decode to a character of the
// program's choosing; any character that is not ASCII is accepted for them,
// so those positions are taken from `shown` (may be null).
std::optional<QString> ExpectedOpen(const QByteArray& file, Enc e, const QString* shown)
{
    const QByteArray pre = Preamble(e);
    const QByteArray body = file.startsWith(pre) ? file.mid(pre.size()) : file;
    const auto* b = reinterpret_cast<const unsigned char*>(body.constData());
    QString text;
    switch (e) {
    case Enc::ASCII:
        for (qsizetype i = 0; i < body.size(); ++i)
            text += QChar(b[i] < 0x80 ? char16_t(b[i]) : char16_t(0xFFFD));
        break;
    case Enc::UNICODE:
        if (body.size() == 1)
            return std::nullopt;
        for (qsizetype i = 0; i + 1 < body.size(); i += 2)
            text += QChar(char16_t(b[i] | (b[i + 1] << 8)));
        break;
    case Enc::UTF8: {
        const auto units = utf8reference::decodeUtf16(b, static_cast<std::size_t>(body.size()));
        if (!units)
            return std::nullopt;
        text = QString(reinterpret_cast<const QChar*>(units->data()),
                       static_cast<qsizetype>(units->size()));
        break;
    }
    }
    text = CrLf(text);
    if (e == Enc::ASCII && shown && shown->size() == text.size()) {
        for (qsizetype i = 0; i < text.size(); ++i)
            if (text.at(i) == QChar(0xFFFD) && shown->at(i).unicode() >= 0x80)
                text[i] = shown->at(i);
    }
    return text;
}

// Where two texts first differ, for a failure message.
QString FirstDifference(const QString& got, const QString& want)
{
    qsizetype i = 0;
    while (i < got.size() && i < want.size() && got.at(i) == want.at(i))
        ++i;
    auto unit = [](const QString& s, qsizetype k) {
        return k < s.size() ? QStringLiteral("U+%1").arg(s.at(k).unicode(), 4, 16, QLatin1Char('0'))
                            : QStringLiteral("end");
    };
    return QStringLiteral("lengths %1 and %2, first difference at %3: %4 instead of %5")
        .arg(got.size())
        .arg(want.size())
        .arg(i)
        .arg(unit(got, i), unit(want, i));
}

QString Hex(const QByteArray& bytes)
{
    const qsizetype shown = std::min<qsizetype>(bytes.size(), 48);
    QString s = QString::fromLatin1(bytes.left(shown).toHex(' '));
    if (shown < bytes.size())
        s += QStringLiteral(" ... (%1 bytes)").arg(bytes.size());
    return s;
}

QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Random input: well-formed text in an encoding, the same damaged, or plain
// noise. Line breaks of every kind, and the characters an edit control is
// most likely to mishandle, come up often.
class Generator {
  public:
    explicit Generator(quint64 seed) : FRng(seed) {}

    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(FRng); }
    bool chance(int inN) { return below(inN) == 0; }

    Enc encoding() { return static_cast<Enc>(below(3)); }

    qsizetype length()
    {
        if (chance(40))
            return 8192 + below(56 * 1024);
        if (chance(4))
            return below(600);
        return below(48);
    }

    char32_t codePoint()
    {
        static constexpr char32_t Awkward[] = {u'\r',  u'\n',  0x0000, 0x0009,  0x000B,  0x000C,
                                               0x0085, 0x00A0, 0x2028, 0x2029,  0xFEFF,  0xFFFE,
                                               0xFFFF, 0xFFFC, 0xFFFD, 0xFDD0,  0xFDD1,  0x00E9,
                                               0x20AC, 0xD7FF, 0xE000, 0x10000, 0x1F600, 0x10FFFF};
        switch (below(6)) {
        case 0:
            return Awkward[below(int(std::size(Awkward)))];
        case 1:
            return char32_t(0x80 + below(0x800 - 0x80));
        case 2: {
            const char32_t c = char32_t(0x800 + below(0x10000 - 0x800));
            return c >= 0xD800 && c < 0xE000 ? char32_t(0xE000) : c;
        }
        case 3:
            return char32_t(0x10000 + below(0x100000));
        default:
            return char32_t(0x20 + below(0x5F));
        }
    }

    QString text(qsizetype units)
    {
        QString s;
        while (s.size() < units) {
            const char32_t c = codePoint();
            s += QString::fromUcs4(&c, 1);
        }
        return s;
    }

    // The bytes of a file in encoding `e`: well formed, damaged or noise.
    QByteArray file(Enc e)
    {
        const qsizetype n = length();
        QByteArray bytes;
        const int kind = below(10);
        if (kind == 0) {
            bytes.resize(n);
            for (char& c : bytes)
                c = char(below(256));
        } else {
            bytes = wellFormed(e, n);
            if (kind >= 6)
                damage(bytes, e);
        }
        return bytes;
    }

  private:
    QByteArray wellFormed(Enc e, qsizetype n)
    {
        QByteArray bytes;
        if (e != Enc::ASCII && chance(3))
            bytes = Preamble(e);
        switch (e) {
        case Enc::ASCII:
            for (qsizetype i = 0; i < n; ++i)
                bytes += char(chance(8) ? (chance(2) ? '\r' : '\n') : below(0x80));
            break;
        case Enc::UNICODE: {
            QString s = text(n / 2);
            if (chance(4)) // unpaired surrogates pass through this encoding
                s.insert(below(int(s.size()) + 1), QChar(char16_t(0xD800 + below(0x800))));
            for (QChar c : s) {
                bytes += char(c.unicode() & 0xFF);
                bytes += char(c.unicode() >> 8);
            }
            break;
        }
        case Enc::UTF8: {
            const QString s = text(n / 2);
            bytes += s.toUtf8();
            break;
        }
        }
        return bytes;
    }

    void damage(QByteArray& bytes, Enc e)
    {
        static const QByteArray Bad[] = {
            "\xC0\xAF",     "\xC1",     "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
            "\xF5",         "\xFF",     "\xFE",         "\x80",         "\xC3",
            "\xF0\x9F\x98", "\xE2\x82", "\xFF\xFE",     "\xEF\xBB\xBF", "\xFE\xFF"};
        const int times = 1 + below(3);
        for (int t = 0; t < times; ++t) {
            switch (below(5)) {
            case 0:
                if (!bytes.isEmpty())
                    bytes[below(int(bytes.size()))] = char(below(256));
                break;
            case 1:
                bytes.insert(below(int(bytes.size()) + 1), Bad[below(int(std::size(Bad)))]);
                break;
            case 2:
                if (!bytes.isEmpty())
                    bytes.chop(1 + below(int(std::min<qsizetype>(bytes.size(), 3))));
                break;
            case 3: // an odd length in UTF-16, or a lone byte after a preamble
                bytes = e == Enc::UNICODE && chance(2) ? Preamble(e) + char(below(256))
                                                       : bytes + char(below(256));
                break;
            default:
                bytes.prepend(Bad[below(int(std::size(Bad)))]);
                break;
            }
        }
    }

    std::mt19937_64 FRng;
};

// What one menu command showed: its file dialogs and its error boxes.
struct Shown {
    int dialogs = 0;
    int boxes = 0;
    int strangers = 0;  // modal widgets that are neither
    bool picked = true; // the dialog offered the encoding and took the name
    QString boxText;
    QString boxTitle;
    QMessageBox::Icon boxIcon = QMessageBox::NoIcon;
};

// Runs a menu command through its action, as the menu does: the file dialog
// that comes up gets the encoding and the full path and is confirmed; every
// error box is read and accepted.
Shown RunCommand(QAction* action, const QString& path, Enc e)
{
    Shown shown;
    {
        ModalDriver driver(
            [&](QWidget* w) {
                FileDialogDriver dialog(w);
                if (dialog.isValid()) {
                    ++shown.dialogs;
                    // A full path typed into a dialog that is not the active
                    // window is rewritten to the selected name alone, which
                    // the dialog then looks up in its own folder.
                    w->activateWindow();
                    QApplication::setActiveWindow(w);
                    const bool driven = dialog.pickEncoding(QString::fromLatin1(EncName[int(e)])) &&
                                        dialog.typeFileName(path) && dialog.fileNameField() == path;
                    // Never confirm a name other than the one asked for.
                    if (!driven || !dialog.accept()) {
                        shown.picked = false;
                        dialog.cancel();
                    }
                } else if (auto* box = qobject_cast<QMessageBox*>(w)) {
                    ++shown.boxes;
                    shown.boxText = box->text();
                    shown.boxTitle = box->windowTitle();
                    shown.boxIcon = box->icon();
                    if (QAbstractButton* ok = box->button(QMessageBox::Ok))
                        ok->click();
                    else
                        box->reject();
                } else {
                    ++shown.strangers;
                    w->close();
                }
            },
            30000, /*repeat=*/true);
        action->trigger();
    }
    return shown;
}

} // namespace

class tst_Soak : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void openSaveOpen();

  private:
    // The seed and round, for every failure message.
    QString where() const
    {
        return QStringLiteral("[SOAK_SEED=%1, round %2 of SOAK_ROUNDS=%3, %4, file %5] ")
            .arg(FSeed)
            .arg(FRound)
            .arg(FRounds)
            .arg(QString::fromLatin1(EncName[int(FEnc)]), Hex(FFile));
    }
    bool round(Generator& gen, QTemporaryDir& dir);
    // The names in the folder besides `expected`, hidden ones included.
    QStringList strays(const QTemporaryDir& dir, const QStringList& expected) const;

    quint64 FSeed = 0;
    int FRounds = 200;
    int FRound = 0;
    Enc FEnc = Enc::ASCII;
    QByteArray FFile;
    std::unique_ptr<TForm1> FForm;
};

void tst_Soak::initTestCase()
{
    bool ok = false;
    const int rounds = qEnvironmentVariableIntValue("SOAK_ROUNDS", &ok);
    if (ok && rounds > 0)
        FRounds = rounds;
    const QByteArray seed = qgetenv("SOAK_SEED");
    FSeed = seed.isEmpty() ? DefaultSeed : seed.toULongLong(&ok);
    QVERIFY2(seed.isEmpty() || ok, "SOAK_SEED is not a number");
    qInfo("soak: SOAK_SEED=%llu SOAK_ROUNDS=%d", static_cast<unsigned long long>(FSeed), FRounds);
}

QStringList tst_Soak::strays(const QTemporaryDir& dir, const QStringList& expected) const
{
    QStringList names =
        QDir(dir.path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : expected)
        names.removeAll(name);
    return names;
}

#define SOAK_VERIFY(cond, what)                                                                    \
    do {                                                                                           \
        if (!QTest::qVerify(static_cast<bool>(cond), #cond, qPrintable(where() + (what)),          \
                            __FILE__, __LINE__))                                                   \
            return false;                                                                          \
    } while (false)

bool tst_Soak::round(Generator& gen, QTemporaryDir& dir)
{
    TMemo* memo = FForm->Memo1;
    FEnc = gen.encoding();
    // Now and then the bytes are made for another encoding than the one
    // chosen to open them.
    FFile = gen.file(gen.chance(4) ? gen.encoding() : FEnc);
    const QString in = dir.filePath(QStringLiteral("in.txt"));
    const QString out = dir.filePath(QStringLiteral("out.txt"));
    QFile::remove(out);
    {
        QFile f(in);
        SOAK_VERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                        f.write(FFile) == FFile.size(),
                    QStringLiteral("cannot stage the input file"));
    }

    // First open.
    const QString before = memo->Text();
    QSignalSpy changedOnOpen(memo, &TMemo::Changed);
    const bool undoBefore = memo->CanUndo();
    const Shown first = RunCommand(FForm->MenuItemOpenFile, in, FEnc);
    SOAK_VERIFY(
        first.dialogs == 1 && first.picked && first.strangers == 0,
        QStringLiteral(
            "the open dialog was not driven as asked (%1 dialogs, %2 strangers, picked %3, box %4)")
            .arg(first.dialogs)
            .arg(first.strangers)
            .arg(first.picked)
            .arg(first.boxText));
    SOAK_VERIFY(strays(dir, {QStringLiteral("in.txt")}).isEmpty(),
                QStringLiteral("open left files behind: ") +
                    strays(dir, {QStringLiteral("in.txt")}).join(u' '));
    SOAK_VERIFY(ReadAll(in) == FFile, QStringLiteral("open changed the file"));

    const QString shownText = memo->Text();
    const std::optional<QString> expected = ExpectedOpen(FFile, FEnc, &shownText);
    if (!expected) {
        SOAK_VERIFY(first.boxes == 1,
                    QStringLiteral("a failed open showed %1 error boxes").arg(first.boxes));
        SOAK_VERIFY(first.boxText == NoMappingShown, QStringLiteral("error box: ") + first.boxText);
        SOAK_VERIFY(first.boxTitle == Application->Title() &&
                        first.boxIcon == QMessageBox::Critical,
                    QStringLiteral("error box title or icon"));
        SOAK_VERIFY(shownText == before, QStringLiteral("a failed open changed the edit area: ") +
                                             FirstDifference(shownText, before));
        SOAK_VERIFY(changedOnOpen.isEmpty() && memo->CanUndo() == undoBefore,
                    QStringLiteral("a failed open touched the edit area's text or history"));
        return true;
    }
    SOAK_VERIFY(first.boxes == 0,
                QStringLiteral("a good open showed an error box: ") + first.boxText);
    SOAK_VERIFY(shownText == *expected,
                QStringLiteral("open shows other text than the bytes hold: ") +
                    FirstDifference(shownText, *expected));

    // Save in the same encoding, to a new file or over the one just read.
    const bool overInput = gen.chance(3);
    const QString target = overInput ? in : out;
    const Shown save = RunCommand(FForm->MenuItemSaveFile, target, FEnc);
    SOAK_VERIFY(save.dialogs == 1 && save.picked && save.strangers == 0,
                QStringLiteral("the save dialog was not driven as asked"));
    SOAK_VERIFY(save.boxes == 0, QStringLiteral("save showed an error box: ") + save.boxText);
    const QStringList kept = overInput
                                 ? QStringList{QStringLiteral("in.txt")}
                                 : QStringList{QStringLiteral("in.txt"), QStringLiteral("out.txt")};
    SOAK_VERIFY(strays(dir, kept).isEmpty(),
                QStringLiteral("save left files behind: ") + strays(dir, kept).join(u' '));
    SOAK_VERIFY(memo->Text() == shownText, QStringLiteral("save changed the edit area"));

    // The saved file: the preamble, then the text in the encoding.
    const QByteArray saved = ReadAll(target);
    const QByteArray pre = Preamble(FEnc);
    SOAK_VERIFY(saved.startsWith(pre),
                QStringLiteral("saved file lacks the preamble: ") + Hex(saved));
    const QByteArray payload = saved.mid(pre.size());
    switch (FEnc) {
    case Enc::ASCII:
        for (char c : payload)
            SOAK_VERIFY(static_cast<unsigned char>(c) < 0x80,
                        QStringLiteral("saved ASCII holds a byte above 7F: ") + Hex(saved));
        break;
    case Enc::UNICODE:
        SOAK_VERIFY(payload.size() == 2 * shownText.size(),
                    QStringLiteral("saved UTF-16 has the wrong size: ") + Hex(saved));
        break;
    case Enc::UTF8: {
        const auto* p = reinterpret_cast<const unsigned char*>(payload.constData());
        const auto units = utf8reference::decodeUtf16(p, static_cast<std::size_t>(payload.size()));
        SOAK_VERIFY(units.has_value(), QStringLiteral("saved UTF-8 is ill-formed: ") + Hex(saved));
        break;
    }
    }

    // Open what was saved: the same text again, except that "ASCII" cannot
    // keep what is not ASCII.
    const Shown second = RunCommand(FForm->MenuItemOpenFile, target, FEnc);
    SOAK_VERIFY(second.dialogs == 1 && second.picked && second.boxes == 0,
                QStringLiteral("reopening the saved file failed: ") + second.boxText);
    SOAK_VERIFY(strays(dir, kept).isEmpty(), QStringLiteral("reopen left files behind"));
    const QString again = memo->Text();
    QString want = shownText;
    if (FEnc == Enc::ASCII) {
        TEncoding* ascii = EncodingObject(Enc::ASCII);
        want = ascii->GetString(ascii->GetBytes(shownText));
        for (qsizetype i = 0; i < shownText.size() && i < want.size(); ++i)
            SOAK_VERIFY(shownText.at(i).unicode() >= 0x80 || want.at(i) == shownText.at(i),
                        QStringLiteral("ASCII round trip changed an ASCII character"));
    }
    SOAK_VERIFY(again == want, QStringLiteral("the second open differs from the first: ") +
                                   FirstDifference(again, want));
    return true;
}

void tst_Soak::openSaveOpen()
{
    FForm = std::make_unique<TForm1>();
    FForm->show();
    QVERIFY(QTest::qWaitForWindowExposed(FForm.get()));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Generator gen(FSeed);
    for (FRound = 1; FRound <= FRounds; ++FRound) {
        if (!round(gen, dir))
            break;
    }
    FForm.reset();
}

int main(int argc, char* argv[])
{
    TGuiApplication app(argc, argv);
    tst_Soak test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_soak.moc"
