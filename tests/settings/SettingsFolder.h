#pragma once
// A game folder's plugin folder as the settings tests meet it from both sides: starts of
// the game in child processes, and the Linux side of Wine's files, where a test makes
// what Windows programs cannot (symbolic links) and checks what they cannot see.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <windows.h>

#include "Host.h"
#include "Log.h"
#include "PostLoadLines.h"
#include "Scenario.h"

namespace vh::test
{
	// The Linux side of a path, where Wine keeps the file.
	inline std::string unix_path(const std::filesystem::path& path)
	{
		using Convert = char*(__cdecl*)(const wchar_t*);
		const auto convert = reinterpret_cast<Convert>(
			reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
		if (convert == nullptr) {
			return {};
		}
		char* name = convert(path.c_str());
		std::string result = name != nullptr ? name : "";
		::HeapFree(::GetProcessHeap(), 0, name);
		return result;
	}

	// Runs a shell command on the Linux side and returns its exit status. Wine starts
	// Linux programs but cannot wait for them, so the command leaves its status in a file.
	inline int run_shell(const std::string& script)
	{
		const auto status = fresh_dir(L"vh-shell") / L"status";
		const auto full = script + "; echo $? > '" + unix_path(status) + "'";
		std::wstring command = L"Z:\\bin\\sh -c \"" + std::wstring(full.begin(), full.end()) + L"\"";
		STARTUPINFOW startup{};
		startup.cb = sizeof(startup);
		PROCESS_INFORMATION process{};
		if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
			return -1;
		}
		::CloseHandle(process.hThread);
		::CloseHandle(process.hProcess);
		for (int waited = 0; waited < 6000; ++waited) {
			const auto text = read_file(status);
			if (text.ends_with("\n")) {
				return std::stoi(text);
			}
			::Sleep(10);
		}
		return -1;
	}

	inline std::string quoted(const std::filesystem::path& path) { return "'" + unix_path(path) + "'"; }

	// Wine's CreateSymbolicLinkW makes no link; the Linux tool does.
	inline bool make_symlink(const std::filesystem::path& link, const std::filesystem::path& target)
	{
		return run_shell("ln -s " + quoted(target) + " " + quoted(link)) == 0;
	}

	inline bool is_unix_symlink(const std::filesystem::path& path) { return run_shell("test -L " + quoted(path)) == 0; }

	inline bool has_mode(const std::filesystem::path& path, const std::string& mode)
	{
		return run_shell("[ $(stat -c %a " + quoted(path) + ") = " + mode + " ]") == 0;
	}

	// One start of the game in a child process, in a game folder laid out already
	// (the scenario "settings_rewrite_in_game"): the lines it logged after the post-load
	// banner.
	inline std::vector<std::string> start_in_child(const std::filesystem::path& game)
	{
		remove_log();
		const auto child = run_scenario("settings_rewrite_in_game", game.wstring());
		EXPECT_NE(child.output.find("started"), std::string::npos) << child.output;
		return post_load_lines();
	}

	// Lays out a game folder with the plugin and its Address Library, and nothing loaded.
	inline std::filesystem::path laid_out_game(HostOptions options = {})
	{
		const StandInHost host(std::move(options));
		return host.game_dir();
	}

	inline std::filesystem::path base_ini_of(const std::filesystem::path& game)
	{
		return game / L"Data/SFSE/Plugins/Varnhollow.ini";
	}
}
