#pragma once
// The plugin's own loaded module (not the game's), found from an address inside it.

namespace SFSE::Impl
{
	// The HMODULE of the library this code is linked into.
	void* plugin_module();
}
