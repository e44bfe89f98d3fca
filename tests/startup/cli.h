#pragma once
// ikm-z2i as the command-line tests run it: every run gets its own temporary folder, so that
// leftovers can be checked.
#include <map>
#include <string>
#include <vector>

#include "common/test_support.h"

namespace ikm::test {

struct Cli {
    ScratchDir dir;
    fs::path tmp() const { return dir / "tmp"; }
    // `env` is added to the run's environment (a PATH without KindleGen, say).
    ProgramResult run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
        fs::create_directories(tmp());
        env["TMPDIR"] = tmp().string();
        return runProgram("ikm-z2i", args, env);
    }
    // Only "IKM-" entries (for the next sweep) may stay in the temporary folder.
    void expectNothingLeftButSweepable() const {
        for (const auto& e : fs::directory_iterator(tmp())) {
            EXPECT_EQ(e.path().filename().string().rfind("IKM-", 0), 0u) << e.path();
        }
    }
    bool tmpIsEmpty() const { return fs::is_empty(tmp()); }
};

}  // namespace ikm::test
