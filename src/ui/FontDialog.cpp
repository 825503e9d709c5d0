#include "ui/FontDialog.h"

#include "dialogs/DialogPlacement.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontDialog>
#include <QFontInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace {

constexpr std::array<TFontDialog::NamedColor, 16> ColorList{{
    {"Black", 0x000000},
    {"Maroon", 0x000080},
    {"Green", 0x008000},
    {"Olive", 0x008080},
    {"Navy", 0x800000},
    {"Purple", 0x800080},
    {"Teal", 0x808000},
    {"Gray", 0x808080},
    {"Silver", 0xC0C0C0},
    {"Red", 0x0000FF},
    {"Lime", 0x00FF00},
    {"Yellow", 0x00FFFF},
    {"Blue", 0xFF0000},
    {"Fuchsia", 0xFF00FF},
    {"Aqua", 0xFFFF00},
    {"White", 0xFFFFFF},
}};

QIcon Swatch(const QColor& color)
{
    QPixmap pixmap(16, 12);
    pixmap.fill(color);
    QPainter painter(&pixmap);
    painter.setPen(Qt::darkGray);
    painter.drawRect(0, 0, pixmap.width() - 1, pixmap.height() - 1);
    return QIcon(pixmap);
}

template <class T> T* GridWidget(QGridLayout* grid, int row, int column)
{
    if (!grid)
        return nullptr;
    QLayoutItem* item = grid->itemAtPosition(row, column);
    return item ? qobject_cast<T*>(item->widget()) : nullptr;
}

// Qt's font dialog with what this program adds: the colour row in the
// effects box, an OK button that only takes a face and a size, and the
// placement on the active form's screen when it is shown.
class FontChooser : public QFontDialog {
  public:
    FontChooser(QWidget* owner, QWidget* mainForm) : QFontDialog(owner), FMainForm(mainForm)
    {
        setOption(QFontDialog::DontUseNativeDialog);
        setWindowTitle(QStringLiteral("Font"));
        setWindowModality(Qt::ApplicationModal);
        findParts();
    }

    // The dialog's parts, found where Qt's font dialog lays them out; each
    // may be null if a Qt version lays them out differently.
    QLineEdit* familyEdit = nullptr;
    QListView* familyList = nullptr;
    QListView* styleList = nullptr;
    QLineEdit* sizeEdit = nullptr;
    QListView* sizeList = nullptr;
    QGroupBox* effects = nullptr;
    QCheckBox* underline = nullptr;
    QLabel* writingSystemLabel = nullptr;
    QComboBox* writingSystemCombo = nullptr;
    QDialogButtonBox* buttonBox = nullptr;
    QLineEdit* sampleEdit = nullptr;
    QComboBox* colorCombo = nullptr;

    bool colorPicked = false;
    bool charsetPicked = false;

    // Shows `system` in the writing-system list and filters the faces by it,
    // as a pick there would, but without counting as the user's pick.
    void showWritingSystem(QFontDatabase::WritingSystem system)
    {
        const int index = writingSystemIndex(system);
        if (!writingSystemCombo || index < 0 || index == writingSystemCombo->currentIndex())
            return;
        writingSystemCombo->setCurrentIndex(index);
        emit writingSystemCombo->activated(index);
    }

