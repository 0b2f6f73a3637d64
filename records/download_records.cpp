/*
 * Builds one record per outcome and hands it to the log, then to the history; only the log's
 * failure reaches the caller.
 */
#include "records/download_records.h"

namespace brindle::records {

line::RecordAnswer DownloadRecords::Record(const line::DeviceOutcome& outcome,
                                           const line::ImageFacts& image) {
  DownloadRecord record = MakeDownloadRecord(outcome, image, origin_);
  line::RecordAnswer answer;
  if (log_) {
    std::string error;
    if (!log_->Append(record, &error, &answer.notice)) {
      answer.lost = true;
      answer.problem = "the traceability log lost a record: " + error;
    }
  }
  // Comes last because the move gives away the record the log reads.
  if (history_ != nullptr) history_->Keep(std::move(record));
  return answer;
}

}  // namespace brindle::records
