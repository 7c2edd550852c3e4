// The settings sheet and its "Scan" page.
#include "ui/settings_sheet.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSortFilterProxyModel>
#include <QStyle>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <QValidator>

namespace tovarin::buttons {
namespace {

// Shows the scan settings in a modal sheet and moves them between the registry's "Scan" key and
// the widgets. The constructor builds and fills the lists, showEvent() calls load() for the stored
// values, and save() writes them back on Apply or OK. While loadNeeded_ is set, changed() ignores
// notifications, so filling the widgets from the registry does not enable Apply. Both ways of
// closing the sheet end in done(), which saves only on OK and may post the exit command.
QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Each entry carries the value it stores: its index, or the dpi for the resolution list.
void fill(QComboBox* box, const std::vector<std::string>& names, const std::vector<std::uint32_t>& values = {}) {
    // When values are given, there must be at least as many as names, because both are read with
    // the same index. Without them the third entry stores 2.
    box->clear();
    for (std::size_t i = 0; i < names.size(); ++i)
        box->addItem(QString::fromStdString(names[i]), values.empty() ? static_cast<unsigned>(i) : values[i]);
}

// Selects the entry storing `value`; a value no entry stores (a newer format, a resolution not in
// the list) gets an entry of its own, so it is shown and kept unless the person picks another.
void select(QComboBox* box, std::uint32_t value, const QString& unknownText) {
    // The number is searched as unsigned, the same type the entries were stored with. If 250 is
    // not among five resolutions, it is added as the sixth entry, at index 5, and selected.
    int at = box->findData(static_cast<unsigned>(value));
    if (at < 0) {
        box->addItem(unknownText, static_cast<unsigned>(value));
        at = box->count() - 1;
    }
    box->setCurrentIndex(at);
}

// The value the selected entry stores.
std::uint32_t selected(const QComboBox* box) {
    // An empty list or one with no selection gives 0.
    return box->currentIndex() < 0 ? 0 : box->currentData().toUInt();
}

// The program path's limit counted as the registry stores it: bytes of UTF-8, where it is typed.
class Utf8LengthValidator : public QValidator {
  public:
    // The limit counts bytes, not characters: "é" takes two bytes in UTF-8, so a path with accents
    // reaches it sooner.
    Utf8LengthValidator(std::size_t maxBytes, QObject* parent) : QValidator(parent), maxBytes_(maxBytes) {}
    State validate(QString& input, int&) const override {
        // Invalid makes the line edit refuse the keystroke or paste. Text set by setText() does
        // not pass through here, so browse() measures the path itself.
        return static_cast<std::size_t>(input.toUtf8().size()) <= maxBytes_ ? Acceptable : Invalid;
    }

  private:
    std::size_t maxBytes_;
};

// Directories and the files the account may run. The dialog's own permission filter cannot say
// this: given Executable alone, its model hides every readable entry, and the list stayed empty.
class ProgramFilter : public QSortFilterProxyModel {
  public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

