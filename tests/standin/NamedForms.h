#pragma once
// The forms with editor IDs that the stand-in game loads in the demo's session and in
// the test kit: each gets its editor ID through the set slot of a hooked form class, as
// the game gives it while it loads its data files.

#include <cstdint>

namespace vh::test
{
	struct NamedForm
	{
		std::uint32_t formID;
		const char* editorID;
	};

	inline constexpr NamedForm demo_forms[] = {
		{ 0x0002'1F4A, "VH_DemoCutter" },
	};
}
