#include "webtoon/work_stage.h"

namespace ikm::webtoon {

void workTick(WorkOutput& output, WorkStage& stage) {
    if (output) {
        stage.failures.push_back(std::move(*output));
        stage.pool.terminate();
    }
    if (stage.gui != nullptr) {
        stage.gui->progressBarTick("tick");
        if (!stage.gui->conversionAlive()) {
            stage.pool.terminate();
        }
    }
}

}  // namespace ikm::webtoon
