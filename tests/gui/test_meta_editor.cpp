/*
 * Drives the metadata editor dialog without a user: it loads copied fixtures, sets the line edits,
 * saves, and checks both the form and the written metadata. The write can still be running when
 * the save call returns, so finishWrite has to run the event loop before the outcome is checked.
 * Saved values are read back through a new editor or parser, so they come from the file and not
 * from the fields. Save failures land in a list of the fixture, which a test checks after the
 * write.
 */
#include "gui/meta_editor.h"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "gui/gui_app.h"
#include "sources/comic_archive.h"

namespace ikm {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

std::string str(const QString& s) { return s.toStdString(); }

// Runs the event loop until the editor's write has ended and its result arrived.
void finishWrite(IKMGUI_MetaEditor& e) {
    // The limit is two minutes, so a write that never ends fails the check below instead of
    // hanging the run. When busy() is already false, the loop body does not run at all.
    QElapsedTimer waiting;
    waiting.start();
    while (e.busy() && waiting.elapsed() < 120000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // A fatal check inside a helper leaves only the helper; the calling test still goes on to its
    // own checks.
    ASSERT_FALSE(e.busy());
}

struct SaveFailures {
    std::vector<std::string> texts;
};

class MetaEditor : public ::testing::Test {
protected:
    // Qt needs an application object before the first widget, so this comes before a test can call
    // editor().
    void SetUp() override { test::guiApp(); }

    // A copy of a fixture folder (files only, one level).
    fs::path copyFolder(const fs::path& rel, const std::string& as) {
        // The name given to the copy matters: without metadata, the editor takes Series and Title
        // from the folder's name.
        const fs::path target = scratch / as;
        fs::create_directories(target);
        for (const fs::directory_entry& entry : fs::directory_iterator(test::fixture(rel))) {
            fs::copy_file(entry.path(), target / entry.path().filename());
        }
        return target;
    }

    // An editor whose save failures are collected instead of shown in a message box.
    std::unique_ptr<IKMGUI_MetaEditor> editor() {
        // The handler holds a pointer to the fixture, so an editor must not outlive the test that
        // made it. Only the text is kept, since the tests compare what a user would read.
        return std::make_unique<IKMGUI_MetaEditor>(
            nullptr,
            [this](const std::exception&, const QString& text) { failures.texts.push_back(str(text)); });
    }

    ScratchDir scratch;
    SaveFailures failures;
};

TEST_F(MetaEditor, FormHasItsTextsAndOrder) {
    auto e = editor();
    EXPECT_EQ(str(e->ui->objectName()), "editorDialog");
    EXPECT_EQ(str(e->ui->windowTitle()), "Metadata editor");
    EXPECT_FALSE(e->ui->windowFlags().testFlag(Qt::WindowContextHelpButtonHint));
    // Listed in row order, which is not the order of the member numbers: label_8 belongs in row 2,
    // between label_2 and label_3.
    const std::vector<std::pair<QLabel*, const char*>> labels = {
        {e->label_1, "Series:"}, {e->label_2, "Volume:"},   {e->label_8, "Title:"},
        {e->label_3, "Number:"}, {e->label_4, "Writer:"},   {e->label_5, "Penciller:"},
        {e->label_6, "Inker:"},  {e->label_7, "Colorist:"},
    };
    for (size_t row = 0; row < labels.size(); ++row) {
        EXPECT_EQ(str(labels[row].first->text()), labels[row].second);
        int r = -1, c = -1, rs = -1, cs = -1;
        e->gridLayout->getItemPosition(e->gridLayout->indexOf(labels[row].first), &r, &c, &rs, &cs);
        EXPECT_EQ(r, static_cast<int>(row)) << labels[row].second;
    }
    EXPECT_EQ(str(e->okButton->text()), "Save");
    EXPECT_EQ(str(e->cancelButton->text()), "Cancel");
    // Focus order: the eight lines, then the buttons.
    const std::vector<QWidget*> order = {e->seriesLine, e->volumeLine,    e->titleLine, e->numberLine,
                                         e->writerLine, e->pencillerLine, e->inkerLine, e->coloristLine,
                                         e->okButton,   e->cancelButton};
    // The focus chain also holds widgets that Tab does not stop at, such as labels, so these are
    // skipped. The step comes before the test, so that the search moves off the widget it was
    // given.
    const auto nextTabStop = [](QWidget* w) {
        do {
            w = w->nextInFocusChain();
        } while (!(w->focusPolicy() & Qt::TabFocus));
        return w;
    };
    for (size_t i = 0; i + 1 < order.size(); ++i) {
        EXPECT_EQ(nextTabStop(order[i]), order[i + 1]) << str(order[i]->objectName());
    }
}

TEST_F(MetaEditor, CleanDataTrimsAndEscapesAmpersandFirst) {
    // The ampersand has to be replaced first: done after the angle brackets, it would turn the new
    // "&lt;" into "&amp;lt;". Text that already looks escaped is taken literally, so "&amp;"
    // becomes "&amp;amp;".
    EXPECT_EQ(str(IKMGUI_MetaEditor::cleanData("  Tom & Jerry <b> &amp; \t")),
              "Tom &amp; Jerry &lt;b&gt; &amp;amp;");
    EXPECT_EQ(str(IKMGUI_MetaEditor::cleanData("12")), "12");
}

TEST_F(MetaEditor, CbrIsShownReadOnly) {
    const fs::path cbr = test::copyFixture("cbr/comicbox/Captain Science #001-cix-cbi.cbr", scratch.path());
    auto e = editor();
    e->loadData(cbr);
    EXPECT_FALSE(e->editorWidget->isEnabled());
    EXPECT_FALSE(e->okButton->isEnabled());
    EXPECT_EQ(str(e->statusLabel->text()), "CBR metadata are read-only.");
    EXPECT_FALSE(e->seriesLine->text().isEmpty());

    // The next source is editable again.
    const fs::path folder = copyFolder("folders/idpf-page-blanche-images", "Blanche");
    // The same editor is used again on purpose: loading has to undo the disabled state and the
    // status text left by the CBR.
    e->loadData(folder / "ComicInfo.xml");
    EXPECT_TRUE(e->editorWidget->isEnabled());
    EXPECT_TRUE(e->okButton->isEnabled());
    EXPECT_EQ(str(e->statusLabel->text()), "Separate authors with a comma.");
}

TEST_F(MetaEditor, FolderWithoutComicInfoGetsItsNameAndSavingCreatesTheFile) {
    const fs::path folder = copyFolder("folders/idpf-page-blanche-images", "Page Blanche");
    const fs::path xml = folder / "ComicInfo.xml";
    auto e = editor();
    // The path names a file that does not exist yet; its parent folder supplies the name for both
    // fields.
    e->loadData(xml);
    EXPECT_EQ(str(e->seriesLine->text()), "Page Blanche");
    EXPECT_EQ(str(e->titleLine->text()), "Page Blanche");
    for (QLineEdit* line :
         {e->volumeLine, e->numberLine, e->writerLine, e->pencillerLine, e->inkerLine, e->coloristLine}) {
        EXPECT_TRUE(line->text().isEmpty()) << str(line->objectName());
    }
    e->ui->show();
    // Authors are split at commas, trimmed, and dropped when blank: this gives Ann, Bob and Cy,
    // while the inker line of blanks and commas gives an empty list.
    e->writerLine->setText("Ann, Bob, , Cy ");
    e->inkerLine->setText(" ,, ");
    e->volumeLine->setText("");
    e->numberLine->setText("12");
    e->okButton->click();
    finishWrite(*e);
    EXPECT_FALSE(e->ui->isVisible());
    EXPECT_TRUE(failures.texts.empty());
    ASSERT_TRUE(fs::exists(xml));
    MetadataParser reread(xml);
    EXPECT_EQ(reread.data.Series, "Page Blanche");
    EXPECT_EQ(reread.data.Number, "12");
    EXPECT_EQ(reread.data.Volume, "");
    EXPECT_EQ(reread.data.Writers, (std::vector<std::string>{"Ann", "Bob", "Cy"}));
    EXPECT_TRUE(reread.data.Inkers.empty());
}

TEST_F(MetaEditor, ArchiveWithoutMetadataIsNamedAfterItsFile) {
    const fs::path cbz = test::copyFixture("cbz/comic-info/BusterBear10.cbz", scratch.path(), "Vol 01.cbz");
    auto e = editor();
    // Only the extension is cut from the name, so "Vol 01.cbz" becomes "Vol 01" with its space and
    // leading zero kept.
    e->loadData(cbz);
    EXPECT_EQ(str(e->seriesLine->text()), "Vol 01");
    EXPECT_EQ(str(e->titleLine->text()), "Vol 01");
    EXPECT_TRUE(e->okButton->isEnabled());
}

TEST_F(MetaEditor, AmpersandAndAnglesSurviveARoundTripThroughAnArchive) {
    const fs::path cbz =
        test::copyFixture("cbz/kavita/ComicInfo_duplicateInfos.zip", scratch.path(), "BTOOOM.cbz");
    auto e = editor();
    e->loadData(cbz);
    EXPECT_EQ(str(e->seriesLine->text()), "BTOOOM!");
    EXPECT_EQ(str(e->volumeLine->text()), "2");
    EXPECT_EQ(str(e->writerLine->text()), "Junya Inoue");
    const std::string summaryBefore = e->parser->data.Summary;
    // Without this check, the comparison at the end could pass on two empty summaries.
    ASSERT_FALSE(summaryBefore.empty());
    e->seriesLine->setText("Tom & Jerry <Special>");
    // The comma separates two writers, while the ampersand stays inside one name.
    e->writerLine->setText("Smith & Sons, Lee");
    e->saveData();
    finishWrite(*e);
    // The message after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    ASSERT_TRUE(failures.texts.empty()) << failures.texts.front();

    auto again = editor();
    again->loadData(cbz);
    EXPECT_EQ(str(again->seriesLine->text()), "Tom & Jerry <Special>");
    EXPECT_EQ(str(again->writerLine->text()), "Lee, Smith & Sons");  // the reader sorts creators
    // What the dialog does not show stays as it was.
    EXPECT_EQ(again->parser->data.Summary, summaryBefore);
}

// The window opens a folder's editor on its "ComicInfo.xml"; an archive's is opened on the
// archive. Metadata spelt "comicinfo.xml" fills the fields, and a save leaves one file under the
// exact name.
TEST_F(MetaEditor, LowerCaseMetadataIsEditedAndSavedUnderTheExactName) {
    const fs::path folder = copyFolder("folders/comicbox-Captain Science 001", "Folder");
    const fs::path cbz =
        test::copyFixture("cbz/comicbox/Captain Science #001.cbz", scratch.path(), "Captain.cbz");
    for (const fs::path& source : {folder / "ComicInfo.xml", cbz}) {
        SCOPED_TRACE(source.string());
        auto e = editor();
        e->loadData(source);
        EXPECT_EQ(str(e->seriesLine->text()), "Captain Science");
        EXPECT_EQ(str(e->titleLine->text()), "The Beginning; The End");
        EXPECT_EQ(str(e->writerLine->text()), "Joe Orlando");
        e->ui->show();
        e->titleLine->setText("Renamed");
        e->saveData();
        finishWrite(*e);
        ASSERT_TRUE(failures.texts.empty()) << failures.texts.front();
        std::vector<std::string> names;
        if (source == cbz) {
            names = ComicArchive(cbz).metadataEntries();
        } else {
            for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
                if (isComicInfoName(entry.path().filename().string())) {
                    names.push_back(entry.path().filename().string());
                }
            }
        }
        // Comparing the whole list catches a leftover as well: a lower-case file or entry kept
        // beside the new one would make two names.
        EXPECT_EQ(names, std::vector<std::string>{"ComicInfo.xml"});
        auto again = editor();
        again->loadData(source);
        EXPECT_EQ(str(again->titleLine->text()), "Renamed");
        EXPECT_EQ(str(again->seriesLine->text()), "Captain Science");
    }
}

TEST_F(MetaEditor, VolumeAndNumberMustBeNumbers) {
    struct Case {
        const char* volume;
        const char* number;
        const char* status;  // empty: saved
    };
    const std::vector<Case> cases = {
        {"3a", "12", "Volume field must be a number."},
        {"3a", "x", "Volume field must be a number."},   // the first failing field is named
        {"3", " 12", "Number field must be a number."},  // a blank around a number fails
        {"", "12", ""},
        {"   ", "", ""},           // blank only counts as empty
        {"\u0663", "\u00bd", ""},  // numeric characters beyond ASCII digits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.volume) + " / " + c.number);
        // Each case starts from a fresh copy, since a successful save replaces the metadata file
        // that the next case needs.
        const fs::path folder = copyFolder("folders/comicbox-Captain Science 001", "Captain");
        const fs::path xml = folder / "comicinfo.xml";
        const std::string before = test::readFile(xml);
        auto e = editor();
        e->loadData(xml);
        e->ui->show();
        e->volumeLine->setText(QString::fromUtf8(c.volume));
        e->numberLine->setText(QString::fromUtf8(c.number));
        e->saveData();
        finishWrite(*e);
        // A refused save must leave the dialog open and the file byte for byte as it was; an empty
        // status stands for a save that goes through.
        if (*c.status != '\0') {
            EXPECT_EQ(str(e->statusLabel->text()), c.status);
            EXPECT_TRUE(e->ui->isVisible());
            EXPECT_EQ(test::readFile(xml), before);
        } else {
            // Saved under the exact name, which replaces the lower-case file.
            const fs::path saved = folder / "ComicInfo.xml";
            EXPECT_FALSE(e->ui->isVisible());
            EXPECT_FALSE(fs::exists(xml));
            EXPECT_NE(test::readFile(saved), before);
            // The expected number goes through cleanData too, so the check follows the same
            // trimming and escaping as the editor.
            EXPECT_EQ(MetadataParser(saved).data.Number,
                      IKMGUI_MetaEditor::cleanData(c.number).toStdString());
        }
        // copy_file throws when its target exists, so the next case's copyFolder would fail
        // without this.
        fs::remove_all(folder);
    }
}

TEST_F(MetaEditor, FailedWriteIsReportedAndTheDialogCloses) {
    const fs::path folder = copyFolder("folders/comicbox-Captain Science 001", "Gone");
    auto e = editor();
    e->loadData(folder / "comicinfo.xml");
    e->ui->show();
    fs::remove_all(folder);  // the source went away while the dialog was open
    e->seriesLine->setText("New");
    e->saveData();
    finishWrite(*e);
    ASSERT_EQ(failures.texts.size(), 1u);
    // rfind with position 0 can match only at the very start, so this tests the prefix; the
    // traceback may follow anywhere later.
    EXPECT_EQ(failures.texts[0].rfind("Failed to save metadata!\n\n", 0), 0u) << failures.texts[0];
    EXPECT_NE(failures.texts[0].find("\n\nTraceback:\n"), std::string::npos);
    EXPECT_FALSE(e->ui->isVisible());
    // The failed save must not bring the removed folder back.
    EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace ikm
