#pragma once
// Counts the VirtualProtect calls a loaded plugin makes, through its own import table:
// how many protection changes a batch of patches costs. One counter per process.

#include <windows.h>

namespace vh::test
{
	// Points `module`'s import of VirtualProtect at the counter; false when it has none.
	bool count_protect_calls(HMODULE module);

	int protect_calls();
	void reset_protect_calls();
}
