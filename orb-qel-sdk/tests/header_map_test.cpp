#include "orb_qel_sdk/header_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "orb_qel_sdk/error.hpp"

using orb_qel_sdk::common::ResponseHeaderMap;

namespace {

// A map with a block of its own for `room` headers, holding `entries` of them (more than the
// room spill over to the heap). Names and values are long enough to live outside the strings.
ResponseHeaderMap filled(std::size_t room, std::size_t entries) {
  ResponseHeaderMap map{ResponseHeaderMap::allocator_type(room)};
  map.reserve(room);
  for (std::size_t i = 0; i < entries; ++i)
    map.emplace("x-qel-meta-long-name-" + std::to_string(i),
                "a value longer than sixteen " + std::to_string(i));
  return map;
}

void expect_entries(const ResponseHeaderMap& map, std::size_t entries) {
  ASSERT_EQ(map.size(), entries);
  for (std::size_t i = 0; i < entries; ++i) {
    auto it = map.find("x-qel-meta-long-name-" + std::to_string(i));
    ASSERT_NE(it, map.end());
    EXPECT_EQ(it->second, "a value longer than sixteen " + std::to_string(i));
  }
}

}  // namespace

// The block goes with moves and swaps, never with copies: each map outlives the others whatever
// the order they go in, and what does not fit the block (or is added after a rehash) comes from
// the heap. The sanitizers' build tells a node freed to the wrong place.
TEST(ResponseHeaderMapMemory, MapsOutliveEachOther) {
  for (std::size_t entries : {0u, 3u, 8u, 40u}) {
    SCOPED_TRACE(entries);
    ResponseHeaderMap original = filled(8, entries);
    expect_entries(original, entries);

    ResponseHeaderMap copy = original;  // from the heap
    ResponseHeaderMap moved = std::move(original);
    original.clear();
    expect_entries(copy, entries);
    expect_entries(moved, entries);
    EXPECT_EQ(copy, moved);

    ResponseHeaderMap assigned = filled(4, 2);
    assigned = moved;  // keeps its own block
    EXPECT_EQ(assigned, moved);
    moved = ResponseHeaderMap();  // the block goes with the old contents
    expect_entries(assigned, entries);

    ResponseHeaderMap other = filled(2, 1);
    std::swap(other, assigned);
    expect_entries(other, entries);
    expect_entries(assigned, 1);
    assigned.insert_or_assign("late", "an entry added after the swap, longer than sixteen");
    EXPECT_EQ(assigned.size(), 2u);
  }
}
