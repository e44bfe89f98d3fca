/*
 * Records a failed item and ends the pool before the tick, which failures send too.
 */
#include "webtoon/work_stage.h"

namespace ikm::webtoon {

void workTick(WorkOutput& output, WorkStage& stage) {
    if (output) {
        stage.failures.push_back(std::move(*output));
        stage.pool.terminate();
    }
    stage.reporter.progressBarTick("tick");
}

}  // namespace ikm::webtoon
