// The driver's volume names, identifiers and progress protocol.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "pipeline/driver.h"
#include "pipeline/options_check.h"
#include "pipeline/options_parser.h"

namespace ikm::test {
namespace {

TEST(Driver, VolumeTitlesAndSuffixes) {
    struct Case {
        int n, count;
        std::string title, suffix;
    };
    for (const Case& c : std::vector<Case>{{0, 1, "T", ""},
                                           {1, 2, "T [1/2]", " 1"},
                                           {2, 2, "T [2/2]", " 2"},
                                           {2, 3, "T [2/3]", " 2"},
                                           {9, 9, "T [9/9]", " 9"},
                                           {3, 12, "T [03/12]", " 3"},
                                           {12, 12, "T [12/12]", " 12"},
                                           {100, 120, "T [100/120]", " 100"}}) {
        EXPECT_EQ(volumeTitle("T", c.n, c.count), c.title);
        EXPECT_EQ(volumeSuffix(c.n, c.count), c.suffix);
    }
}

TEST(Driver, Uuid4Form) {
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const std::string a = uuid4();
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_NE(a, uuid4());
}

// Records what the pipeline sends, as the GUI would receive it.
class RecordingGui : public GuiHandle {
public:
    void progressBarTick(const std::string& text) override {
        std::lock_guard lock(m);
        ticks.push_back(text);
    }
    void addMessage(const std::string& text, const std::string& icon, bool) override {
        std::lock_guard lock(m);
        messages.push_back(icon + ":" + text);
    }
    bool conversionAlive() const override { return true; }
    std::mutex m;
    std::vector<std::string> ticks;
    std::vector<std::string> messages;
};

TEST(Driver, ProgressProtocolOfACbzJob) {
    ScratchDir dir;
    const fs::path comic = dir / "comic";
    for (const char* name : {"1.jpg", "2.jpg", "3.jpg"}) {
        copyFixture("images/mcomix/portrait-no-exif.jpg", comic, name);
    }
    RecordingGui gui;
    Options parsed = makeParser().parse({"-f", "CBZ", "-n", "-o", (dir / "out").string(), comic.string()}).options;
    Job job{checkOptions(parsed), &gui, "[1/1] "};
    const auto results = makeBook(job, comic.string());
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(fs::exists(results[0]));
    EXPECT_EQ(gui.ticks, (std::vector<std::string>{"1", "1", "[1/1] Compressing CBZ files", "2", "tick", "tick"}));
    // The small-page warning reaches the message channel, then an empty separator line.
    EXPECT_EQ(gui.messages, (std::vector<std::string>{
                                "warning:More than 25% of images are smaller than target device resolution.",
                                "warning:Consider enabling stretching or upscaling to improve readability.", ":"}));
}

TEST(Driver, ProgressProtocolWithPageProcessing) {
    ScratchDir dir;
    const fs::path comic = dir / "comic";
    for (const char* name : {"1.jpg", "2.jpg", "3.jpg"}) {
        copyFixture("images/mcomix/portrait-no-exif.jpg", comic / "ch", name);
    }
    RecordingGui gui;
    Options parsed = makeParser().parse({"-f", "CBZ", "-o", (dir / "out").string(), comic.string()}).options;
    Job job{checkOptions(parsed), &gui, ""};
    const auto results = makeBook(job, comic.string());
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(gui.ticks, (std::vector<std::string>{"1", "Processing images", "3", "tick", "tick", "tick", "1",
                                                   "Compressing CBZ files", "2", "tick", "tick"}));
    EXPECT_EQ(job.options.imgMetadata.size(), 3u);
}

}  // namespace
}  // namespace ikm::test
