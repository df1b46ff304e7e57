#pragma once
// What the fault tests share: the plugin's log by level, the preflight's lines, the
// places each feature writes in the stand-in game, and how another mod patches the game
// before the plugin starts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ImageSnapshot.h"
#include "Preflight.h"

namespace vh::test::faults
{
	// The words that end every skip line for a game the plugin does not know.
	inline constexpr std::string_view advice = " This game version or its Address Library is not one Varnhollow knows: "
											   "check that the Address Library file is the one for your game version, or "
											   "look for a Varnhollow update.";

	// The messages the plugin logged at one level ('E', 'W', 'I'), in order.
	std::vector<std::string> logged(char level);

	// What the preflight printed under its features (the plugin's lines, which -v gives
	// for each skipped form class too), in order.
	std::vector<std::string> preflight_reasons(const PreflightResult& preflight);
	bool has_line(const std::vector<std::string>& lines, std::string_view line);

	// Where the feature with this INI key writes, as its IDs are registered now: its
	// slots and its instructions.
	std::vector<ByteRange> places_of(std::string_view key);

	// Writes `size` bytes over code or read-only data, as another mod's patch does.
	void write_over(void* at, const void* bytes, std::size_t size);
	// Points the 5-byte call or jump at `site` at `target`, keeping its opcode.
	void lead_to(std::uintptr_t site, std::uintptr_t target);
	// Puts `value` in slot `index` of `table` and returns what it held.
	std::uintptr_t put_slot(const void* table, std::size_t index, std::uintptr_t value);
}
