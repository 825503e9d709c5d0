#pragma once

#include <QMainWindow>

#include <memory>

class QAction;
class QMenu;
class QMenuBar;
class TMemo;
class TOpenTextFileDialog;
class TSaveTextFileDialog;
class TFontDialog;
class TLongWorkDisplay;

namespace Ui {
class TForm1;
}

// The main window: the edit area under the menu, and the dialogs the
// commands use. It keeps no state of its own: the text lives in Memo1, the
// dialogs remember their own last settings.
class TForm1 : public QMainWindow {
    Q_OBJECT
  public:
    explicit TForm1(QWidget* Owner = nullptr);
    ~TForm1() override;

    // The components, in the order the form declares them.
    QMenuBar* MainMenu1;
    QMenu* MenuItemFile;
    QAction* MenuItemExit;
    TMemo* Memo1;
    QMenu* MenuItemEdit;
    QMenu* MenuItemHelp;
    QAction* MenuItemOpenFile;
    QAction* MenuItemSaveFile;
    TOpenTextFileDialog* OpenTextFileDialog1;
    TSaveTextFileDialog* SaveTextFileDialog1;
    TFontDialog* FontDialog1;
    QAction* MenuItemuFont;
    QAction* MenuItemUndo;
    QAction* MenuItemAbout;

    // Event handlers; the sender is not used.
    void MenuItemExitClick(QObject* Sender);
    void FormCreate(QObject* Sender);
    void MenuItemOpenFileClick(QObject* Sender);
    void MenuItemSaveFileClick(QObject* Sender);
    void MenuItemuFontClick(QObject* Sender);
    void MenuItemUndoClick(QObject* Sender);
    void MenuItemAboutClick(QObject* Sender);

    // Closes the form; closing the main form ends the program.
    void Close();

    // Runs the open's and the save's long work while the form stays painted.
    TLongWorkDisplay* LongWork() const { return FLongWork; }

    // The form's client area at 96 pixels per inch.
    static constexpr int DesignClientWidth = 401;
    static constexpr int DesignClientHeight = 297;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    // Wires a menu item's click to its handler.
    void OnClick(QAction* item, void (TForm1::*handler)(QObject*));

    std::unique_ptr<Ui::TForm1> ui;
    TLongWorkDisplay* FLongWork;
};

// The main form once the application object has created it.
extern TForm1* Form1;
