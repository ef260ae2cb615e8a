// The test programs' main: after the tests, what ran, passed, failed and was skipped, each skip
// with its reason, so that a check that never ran is seen. With TIFF2DPX_SKIP_LOG set, each skip
// is also appended to that file ("name<TAB>reason"), for CI to judge.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Skip {
    std::string test, reason;
};

std::vector<Skip> skipsOf(const testing::UnitTest& unit) {
    std::vector<Skip> skips;
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        const testing::TestSuite& suite = *unit.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) {
            const testing::TestInfo& test = *suite.GetTestInfo(j);
            if (!test.should_run() || !test.result()->Skipped()) continue;
            std::string reason;
            for (int k = 0; k < test.result()->total_part_count(); ++k) {
                const testing::TestPartResult& part = test.result()->GetTestPartResult(k);
                if (part.skipped()) reason += part.message();
            }
            for (char& c : reason)
                if (c == '\n' || c == '\t') c = ' ';  // one line a skip
            if (reason.empty()) reason = "(no reason given)";
            skips.push_back({std::string(suite.name()) + "." + test.name(), reason});
        }
    }
    return skips;
}

void report(const testing::UnitTest& unit) {
    const std::vector<Skip> skips = skipsOf(unit);
    std::string text;
    for (const Skip& s : skips) text += "skipped " + s.test + ": " + s.reason + "\n";
    text += std::to_string(unit.test_to_run_count()) + " ran\n" +
            std::to_string(unit.successful_test_count()) + " passed, " +
            std::to_string(unit.failed_test_count()) + " failed, " +
            std::to_string(unit.skipped_test_count()) + " skipped\n";
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    const char* log = std::getenv("TIFF2DPX_SKIP_LOG");
    if (!log || !*log || skips.empty()) return;
    if (std::FILE* f = std::fopen(log, "a")) {
        for (const Skip& s : skips) std::fprintf(f, "%s\t%s\n", s.test.c_str(), s.reason.c_str());
        std::fclose(f);
    }
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // Listing the tests (as ctest's discovery does) runs none: nothing to count there.
    if (!testing::GTEST_FLAG(list_tests)) report(*testing::UnitTest::GetInstance());
    return result;
}