    // Adds the colour row, starting at `color`; a colour not in the list is
    // added to it as "Custom".
    void addColorRow(const QColor& color)
    {
        colorCombo = new QComboBox(this);
        colorCombo->setObjectName(QStringLiteral("colorCombo"));
        for (const TFontDialog::NamedColor& named : ColorList) {
            const QColor c = ColorToQColor(named.color);
            colorCombo->addItem(Swatch(c), QString::fromLatin1(named.name), c);
        }
        int index = colorCombo->findData(color);
        if (index < 0) {
            colorCombo->addItem(Swatch(color), QStringLiteral("Custom"), color);
            index = colorCombo->count() - 1;
        }
        colorCombo->setCurrentIndex(index);
        auto* label = new QLabel(QStringLiteral("&Color:"), this);
        label->setObjectName(QStringLiteral("colorLabel"));
        label->setBuddy(colorCombo);
        if (effects && qobject_cast<QBoxLayout*>(effects->layout())) {
            auto* box = static_cast<QBoxLayout*>(effects->layout());
            box->addWidget(label);
            box->addWidget(colorCombo);
        } else if (auto* grid = qobject_cast<QGridLayout*>(layout())) {
            const int row = grid->rowCount();
            grid->addWidget(label, row, 0);
            grid->addWidget(colorCombo, row + 1, 0);
        }
        // Tab reaches the colour where it stands, after Underline.
        if (underline)
            QWidget::setTabOrder(underline, colorCombo);
        connect(colorCombo, &QComboBox::activated, this, [this] {
            colorPicked = true;
            showSampleColor();
        });
        showSampleColor();
    }

    // Starts counting the user's picks in the writing-system list, and keeps
    // OK enabled only while there is a face and a size to confirm.
    void watchUser()
    {
        if (writingSystemCombo)
            connect(writingSystemCombo, &QComboBox::activated, this, [this] {
                charsetPicked = true;
                updateOk();
            });
        connect(this, &QFontDialog::currentFontChanged, this, [this] { updateOk(); });
        if (sizeEdit)
            connect(sizeEdit, &QLineEdit::textChanged, this, [this] { updateOk(); });
        updateOk();
    }

    QFontDatabase::WritingSystem chosenWritingSystem() const
    {
        if (!writingSystemCombo)
            return QFontDatabase::Any;
        const QString name = writingSystemCombo->currentText();
        for (int i = 0; i < QFontDatabase::WritingSystemsCount; ++i) {
            const auto system = QFontDatabase::WritingSystem(i);
            if (QFontDatabase::writingSystemName(system) == name)
                return system;
        }
        return QFontDatabase::Any;
    }

    QColor chosenColor() const
    {
        return colorCombo ? colorCombo->currentData().value<QColor>() : QColor();
    }

    // A face and a size greater than 0 to confirm.
    bool canConfirm() const
    {
        const QFont font = currentFont();
        const bool face = familyEdit ? !familyEdit->text().isEmpty() : !font.family().isEmpty();
        const bool size = sizeEdit ? sizeEdit->text().toInt() > 0 : font.pointSizeF() > 0;
        return face && size;
    }

    void done(int result) override
    {
        // Enter in the face or style list accepts without the OK button.
        if (result == QDialog::Accepted && !canConfirm())
            return;
        QFontDialog::done(result);
    }

  protected:
    void showEvent(QShowEvent* event) override
    {
        QFontDialog::showEvent(event);
        if (!event->spontaneous()) {
            fitListRows(ListRows);
            PlaceDialogOnActiveScreen(this, FMainForm);
        }
    }

  private:
    // The whole rows the face, style and size lists show at the opening size.
    static constexpr int ListRows = 9;

    // Makes the dialog tall enough for each of the face, style and size
    // lists to show `rows` whole rows, as far as the screen has room. Needs
    // the lists laid out at the dialog's size, as they are once it shows.
    void fitListRows(int rows)
    {
        for (int pass = 0; pass < 3; ++pass) {
            int missing = 0;
            for (QListView* list : {familyList, styleList, sizeList}) {
                const int row = list ? list->sizeHintForRow(0) : 0;
                if (row > 0)
                    missing = std::max(missing, rows * row - list->viewport()->height());
            }
            if (missing <= 0)
                return;
            int height = this->height() + missing;
            if (const QScreen* s = screen())
                height = std::min(height, s->availableGeometry().height() -
                                              (frameGeometry().height() - this->height()));
            if (height <= this->height())
                return;
            resize(width(), height);
        }
    }

