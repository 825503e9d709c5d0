#include "dialogs/TextFileDialog.h"

#include "core/Exception.h"
#include "dialogs/DialogPlacement.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QSettings>
#include <QTreeView>
#include <QWidget>

#include <algorithm>

namespace {

// One entry of the file-type list: what the list shows and the wildcards
// that apply while it is selected.
struct FileType {
    QString description;
    QStringList patterns;
};

// The wildcard as the dialog's file model matches it. "*.*" means every name
// to the people who write filters, also a name without a dot ("Makefile"),
// where the model would take it literally and ask for a dot.
QString ModelPattern(const QString& pattern)
{
    if (pattern == QLatin1String("*.*"))
        return QStringLiteral("*");
    return pattern;
}

// Splits "description|pattern|description|pattern..." into file types; a
// pattern field may hold several wildcards separated by ";". A trailing
// description without its pattern field is no file type and is dropped.
QList<FileType> ParseFilter(const QString& filter)
{
    QList<FileType> types;
    if (filter.isEmpty())
        return types;
    const QStringList fields = filter.split(u'|');
    for (qsizetype i = 0; i + 1 < fields.size(); i += 2) {
        FileType type;
        type.description = fields[i];
        const QStringList wildcards = fields[i + 1].split(u';', Qt::SkipEmptyParts);
        for (const QString& wildcard : wildcards) {
            const QString trimmed = wildcard.trimmed();
            if (!trimmed.isEmpty())
                type.patterns.append(ModelPattern(trimmed));
        }
        types.append(type);
    }
    return types;
}

// The name filter handed to QFileDialog: "description (pattern pattern)", so
// that with HideNameFilterDetails it shows the description alone.
QString QtNameFilter(const FileType& type)
{
    return type.description + QStringLiteral(" (") + type.patterns.join(u' ') + u')';
}

// The folder where QSettings looks for files of this format and scope.
QString SettingsFolder(QSettings::Format format, QSettings::Scope scope)
{
    const QSettings probe(format, scope, QStringLiteral("quillet-settings-folder"));
    return QFileInfo(probe.fileName()).absolutePath();
}

// Qt's own file dialog restores its folder history, last folder, places and
// view from the user's "QtProject" settings when it is built, and writes them
// back when it is destroyed. This program reads no settings and writes nothing
// but what the user saves, so while one of our dialogs exists the settings
// folders point at a folder that can never exist: nothing is found there and
// nothing can be made there. The folders are restored afterwards.
class NoSettingsScope {
  public:
    NoSettingsScope()
    {
        for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat}) {
            for (const QSettings::Scope scope : {QSettings::UserScope, QSettings::SystemScope}) {
                FSaved.append({format, scope, SettingsFolder(format, scope)});
                QSettings::setPath(format, scope, QStringLiteral("/dev/null"));
            }
        }
    }
    ~NoSettingsScope()
    {
        for (auto it = FSaved.crbegin(); it != FSaved.crend(); ++it)
            QSettings::setPath(it->format, it->scope, it->folder);
    }
    NoSettingsScope(const NoSettingsScope&) = delete;
    NoSettingsScope& operator=(const NoSettingsScope&) = delete;

  private:
    struct Saved {
        QSettings::Format format;
        QSettings::Scope scope;
        QString folder;
    };
    QList<Saved> FSaved;
};

// Places the dialog once it has its final size, just before it first shows;
// without ofEnableSizing it then keeps that size.
class PlaceOnFirstShow : public QObject {
  public:
    PlaceOnFirstShow(QWidget* dialog, QWidget* mainForm, bool sizable)
        : QObject(dialog), FMainForm(mainForm), FSizable(sizable)
    {
        dialog->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show && !FDone) {
            if (auto* dialog = qobject_cast<QWidget*>(watched)) {
                FDone = true;
                PlaceDialogOnActiveScreen(dialog, FMainForm.data());
                if (!FSizable)
                    dialog->setFixedSize(dialog->size());
            }
        }
        return false;
    }

  private:
    QPointer<QWidget> FMainForm;
    bool FSizable;
    bool FDone = false;
};

// Takes the dialog and whatever popup is still open (its completer's list,
// a drop-down list) off the screen.
void HideWithPopups(QWidget* dialog)
{
    while (QWidget* popup = QApplication::activePopupWidget()) {
        popup->close();
        if (QApplication::activePopupWidget() == popup)
            popup->hide();
        if (QApplication::activePopupWidget() == popup)
            break;
    }
    dialog->hide();
}

