#include "LeanMap.h"

#include <cstring>
#include <vector>

const char* vh_lean_find(const vh::bench::LeanMap& map, std::uint32_t formID)
{
	const auto found = map.find(formID);
	return found != map.end() ? found->second : "";
}

namespace
{
	const vh::bench::LeanMap* asked_by_forms = nullptr;

	const char* lean_get_editor_id(const void* form)
	{
		std::uint32_t formID = 0;
		std::memcpy(&formID, static_cast<const std::byte*>(form) + 0x28, sizeof(formID));
		return vh_lean_find(*asked_by_forms, formID);
	}
}

const void* vh_lean_table(const vh::bench::LeanMap& map, std::size_t slot)
{
	using GetEditorID = const char* (*)(const void*);
	static std::vector<GetEditorID> table;
	asked_by_forms = &map;
	table.assign(slot + 1, &lean_get_editor_id);
	return table.data();
}
