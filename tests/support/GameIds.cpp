/*
 * Keeps a map from ID to address, ordered by ID, and turns it into offsets from the running
 * program's base on request.
 */
#include "GameIds.h"

#include <algorithm>
#include <map>

#include <windows.h>

namespace vh::test
{
	namespace
	{
		std::map<std::uint64_t, const void*>& registry()
		{
			// Built on first use, since GameId objects in other source files may register before
			// this file's own statics exist.
			static std::map<std::uint64_t, const void*> ids;
			return ids;
		}
	}

	void register_game_id(std::uint64_t id, const void* address)
	{
		registry()[id] = address;
	}

	std::vector<AddressEntry> game_entries()
	{
		const auto base = reinterpret_cast<std::uintptr_t>(::GetModuleHandleW(nullptr));
		std::vector<AddressEntry> entries;
		for (const auto& [id, address] : registry()) {
			entries.push_back({ id, reinterpret_cast<std::uintptr_t>(address) - base });
		}
		return entries;
	}

	void* game_address(std::uint64_t id)
	{
		const auto it = registry().find(id);
		return it == registry().end() ? nullptr : const_cast<void*>(it->second);
	}
}