    void findParts()
    {
        auto* grid = qobject_cast<QGridLayout*>(layout());
        familyEdit = GridWidget<QLineEdit>(grid, 1, 0);
        familyList = GridWidget<QListView>(grid, 2, 0);
        styleList = GridWidget<QListView>(grid, 2, 2);
        sizeEdit = GridWidget<QLineEdit>(grid, 1, 4);
        sizeList = GridWidget<QListView>(grid, 2, 4);
        effects = GridWidget<QGroupBox>(grid, 4, 0);
        writingSystemLabel = GridWidget<QLabel>(grid, 5, 0);
        writingSystemCombo = GridWidget<QComboBox>(grid, 7, 0);
        buttonBox = GridWidget<QDialogButtonBox>(grid, 9, 0);
        if (!writingSystemCombo) {
            const QList<QComboBox*> combos = findChildren<QComboBox*>();
            if (combos.size() == 1)
                writingSystemCombo = combos.first();
        }
        if (!buttonBox)
            buttonBox = findChild<QDialogButtonBox*>();
        sampleEdit = findChild<QLineEdit*>(QStringLiteral("qt_fontDialog_sampleEdit"));
        const std::pair<QObject*, const char*> names[] = {
            {familyEdit, "familyEdit"},
            {familyList, "familyList"},
            {styleList, "styleList"},
            {sizeEdit, "sizeEdit"},
            {sizeList, "sizeList"},
            {effects, "effects"},
            {buttonBox, "buttonBox"},
            {writingSystemCombo, "writingSystemCombo"},
            {writingSystemLabel, "writingSystemLabel"},
        };
        if (effects) {
            // Strike-out first, then underline, as Qt builds the box.
            const QList<QCheckBox*> boxes = effects->findChildren<QCheckBox*>();
            if (boxes.size() == 2) {
                boxes[0]->setObjectName(QStringLiteral("strikeout"));
                boxes[1]->setObjectName(QStringLiteral("underline"));
                underline = boxes[1];
            }
        }
        for (const auto& [object, name] : names)
            if (object && object->objectName().isEmpty())
                object->setObjectName(QLatin1String(name));
        // Qt's layout puts the writing-system label right against the
        // effects box above it; it gets the layout's spacing.
        if (writingSystemLabel) {
            int gap = style()->pixelMetric(QStyle::PM_LayoutVerticalSpacing, nullptr, this);
            if (gap <= 0)
                gap = fontMetrics().height() / 2;
            writingSystemLabel->setContentsMargins(0, gap, 0, 0);
        }
    }

    int writingSystemIndex(QFontDatabase::WritingSystem system) const
    {
        return writingSystemCombo ? writingSystemCombo->findText(
                                        QFontDatabase::writingSystemName(system), Qt::MatchExactly)
                                  : -1;
    }

    void showSampleColor()
    {
        if (!sampleEdit)
            return;
        QPalette palette = sampleEdit->palette();
        palette.setColor(QPalette::Text, chosenColor());
        sampleEdit->setPalette(palette);
    }

    void updateOk()
    {
        if (!buttonBox)
            return;
        if (QPushButton* ok = buttonBox->button(QDialogButtonBox::Ok))
            ok->setEnabled(canConfirm());
    }

    QWidget* FMainForm;
};

bool IsInstalledFamily(const QString& name)
{
    const QStringList families = QFontDatabase::families();
    return std::any_of(families.begin(), families.end(), [&name](const QString& family) {
        return family.compare(name, Qt::CaseInsensitive) == 0;
    });
}

// The face's style that best shows `font`'s weight and slant: the slant
// first, then the nearest weight, and a face of normal width before a
// condensed or expanded one. Empty when the face lists no styles.
QString StyleNameFor(const QString& family, const QFont& font)
{
    static const QStringList widths{QStringLiteral("Condensed"),  QStringLiteral("Narrow"),
                                    QStringLiteral("Compressed"), QStringLiteral("Expanded"),
                                    QStringLiteral("Extended"),   QStringLiteral("Wide")};
    QString best;
    int bestScore = 0;
    for (const QString& style : QFontDatabase::styles(family)) {
        const QFont face = QFontDatabase::font(family, style, 12);
        int score = std::abs(face.weight() - font.weight());
        if ((face.style() != QFont::StyleNormal) != font.italic())
            score += 10000;
        if (std::any_of(widths.begin(), widths.end(), [&style](const QString& word) {
                return style.contains(word, Qt::CaseInsensitive);
            }))
            score += 1000;
        if (best.isEmpty() || score < bestScore) {
            best = style;
            bestScore = score;
        }
    }
    return best;
}

} // namespace

