// Which controls each moment of an operator window enables or disables, as one table, and
// the choices between moments that depend on the job and the link. Both windows (Qt and
// Win32) apply the same rows.
#pragma once

#include <string>

namespace brindle::window_states {

enum class Moment {
  kSetUp,
  kDeviceFound,
  // Found while the previous job is still failing on its closed link: Download waits for it.
  kDeviceFoundWhileJobEnds,
  kDeviceNotFound,
  kDisconnected,  // by the operator or by the device's removal
  kDownloadPressed,
  kJobFinished,
  // A job ended on a link that was replaced meanwhile: the new link has had no job yet.
  kJobFinishedOnEarlierLink,
};

enum class Cell { kUnchanged, kEnabled, kDisabled };

struct Row {
  Moment moment;
  Cell path;                 // 1015
  Cell load;                 // 1002
  Cell download;             // 1001
  Cell connect;              // 1038
  const char* connect_text;  // nullptr: unchanged
};

// Short names, so that the table reads as one.
constexpr Cell kSame = Cell::kUnchanged;
constexpr Cell kOn = Cell::kEnabled;
constexpr Cell kOff = Cell::kDisabled;

// clang-format off
inline constexpr Row kRows[] = {
  // moment                            path   load   download  connect  its text
  {Moment::kSetUp,                     kOn,   kOn,   kOff,     kOn,     "Connect"},
  {Moment::kDeviceFound,               kSame, kSame, kOn,      kSame,   "Disconnect"},
  {Moment::kDeviceFoundWhileJobEnds,   kSame, kSame, kSame,    kSame,   "Disconnect"},
  {Moment::kDeviceNotFound,            kSame, kSame, kOff,     kOn,     "Connect"},
  {Moment::kDisconnected,              kSame, kSame, kOff,     kOn,     "Connect"},
  {Moment::kDownloadPressed,           kOff,  kOff,  kOff,     kSame,   nullptr},
  {Moment::kJobFinished,               kOn,   kOn,   kSame,    kOn,     nullptr},
  {Moment::kJobFinishedOnEarlierLink,  kOn,   kOn,   kOn,      kOn,     nullptr},
};
// clang-format on

constexpr const Row& RowFor(Moment moment) {
  for (const Row& row : kRows) {
    if (row.moment == moment) return row;
  }
  return kRows[0];
}

// The four controls as a window shows them; a window applies a row to its own controls the
// same way this applies it to the flags.
struct Controls {
  bool path = false;  // created disabled
  bool load = false;  // created disabled
  bool download = true;
  bool connect = true;
  std::string connect_text = "Connect";

  void Apply(Moment moment);
  friend bool operator==(const Controls&, const Controls&) = default;
};

// After a successful search: Download waits while an earlier job is still ending.
Moment AfterDeviceFound(bool job_running);

// After a job: Download stays disabled on the link the job used; a link made during the job
// has had no job yet.
Moment AfterJob(bool link_replaced_meanwhile);

// Whether Download may start a job now: one job at a time, on a held link.
bool DownloadAllowed(bool connected, bool job_running);

// Whether a command that lets go of the link (Disconnect, close) would cut a job short, and
// so must ask first: only a job still writing through the held link is cut short; one whose
// link is closed or replaced is failing on its own.
bool StoppingCutsJobShort(bool worker_running, bool job_running, bool job_on_held_link);

}  // namespace brindle::window_states
