/*
 * Turns the station board into a Qt table model and draws its progress column. The event methods
 * update board_ and tell Qt about it: inserts and removals are wrapped in begin and end calls,
 * other changes go out through Changed as a range of columns. data() then works out what a cell
 * shows from the board's row on demand, so no cell text is stored here.
 */
#include "ui/station_rows.h"

#include <QApplication>
#include <QColor>
#include <QStyleOptionProgressBar>
#include <algorithm>
#include <cmath>

using brindle::line::StationRow;

StationRowsModel::StationRowsModel(QObject* parent)
    : QAbstractTableModel(parent),
      pass_(":/icons/pass.png"),
      fail_(":/icons/fail.png"),
      stopped_(":/icons/stopped.png"),
      busy_(":/icons/pending.png") {}

int StationRowsModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(board_.rows().size());
}

int StationRowsModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumns;
}

QVariant StationRowsModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  // In the order of the Column enum, which indexes it.
  static const char* const kTitles[kColumns] = {"Serial",  "Port",   "Progress",  "Step",
                                                "Seconds", "Result", "Last error"};
  return section >= 0 && section < kColumns ? QString(kTitles[section]) : QVariant();
}

namespace {

const char* ResultText(StationRow::State state) {
  switch (state) {
    case StationRow::State::Running:
      return "";
    case StationRow::State::Busy:
      return "busy";
    case StationRow::State::Passed:
      return "pass";
    case StationRow::State::Failed:
      return "fail";
    case StationRow::State::Stopped:
      return "stopped";
    case StationRow::State::Rearming:
      return "";
  }
  return "";
}

// Whole percent, rounded down: 999 of 1000 bytes gives 99. A passed row reads 100 whatever was
// last reported, and a total of 0 or less gives 0 instead of a division by zero. The clamp holds
// bytes beyond the total at 100.
int Percent(const StationRow& row) {
  if (row.state == StationRow::State::Passed) return 100;
  if (row.total <= 0) return 0;
  return static_cast<int>(std::clamp<std::int64_t>(row.bytes * 100 / row.total, 0, 100));
}

// The board's figure is final once the row is finished; until then the time is measured on every
// call, which is why Tick has to ask the view to repaint.
double SecondsOf(const StationRow& row) {
  if (row.finished()) return row.seconds;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - row.found).count();
}

}  // namespace

QVariant StationRowsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const StationRow& row = board_.rows()[static_cast<std::size_t>(index.row())];
  if (role == kPercentRole && index.column() == kProgress) return Percent(row);
  if (role == Qt::DecorationRole && index.column() == kResult) {
    switch (row.state) {
      case StationRow::State::Passed:
        return pass_;
      case StationRow::State::Failed:
        return fail_;
      case StationRow::State::Stopped:
        return stopped_;
      case StationRow::State::Busy:
        return busy_;
      case StationRow::State::Running:
      case StationRow::State::Rearming:
        return {};
    }
  }
  // A failure stands out in every column, and stays in view at the top.
  const bool failed = row.state == StationRow::State::Failed;
  if (role == Qt::BackgroundRole) return failed ? QVariant(QColor(0xF8, 0xD0, 0xD0)) : QVariant();
  if (role == Qt::ForegroundRole) return failed ? QVariant(QColor(0x90, 0x00, 0x00)) : QVariant();
  // The offset puts failures before the rest and keeps the board's order within both groups: a
  // failure in row 7 gets 7, a pass in row 0 gets 1000000. This holds below a million rows.
  if (role == kOrderRole) return (failed ? 0 : 1'000'000) + index.row();
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
  switch (index.column()) {
    case kSerial:
      return QString::fromStdString(LabelOf(row.device));
    case kPort:
      return QString::fromStdString(row.device.port.empty() ? row.device.node : row.device.port);
    case kProgress:
      return QString("%1 %").arg(Percent(row));
    case kStep:
      // The protocol's own line is there for whoever hovers.
      if (role == Qt::ToolTipRole) return QString::fromStdString(row.step);
      return QString::fromStdString(brindle::line::StageText(row));
    case kSeconds:
      // Tenths only once the time is final: a finished 12.34 reads 12.3, a running one 12.
      return QString::number(SecondsOf(row), 'f', row.finished() ? 1 : 0);
    case kResult:
      return QString(ResultText(row.state));
    case kLastError:
      return QString::fromStdString(row.last_error);
    default:
      return {};
  }
}

