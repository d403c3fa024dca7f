// The runner of a step table: the order, the reports, and what a failure takes back.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/common/step_run.hpp"

using namespace tarvik;

namespace {

// A scripted run: the step numbered `failing` fails; every act and undo is written down.
struct Script {
    int failing = -1; // none
    std::vector<std::string> done{};
};

template <int N> Status act(Script& s) {
    s.done.push_back("act " + std::to_string(N));
    return N == s.failing ? Status(fail("step " + std::to_string(N) + " broke")) : Status{};
}

template <int N> void undo(Script& s, const Status& failure) {
    s.done.push_back("undo " + std::to_string(N) + " after " + failure.error());
}

// Numbers that are not places, and a step with nothing to take back.
constexpr Step<Script> kScript[] = {
    {7, "seven", act<7>, undo<7>},
    {0, "zero", act<0>, undo<0>},
    {1, "one", act<1>},
    {2, "two", act<2>, undo<2>},
};

} // namespace

TEST(StepRun, AFailureTakesBackExactlyTheStepsBegunLastFirstTheFailedOneIncluded) {
    struct Case {
        int failing;
        std::vector<std::string> done;
        std::vector<int> reported;
    };
    const Case cases[] = {
        {7, {"act 7", "undo 7 after step 7 broke"}, {7}},
        {1,
         {"act 7", "act 0", "act 1", "undo 0 after step 1 broke", "undo 7 after step 1 broke"},
         {7, 0, 1}},
        {2,
         {"act 7", "act 0", "act 1", "act 2", "undo 2 after step 2 broke",
          "undo 0 after step 2 broke", "undo 7 after step 2 broke"},
         {7, 0, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        Script script{c.failing};
        std::vector<std::pair<int, std::string>> reports;
        auto failed = run_steps<Script>(kScript, script, [&](int step, const Status& outcome) {
            reports.emplace_back(step, outcome ? "" : outcome.error());
        });
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->step.number, c.failing);
        EXPECT_EQ(failed->outcome.error(), "step " + std::to_string(c.failing) + " broke");
        EXPECT_EQ(script.done, c.done);
        ASSERT_EQ(reports.size(), c.reported.size());
        for (std::size_t i = 0; i < reports.size(); ++i) {
            EXPECT_EQ(reports[i].first, c.reported[i]);
            // Reported before anything is taken back, the failure with its own words.
            EXPECT_EQ(reports[i].second, i + 1 == reports.size() ? failed->outcome.error() : "");
        }
    }
}

TEST(StepRun, ARunThatSucceedsTakesNothingBackUntilTheCallerAsks) {
    Script script;
    EXPECT_FALSE(run_steps<Script>(kScript, script, nullptr));
    EXPECT_EQ(script.done, (std::vector<std::string>{"act 7", "act 0", "act 1", "act 2"}));

    // A failure after the steps (the caller's own) takes them all back the same way.
    script.done.clear();
    undo_steps<Script>(kScript, script, fail("later"));
    EXPECT_EQ(script.done, (std::vector<std::string>{"undo 2 after later", "undo 0 after later",
                                                     "undo 7 after later"}));
}

TEST(StepRun, LabelsAreFoundByNumber) {
    EXPECT_EQ(step_label<Script>(kScript, 7, "?"), "seven");
    EXPECT_EQ(step_label<Script>(kScript, 0, "?"), "zero");
    EXPECT_EQ(step_label<Script>(kScript, 3, "?"), "?");
}
