#pragma once
// The stand-in game's Address Library: each stand-in table, function or call site
// registers its address under the ID the plugin knows it by; the host writes the
// Address Library file from this registry, as offsets from the test program's base.

#include <cstdint>
#include <vector>

#include "AddressLibraryWriter.h"

namespace vh::test
{
	void register_game_id(std::uint64_t id, const void* address);

	// Registers at static initialisation: `const vh::test::GameId table_id{ 452447, &table };`
	struct GameId
	{
		GameId(std::uint64_t id, const void* address) { register_game_id(id, address); }
	};

	// Every registered ID with its offset from the game's (this program's) base, by ID.
	std::vector<AddressEntry> game_entries();

	// The address registered under an ID (null when none).
	void* game_address(std::uint64_t id);
}
