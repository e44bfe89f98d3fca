/*
 * Fills a form from one comic's metadata and writes the edited fields back. Data passes from the
 * parser through showParsed into the line edits; saveData checks and escapes them, puts them into
 * parser->data and has the parser write itself out. Slow reads and writes go through inBackground,
 * which runs one job at a time on task_ and queues its result to the GUI thread by way of
 * results_. While busy_ is set the form is disabled and a new load in the background or a save is
 * ignored, because the running job may be using the parser.
 */
#include "gui/meta_editor.h"

#include <QtCore/QMetaObject>
#include <QtCore/QStringList>
#include <QtWidgets/QMessageBox>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "startup/shared/trace.h"

namespace ikm {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

QString joinedNames(const std::vector<std::string>& names) {
    QStringList list;
    for (const std::string& name : names) {
        list.append(qs(name));
    }
    return list.join(QStringLiteral(", "));
}

// Numeric characters in the Unicode sense (digits, numerals such as "½"), at least one; a blank
// anywhere makes it fail.
bool isNumeric(const QString& text) {
    // Code points rather than QChars: a numeral outside the basic plane takes two UTF-16 units,
    // and neither half counts as a number by itself.
    const QList<uint> codePoints = text.toUcs4();
    if (codePoints.isEmpty()) {
        return false;
    }
    for (const uint c : codePoints) {
        if (!QChar::isNumber(c)) {
            return false;
        }
    }
    return true;
}

// A blank field is allowed and is stored as empty by cleanData. So "12" and "   " pass, while
// "1.5", "-1" and " 12" are refused.
bool acceptedNumber(const QString& text) { return isNumeric(text) || text.trimmed().isEmpty(); }

// The cleaned text split at every ","; each part is trimmed once more, not escaped twice, so
// that a name holding "&" comes back as typed like the series does.
std::vector<std::string> names(const QString& typed) {
    // Escaping before the split is harmless, as the entities contain no comma. Empty parts are
    // dropped: "Ann, ,Bob," gives the two names "Ann" and "Bob".
    std::vector<std::string> result;
    for (const QString& part : IKMGUI_MetaEditor::cleanData(typed).split(u',')) {
        const QString name = part.trimmed();
        if (!name.isEmpty()) {
            result.push_back(name.toStdString());
        }
    }
    return result;
}

}  // namespace

IKMGUI_MetaEditor::IKMGUI_MetaEditor(QWidget* parent, SaveFailure onSaveFailure)
    : ui(new QDialog(parent)),
      onSaveFailure_(std::move(onSaveFailure)),
      results_(std::make_unique<QObject>()) {
    setupUi(ui);
    ui->setWindowFlags(ui->windowFlags() & ~Qt::WindowContextHelpButtonHint);
#if defined(Q_OS_MACOS)
    ui->resize(450, 310);
    ui->setMinimumSize(450, 310);
#elif defined(Q_OS_LINUX)
    ui->resize(450, 260);
    ui->setMinimumSize(450, 260);
#endif
    // The fallback captures the dialog pointer, not the editor, and prefers the main window as the
    // message box's parent.
    if (!onSaveFailure_) {
        QDialog* dialog = ui;
        onSaveFailure_ = [dialog](const std::exception&, const QString& text) {
            QMessageBox::critical(dialog->parentWidget() != nullptr ? dialog->parentWidget() : dialog,
                                  QStringLiteral("IKM - Error"), text, QMessageBox::Ok);
        };
    }
    // With the dialog as context object, the connection ends when the dialog is destroyed, even if
    // its parent window does that first.
    QObject::connect(okButton, &QPushButton::clicked, ui, [this] { saveData(); });
    QObject::connect(cancelButton, &QPushButton::clicked, ui, &QDialog::close);
}

IKMGUI_MetaEditor::~IKMGUI_MetaEditor() {
    // A read or write under way ends first (the archive tools run with time limits).
    if (task_.joinable()) {
        task_.join();
    }
    // Destroying the receiver discards a result still queued for it; otherwise that call would run
    // later on a destroyed editor. This must follow the join, since the thread posts to this
    // object. The QPointer is null if the parent has already deleted the dialog, and deleting null
    // does nothing.
    results_.reset();
    delete ui.data();
}

void IKMGUI_MetaEditor::inBackground(std::function<void()> work,
                                     std::function<void(std::exception_ptr)> done) {
    if (task_.joinable()) {
        task_.join();  // the last one has sent its result already
    }
    busy_ = true;
    setFormEnabled(false);
    QObject* results = results_.get();
    task_ = std::thread([this, results, work = std::move(work), done = std::move(done)]() mutable {
        std::exception_ptr error;
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        // The call runs in the thread that results_ belongs to, so done may touch widgets. An
        // exception cannot cross threads by itself and travels as an exception_ptr.
        QMetaObject::invokeMethod(
            results,
            [this, done = std::move(done), error] {
                // Cleared before done runs, so that done may start the next job.
                busy_ = false;
                setFormEnabled(true);
                done(error);
            },
            Qt::QueuedConnection);
    });
}