// Hides and deletes the dialog at the end of Execute unless its parent
// already did.
struct DialogHolder {
    QPointer<QFileDialog> dialog;
    ~DialogHolder()
    {
        if (dialog)
            HideWithPopups(dialog);
        delete dialog.data();
    }
};

template <class T> T* RequireChild(QWidget* dialog, const char* name)
{
    T* child = dialog->findChild<T*>(QLatin1String(name));
    if (!child)
        throw EInvalidOperation(
            QStringLiteral("The file dialog has no %1").arg(QLatin1String(name)));
    return child;
}

// The dialog's modes: open or save, what the name must be, sizing, caption,
// the default suffix, and name matching that ignores case.
void SetUpModes(QFileDialog* dialog, bool save, TOpenOptions options, const QString& title,
                const QString& defaultExt)
{
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setOption(QFileDialog::HideNameFilterDetails, true);
    dialog->setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog->setFileMode(!save && (options & ofFileMustExist) ? QFileDialog::ExistingFile
                                                             : QFileDialog::AnyFile);
    dialog->setOption(QFileDialog::DontConfirmOverwrite, !(options & ofOverwritePrompt));
    dialog->setSizeGripEnabled((options & ofEnableSizing) != 0);
    if (!title.isEmpty())
        dialog->setWindowTitle(title);
    // Matching ignores case: "*.TXT" lists notes.txt.
    dialog->setFilter(dialog->filter() & ~QDir::CaseSensitive);
    dialog->setDefaultSuffix(defaultExt);
}

// The file types of `filter` in the file-type list, the one at the 1-based
// `filterIndex` selected. The list shows each description exactly as
// written; the wildcards of the selected type are applied here, not parsed
// back out of Qt's "description (patterns)" form. Returns the list. Throws
// EInvalidOperation when the dialog lacks its model or its list.
QComboBox* SetUpFileTypes(QFileDialog* dialog, const QString& filter, int filterIndex)
{
    auto* model = RequireChild<QFileSystemModel>(dialog, "qt_filesystem_model");
    // Names that do not match are left out, not shown greyed.
    model->setNameFilterDisables(false);
    auto* typeCombo = RequireChild<QComboBox>(dialog, "fileTypeCombo");
    const QList<FileType> types = ParseFilter(filter);
    if (!types.isEmpty()) {
        QStringList nameFilters;
        for (const FileType& type : types)
            nameFilters.append(QtNameFilter(type));
        dialog->setNameFilters(nameFilters);
        for (int i = 0; i < typeCombo->count() && i < types.size(); ++i)
            typeCombo->setItemText(i, types[i].description);
    }
    auto applyType = [model, types](int index) {
        if (index >= 0 && index < types.size())
            model->setNameFilters(types[index].patterns);
    };
    // Runs after the dialog's own handler of the same signal.
    QObject::connect(typeCombo, &QComboBox::activated, dialog, applyType);
    if (!types.isEmpty()) {
        const int typeIndex = std::clamp(filterIndex - 1, 0, static_cast<int>(types.size()) - 1);
        // As a pick in the list does: the dialog's handler and ours follow.
        typeCombo->setCurrentIndex(typeIndex);
        emit typeCombo->activated(typeIndex);
    }
    return typeCombo;
}

// Adds the "Encoding:" row under the file-type row: the label in the file-type
// label's column, the list in the file-type list's column and span, so that
// the layout keeps both lists at the same left edge and width at every size.
QComboBox* AddEncodingRow(QFileDialog* dialog)
{
    auto* typeLabel = RequireChild<QLabel>(dialog, "fileTypeLabel");
    auto* typeCombo = RequireChild<QComboBox>(dialog, "fileTypeCombo");
    QGridLayout* grid = dialog->findChild<QGridLayout*>(QStringLiteral("gridLayout"));
    if (!grid || grid->indexOf(typeCombo) < 0)
        grid = qobject_cast<QGridLayout*>(dialog->layout());
    if (!grid || grid->indexOf(typeCombo) < 0 || grid->indexOf(typeLabel) < 0)
        throw EInvalidOperation(
            QStringLiteral("The file dialog has no room for the encoding list"));

    int labelRow = 0, labelColumn = 0, labelRowSpan = 0, labelColumnSpan = 0;
    grid->getItemPosition(grid->indexOf(typeLabel), &labelRow, &labelColumn, &labelRowSpan,
                          &labelColumnSpan);
    int comboRow = 0, comboColumn = 0, comboRowSpan = 0, comboColumnSpan = 0;
    grid->getItemPosition(grid->indexOf(typeCombo), &comboRow, &comboColumn, &comboRowSpan,
                          &comboColumnSpan);

    int row = std::max(labelRow + labelRowSpan, comboRow + comboRowSpan);
    auto occupied = [grid](int r, int column, int span) {
        for (int c = column; c < column + span; ++c)
            if (grid->itemAtPosition(r, c))
                return true;
        return false;
    };
    while (occupied(row, labelColumn, labelColumnSpan) ||
           occupied(row, comboColumn, comboColumnSpan))
        ++row;

    auto* combo = new QComboBox(dialog);
    combo->setObjectName(QStringLiteral("encodingCombo"));
    combo->setEditable(false);
    combo->setSizePolicy(typeCombo->sizePolicy());
    combo->setMinimumContentsLength(typeCombo->minimumContentsLength());
    combo->setSizeAdjustPolicy(typeCombo->sizeAdjustPolicy());

    auto* label = new QLabel(QStringLiteral("Encoding:"), dialog);
    label->setObjectName(QStringLiteral("encodingLabel"));
    label->setTextFormat(Qt::PlainText);
    label->setSizePolicy(typeLabel->sizePolicy());
    label->setAlignment(typeLabel->alignment());
    label->setBuddy(combo);

    grid->addWidget(label, row, labelColumn, 1, labelColumnSpan);
    grid->addWidget(combo, row, comboColumn, 1, comboColumnSpan);
    QWidget::setTabOrder(typeCombo, combo);
    return combo;
}

