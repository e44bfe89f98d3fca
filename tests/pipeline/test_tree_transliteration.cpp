#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pipeline/tree.h"

namespace ikm {
namespace {

// ASCII names skip the transliterator: it would leave them as they are. Each ASCII character
// beside an "é" (which goes through it and becomes "e") slugs as it does beside an "e".
TEST(FolderSlugs, AsciiNamesSlugAsTheTransliteratorWouldHaveThem) {
    for (int c = 1; c < 128; ++c) {
        if (c == '/') {
            continue;
        }
        SCOPED_TRACE(c);
        const std::string ascii = std::string("a") + static_cast<char>(c) + "B1";
        EXPECT_EQ(sanitizedFolderName(ascii + "\xC3\xA9", "EPUB", true),
                  sanitizedFolderName(ascii + "e", "EPUB", true));
        EXPECT_EQ(sanitizedFolderName(ascii + "\xC3\xA9", "EPUB", false),
                  sanitizedFolderName(ascii + "e", "EPUB", false));
    }
}

// The one transliterator of the process, made on first use, serves jobs on several threads.
TEST(FolderSlugs, TheTransliteratorServesSeveralThreadsAtOnce) {
    const std::vector<std::pair<std::string, std::string>> names{
        {"Глава Über", "glava-uber"}, {"第一章", "di-yi-zhang"}, {"Ωμέγα", "omega"}, {"Ünïcödé", "unicode"}};
    std::vector<std::vector<std::string>> results(8);
    {
        std::vector<std::jthread> threads;
        for (auto& result : results) {
            threads.emplace_back([&names, &result] {
                for (int round = 0; round < 50; ++round) {
                    for (const auto& name : names) {
                        result.push_back(sanitizedFolderName(name.first, "EPUB", true));
                    }
                }
            });
        }
    }
    for (const auto& result : results) {
        ASSERT_EQ(result.size(), 50 * names.size());
        for (std::size_t i = 0; i < result.size(); ++i) {
            EXPECT_EQ(result[i], names[i % names.size()].second);
        }
    }
}

}  // namespace
}  // namespace ikm