  protected:
    // Decides on each row of the file model. Directories stay visible so that the person can walk
    // to a program in another folder.
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override {
        const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
        // With any other source model there is no file to ask about, so nothing is hidden.
        if (files == nullptr) return true;
        // The row and parent belong to the source model, not to this proxy, so the index is taken
        // from the source.
        const QFileInfo info = files->fileInfo(files->index(row, 0, parent));
        return info.isDir() || info.isExecutable();
    }
};

// The program's file dialog: executable files, starting in the system's program folder.
QString chooseExecutable(QWidget* parent, const StringTable& strings) {
    // Returns an empty string when the dialog is cancelled, which browse() takes as no change.
    QFileDialog dialog(parent);
    SetUpProgramDialog(dialog, strings, "/usr/bin");
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().front();
}

} // namespace

void SetUpProgramDialog(QFileDialog& dialog, const StringTable& strings, const QString& folder) {
    // The proxy model below works only in Qt's own dialog, and a native one would show files
    // without it.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    // Keeps the person from renaming or deleting files while picking a program.
    dialog.setOption(QFileDialog::ReadOnly);
    dialog.setFileMode(QFileDialog::ExistingFile);
    // AllDirs lists directories whatever the name filter says; files still have to pass both the
    // name filter and ProgramFilter.
    dialog.setFilter(QDir::AllDirs | QDir::Files | QDir::NoDotAndDotDot);
    // The dialog does not take ownership of a proxy model, so making it the parent is what frees
    // the filter.
    dialog.setProxyModel(new ProgramFilter(&dialog));
    dialog.setDirectory(folder);
    // Linux programs carry no ".exe": the filter's label stays, its pattern takes every name.
    dialog.setNameFilter(qs(strings.text(ids::kApplicationFilter)).replace("*.exe", "*"));
}

// Builds the widgets but reads no stored settings; that waits for showEvent(). The program and
// shell are kept by reference and must outlive the sheet.
SettingsSheet::SettingsSheet(ButtonProgram& program, Shell& shell, QWidget* parent)
    : QDialog(parent), program_(program), shell_(shell) {
    const StringTable& strings = program_.strings();
    setObjectName("settingsSheet");
    setWindowTitle(qs(strings.text(ids::kPreferences)));
    setModal(true);

    auto* tabs = new QTabWidget(this);
    auto* page = new QWidget(tabs);
    page->setObjectName("page112");
    tabs->addTab(page, qs(strings.text(ids::kScanPage)));

    auto* form = new QFormLayout(page);
    editor_ = new QLineEdit(page);
    editor_->setObjectName("item1049");
    // The editor is the validator's parent and frees it.
    editor_->setValidator(new Utf8LengthValidator(kMaxEditorPath, editor_));
    editor_->setMinimumWidth(260);
    browse_ = new QToolButton(page);
    browse_->setObjectName("item1048");
    browse_->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
    browse_->setToolTip(qs(strings.text(ids::kChangeEditor)));
    auto* editorRow = new QHBoxLayout;
    editorRow->addWidget(editor_, 1);
    editorRow->addWidget(browse_);
    auto* editorLabel = new QLabel(qs(strings.text(ids::kImageEditorLabel)), page);
    editorLabel->setObjectName("item1050");
    form->addRow(editorLabel, editorRow);

    imageType_ = new QComboBox(page);
    imageType_->setObjectName("item1027");
    scanSize_ = new QComboBox(page);
    scanSize_->setObjectName("item1029");
    resolution_ = new QComboBox(page);
    resolution_->setObjectName("item1030");
    imageFormat_ = new QComboBox(page);
    imageFormat_->setObjectName("item1031");
    form->addRow(qs(strings.text(ids::kImageTypeLabel)), imageType_);
    form->addRow(qs(strings.text(ids::kScanAreaLabel)), scanSize_);
    form->addRow(qs(strings.text(ids::kResolutionLabel)), resolution_);
    form->addRow(qs(strings.text(ids::kImageFormatLabel)), imageFormat_);
    searchablePdf_ = new QCheckBox(qs(strings.text(ids::kSearchablePdfLabel)), page);
    searchablePdf_->setObjectName("searchablePdf");
    removeBlankPages_ = new QCheckBox(qs(strings.text(ids::kRemoveBlankPagesLabel)), page);
    removeBlankPages_->setObjectName("removeBlankPages");
    straightenPages_ = new QCheckBox(qs(strings.text(ids::kStraightenPagesLabel)), page);
    straightenPages_->setObjectName("straightenPages");
    // The three boxes share one row layout and one handler, so any toggle by the person enables
    // Apply.
    for (QCheckBox* box : {searchablePdf_, removeBlankPages_, straightenPages_}) {
        form->addRow(QString(), box);
        connect(box, &QCheckBox::toggled, this, [this] { changed(); });
    }

    fill(imageType_, imageTypeNames(strings));
    std::vector<std::string> resolutions;
    // The resolutions offered depend on the base resolution in the driver's ability record.
    const auto choices = resolutionChoices(program_.driver().abilities().record.BaseResolution);
    for (auto dpi : choices)
        resolutions.push_back(std::to_string(dpi));
    // The dpi numbers go in as values as well, so the entry "300" stores 300 and not its place in
    // the list.
    fill(resolution_, resolutions, choices);
    fill(scanSize_, scanSizeNames(strings));
    fill(imageFormat_, imageFormatNames(strings));

    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel |
                                        QDialogButtonBox::Apply | QDialogButtonBox::Help,
                                    this);
    buttons_->button(QDialogButtonBox::Ok)->setObjectName("item1");
    buttons_->button(QDialogButtonBox::Ok)->setText(qs(strings.text(ids::kSheetOk)));
    buttons_->button(QDialogButtonBox::Cancel)->setObjectName("item2");
    buttons_->button(QDialogButtonBox::Cancel)->setText(qs(strings.text(ids::kSheetCancel)));
    buttons_->button(QDialogButtonBox::Apply)->setObjectName("item12321");
    buttons_->button(QDialogButtonBox::Apply)->setText(qs(strings.text(ids::kSheetApply)));
    QPushButton* help = buttons_->button(QDialogButtonBox::Help);
    help->setObjectName("item9");
    help->setText(qs(strings.text(ids::kSelect)));
    // The select-source button stays hidden, as the sheet has always had it.
    help->setVisible(false);
    connect(help, &QPushButton::clicked, this, [this] { shell_.post(kCmdSelectSource); });

