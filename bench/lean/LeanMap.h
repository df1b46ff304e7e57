#pragma once
// The bare map that the editor-ID lookups are measured against: a FormID's editor ID as
// the pointer to the game's pooled text, in a plain boost::unordered_flat_map with no
// lock, no reader bookkeeping and no writer. `lean_find` is its whole lookup. It lives in
// a translation unit of its own, built with the plugin's compiler and flags, so that a
// caller reaches it only through a call, as a plugin reaches GetFormEditorID.
//
// One thread at a time: the map cannot take an insert while it is read.

#include <cstddef>
#include <cstdint>

#include <boost/unordered/unordered_flat_map.hpp>

namespace vh::bench
{
	using LeanMap = boost::unordered_flat_map<std::uint32_t, const char*>;

	// The text stored for `formID`, or "" when the map has none (never null).
	const char* lean_find(const LeanMap& map, std::uint32_t formID);

	// The same map asked the way the game asks a form class's slot 77: a function that
	// takes the form and reads its FormID at +0x28, reached through a table of its own.
	// `lean_table` returns a table whose slot `slot` holds it, asking `map`.
	const void* lean_table(const LeanMap& map, std::size_t slot);
}
