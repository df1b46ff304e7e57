#include <cstdio>
#include <cstdlib>
#include <string>

#include <windows.h>

#include "LeanMap.h"

namespace vh::bench
{
	namespace
	{
		template <class Function>
		Function exported(HMODULE module, const char* name)
		{
			const FARPROC address = module != nullptr ? ::GetProcAddress(module, name) : nullptr;
			if (address == nullptr) {
				std::fprintf(stderr, "!! LeanMapGcc.dll, the bare map built by GCC, cannot be loaded or lacks %s (error %lu)\n",
					name, ::GetLastError());
				std::exit(3);
			}
			return reinterpret_cast<Function>(reinterpret_cast<void*>(address));
		}
	}

	std::vector<LeanBuild> lean_builds()
	{
		std::vector<LeanBuild> builds;
		builds.push_back({ VH_LEAN_COMPILER, &vh_lean_find, &vh_lean_table,
			{ &vh_lean_stores_new, &vh_lean_stores_free, &vh_lean_store, &vh_lean_stores_text, &vh_lean_stores_form,
				&vh_lean_stores_size } });

		wchar_t path[MAX_PATH];
		const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
		std::wstring dll(path, length);
		dll.erase(dll.find_last_of(L"\\/") + 1);
		dll += L"LeanMapGcc.dll";
		const HMODULE module = ::LoadLibraryW(dll.c_str());
		builds.push_back({ "GCC -O2", exported<LeanFind>(module, "vh_lean_find"), exported<LeanTable>(module, "vh_lean_table"),
			{ exported<decltype(LeanStores::create)>(module, "vh_lean_stores_new"),
				exported<decltype(LeanStores::free)>(module, "vh_lean_stores_free"),
				exported<decltype(LeanStores::store)>(module, "vh_lean_store"),
				exported<decltype(LeanStores::text)>(module, "vh_lean_stores_text"),
				exported<decltype(LeanStores::form)>(module, "vh_lean_stores_form"),
				exported<decltype(LeanStores::size)>(module, "vh_lean_stores_size") } });
		return builds;
	}
}
