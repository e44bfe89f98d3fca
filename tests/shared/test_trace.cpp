/*
 * Checks how exceptions become text for a failure record: each cause on its own line with its type
 * name, and the project folder cut out of any path. The exceptions are thrown for real, because
 * nesting and the current exception exist only inside a handler.
 */
#include "startup/shared/trace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "startup/shared/errors.h"

namespace ikm {
namespace {

TEST(SanitizeTrace, NamesTheExceptionTypeAndNestedCauses) {
    try {
        try {
            throw std::out_of_range("page 12");
        } catch (...) {
            // throw_with_nested attaches the exception being handled, so it has to be called
            // inside the catch block. The outer exception is printed first.
            std::throw_with_nested(UserWarning("Failed to read the page."));
        }
    } catch (const std::exception& e) {
        EXPECT_EQ(sanitizeTrace(e), "ikm::UserWarning: Failed to read the page.\nstd::out_of_range: page 12");
    }
}

TEST(FailureRecordFromCurrentException, StandardAndOtherExceptions) {
    try {
        throw UserWarning("Failed to read the page.");
    } catch (...) {
        const FailureRecord record = failureRecordFromCurrentException();
        EXPECT_EQ(record.message, "Failed to read the page.");
        EXPECT_EQ(record.detail, "ikm::UserWarning: Failed to read the page.");
    }
    try {
        // An int has neither a message nor a std::exception base, so fixed texts stand in for both
        // fields.
        throw 42;
    } catch (...) {
        const FailureRecord record = failureRecordFromCurrentException();
        EXPECT_EQ(record.message, "Unknown error");
        EXPECT_EQ(record.detail, "unknown exception");
    }
}

TEST(SanitizeTrace, RemovesTheProjectFolderInFourForms) {
    // This file is <project>/tests/shared/test_trace.cpp, in the same project as the library.
    std::string root =
        std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string() + "/";
    // The same folder written with backslashes must be recognised as well.
    std::string back = root;
    for (char& c : back) {
        if (c == '/') {
            c = '\\';
        }
    }
    const std::string trace =
        "at " + root + "src/a.cpp:10\nat " + back + "src\\b.cpp:20\nat /elsewhere/c.cpp:30";
    EXPECT_EQ(sanitizeTrace(trace), "at src/a.cpp:10\nat src\\b.cpp:20\nat /elsewhere/c.cpp:30");

    // The drive letter is not part of the folder and stays: "C:" + root + "x" becomes "C:x".
    const std::string drive = "C:" + root;
    const std::string lowerDrive = "c:" + back;
    EXPECT_EQ(sanitizeTrace(drive + "x " + lowerDrive + "y"), "C:x c:y");
}

}  // namespace
}  // namespace ikm
