// The station's rows as a table: one per device, as brindle::line::StationBoard keeps them, with a
// progress bar, the step, the seconds and the result with its icon. Window's thread only.
#pragma once

#include <QAbstractTableModel>
#include <QIcon>
#include <QStyledItemDelegate>
#include <functional>

#include "line/station_board.h"

class StationRowsModel final : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { kSerial, kPort, kProgress, kStep, kSeconds, kResult, kLastError, kColumns };
  // The progress column's percentage, for the delegate that draws the bar.
  static constexpr int kPercentRole = Qt::UserRole + 1;
  // Where a row stands in the view's order: failures first, then as the devices came.
  static constexpr int kOrderRole = Qt::UserRole + 2;

  explicit StationRowsModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  const brindle::line::StationBoard& board() const { return board_; }

  // The line's events, as the board takes them.
  void Found(const brindle::InventoryDevice& device);
  void Step(const brindle::InventoryDevice& device, const std::string& line);
  void Progress(const brindle::InventoryDevice& device, std::int64_t bytes, std::int64_t total);
  void Result(const brindle::line::DeviceOutcome& outcome);
  void Busy(const brindle::InventoryDevice& device);
  void Rearming(const brindle::InventoryDevice& device, std::chrono::milliseconds rearm);
  void Left(const brindle::InventoryDevice& device, bool mid_job);
  // Removes the finished rows of devices unplugged during their job.
  void ClearGone();
  // The running rows' seconds have moved on.
  void Tick();

 private:
  void Changed(std::optional<std::size_t> row, int first = 0, int last = kColumns - 1);
  void RemoveRows(const std::vector<std::size_t>& rows);

  brindle::line::StationBoard board_;
  QIcon pass_;
  QIcon fail_;
  QIcon stopped_;
  QIcon busy_;
};

// Draws the progress column as a progress bar.
class StationProgressDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
};
