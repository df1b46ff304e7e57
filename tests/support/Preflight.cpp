/*
 * Runs the checker in a child process against a freshly written library file and turns its
 * captured output into lines. One version value feeds the file's name, its contents and the
 * --game-version argument. run_program() returns only after the checker has ended or been stopped,
 * so the output is split in one pass.
 */
#include "Preflight.h"

#include <sstream>

#include <windows.h>

#include "AddressLibraryWriter.h"
#include "GameIds.h"
#include "Host.h"
#include "Scenario.h"

namespace vh::test
{
	PreflightResult preflight_this_game(const std::vector<std::wstring>& options)
	{
		const auto version = running_game_version();
		const auto dotted = std::to_wstring(version[0]) + L"." + std::to_wstring(version[1]) + L"." + std::to_wstring(version[2]) +
			L"." + std::to_wstring(version[3]);
		const auto file = fresh_dir(L"vh-preflight") /
			(L"versionlib-" + std::to_wstring(version[0]) + L"-" + std::to_wstring(version[1]) + L"-" +
				std::to_wstring(version[2]) + L"-0.bin");
		const auto bytes = write_v2(game_entries(), version);
		write_file(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));

		wchar_t self[MAX_PATH * 4];
		const DWORD length = ::GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
		std::vector<std::wstring> arguments{ L"--game", std::wstring(self, length), L"--game-version", dotted };
		arguments.insert(arguments.end(), options.begin(), options.end());
		// The file path goes last, after the caller's options.
		arguments.push_back(file.wstring());
		const auto run = run_program(bin_dir() / L"addrlib-check.exe", arguments);

		PreflightResult result{ run.exit_code, {} };
		std::istringstream text(run.output);
		for (std::string line; std::getline(text, line);) {
			// getline stops at LF, so a CR LF line end leaves a CR to drop.
			if (!line.empty() && line.back() == '\r') {
				line.pop_back();
			}
			result.lines.push_back(line);
		}
		return result;
	}
}
