/*
 * Finds its own module from the address of plugin_module, once, and takes no reference that would
 * need releasing.
 */
#include "SFSE/Impl/PluginModule.h"

#include <windows.h>

namespace SFSE::Impl
{
	void* plugin_module()
	{
		static const HMODULE self = [] {
			HMODULE module = nullptr;
			::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
				reinterpret_cast<LPCWSTR>(&plugin_module), &module);
			return module;
		}();
		return self;
	}
}
