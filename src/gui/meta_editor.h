#pragma once
// The metadata editor: a small modal dialog over the ComicInfo.xml of one source (a loose file
// in a folder, or the document inside a CBZ/CB7 archive). RAR sources are shown read-only.
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtWidgets/QDialog>
#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "gui/ui_editor_dialog.h"
#include "sources/metadata.h"

namespace ikm {

class IKMGUI_MetaEditor : public Ui_editorDialog {
public:
    // Gets a failed save's exception and the dialog text made for it; the controller hands it to
    // its crash-report client and shows the text as an error dialog.
    using SaveFailure = std::function<void(const std::exception& error, const QString& dialogText)>;

    // The dialog is made once, parented to `parent` (the main window), and reused for every edit.
    // Without `onSaveFailure` a failed save shows a critical message box "IKM - Error".
    explicit IKMGUI_MetaEditor(QWidget* parent = nullptr, SaveFailure onSaveFailure = {});
    IKMGUI_MetaEditor(const IKMGUI_MetaEditor&) = delete;
    IKMGUI_MetaEditor& operator=(const IKMGUI_MetaEditor&) = delete;
    ~IKMGUI_MetaEditor();

    // Called on the GUI thread when a read ends: without an exception the fields show it.
    using LoadDone = std::function<void(std::exception_ptr error)>;

    // Reads the metadata of `path`, an archive or a "ComicInfo.xml" file that need not exist yet,
    // into the fields. Failures propagate (the controller reports them).
    void loadData(const std::filesystem::path& path);
    // The same read on a thread of its own, for an archive that a slow or hostile 7-Zip run
    // keeps busy: returns at once; `done` follows on the GUI thread. The form is disabled
    // meanwhile; a read already under way makes this one do nothing.
    void loadDataInBackground(const std::filesystem::path& path, LoadDone done);
    // Slot of Save: checks Volume and Number, stores every field and writes the document back on
    // a thread of its own, the form disabled meanwhile; then closes the dialog (after a failed
    // write too), unless a field was refused.
    void saveData();
    // A read or a write is under way.
    bool busy() const { return busy_; }
    // Trimmed, with "&", "<" and ">" turned into their character entities ("&" first); the
    // writer escapes once more and the reader undoes one level, so the typed text comes back.
    static QString cleanData(const QString& text);

    // Deleted with the editor, or earlier by its parent window.
    QPointer<QDialog> ui;
    std::unique_ptr<MetadataParser> parser;

private:
    // Runs `work` on the editor's thread; `done` gets its exception (or none) on the GUI thread.
    void inBackground(std::function<void()> work, std::function<void(std::exception_ptr)> done);
    void setFormEnabled(bool enabled);
    void showParsed(const std::filesystem::path& path);

    SaveFailure onSaveFailure_;
    bool readOnly_ = false;
    bool busy_ = false;  // GUI thread only
    // Receives the results on the GUI thread; ends after the thread.
    std::unique_ptr<QObject> results_;
    std::thread task_;
};

}  // namespace ikm
