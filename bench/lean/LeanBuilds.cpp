#include <cstdio>
#include <cstdlib>
#include <string>

#include <windows.h>

#include "LeanMap.h"

namespace vh::bench
{
	std::vector<LeanBuild> lean_builds()
	{
		std::vector<LeanBuild> builds;
		builds.push_back({ VH_LEAN_COMPILER, &vh_lean_find, &vh_lean_table });

		wchar_t path[MAX_PATH];
		const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
		std::wstring dll(path, length);
		dll.erase(dll.find_last_of(L"\\/") + 1);
		dll += L"LeanMapGcc.dll";
		const HMODULE module = ::LoadLibraryW(dll.c_str());
		const auto find = module != nullptr ? ::GetProcAddress(module, "vh_lean_find") : nullptr;
		const auto table = module != nullptr ? ::GetProcAddress(module, "vh_lean_table") : nullptr;
		if (find == nullptr || table == nullptr) {
			std::fprintf(stderr, "!! LeanMapGcc.dll, the bare map built by GCC, cannot be loaded (error %lu)\n", ::GetLastError());
			std::exit(3);
		}
		builds.push_back({ "GCC -O2", reinterpret_cast<LeanFind>(reinterpret_cast<void*>(find)),
			reinterpret_cast<LeanTable>(reinterpret_cast<void*>(table)) });
		return builds;
	}
}
