/*
 * Groups download records by day and by station or image, and counts per group the tries that
 * passed, failed or were stopped, and the boards whose first try passed. Each record is reduced to
 * facts, finds its group, and then competes to be its serial's earliest try there. Those earliest
 * tries stay provisional, because an earlier record may still come, and are turned into board
 * counts when a serial is settled or the rows are read.
 */
#include <cstdio>
#include <ctime>

#include "platform/utc_text.h"
#include "records/history_query.h"

namespace brindle::records {

std::string LocalDateOf(const std::string& utc_text) {
  std::tm utc{};
  if (std::sscanf(utc_text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &utc.tm_year, &utc.tm_mon,
                  &utc.tm_mday, &utc.tm_hour, &utc.tm_min, &utc.tm_sec) != 6) {
    // Text that does not parse keeps its first ten characters as its day, unconverted.
    return utc_text.substr(0, 10);
  }
  utc.tm_year -= 1900;
  utc.tm_mon -= 1;
  const std::tm local = platform::LocalFields(platform::SecondsOfUtcFields(utc));
  char day[48];
  std::snprintf(day, sizeof day, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday);
  return day;
}

void SummaryBuilder::Add(const DownloadRecord& record) {
  const std::string day = LocalDateOf(record.started_at);
  Add(SummaryFacts{.day = day,
                   .key = by_station_ ? record.station : record.image_sha256,
                   .serial = record.serial,
                   .started_at = record.started_at,
                   .record_id = record.record_id,
                   .result = record.result,
                   .image_path = record.image_path});
}

void SummaryBuilder::Add(const SummaryFacts& facts) {
  Group& group = GroupOf(facts.day, facts.key);
  SummaryRow& row = group.row;
  // Compared as text, so all start times given to one builder must share a form whose byte order
  // is time order. On a tie the record added last gives the path.
  if (facts.started_at >= group.latest) {
    group.latest = facts.started_at;
    if (!by_station_) row.image_path = facts.image_path;
  }
  // A stopped try never makes a board: stopped, pass, fail in time order for one serial gives one
  // board, first passed.
  if (facts.result == "stopped") {
    ++row.stopped;
    return;
  }
  const bool passed = facts.result == "pass";
  ++(passed ? row.passed : row.failed);
  // A record without a serial is a board of its own, and so its first try.
  if (facts.serial.empty()) {
    CountBoard(row, passed);
  } else {
    CountFirstTry(facts, group);
  }
}

std::vector<SummaryRow> SummaryBuilder::Rows() const {
  std::vector<SummaryRow> out;
  out.reserve(groups_.size());
  for (const auto& [key, group] : groups_) {
    SummaryRow row = group.row;
    // Added to a copy of the row, so calling this twice, or adding records afterwards, counts no
    // board double.
    for (const auto& [serial, first] : group.open_boards) CountBoard(row, first.passed);
    for (std::size_t i = 0; i < held_count_; ++i) {
      if (held_[i].group == &group) CountBoard(row, held_[i].first.passed);
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::string SummaryBuilder::LatestStartOf(const SummaryRow& row) const {
  const auto group =
      groups_.find(DayThenKey::Views(row.day, by_station_ ? row.station : row.image_sha256));
  return group == groups_.end() ? std::string() : group->second.latest;
}

bool SummaryBuilder::FirstTry::After(const SummaryFacts& facts) const {
  // Equal start times are decided by the smaller record id, so the result does not depend on the
  // order of arrival.
  return std::pair<std::string_view, std::string_view>(started_at, record_id) >
         std::pair(facts.started_at, facts.record_id);
}

void SummaryBuilder::FirstTry::Take(const SummaryFacts& facts) {
  started_at = facts.started_at;
  record_id = facts.record_id;
  passed = facts.result == "pass";
}

SummaryBuilder::Group& SummaryBuilder::GroupOf(std::string_view day, std::string_view key) {
  const auto found = groups_.find(DayThenKey::Views(day, key));
  if (found != groups_.end()) return found->second;
  Group& group = groups_[Key(day, key)];
  group.row.day = day;
  (by_station_ ? group.row.station : group.row.image_sha256) = key;
  return group;
}

void SummaryBuilder::CountFirstTry(const SummaryFacts& facts, Group& group) {
  if (!serials_together_) {
    auto [at, added] = group.open_boards.try_emplace(std::string(facts.serial));
    if (added || at->second.After(facts)) at->second.Take(facts);
    return;
  }
  // Records of one serial must come in a row here: serials A, B, A in one group would count three
  // boards.
  if (facts.serial != held_serial_) {
    SettleHeld();
    held_serial_ = facts.serial;
  }
  // One serial can have tries in several groups, such as two days, and is a board in each.
  for (std::size_t i = 0; i < held_count_; ++i) {
    if (held_[i].group != &group) continue;
    if (held_[i].first.After(facts)) held_[i].first.Take(facts);
    return;
  }
  // Slots are reused, so that their text keeps its memory from one serial to the next.
  if (held_count_ == held_.size()) held_.emplace_back();
  HeldTry& held = held_[held_count_++];
  held.group = &group;
  held.first.Take(facts);
}

void SummaryBuilder::SettleHeld() {
  for (std::size_t i = 0; i < held_count_; ++i) {
    CountBoard(held_[i].group->row, held_[i].first.passed);
  }
  held_count_ = 0;
}

void SummaryBuilder::CountBoard(SummaryRow& row, bool first_passed) {
  ++row.boards;
  row.first_passed += first_passed ? 1 : 0;
}

}  // namespace brindle::records
