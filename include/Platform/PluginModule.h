#pragma once
// The plugin's own loaded module (not the game's), and the full file name of any
// loaded module. Below both the game binding and the host interface, beside the log:
// each of them may ask which DLL it is linked into and where that DLL lies.

#include <string>

namespace Platform
{
	// The HMODULE of the library this code is linked into.
	void* plugin_module();

	// The full path of a loaded module (null: the process's executable), read wide
	// into a buffer that grows until the name fits, so that no folder name is too long
	// or outside the ANSI code page. Empty when Windows reports none.
	std::wstring module_file_name(void* module);
}
