// A game executable the plugin cannot describe, for the game module's fatal reports.
//
//     vh_iddb_bare_game.exe version    the module is built as it is (this program has
//                                      no version resource, or one that is not a number)
//     vh_iddb_bare_game.exe filename   first the process's record of its own image
//                                      base is pointed at memory outside every module,
//                                      so Windows cannot name the main module
//
// It loads the probe plugin from its own folder, records the plugin's message boxes
// (VH_BOX_FILE) and asks for the game's base. The report ends the process with code 1;
// exit code 2 means the module was built after all.

#include <cstdio>
#include <cstring>
#include <string>

#include "Host.h"

int main(int argc, char** argv)
{
	const std::string mode = argc > 1 ? argv[1] : "version";

	const auto probe = vh::test::bin_dir() / L"VarnhollowProbe.dll";
	const HMODULE module = ::LoadLibraryW(probe.c_str());
	if (module == nullptr) {
		std::printf("cannot load %ls\n", probe.c_str());
		return 3;
	}
	vh::test::redirect_message_boxes(module);
	const auto base = reinterpret_cast<std::uintptr_t (*)()>(::GetProcAddress(module, "VarnhollowProbe_ModuleBase"));

	if (mode == "filename") {
		// PEB (TEB + 0x60) + 0x10 holds the image base that GetModuleHandle(nullptr)
		// answers with; no module lies at a fresh page.
		void* elsewhere = ::VirtualAlloc(nullptr, 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
		auto peb = *reinterpret_cast<std::uint8_t**>(reinterpret_cast<std::uint8_t*>(NtCurrentTeb()) + 0x60);
		std::memcpy(peb + 0x10, &elsewhere, sizeof(elsewhere));
	}

	std::printf("base %llx\n", static_cast<unsigned long long>(base()));
	std::fflush(stdout);
	return 2;
}
