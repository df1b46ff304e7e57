#include "TweakTesting.h"

#include <cstdio>
#include <cstring>
#include <sstream>

#include <psapi.h>

namespace vh::test::tweaks
{
	namespace
	{
		bool& installed_flag()
		{
			static bool installed = false;
			return installed;
		}
	}

	StandInHost* installed_plugin()
	{
		// The static initializer runs once, even with several threads calling. A failed load is
		// remembered as null, so later calls return null without trying again.
		static StandInHost* const host = []() -> StandInHost* {
			installed_flag() = true;
			HostOptions options;
			options.base_ini = "[Fixes]\r\nbCacheEditorIDs = false\r\n";
			// Never destroyed: the game keeps running through the patches.
			auto* started = new StandInHost(std::move(options));
			if (!started->load()) {
				return nullptr;
			}
			started->post_load();
			return started;
		}();
		return host;
	}

	// Turns true as soon as the first installed_plugin() call begins, before the load has
	// succeeded. Asking does not start the plugin.
	bool installed_in_this_process()
	{
		return installed_flag();
	}

	std::vector<PatchPoint> patch_points()
	{
		// Table entries are 8-byte pointers, so slot 330 lies 8 * 330 = 2640 bytes in. A site is 5
		// bytes: one opcode byte and a 32-bit displacement.
		const auto table = reinterpret_cast<std::uintptr_t>(game::player_table());
		std::vector<PatchPoint> points{
			{ "slot330", table + 8 * game::pay_fine_slot, 8 },
			{ "slot346", table + 8 * game::pick_up_slot, 8 },
		};
		for (const auto& site : game::patch_sites()) {
			points.push_back({ "site" + std::to_string(site.function), site.address, 5 });
		}
		return points;
	}

	std::string hex_bytes(std::uintptr_t address, std::size_t size)
	{
		std::string text;
		char digits[4];
		for (std::size_t i = 0; i < size; ++i) {
			std::snprintf(digits, sizeof(digits), "%02X", reinterpret_cast<const std::uint8_t*>(address)[i]);
			text += digits;
		}
		return text;
	}

	Thunk read_thunk(std::uintptr_t address)
	{
		const auto bytes = reinterpret_cast<const std::uint8_t*>(address);
		Thunk thunk;
		// FF 25 with a zero displacement jumps through the pointer right behind the instruction,
		// so the destination starts at byte 6 and 6 + 8 gives 14 bytes. It is copied even when the
		// opcode does not match, so check wellFormed before using it.
		thunk.wellFormed = bytes[0] == 0xFF && bytes[1] == 0x25 && bytes[2] == 0 && bytes[3] == 0 && bytes[4] == 0 && bytes[5] == 0;
		std::memcpy(&thunk.destination, bytes + 6, sizeof(thunk.destination));
		return thunk;
	}

	std::vector<std::string> info_messages(const std::vector<std::string>& lines)
	{
		// "[12:34:56.789] [ 1234] [I] message"
		std::vector<std::string> messages;
		for (const auto& line : lines) {
			const auto level = line.find("] [I] ");
			// The marker "] [I] " is six characters long, so the message starts at level + 6.
			// Lines without it are dropped.
			if (level != std::string::npos) {
				messages.push_back(line.substr(level + 6));
			}
		}
		return messages;
	}

	std::map<std::string, std::string> parse_report(const std::string& output)
	{
		std::map<std::string, std::string> report;
		std::istringstream in(output);
		for (std::string line; std::getline(in, line);) {
			// getline removes only the line feed, so the carriage return of a CRLF line would
			// otherwise stay in the value.
			if (!line.empty() && line.back() == '\r') {
				line.pop_back();
			}
			// Splits at the first space: "wrong 0" becomes report["wrong"] = "0", and a value may
			// itself contain spaces. A repeated key keeps its last value.
			const auto space = line.find(' ');
			if (space != std::string::npos) {
				report[line.substr(0, space)] = line.substr(space + 1);
			}
		}
		return report;
	}

	std::string to_string(game::FineRoute route)
	{
		switch (route) {
		case game::FineRoute::table:
			return "table";
		case game::FineRoute::call:
			return "call";
		case game::FineRoute::jump:
			return "jump";
		}
		return "?";
	}
}