TFontDialog::TFontDialog(QWidget* owner) : QObject(owner), FOwner(owner) {}

TFontDialog::~TFontDialog() = default;

std::span<const TFontDialog::NamedColor> TFontDialog::Colors()
{
    return ColorList;
}

QFont TFontDialog::DialogFont(const TFont& font)
{
    QFont f(font.Name);
    const int points = font.Size();
    if (points > 0)
        f.setPointSize(points);
    f.setWeight((font.Style & fsBold) ? QFont::Bold : QFont::Normal);
    f.setItalic((font.Style & fsItalic) != 0);
    f.setUnderline((font.Style & fsUnderline) != 0);
    f.setStrikeOut((font.Style & fsStrikeOut) != 0);
    return f;
}

void TFontDialog::ConfirmChoice(TFont& font, const QString& openedName, const Choice& choice)
{
    const QString name = choice.font.family();
    const bool charsetMark =
        choice.charsetPicked || name.compare(openedName, Qt::CaseInsensitive) != 0;
    font.Name = name;
    const double points = choice.font.pointSizeF();
    if (points > 0)
        font.Height = HeightFromPoints(points, font.PixelsPerInch);
    if (charsetMark)
        font.Charset = CharsetFromWritingSystem(choice.writingSystem);
    font.Style = StylesFromQFont(choice.font);
    if (choice.colorPicked && choice.color.isValid())
        font.Color = ColorFromQColor(choice.color);
}

bool TFontDialog::Execute()
{
    // Without a window system there is no dialog to show: as cancelled.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()) ||
        !QGuiApplication::primaryScreen())
        return false;

    QWidget* mainForm = FOwner ? FOwner->window() : nullptr;
    QPointer<QWidget> active = QApplication::activeWindow();
    QPointer<QWidget> focus = QApplication::focusWidget();

    // The owner may go while the dialog runs; the guard tells.
    auto* dialog = new FontChooser(mainForm, mainForm);
    const QPointer<FontChooser> guard(dialog);
    // A face that is not installed opens as the face the font database puts
    // in its place, the one the edit area shows; the name it was asked for
    // still decides whether the face changed.
    QFont opening = DialogFont(FFont);
    if (!IsInstalledFamily(FFont.Name))
        opening.setFamily(QFontInfo(opening).family());
    // The dialog looks a style up by its name; Qt's own name for a weight
    // and slant ("Normal") is often not one the face has.
    const QString styleName = StyleNameFor(opening.family(), opening);
    if (!styleName.isEmpty())
        opening.setStyleName(styleName);
    dialog->setCurrentFont(opening);
    dialog->showWritingSystem(WritingSystemFromCharset(FFont.Charset));
    dialog->addColorRow(ColorToQColor(FFont.Color));
    // Both marks start cleared; only the user's picks from here on count.
    dialog->colorPicked = false;
    dialog->charsetPicked = false;
    dialog->watchUser();

    const int result = dialog->exec();
    if (!guard)
        return false;

    bool confirmed = false;
    if (result == QDialog::Accepted) {
        Choice choice;
        choice.font = dialog->selectedFont();
        choice.writingSystem = dialog->chosenWritingSystem();
        choice.color = dialog->chosenColor();
        choice.charsetPicked = dialog->charsetPicked;
        choice.colorPicked = dialog->colorPicked;
        if (!choice.font.family().isEmpty()) {
            ConfirmChoice(FFont, FFont.Name, choice);
            confirmed = true;
        }
    }
    delete dialog;

    if (active) {
        active->activateWindow();
        if (focus)
            focus->setFocus(Qt::OtherFocusReason);
    }
    return confirmed;
}