    // Without a scanner the lists come from what the last one reported, or the defaults.
    auto* noScanner = new QLabel(qs(strings.text(ids::kNoScannerAnswers)), this);
    noScanner->setObjectName("noScanner");
    noScanner->setWordWrap(true);
    // Decided once, when the sheet is built; a scanner that answers later does not hide the note.
    noScanner->setVisible(!program_.scannerAnswered());

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(noScanner);
    layout->addWidget(tabs);
    layout->addWidget(buttons_);

    connect(buttons_->button(QDialogButtonBox::Apply), &QPushButton::clicked, this, [this] { apply(); });
    // accept() and reject() both lead to done(), so the closing work is written only there.
    connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Connected after the lists are filled, so that filling them does not count as a change.
    for (QComboBox* box : {imageType_, scanSize_, resolution_, imageFormat_})
        connect(box, &QComboBox::currentIndexChanged, this, [this] { changed(); });
    connect(editor_, &QLineEdit::textChanged, this, [this] { changed(); });
    connect(browse_, &QToolButton::clicked, this, [this] { browse(); });
    // browse() calls whatever is stored here, so the file dialog can be replaced by assigning
    // another function.
    chooseProgram = [this](QWidget* owner) { return chooseExecutable(owner, program_.strings()); };
    setApplyEnabled(false);

    adjustSize();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        move(area.width() / 2 - width() / 2, area.height() / 2 - height() / 2);
    }
}

// Stored values are read only while loadNeeded_ is set. Hiding and showing the sheet again after
// that keeps what the person has typed.
void SettingsSheet::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (loadNeeded_) {
        load();
        setApplyEnabled(false);
        // Cleared last, because load() sets the flag itself and changed() would otherwise stay
        // silent for good.
        loadNeeded_ = false;
    }
}

