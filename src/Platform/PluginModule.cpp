#include "Platform/PluginModule.h"

#include <vector>

#include <windows.h>

namespace Platform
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

	std::wstring module_file_name(void* module)
	{
		std::vector<wchar_t> buffer(MAX_PATH);
		for (;;) {
			const DWORD length = ::GetModuleFileNameW(static_cast<HMODULE>(module), buffer.data(),
				static_cast<DWORD>(buffer.size()));
			if (length == 0) {
				return {};
			}
			// A name that fills the buffer may have been cut short.
			if (length < buffer.size()) {
				return std::wstring(buffer.data(), length);
			}
			if (buffer.size() >= 0x8000) {
				// Windows paths end at 32,767 characters: this is the whole name.
				return std::wstring(buffer.data(), length);
			}
			buffer.resize(buffer.size() * 2);
		}
	}
}
