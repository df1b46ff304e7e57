// Varnhollow demo. This program is the stand-in game: it carries the game's version
// resource, and the tables, routines and call sites the plugin patches live inside it.
// It loads the real Varnhollow.dll as SFSE would, from a game folder that it keeps
// (so the INI files there can be edited between runs), and shows what each feature
// changes in the game, with its setting off and on.
//
//     VarnhollowDemo [game folder]     default: <build>/demo-game
//
// Each start of the plugin patches the game once for good, so every load happens in a
// child process: one with the settings from the game folder's INI files, one in a
// scratch folder with every feature's setting turned the other way.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <windows.h>
#include <shellapi.h>

#include "Host.h"
#include "Log.h"
#include "Scenario.h"
#include "Session.h"

namespace
{
	namespace fs = std::filesystem;

	std::string narrow(const std::wstring& text)
	{
		const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
		std::string out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
		if (size > 1) {
			::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), size, nullptr, nullptr);
		}
		return out;
	}

	std::string display(const fs::path& path)
	{
		return narrow(path.wstring());
	}

	fs::path game_folder_from_command_line()
	{
		int count = 0;
		LPWSTR* args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
		fs::path folder = vh::test::bin_dir().parent_path() / L"demo-game";
		if (args != nullptr && count > 1) {
			folder = fs::absolute(args[1]);
		}
		if (args != nullptr) {
			::LocalFree(args);
		}
		return folder;
	}

	struct Run
	{
		vh::test::ChildResult child;
		std::map<std::string, std::string> report;
		std::map<std::string_view, bool> installed;   // by INI key, from the plugin's log
	};

	Run run_session(const fs::path& game_dir)
	{
		Run run;
		run.child = vh::test::run_scenario("session", game_dir.wstring());
		run.report = demo::parse_report(run.child.output);
		for (const auto& feature : demo::features) {
			const auto& lines = run.child.log;
			run.installed[feature.key] = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
				return line.size() >= feature.install_line.size() &&
					line.compare(line.size() - feature.install_line.size(), std::string::npos, feature.install_line) == 0;
			});
		}
		return run;
	}

	// A run that did not get through the session: show why and give up.
	bool failed(const Run& run, std::string_view what)
	{
		if (run.child.exit_code == 0 && run.report.count("load") != 0 && run.report.at("load") == "ok") {
			return false;
		}
		fmt::print("\nThe {} ended with exit code {}.\n", what, run.child.exit_code);
		for (const auto& box : run.child.boxes) {
			fmt::print("The plugin showed a message box \"{}\":\n{}\n", narrow(box.caption), narrow(box.text));
		}
		if (!run.child.log.empty()) {
			fmt::print("Its log:\n");
			for (const auto& line : run.child.log) {
				fmt::print("  {}\n", line);
			}
		}
		if (!run.child.output.empty()) {
			fmt::print("Its output:\n{}\n", run.child.output);
		}
		return true;
	}

	std::string value_of(const Run& run, std::string_view key)
	{
		const auto it = run.report.find(std::string(key));
		return it == run.report.end() ? "(not seen)" : it->second;
	}

	std::string report_key(std::string_view ini_key)
	{
		static const std::map<std::string_view, std::string> keys{
			{ "bCacheEditorIDs", "editor_id" },
			{ "bSkipJailOnPayFine", "go_to_jail" },
			{ "bGrabWithoutStealing", "grab" },
			{ "bDontPickupReadBooks", "book" },
			{ "bDisableSpaceshipDockingIMOD", "docking" },
		};
		return keys.at(ini_key);
	}

	void print_table(const Run& yours, const Run& flipped)
	{
		struct Row
		{
			std::vector<std::string> feature;   // name, INI key, what the game sees
			std::string off, on;
		};
		std::vector<Row> rows;
		for (const auto& feature : demo::features) {
			const bool on_in_yours = yours.installed.at(feature.key);
			const Run& on_run = on_in_yours ? yours : flipped;
			const Run& off_run = on_in_yours ? flipped : yours;
			Row row{ { std::string(feature.name), fmt::format("  [{}] {}", feature.section, feature.key),
						 fmt::format("  {}", feature.observed) },
				value_of(off_run, report_key(feature.key)), value_of(on_run, report_key(feature.key)) };
			(on_in_yours ? row.on : row.off) += " *";
			// The second start turned the setting the other way; if the plugin's log says
			// it installed the same, the cell does not show what its label says.
			if (flipped.installed.at(feature.key) == on_in_yours) {
				(on_in_yours ? row.off : row.on) += " (setting ignored!)";
			}
			rows.push_back(row);
		}

		std::size_t feature_width = 7, off_width = 3, on_width = 2;
		for (const auto& row : rows) {
			for (const auto& line : row.feature) {
				feature_width = std::max(feature_width, line.size());
			}
			off_width = std::max(off_width, row.off.size());
			on_width = std::max(on_width, row.on.size());
		}
		const std::string rule = fmt::format("{:-<{}}-+-{:-<{}}-+-{:-<{}}", "", feature_width, "", off_width, "", on_width);
		fmt::print("{:<{}} | {:<{}} | {}\n", "Feature", feature_width, "off", off_width, "on");
		fmt::print("{}\n", rule);
		for (const auto& row : rows) {
			fmt::print("{:<{}} | {:<{}} | {}\n", row.feature[0], feature_width, row.off, off_width, row.on);
			for (std::size_t i = 1; i < row.feature.size(); ++i) {
				fmt::print("{:<{}} | {:<{}} |\n", row.feature[i], feature_width, "", off_width);
			}
			fmt::print("{}\n", rule);
		}
		fmt::print("* = the setting in your INI files. The other column comes from a second start of the\n"
				   "    game in a scratch folder, with that setting turned the other way.\n");
		if (const auto exported = yours.report.find("exported_editor_id"); exported != yours.report.end()) {
			fmt::print("GetFormEditorID(0x00021F4A), as another plugin calls it: {}\n", exported->second);
		}
	}

	// The custom INI of the scratch run: every feature the other way round.
	std::string flipped_ini(const Run& yours)
	{
		std::string fixes = "[Fixes]\r\n";
		std::string tweaks = "[Tweaks]\r\n";
		for (const auto& feature : demo::features) {
			const std::string line = fmt::format("{} = {}\r\n", feature.key, yours.installed.at(feature.key) ? "false" : "true");
			(feature.section == "Fixes" ? fixes : tweaks) += line;
		}
		return fixes + tweaks;
	}

	int run_demo()
	{
		const fs::path game_dir = game_folder_from_command_line();
		const fs::path plugins = game_dir / L"Data" / L"SFSE" / L"Plugins";
		fmt::print("Varnhollow demo: the stand-in game loads the real Varnhollow.dll as SFSE would.\n");
		fmt::print("Game folder: {}\n\n", display(game_dir));

		const Run yours = run_session(game_dir);
		if (failed(yours, "game with your settings")) {
			return 1;
		}

		fmt::print("Plugin log ({}):\n", display(vh::test::log_path()));
		for (const auto& line : yours.child.log) {
			fmt::print("  {}\n", line);
		}
		fmt::print("\n");

		const fs::path scratch = vh::test::fresh_dir(L"vh-demo");
		vh::test::write_file(scratch / L"Data/SFSE/Plugins/Varnhollow_Custom.ini", flipped_ini(yours));
		const Run flipped = run_session(scratch);
		if (failed(flipped, "game with the settings turned the other way")) {
			return 1;
		}
		std::error_code ignored;
		fs::remove_all(scratch, ignored);

		print_table(yours, flipped);

		fmt::print("\nSettings, read at every start of the game:\n");
		fmt::print("  {}\n", display(plugins / L"Varnhollow.ini"));
		fmt::print("      the plugin adds any key it lacks, in place; every line you wrote stays as you wrote it\n");
		fmt::print("  {}\n", display(plugins / L"Varnhollow_Custom.ini"));
		fmt::print("      your own file (create it); never written by the plugin; its keys override the other file\n");
		fmt::print("To switch a feature off, set its key to false in either file, for example\n"
				   "  [Tweaks]\n"
				   "  bGrabWithoutStealing = false\n"
				   "and run the demo again.\n");
		return 0;
	}
}

int main(int argc, char** argv)
{
	if (vh::test::run_scenario_from_command_line(argc, nullptr)) {
		return 0;
	}
	(void)argv;
	return run_demo();
}
