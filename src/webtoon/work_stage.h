#pragma once
// What the merge and split pools share: the result of one work item, the state of one pooled
// stage and its completion handler. A failed item ends the stage with ikm::WorkerCrashed.
#include <optional>
#include <vector>

#include "startup/shared/errors.h"
#include "startup/shared/reporter.h"
#include "startup/shared/worker_pool.h"

namespace ikm::webtoon {

// Nothing after success, else the failure record of the item.
using WorkOutput = std::optional<FailureRecord>;

// Lives for one pooled stage on the waiting thread.
struct WorkStage {
    WorkerPool<WorkOutput>& pool;
    std::vector<FailureRecord> failures;  // in arrival order
    Reporter& reporter;
};

// Completion handler of both pools: a failure is recorded and terminates the pool at once;
// then sends "tick". A stop of the job terminates the pool from outside (its stop callback).
void workTick(WorkOutput& output, WorkStage& stage);

}  // namespace ikm::webtoon