// Sizes the detail view's columns after Name (Size, Type, Date Modified) to
// their texts and titles, and lets Name take the rest of the width. The
// widths follow the listing as it arrives and every resize of the dialog, so
// the user cannot drag those columns wider or narrower. A dialog without the
// detail view is left as it is.
void FitDetailColumns(QFileDialog* dialog)
{
    auto* view = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
    if (!view)
        return;
    QHeaderView* header = view->header();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
}

} // namespace

TOpenTextFileDialog::TOpenTextFileDialog(QWidget* owner)
    : QObject(owner), FOwner(owner), FEncodings(std::make_unique<TStringList>())
{
}

TOpenTextFileDialog::~TOpenTextFileDialog() = default;

bool TOpenTextFileDialog::Execute()
{
    const bool save = IsSaveDialog();
    const NoSettingsScope noSettings;

    // What the dialog reports, kept outside it so that it survives the
    // dialog's destruction.
    int chosenEncoding = -1;
    int chosenType = -1;
    QString chosenFile;

    DialogHolder holder;
    holder.dialog = new QFileDialog(FOwner);
    QFileDialog* dialog = holder.dialog;
    SetUpModes(dialog, save, Options, Title, DefaultExt);
    QComboBox* typeCombo = SetUpFileTypes(dialog, Filter, FilterIndex);
    // The folder first, then the remembered file: a full path opens its own
    // folder with its name in the name field. The type is selected before the
    // name is set, so that nothing rewrites the name's extension.
    dialog->setDirectory(InitialDir.isEmpty() ? QDir::currentPath() : InitialDir);
    if (!FileName.isEmpty())
        dialog->selectFile(FileName);
    FitDetailColumns(dialog);
    QComboBox* encodingCombo = AddEncodingRow(dialog);
    for (qsizetype i = 0; i < FEncodings->Count(); ++i)
        encodingCombo->addItem(FEncodings->Strings(i));
    if (encodingCombo->count() > 0)
        encodingCombo->setCurrentIndex(std::clamp(EncodingIndex, 0, encodingCombo->count() - 1));

    chosenEncoding = encodingCombo->currentIndex();
    connect(encodingCombo, &QComboBox::currentIndexChanged, dialog,
            [&chosenEncoding](int index) { chosenEncoding = index; });
    connect(dialog, &QFileDialog::fileSelected, dialog, [&, typeCombo](const QString& file) {
        chosenFile = file;
        chosenType = typeCombo->currentIndex();
    });

    new PlaceOnFirstShow(dialog, FOwner, (Options & ofEnableSizing) != 0);

    const QPointer<TOpenTextFileDialog> self(this);
    const int result = dialog->exec();
    if (!self)
        return false;

    // However the dialog closed, the encoding it showed last is kept.
    EncodingIndex = chosenEncoding;
    if (result != QDialog::Accepted || chosenFile.isEmpty())
        return false;
    FileName = QDir::cleanPath(QFileInfo(chosenFile).absoluteFilePath());
    if (chosenType >= 0)
        FilterIndex = chosenType + 1;
    return true;
}

TSaveTextFileDialog::TSaveTextFileDialog(QWidget* owner) : TOpenTextFileDialog(owner) {}

TSaveTextFileDialog::~TSaveTextFileDialog() = default;
