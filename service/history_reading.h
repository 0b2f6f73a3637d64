// What the history holds, for every front end that shows it: the question checked, what waits
// taken in first, and the answer read from the local file or the factory's server.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "records/download_record.h"
#include "records/history_location.h"
#include "records/history_query.h"

namespace brindle::service {

// The record types a front end renders.
using records::DownloadRecord;
using records::HistoryChoice;
using records::RecordForm;
using records::RecordJson;
using records::SummaryRow;

struct HistoryQuestion {
  HistoryChoice where{};  // --history; the default file otherwise
  std::string serial{};
  std::string sha256{};  // a prefix, any case
  std::string since{};   // ISO 8601, local unless an offset is given
  std::string until{};
  std::string result{};  // pass, fail or stopped
  std::string station{};
  std::string kind{};       // the outcome kind, exactly
  int limit = 0;            // the N most recent matching records; 0: all
  bool latest = false;      // each board's last matching record
  bool rework = false;      // each board's last matching record, where it failed
  bool attempts = false;    // each listed record's attempt number
  bool summary = false;     // per local day and image
  bool by_station = false;  // the summary per local day and station instead
};

struct HistoryAnswer {
  enum class Status {
    Answered,  // the records or the summary
    Refused,   // the question: a filter, the place, or the history is off
    Empty,     // no history there yet
    Failed,    // the store could not be read
  };
  Status status = Status::Answered;
  std::string message{};  // why, unless answered
  std::vector<SummaryRow> summary{};
};

// Reads the history. Records that a closing program set aside, and with a server those it
// does not have yet, are taken in first, so that the answer holds them too. A listing goes
// to `each`, one record at a time, oldest first, and is never held whole; a summary is in the
// answer. `warn` hears what the person asking should know besides.
HistoryAnswer ReadHistory(const HistoryQuestion& question,
                          const std::function<void(const std::string&)>& warn,
                          const records::RecordSink& each);

// What a piece of upkeep of the history did, or why it did not.
struct UpkeepAnswer {
  bool done = false;
  HistoryAnswer::Status status = HistoryAnswer::Status::Answered;  // why not, unless done
  std::string message{};
  int removed = 0;
  std::string place{};  // the local file pruned, or the server made ready
};

// Removes from the local file the records the server has acknowledged that started more than
// `older_than_days` days ago, after what waits has been sent: the server keeps them, and a
// station's copy no longer grows for ever. Records waiting or refused stay.
UpkeepAnswer PruneSentRecords(const HistoryChoice& where, int older_than_days,
                              const std::function<void(const std::string&)>& warn);

// Makes the server's tables, or brings them to this version, with the role of the URL: the
// database's owner, once, where the stations' roles may only add and read records.
UpkeepAnswer CreateServerSchema(const HistoryChoice& where);

}  // namespace brindle::service
