#include "ui/Unit1.h"

#include "ui_Unit1.h"

#include "core/Application.h"
#include "core/LongWork.h"
#include "dialogs/TextFileDialog.h"
#include "textfile/Encoding.h"
#include "textfile/EncodingTable.h"
#include "ui/AccessKeys.h"
#include "ui/FontDialog.h"
#include "ui/LongWorkDisplay.h"
#include "ui/Memo.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMenuBar>

TForm1* Form1 = nullptr;

namespace {

const QString TextFileFilter =
    QStringLiteral("Text files (*.txt)|*.TXT|C++ files (*.cpp;*.h;*.cc;*.c)|*.cpp;*.h;*.cc;*.c|Any "
                   "file (*.*)|*.*");

// The encoding object of the entry the dialog reports as chosen.
TEncoding* ChosenEncoding(const TOpenTextFileDialog& dialog)
{
    TEncoding* encoding =
        dynamic_cast<TEncoding*>(dialog.Encodings()->Objects(dialog.EncodingIndex));
    if (!encoding)
        throw EInvalidOperation(QStringLiteral("Invalid class typecast"));
    return encoding;
}

// The wait cursor for as long as it lives, restored on every way out.
class WaitCursor {
  public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

} // namespace

TForm1::TForm1(QWidget* Owner) : QMainWindow(Owner), ui(std::make_unique<Ui::TForm1>())
{
    ui->setupUi(this);
    MainMenu1 = ui->MainMenu1;
    MenuItemFile = ui->MenuItemFile;
    MenuItemExit = ui->MenuItemExit;
    Memo1 = ui->Memo1;
    MenuItemEdit = ui->MenuItemEdit;
    MenuItemHelp = ui->MenuItemHelp;
    MenuItemOpenFile = ui->MenuItemOpenFile;
    MenuItemSaveFile = ui->MenuItemSaveFile;
    OpenTextFileDialog1 = new TOpenTextFileDialog(this);
    SaveTextFileDialog1 = new TSaveTextFileDialog(this);
    FontDialog1 = new TFontDialog(this);
    MenuItemuFont = ui->MenuItemuFont;
    MenuItemUndo = ui->MenuItemUndo;
    MenuItemAbout = ui->MenuItemAbout;
    FLongWork = new TLongWorkDisplay(this, Memo1);

    // 8 points at 96 pixels per inch is a character height of 11 pixels.
    QFont formFont(QStringLiteral("Tahoma"));
    formFont.setPixelSize(11);
    setFont(formFont);
    // The menu bar is drawn in the desktop's menu font, as its menus are.
    MainMenu1->setFont(QApplication::font("QMenuBar"));

    AssignAccessKeys(MainMenu1);
    // The client area keeps its designed size; the menu bar comes on top.
    resize(DesignClientWidth, DesignClientHeight + MainMenu1->sizeHint().height());

    OnClick(MenuItemOpenFile, &TForm1::MenuItemOpenFileClick);
    OnClick(MenuItemSaveFile, &TForm1::MenuItemSaveFileClick);
    OnClick(MenuItemExit, &TForm1::MenuItemExitClick);
    OnClick(MenuItemUndo, &TForm1::MenuItemUndoClick);
    OnClick(MenuItemuFont, &TForm1::MenuItemuFontClick);
    OnClick(MenuItemAbout, &TForm1::MenuItemAboutClick);

    FormCreate(this);
}

TForm1::~TForm1() = default;

void TForm1::OnClick(QAction* item, void (TForm1::*handler)(QObject*))
{
    // While a long work runs no command acts, however it was set off.
    connect(item, &QAction::triggered, this, [this, item, handler] {
        if (!LongWorkRunning())
            RunHandler(item, [&] { (this->*handler)(item); });
    });
}

void TForm1::FormCreate(QObject* /*Sender*/)
{
    Memo1->SetText(QString());
}

void TForm1::Close()
{
    close();
}

void TForm1::closeEvent(QCloseEvent* event)
{
    // Nothing is asked and nothing is saved.
    event->accept();
    if (Application && Application->MainForm() == this)
        Application->MainFormClosed();
}

void TForm1::MenuItemExitClick(QObject* /*Sender*/)
{
    Close();
}

void TForm1::MenuItemOpenFileClick(QObject* /*Sender*/)
{
    const std::unique_ptr<TStringList> table = BuildEncodingTable();
    OpenTextFileDialog1->Encodings()->Assign(*table);
    OpenTextFileDialog1->Title = QStringLiteral("Open Text file");
    OpenTextFileDialog1->Filter = TextFileFilter;
    if (OpenTextFileDialog1->Execute()) {
        TEncoding* encoding = ChosenEncoding(*OpenTextFileDialog1);
        const QString fileName = OpenTextFileDialog1->FileName;
        // Painted now, where the dialog was, before a long read begins.
        FLongWork->PaintNow();
        const WaitCursor wait;
        Memo1->Lines()->LoadFromFile(fileName, encoding);
    }
}

void TForm1::MenuItemSaveFileClick(QObject* /*Sender*/)
{
    const std::unique_ptr<TStringList> table = BuildEncodingTable();
    SaveTextFileDialog1->Encodings()->Assign(*table);
    SaveTextFileDialog1->Title = QStringLiteral("Save Text file");
    SaveTextFileDialog1->DefaultExt = QStringLiteral("txt");
    SaveTextFileDialog1->Filter = TextFileFilter;
    if (SaveTextFileDialog1->Execute()) {
        TEncoding* encoding = ChosenEncoding(*SaveTextFileDialog1);
        const QString fileName = SaveTextFileDialog1->FileName;
        FLongWork->PaintNow();
        const WaitCursor wait;
        Memo1->Lines()->SaveToFile(fileName, encoding);
    }
}

void TForm1::MenuItemUndoClick(QObject* /*Sender*/)
{
    Memo1->Undo();
}

void TForm1::MenuItemuFontClick(QObject* /*Sender*/)
{
    if (FontDialog1->Execute())
        Memo1->SetFont(*FontDialog1->Font());
}

void TForm1::MenuItemAboutClick(QObject* /*Sender*/)
{
    const QString text = QStringLiteral(
        "Brightforge example.\nQuillet Text editor program\nhttps://quillet.example.org/");
    Application->MessageBox(text, QStringLiteral("About"), MB_ICONINFORMATION);
}