void StationRowsModel::Changed(std::optional<std::size_t> row, int first, int last) {
  // No row means the board had nothing to update for this device, and the view is left alone.
  if (!row) return;
  const int r = static_cast<int>(*row);
  emit dataChanged(index(r, first), index(r, last));
}

void StationRowsModel::RemoveRows(const std::vector<std::size_t>& rows) {
  // Highest first, so that the indices still to come stay right.
  for (std::size_t row : rows) {
    const int r = static_cast<int>(row);
    // Qt must hear of each removal before the data goes, so rows leave one at a time between their
    // own begin and end calls.
    beginRemoveRows({}, r, r);
    board_.Remove(row);
    endRemoveRows();
  }
}

void StationRowsModel::Found(const brindle::InventoryDevice& device) {
  RemoveRows(board_.GivingWayTo(device));
  // Counted after the removals, or the new row would be announced at the wrong index.
  const int r = rowCount();
  beginInsertRows({}, r, r);
  board_.Add(device, std::chrono::steady_clock::now());
  endInsertRows();
}

void StationRowsModel::Step(const brindle::InventoryDevice& device, const std::string& line) {
  Changed(board_.Step(device, line), kStep, kStep);
}

void StationRowsModel::Progress(const brindle::InventoryDevice& device, std::int64_t bytes,
                                std::int64_t total) {
  Changed(board_.Progress(device, bytes, total), kProgress, kProgress);
}

void StationRowsModel::Result(const brindle::line::DeviceOutcome& outcome) {
  Changed(board_.Result(outcome));
}

void StationRowsModel::Rearming(const brindle::InventoryDevice& device,
                                std::chrono::milliseconds rearm) {
  const int before = rowCount();
  // Asked before the board is updated, because Rearming may add the row and Qt needs
  // beginInsertRows first.
  const bool added = !board_.IndexOfDevice(device);
  if (added) beginInsertRows({}, before, before);
  const auto row = board_.Rearming(device, rearm, std::chrono::steady_clock::now());
  if (added) {
    endInsertRows();
  } else {
    Changed(row);
  }
}

void StationRowsModel::Busy(const brindle::InventoryDevice& device) {
  Changed(board_.Busy(device));
}

void StationRowsModel::Left(const brindle::InventoryDevice& device, bool mid_job) {
  // Leaving names the row to drop and RemoveRows takes it out of the board. Otherwise a row that
  // stays is repainted whole.
  if (const auto row = board_.Leaving(device, mid_job)) {
    RemoveRows({*row});
  } else if (const auto index = board_.IndexOfDevice(device)) {
    Changed(index);
  }
}

void StationRowsModel::ClearGone() {
  RemoveRows(board_.Clearable());
}

void StationRowsModel::Tick() {
  for (std::size_t row = 0; row < board_.rows().size(); ++row) {
    if (!board_.rows()[row].finished()) Changed(row, kSeconds, kSeconds);
  }
}

void StationProgressDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                    const QModelIndex& index) const {
  QStyleOptionProgressBar bar;
  bar.rect = option.rect.adjusted(2, 3, -2, -3);
  bar.minimum = 0;
  bar.maximum = 100;
  // The index may belong to a sorting proxy, which passes kPercentRole on to the model.
  bar.progress = index.data(StationRowsModel::kPercentRole).toInt();
  bar.text = QString("%1 %").arg(bar.progress);
  bar.textVisible = true;
  bar.state = option.state | QStyle::State_Horizontal;
  QApplication::style()->drawControl(QStyle::CE_ProgressBar, &bar, painter);
}
