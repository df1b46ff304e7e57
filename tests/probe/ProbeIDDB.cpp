// Exports of the probe build through which the game-module and Address Library tests
// look inside: the module's base, file name, version and segments, and the database's
// file, loader, format, table and lookups. Never part of the shipped plugin.

#include <cwchar>

#include "REL/IDDB.h"
#include "REL/Module.h"

#define PROBE_EXPORT extern "C" __declspec(dllexport)

PROBE_EXPORT std::uintptr_t VarnhollowProbe_ModuleBase()
{
	return REL::Module::get().base();
}

PROBE_EXPORT void VarnhollowProbe_ModuleVersion(std::uint16_t* parts)
{
	const auto& version = REL::Module::get().version();
	for (std::size_t i = 0; i < 4; ++i) {
		parts[i] = version[i];
	}
}

// The text forms of the game version with a chosen separator.
PROBE_EXPORT void VarnhollowProbe_ModuleVersionText(wchar_t separator, wchar_t* buffer, std::size_t size)
{
	std::wcsncpy(buffer, REL::Module::get().version().wstring(separator).c_str(), size);
}

PROBE_EXPORT void VarnhollowProbe_ModuleFileName(wchar_t* buffer, std::size_t size)
{
	std::wcsncpy(buffer, REL::Module::get().filename().c_str(), size);
}

PROBE_EXPORT void VarnhollowProbe_ModuleSegment(std::size_t kind, std::uint64_t* fields)
{
	const auto& segment = REL::Module::get().segment(static_cast<REL::Segment::Name>(kind));
	fields[0] = segment.base();
	fields[1] = segment.address();
	fields[2] = segment.size();
}

PROBE_EXPORT std::uint64_t VarnhollowProbe_Offset(std::uint64_t id)
{
	return REL::IDDB::get().offset(id);
}

PROBE_EXPORT void VarnhollowProbe_IDDBPath(wchar_t* buffer, std::size_t size)
{
	std::wcsncpy(buffer, REL::IDDB::get().path().c_str(), size);
}

PROBE_EXPORT std::int32_t VarnhollowProbe_IDDBLoader()
{
	return REL::IDDB::get().loader();
}

PROBE_EXPORT std::int32_t VarnhollowProbe_IDDBFormat()
{
	return REL::IDDB::get().format();
}

// The mapped view: its address, size and whether this module created the mapping.
PROBE_EXPORT const void* VarnhollowProbe_IDDBView(std::uint64_t* size, bool* created)
{
	const auto& map = REL::IDDB::get().memory_map();
	*size = map.size();
	*created = map.created();
	return map.data();
}

// The table lookups search: the sorted entries (formats 0, 1, 2), or the direct elements.
PROBE_EXPORT const void* VarnhollowProbe_IDDBTable(std::uint64_t* count)
{
	const auto& database = REL::IDDB::get();
	if (database.format() >= 5) {
		*count = database.direct_table().size();
		return database.direct_table().data();
	}
	*count = database.sorted_table().size();
	return database.sorted_table().data();
}