void IKMGUI_MetaEditor::setFormEnabled(bool enabled) {
    editorWidget->setEnabled(enabled && !readOnly_);
    okButton->setEnabled(enabled && !readOnly_);
    // Cancel ignores readOnly_: a read-only source can still be dismissed, but a running job
    // cannot.
    cancelButton->setEnabled(enabled);
}

QString IKMGUI_MetaEditor::cleanData(const QString& text) {
    QString clean = text.trimmed();
    // "&" has to go first: after "<" had become "&lt;", a later pass would turn it into
    // "&amp;lt;".
    clean.replace(u'&', QStringLiteral("&amp;"));
    clean.replace(u'<', QStringLiteral("&lt;"));
    clean.replace(u'>', QStringLiteral("&gt;"));
    return clean;
}

void IKMGUI_MetaEditor::loadData(const std::filesystem::path& path) {
    // If the constructor throws, the assignment never happens and the former parser stays.
    parser = std::make_unique<MetadataParser>(path);
    showParsed(path);
}

void IKMGUI_MetaEditor::loadDataInBackground(const std::filesystem::path& path, LoadDone done) {
    if (busy_) {
        return;
    }
    // std::function needs copyable callables, which a captured unique_ptr would prevent; the
    // shared holder carries the parser from the work to the result.
    auto read = std::make_shared<std::unique_ptr<MetadataParser>>();
    inBackground([read, path] { *read = std::make_unique<MetadataParser>(path); },
                 [this, read, path, done = std::move(done)](std::exception_ptr error) {
                     if (!error) {
                         parser = std::move(*read);
                         showParsed(path);
                     }
                     done(error);
                 });
}

void IKMGUI_MetaEditor::showParsed(const std::filesystem::path& path) {
    readOnly_ = parser->format == "RAR" || parser->format == "RAR5";
    // Applied again because readOnly_ has just changed; inBackground enabled the form by the
    // previous source's value.
    setFormEnabled(true);
    statusLabel->setText(readOnly_ ? QStringLiteral("CBR metadata are read-only.")
                                   : QStringLiteral("Separate authors with a comma."));
    const ComicInfoData& data = parser->data;
    seriesLine->setText(qs(data.Series));
    volumeLine->setText(qs(data.Volume));
    numberLine->setText(qs(data.Number));
    titleLine->setText(qs(data.Title));
    writerLine->setText(joinedNames(data.Writers));
    pencillerLine->setText(joinedNames(data.Pencillers));
    inkerLine->setText(joinedNames(data.Inkers));
    coloristLine->setText(joinedNames(data.Colorists));
    // Empty series and title get a name from the path: "Foo/ComicInfo.xml" gives "Foo", "Bar
    // 01.cbz" gives "Bar 01".
    const bool looseFile = path.extension() == ".xml";
    const QString fallback = QString::fromStdU16String(looseFile ? path.parent_path().filename().u16string()
                                                                 : path.stem().u16string());
    if (seriesLine->text().isEmpty()) {
        seriesLine->setText(fallback);
    }
    if (titleLine->text().isEmpty()) {
        titleLine->setText(fallback);
    }
}

void IKMGUI_MetaEditor::saveData() {
    if (parser == nullptr || busy_) {
        return;
    }
    // Both checks come before the first assignment, so a refused field leaves parser->data
    // untouched and the dialog open.
    for (const auto& [key, line] : {std::pair{"Volume", volumeLine}, std::pair{"Number", numberLine}}) {
        if (!acceptedNumber(line->text())) {
            statusLabel->setText(QString::fromLatin1(key) + QStringLiteral(" field must be a number."));
            return;
        }
    }
    ComicInfoData& data = parser->data;
    data.Volume = cleanData(volumeLine->text()).toStdString();
    data.Number = cleanData(numberLine->text()).toStdString();
    data.Series = cleanData(seriesLine->text()).toStdString();
    data.Title = cleanData(titleLine->text()).toStdString();
    data.Writers = names(writerLine->text());
    data.Pencillers = names(pencillerLine->text());
    data.Inkers = names(inkerLine->text());
    data.Colorists = names(coloristLine->text());
    // The parser is the thread's until the write ends: the form stays disabled meanwhile.
    MetadataParser* writing = parser.get();
    inBackground(
        [writing] { writing->saveXML(); },
        [this](std::exception_ptr error) {
            if (error) {
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    // The two-argument arg() fills both places in one pass, so a "%2" inside the
                    // error text is not replaced.
                    onSaveFailure_(e, QStringLiteral("Failed to save metadata!\n\n%1\n\nTraceback:\n%2")
                                          .arg(QString::fromStdString(e.what()),
                                               QString::fromStdString(sanitizeTrace(e))));
                } catch (...) {
                    // The handler takes a std::exception, so anything else thrown is wrapped in
                    // one.
                    const std::runtime_error unknown("unknown error");
                    onSaveFailure_(unknown, QStringLiteral("Failed to save metadata!\n\nunknown error"));
                }
            }
            ui->close();
        });
}

}  // namespace ikm
