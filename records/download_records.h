// Where a run's records go: the traceability log, when one was named, and the history. Each
// finished download makes one record, the same in both.
#pragma once

#include <memory>

#include "line/line_events.h"
#include "records/download_record.h"
#include "records/traceability_log.h"

namespace brindle::records {

class DownloadRecords final : public line::DownloadRecorder {
 public:
  // Either may be null. The history must outlive this; the log is this one's. A history of
  // this run alone (`finish_history`) is finished with the run; one that goes on, as the
  // window's, is not.
  DownloadRecords(RecordOrigin origin, std::unique_ptr<TraceabilityLog> log, RecordKeeper* history,
                  bool finish_history = false)
      : origin_(std::move(origin)),
        log_(std::move(log)),
        history_(history),
        finish_history_(finish_history) {}

  // A record the log could not keep is lost: the history alone does not make a run traceable
  // by its log. The history says its own troubles.
  line::RecordAnswer Record(const line::DeviceOutcome& outcome,
                            const line::ImageFacts& image) override;
  int Finish() override { return finish_history_ && history_ != nullptr ? history_->Finish() : 0; }

 private:
  const RecordOrigin origin_;
  std::unique_ptr<TraceabilityLog> log_;
  RecordKeeper* history_;
  const bool finish_history_;
};

}  // namespace brindle::records
