/*
 * Applies table rows to the control flags and turns the state of job and link into the moment or
 * answer a window needs. The functions below Apply keep no state, so their answers are only as
 * fresh as the flags passed in.
 */
#include "engine/window_states.h"

namespace brindle::window_states {

namespace {

// An unchanged cell leaves the flag as earlier moments set it, so the result of a row depends on
// the order of moments.
void ApplyCell(bool& control, Cell cell) {
  if (cell != Cell::kUnchanged) control = cell == Cell::kEnabled;
}

}  // namespace

void Controls::Apply(Moment moment) {
  const Row& row = RowFor(moment);
  ApplyCell(path, row.path);
  ApplyCell(load, row.load);
  ApplyCell(download, row.download);
  ApplyCell(connect, row.connect);
  if (row.connect_text != nullptr) connect_text = row.connect_text;
}

Moment AfterDeviceFound(bool job_running) {
  return job_running ? Moment::kDeviceFoundWhileJobEnds : Moment::kDeviceFound;
}

Moment AfterJob(bool link_replaced_meanwhile) {
  return link_replaced_meanwhile ? Moment::kJobFinishedOnEarlierLink : Moment::kJobFinished;
}

bool DownloadAllowed(bool connected, bool job_running) {
  return connected && !job_running;
}

bool StoppingCutsJobShort(bool worker_running, bool job_running, bool job_on_held_link) {
  return worker_running && job_running && job_on_held_link;
}

}  // namespace brindle::window_states
