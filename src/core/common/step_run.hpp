// A run of steps from one table: each step in run order with the number its reports carry,
// its label, what it does and what takes it back. The first failure ends the run, and every
// step begun is taken back, last first.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "base/result.hpp"

namespace tarvik {

// Called after every step that ran: the step's number and its outcome.
using StepReport = std::function<void(int step, const Status& outcome)>;

// `Run` is what one run works on and records: what it was asked and what it has made so far.
template <class Run> struct Step {
    int number; // what the reports carry and the label is found by
    std::string_view label;
    Status (*act)(Run& run);
    // Takes back what `act` recorded in the run, given the failure that ended it; none: the
    // step leaves nothing of its own to take back.
    void (*undo)(Run& run, const Status& failure) = nullptr;
    // What the run's message says before the step's own words when the step fails.
    std::string_view failure_lead = {};
};

template <class Run> struct StepFailure {
    Step<Run> step;
    Status outcome;
};

template <class Run> using Steps = std::type_identity_t<std::span<const Step<Run>>>;

// Takes back every one of `steps` (all of them begun), last first.
template <class Run> void undo_steps(Steps<Run> steps, Run& run, const Status& failure) {
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
        if (step->undo) {
            step->undo(run, failure);
        }
    }
}

// Runs `steps` in order and reports each one's outcome (when there is a report). At the first
// failure it takes back the steps begun, the failed one included (it may have got part of the
// way), and returns that step and its outcome; nothing when every step succeeded.
template <class Run>
std::optional<StepFailure<Run>> run_steps(Steps<Run> steps, Run& run, const StepReport& report) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        Status outcome = steps[i].act(run);
        if (report) {
            report(steps[i].number, outcome);
        }
        if (!outcome) {
            undo_steps<Run>(steps.first(i + 1), run, outcome);
            return StepFailure<Run>{steps[i], std::move(outcome)};
        }
    }
    return std::nullopt;
}

// The label of the step numbered `number`, else `none`.
template <class Run>
std::string_view step_label(Steps<Run> steps, int number, std::string_view none) {
    for (const auto& step : steps) {
        if (step.number == number) {
            return step.label;
        }
    }
    return none;
}

} // namespace tarvik
