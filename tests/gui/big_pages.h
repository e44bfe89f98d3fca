#pragma once
// A folder of large pages, so that converting them lasts long enough to abort or to be seen.
#include <QtCore/QFile>
#include <QtCore/QString>
#include <QtGui/QImage>
#include <filesystem>

namespace ikm::test {

inline std::filesystem::path bigPages(const std::filesystem::path& folder, int count) {
    std::filesystem::create_directories(folder);
    QImage page(2400, 3400, QImage::Format_Grayscale8);
    for (int y = 0; y < page.height(); ++y) {
        uchar* line = page.scanLine(y);
        for (int x = 0; x < page.width(); ++x) {
            line[x] = static_cast<uchar>(((x / 7) ^ (y / 5)) * 37);
        }
    }
    const QString first = QString::fromStdString((folder / "page 000.jpg").string());
    page.save(first, "JPG", 90);
    for (int i = 1; i < count; ++i) {
        QFile::copy(first, QString::fromStdString(folder.string()) +
                               QStringLiteral("/page %1.jpg").arg(i, 3, 10, QChar('0')));
    }
    return folder;
}

}  // namespace ikm::test
