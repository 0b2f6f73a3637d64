// Which controls each moment of the window enables or disables, as one table.
#pragma once

namespace window_states {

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

}  // namespace window_states
