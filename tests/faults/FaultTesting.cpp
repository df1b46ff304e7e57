/*
 * Filters the plugin's log and the preflight's output into bare messages, and patches the running
 * game as a foreign mod would. Redirecting a call and swapping a slot both end in one write
 * routine that lifts page protection. No displaced value is kept here, so callers must read a
 * call's old target before redirecting it.
 */
#include "FaultTesting.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <windows.h>

#include "GameIds.h"
#include "Log.h"

#include "Game/Patches.h"

namespace vh::test::faults
{
	std::vector<std::string> logged(char level)
	{
		const std::string mark = std::string("] [") + level + "] ";
		std::vector<std::string> messages;
		for (const auto& line : log_lines()) {
			// For 'W' the mark is "] [W] ", so "...] [W] text" yields "text"; lines without the
			// mark are dropped.
			if (const auto at = line.find(mark); at != std::string::npos) {
				messages.push_back(line.substr(at + mark.size()));
			}
		}
		return messages;
	}

	std::vector<std::string> preflight_reasons(const PreflightResult& preflight)
	{
		std::vector<std::string> reasons;
		for (const auto& line : preflight.lines) {
			// The folded line of the skipped form classes is the checker's own, not the plugin's.
			if (line.starts_with("    ") && !line.starts_with("    bCacheEditorIDs skips ")) {
				reasons.push_back(line.substr(4));
			}
		}
		return reasons;
	}

	bool has_line(const std::vector<std::string>& lines, std::string_view line)
	{
		return std::find(lines.begin(), lines.end(), line) != lines.end();
	}

	std::vector<ByteRange> places_of(std::string_view key)
	{
		std::vector<ByteRange> places;
		for (const auto& unit : Game::feature(key).units) {
			for (const auto& patch : unit.patches) {
				const auto* start = static_cast<const std::uint8_t*>(game_address(patch.id));
				if (patch.kind == Game::Patch::Kind::slot) {
					places.push_back(slot_range(start, static_cast<std::size_t>(patch.place)));
				} else {
					// Here the place is a byte offset from the function's start.
					places.push_back(rel32_range(reinterpret_cast<std::uintptr_t>(start + patch.place)));
				}
			}
		}
		return places;
	}

	void write_over(void* at, const void* bytes, std::size_t size)
	{
		DWORD old = 0;
		// A refusal throws before any byte changes.
		if (!::VirtualProtect(at, size, PAGE_EXECUTE_READWRITE, &old)) {
			throw std::runtime_error("cannot unprotect the game's bytes");
		}
		std::memcpy(at, bytes, size);
		::VirtualProtect(at, size, old, &old);
		::FlushInstructionCache(::GetCurrentProcess(), at, size);
	}

	void lead_to(std::uintptr_t site, std::uintptr_t target)
	{
		// The CPU counts from the end of the 5-byte instruction: site 0x1000 and target 0x1105
		// give 0x100. 64 bits let the range check precede narrowing.
		const auto distance = static_cast<std::int64_t>(target) - static_cast<std::int64_t>(site + 5);
		if (distance < INT32_MIN || distance > INT32_MAX) {
			throw std::runtime_error("target out of a call's reach");
		}
		const auto displacement = static_cast<std::int32_t>(distance);
		write_over(reinterpret_cast<void*>(site + 1), &displacement, sizeof(displacement));
	}

	std::uintptr_t put_slot(const void* table, std::size_t index, std::uintptr_t value)
	{
		// Slots are 8 bytes wide, so index 76 lies at +0x260.
		auto* slot = const_cast<std::uintptr_t*>(static_cast<const std::uintptr_t*>(table) + index);
		const auto held = *slot;
		write_over(slot, &value, sizeof(value));
		return held;
	}
}
