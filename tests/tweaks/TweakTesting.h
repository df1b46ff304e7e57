#pragma once
// What the tweak tests share: the plugin installed once in this process through the
// stand-in host (every tweak on, the editor-ID cache off), the points it patches, and
// small readers of memory, thunks and child reports.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <windows.h>

#include "Host.h"
#include "TweakGame.h"

namespace vh::test::tweaks
{
	// The plugin loaded and started, post-load message handled; null when it failed.
	// Loaded once per process: patches are never removed.
	StandInHost* installed_plugin();
	bool installed_in_this_process();

	// A slot or instruction the tweaks rewrite.
	struct PatchPoint
	{
		std::string name;
		std::uintptr_t address;
		std::size_t size;
	};
	std::vector<PatchPoint> patch_points();

	std::string hex_bytes(std::uintptr_t address, std::size_t size);

	// The 14 bytes of an absolute-jump thunk: "FF 25 00000000" and its destination.
	struct Thunk
	{
		bool wellFormed = false;
		std::uintptr_t destination = 0;
	};
	Thunk read_thunk(std::uintptr_t address);

	using vh::test::inside_module;

	// The messages of the info lines of a log.
	std::vector<std::string> info_messages(const std::vector<std::string>& lines);

	// "key value" lines that a child scenario printed.
	std::map<std::string, std::string> parse_report(const std::string& output);

	std::string to_string(game::FineRoute route);
}
