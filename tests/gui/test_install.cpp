// What `cmake --install` puts on a Linux desktop for the GUI: the desktop entry and the icon.
#include <gtest/gtest.h>

#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtGui/QImage>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "common/test_support.h"
#include "gui/gui_app.h"

namespace ikm {
namespace {

// The status is the exit code, or -1 when the process crashed.
struct ToolRun {
    int status;
    std::string output;
};

ToolRun run(const QString& program, const QStringList& args) {
    QProcess process;
    // Error text lands in the same output, so a failed check can print it and the validator's
    // complaints are seen on either channel.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    // -1 switches off QProcess's usual 30 second limit, so a slow installation is not cut short.
    process.waitForFinished(-1);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAll().toStdString()};
}

// Keys of the [Desktop Entry] group.
std::map<std::string, std::string> desktopEntry(const std::string& text) {
    std::map<std::string, std::string> keys;
    std::istringstream lines(text);
    std::string line;
    bool inEntry = false;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.front() == '[') {
            // Each group header switches the flag, so keys of a later group, such as a desktop
            // action with its own Name and Exec, do not overwrite those of the main entry.
            inEntry = line == "[Desktop Entry]";
        } else if (inEntry && line.find('=') != std::string::npos) {
            // Splits at the first "=" only, so a value may contain more of them. "Exec=ikm %F"
            // gives the key "Exec" and the value "ikm %F". If a key is repeated, the last one
            // wins.
            const auto eq = line.find('=');
            keys[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return keys;
}

// Splits a semicolon list as desktop entries use it. The closing semicolon and doubled ones add no
// empty item: "a;b;" gives a and b. Order and repeats are lost, which suits the membership test
// below.
std::set<std::string> splitList(const std::string& value) {
    std::set<std::string> items;
    std::istringstream in(value);
    std::string item;
    while (std::getline(in, item, ';')) {
        if (!item.empty()) {
            items.insert(item);
        }
    }
    return items;
}

TEST(DesktopInstall, EntryOpensComicsAndPdfWithTheProgramIcon) {
    test::guiApp();
    const test::ScratchDir prefix;
    // Installs only the "desktop" component and only below the scratch folder, so the system's own
    // folders are not touched.
    const ToolRun install = run(QStringLiteral(IKM_CMAKE_COMMAND),
                                {"--install", IKM_BINARY_DIR, "--prefix",
                                 QString::fromStdString(prefix.path().string()), "--component", "desktop"});
    ASSERT_EQ(install.status, 0) << install.output;

    // The full list is compared, so an additional file in this component fails the test just like
    // a missing one.
    EXPECT_EQ(test::listFiles(prefix.path()),
              (std::vector<std::string>{"share/applications/ikm.desktop",
                                        "share/icons/hicolor/256x256/apps/ikm.png",
                                        "share/icons/hicolor/scalable/apps/ikm.svg"}));

    const auto desktopFile = prefix / "share/applications/ikm.desktop";
    const auto entry = desktopEntry(test::readFile(desktopFile));
    // at() throws when the key is missing, which fails the test, whereas operator[] would not work
    // on a const map.
    EXPECT_EQ(entry.at("Type"), "Application");
    EXPECT_EQ(entry.at("Name"), "Inkmason");
    // %F: several files at once, as local paths (the single-instance hand-over takes each).
    EXPECT_EQ(entry.at("Exec"), "ikm %F");
    EXPECT_EQ(entry.at("Icon"), "ikm");
    const auto types = splitList(entry.at("MimeType"));
    // Only these four types are required; the entry may name more.
    for (const char* type : {"application/vnd.comicbook+zip", "application/vnd.comicbook-rar",
                             "application/x-cb7", "application/pdf"}) {
        EXPECT_TRUE(types.count(type)) << type;
    }

    // The installed icon is the program icon of the window and tray.
    const QImage installed(
        QString::fromStdString((prefix / "share/icons/hicolor/256x256/apps/ikm.png").string()));
    const QImage program(QStringLiteral(":/Icon/icons/zovir2avira.png"));
    ASSERT_FALSE(installed.isNull());
    EXPECT_EQ(installed.size(), QSize(256, 256));
    // Both sides are brought to the same format first, so the comparison is about the pixels and
    // not about how each PNG stores them.
    EXPECT_EQ(installed.convertToFormat(QImage::Format_ARGB32),
              program.convertToFormat(QImage::Format_ARGB32));

    // Kept for last because the skip leaves the function: on a machine without the tool, all
    // checks above have already run.
    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    if (validator.isEmpty()) {
        GTEST_SKIP() << "desktop-file-validate (desktop-file-utils) is not installed";
    }
    const ToolRun validation = run(validator, {QString::fromStdString(desktopFile.string())});
    EXPECT_EQ(validation.status, 0) << validation.output;
    // The validator may print hints and still exit with 0, so its output has to be empty as well.
    EXPECT_EQ(validation.output, "");
}

}  // namespace
}  // namespace ikm
