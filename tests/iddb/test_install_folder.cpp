// The game installed anywhere: folders whose names lie outside the ANSI code page
// (Cyrillic, Japanese, on a Western code page) for the game executable and the
// plugin's DLL, and a plugin path longer than 260 characters. (Wine starts no program
// from a path longer than that, so a game there cannot be played here.) A copy of this program in such a
// folder plays the game; the real plugin (its probe build) loads into it and must name
// its file, read its version, find its Address Library file and answer lookups.

#include <gtest/gtest.h>

#include "IddbRig.h"

using namespace iddb_test;

namespace
{
	// "<folder of the built plugin>|<game folder>"
	std::wstring argument_of(const std::filesystem::path& game_dir)
	{
		return vh::test::bin_dir().wstring() + L"|" + game_dir.wstring();
	}

	// This program as the game, in `folder`: a link to it where the file system allows.
	std::filesystem::path game_copy(const std::filesystem::path& folder)
	{
		std::filesystem::create_directories(folder);
		wchar_t self[MAX_PATH * 4];
		const DWORD length = ::GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
		const std::filesystem::path source(std::wstring(self, length));
		const auto game = folder / L"Starfield.exe";
		if (!::CreateHardLinkW(game.c_str(), source.c_str(), nullptr)) {
			std::filesystem::copy_file(source, game);
		}
		return game;
	}
}

VH_SCENARIO(iddb_install_folder)
{
	const auto bar = argument.find(L'|');
	const std::filesystem::path bin(argument.substr(0, bar));
	vh::test::HostOptions options;
	options.plugin = L"VarnhollowProbe.dll";
	options.plugin_source = bin / L"VarnhollowProbe.dll";
	options.game_dir = argument.substr(bar + 1);
	vh::test::StandInHost host(options);
	if (!host.load()) {
		say("loaded", "0");
		for (const auto& line : host.host_log) {
			say("host", line);
		}
		return;
	}
	say("acp", std::to_string(::GetACP()));
	say("plugin", utf8(host.plugin_path().wstring()));

	std::vector<wchar_t> text(40000);
	probe<text_function>(host.module(), "VarnhollowProbe_ModuleFileName")(text.data(), text.size() - 1);
	say("game_file", utf8(text.data()));
	wchar_t version[64]{};
	probe<void(wchar_t, wchar_t*, std::size_t)>(host.module(), "VarnhollowProbe_ModuleVersionText")(L'.', version,
		std::size(version) - 1);
	say("version", utf8(version));

	std::vector<std::uint64_t> ids;
	for (const auto& entry : registered()) {
		ids.push_back(entry.id);
	}
	look_up(host.module(), ids);
	std::fill(text.begin(), text.end(), L'\0');
	probe<text_function>(host.module(), "VarnhollowProbe_IDDBPath")(text.data(), text.size() - 1);
	say("library", utf8(text.data()));
}

namespace
{
	struct FolderCase
	{
		const char* name;
		// The game folder; the game itself runs from it when `game_there`.
		std::filesystem::path (*folder)();
		bool game_there = true;
	};

	void PrintTo(const FolderCase& c, std::ostream* out) { *out << c.name; }

	class InstallFolder : public testing::TestWithParam<FolderCase>
	{};

	TEST_P(InstallFolder, GameAndPluginWorkFromIt)
	{
		const auto& c = GetParam();
		const auto folder = c.folder();
		const auto game = c.game_there ? game_copy(folder) : std::filesystem::path{};
		const auto child = c.game_there ? vh::test::run_scenario_as(game, "iddb_install_folder", argument_of(folder)) :
		                                  vh::test::run_scenario("iddb_install_folder", argument_of(folder));
		ASSERT_EQ(child.exit_code, 0u) << child.output;
		EXPECT_TRUE(child.boxes.empty()) << (child.boxes.empty() ? "" : utf8(child.boxes.front().text));
		const auto facts = facts_of(child.output);

		// A Western code page, on which these names have no narrow spelling.
		EXPECT_NE(facts.first("acp"), "65001");
		if (c.game_there) {
			EXPECT_EQ(facts.first("game_file"), utf8(game.wstring()));
		}
		EXPECT_EQ(facts.first("version"), "1.15.216.0");
		const auto plugins = folder / L"Data" / L"SFSE" / L"Plugins";
		EXPECT_EQ(facts.first("plugin"), utf8((plugins / L"VarnhollowProbe.dll").wstring()));
		EXPECT_EQ(facts.first("library"), utf8((plugins / file_name).wstring()));
		for (const auto& entry : registered()) {
			ASSERT_TRUE(facts.offsets.contains(entry.id)) << entry.id << "\n" << child.output;
			EXPECT_EQ(facts.offsets.at(entry.id), entry.offset) << entry.id;
		}
	}

	INSTANTIATE_TEST_SUITE_P(Folders, InstallFolder,
		testing::Values(
			FolderCase{ "cyrillic", [] { return vh::test::fresh_dir(L"vh-folder") / L"Игры" / L"Starfield"; } },
			FolderCase{ "japanese",
				[] { return vh::test::fresh_dir(L"vh-folder") / L"ゲーム" / L"スターフィールド"; } },
			// Only the plugin's path is long: its Plugins folder alone takes 265 characters,
			// so a name cut at 260 would lose the folder the loader is told by.
			FolderCase{ "plugin_path_over_260",
				[] {
					auto folder = vh::test::fresh_dir(L"vh-long");
					const std::size_t fixed = (folder / L"Data/SFSE/Plugins").wstring().size() + 1;
					folder /= std::wstring(265 - fixed, L'p');
					std::filesystem::create_directories(folder);
					return folder;
				},
				false }),
		[](const auto& info) { return std::string(info.param.name); });
}