// Fills every widget from the registry and leaves loadNeeded_ set, so each caller has to clear it
// afterwards.
void SettingsSheet::load() {
    // Loading fires change notifications; the flag keeps them from enabling Apply.
    loadNeeded_ = true;
    ScanPageValues values;
    loadScanPage(SettingsKey(program_.registry(), std::string(kKeyrelayKey)).sub("Scan"), values);
    const StringTable& strings = program_.strings();
    auto unknown = [&strings](std::uint32_t value) {
        // The label contains the number itself, so the person can see which unknown value is being
        // kept.
        return qs(strings.format(ids::kFormatUnknown, static_cast<long>(value)));
    };
    // An entry added for an unknown value stays in the list, and the next load finds it by its
    // value instead of adding a second one.
    select(scanSize_, values.scanSize, unknown(values.scanSize));
    select(imageType_, values.imageType, unknown(values.imageType));
    select(resolution_, values.resolution,
           qs(strings.format(ids::kResolutionUnknown, static_cast<long>(values.resolution))));
    select(imageFormat_, values.imageFormat, unknown(values.imageFormat));
    editor_->setText(QString::fromStdString(values.editor));
    // Any number other than 0 shows as checked, and save() writes it back as 1.
    searchablePdf_->setChecked(values.searchablePdf != 0);
    removeBlankPages_->setChecked(values.removeBlankPages != 0);
    straightenPages_->setChecked(values.straightenPages != 0);
}

// Writes all the fields of the page, not only the changed ones. Each list gives the value its
// entry stores, so an unknown value left selected is written back as it was.
void SettingsSheet::save() {
    ScanPageValues values;
    values.scanSize = selected(scanSize_);
    values.imageType = selected(imageType_);
    values.resolution = selected(resolution_);
    values.imageFormat = selected(imageFormat_);
    values.editor = editor_->text().toStdString();
    values.searchablePdf = searchablePdf_->isChecked() ? 1 : 0;
    values.removeBlankPages = removeBlankPages_->isChecked() ? 1 : 0;
    values.straightenPages = straightenPages_->isChecked() ? 1 : 0;
    SettingsKey scan = SettingsKey(program_.registry(), std::string(kKeyrelayKey)).sub("Scan");
    saveScanPage(scan, values, program_.os());
}

// Apply is enabled only by changes made after loading; those load() makes itself arrive while the
// flag is set.
void SettingsSheet::changed() {
    if (!loadNeeded_) setApplyEnabled(true);
}

void SettingsSheet::apply() {
    save();
    // The one page is always the active one: read back what was saved at once, so later changes
    // enable Apply again.
    load();
    // load() has set the flag again, and without this line later edits would not enable Apply.
    loadNeeded_ = false;
    setApplyEnabled(false);
}

// Runs for OK, Cancel and closing the window. Cancel drops only the edits made since the last
// Apply, because apply() has already written the earlier ones.
void SettingsSheet::done(int result) {
    program_.setSettingsOpen(false);
    // Saving comes before the exit command is posted, so the program cannot leave with the
    // settings unwritten.
    if (result == QDialog::Accepted) save();
    // QtShell queues the command, so it runs after this function has returned and not in the
    // middle of closing.
    if (program_.firstLoad() == 0) shell_.post(kCmdExit);
    QDialog::done(result);
}

void SettingsSheet::browse() {
    // A click while the host is busy is ignored, so a second file dialog does not open on top of
    // other work.
    if (program_.host().busy()) return;
    BusyScope busy(program_.host());
    const QString chosen = chooseProgram(this);
    // Cancelling leaves the path in the editor as it was.
    if (chosen.isEmpty()) return;
    // Measured in UTF-8 bytes like the validator's limit; a path of exactly kMaxEditorPath bytes
    // is still accepted. A longer one is refused with a warning and the old path stays.
    if (static_cast<std::size_t>(chosen.toUtf8().size()) > kMaxEditorPath) {
        program_.host().message(program_.strings().text(ids::kEditorPathTooLong), kMbOk | kMbIconWarning);
        return;
    }
    // Setting a different text fires textChanged, which enables Apply through changed().
    editor_->setText(chosen);
}

// Only Apply is switched on and off; OK saves whatever state this button is in.
void SettingsSheet::setApplyEnabled(bool enabled) {
    buttons_->button(QDialogButtonBox::Apply)->setEnabled(enabled);
}

} // namespace tovarin::buttons
