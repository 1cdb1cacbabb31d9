// Range lists of a part and the read plan of its preparation.
#include <algorithm>

#include "random_rw/random_rw.hpp"

namespace qelnativeclient_core::random_rw {

// Ranges are half-open; the list must come in sorted and disjoint, and leaves that way. Ranges
// that merely touch are merged too: inserting [4, 10) into {[0, 4), [10, 12)} gives the single
// range [0, 12).
void PartData::insert_and_merge(RangeList& ranges, std::int64_t start, std::int64_t end) {
  RangeList out;
  std::size_t i = 0;
  while (i < ranges.size() && ranges[i].second < start) out.push_back(ranges[i++]);
  while (i < ranges.size() && ranges[i].first <= end) {
    start = std::min(start, ranges[i].first);
    end = std::max(end, ranges[i].second);
    ++i;
  }
  out.emplace_back(start, end);
  while (i < ranges.size()) out.push_back(ranges[i++]);
  ranges = std::move(out);
}

// A range reaching past both sides is split: removing [3, 5) from [0, 10) leaves [0, 3) and [5,
// 10).
void PartData::remove_range(RangeList& ranges, std::int64_t start, std::int64_t end) {
  if (start >= end) return;
  RangeList out;
  for (const auto& [s, e] : ranges) {
    if (e <= start || s >= end) {
      out.emplace_back(s, e);
      continue;
    }
    if (s < start) out.emplace_back(s, start);
    if (e > end) out.emplace_back(end, e);
  }
  ranges = std::move(out);
}

namespace {

// True when [offset, offset + length) is covered; length > 0.
bool covered(const RangeList& ranges, std::int64_t offset, std::int64_t length) {
  // pos is the first byte not yet known to be covered. With the list sorted by start, a range
  // beginning after pos proves a hole.
  std::int64_t pos = offset;
  const std::int64_t limit = offset + length;
  for (const auto& [s, e] : ranges) {
    if (e <= pos) continue;
    if (s > pos) return false;
    if (e >= limit) return true;
    pos = e;
  }
  return false;
}

}  // namespace

bool PartData::query_ranges(const RangeList& ranges, std::int64_t offset, std::int64_t length) {
  if (length <= 0) return false;
  return !covered(ranges, offset, length);
}

bool PartData::has_full_coverage(const RangeList& local_ranges, const RangeList& zero_ranges,
                                 std::int64_t offset, std::int64_t length) {
  // Neither list need cover the span alone: local [0, 4) and zero [4, 8) together cover [0, 8).
  RangeList all;
  for (const auto& [s, e] : local_ranges) insert_and_merge(all, s, e);
  for (const auto& [s, e] : zero_ranges) insert_and_merge(all, s, e);
  if (length <= 0) return true;
  return covered(all, offset, length);
}

PartReadPlan PartData::build_part_read_plan(const RangeList& local_ranges,
                                            const RangeList& zero_ranges, std::int64_t length,
                                            std::int64_t start_offset,
                                            const std::optional<ObjectInfo>& object_info) {
  PartReadPlan plan;
  if (length <= 0) return plan;
  // Counts the object's bytes from the part's start on, not capped at length: size 100 with
  // start_offset 64 gives 36. It stays 0 without an object or when the object ends before the
  // part, and gaps are then filled with zeros.
  std::int64_t remote = 0;
  if (object_info && object_info->size - start_offset >= 1)
    remote = object_info->size - start_offset;
  const std::int64_t remote_end = std::min(length, remote);

  struct Entry {
    std::int64_t start, end;
    bool local;
  };
  std::vector<Entry> entries;
  for (const auto& [s, e] : local_ranges) entries.push_back({s, e, true});
  for (const auto& [s, e] : zero_ranges) entries.push_back({s, e, false});
  // Local entries were pushed first, so on equal starts the stable sort lets local bytes win over
  // zeros.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.start < b.start; });

  // A gap may straddle the object's end: with remote 36, the gap [30, 50) becomes FromRemote [30,
  // 36) and Zero [36, 50).
  auto fill_gap = [&](std::int64_t from, std::int64_t to) {
    if (from < remote) {
      plan.segments.push_back({SegmentKind::FromRemote, from, std::min(remote_end, to)});
      plan.needs_remote = true;
      if (remote < to) plan.segments.push_back({SegmentKind::Zero, std::min(remote_end, to), to});
    } else {
      plan.segments.push_back({SegmentKind::Zero, from, to});
    }
  };

  std::int64_t pos = 0;
  for (const Entry& en : entries) {
    if (en.end <= pos) continue;
    if (en.start >= length) break;
    if (pos < en.start) fill_gap(pos, en.start);
    // Clipped to what earlier entries left, so segments follow one another without overlap.
    const std::int64_t s = std::max(pos, en.start);
    pos = std::min(en.end, length);
    if (s < pos)
      plan.segments.push_back({en.local ? SegmentKind::Local : SegmentKind::Zero, s, pos});
    if (en.end >= length) return plan;
  }
  if (pos < length) fill_gap(pos, length);
  return plan;
}

}  // namespace qelnativeclient_core::random_rw
