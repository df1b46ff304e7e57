// Varnhollow demo. This program is the stand-in game: it carries the game's version
// resource, and the tables, routines and call sites the plugin patches live inside it.
// It loads the real Varnhollow.dll as SFSE would, from a game folder that it keeps
// (so the INI files there can be edited between runs), and shows what each feature
// changes in the game, with its setting off and on, in the words of what a player sees.
//
//     VarnhollowDemo [game folder] [--details]     default folder: <build>/demo-game
//
// --details adds what the session observed in the game's own terms: slots, routes and
// form IDs. Each start of the plugin patches the game once for good, so every load
// happens in a child process: first one in a scratch folder beside the game folder with
// every setting turned the other way, whose log is then kept in that folder, then one
// with the settings from the game folder's INI files, whose log is the one shown.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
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
#include "Settings.h"
#include "SettingsMerge.h"

namespace
{
	namespace fs = std::filesystem;

	using vh::test::utf8_text;

	std::string display(const fs::path& path)
	{
		return utf8_text(path.wstring());
	}

	struct Options
	{
		fs::path game_dir;
		bool details = false;
	};

	Options options_from_command_line()
	{
		int count = 0;
		LPWSTR* args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
		Options options{ vh::test::bin_dir().parent_path() / L"demo-game" };
		for (int i = 1; args != nullptr && i < count; ++i) {
			if (std::wstring_view(args[i]) == L"--details") {
				options.details = true;
			} else {
				options.game_dir = fs::absolute(args[i]);
			}
		}
		if (args != nullptr) {
			::LocalFree(args);
		}
		return options;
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
			fmt::print("The plugin showed a message box \"{}\":\n{}\n", utf8_text(box.caption), utf8_text(box.text));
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

	bool Settings::*flag_of(std::string_view key)
	{
		static const std::map<std::string_view, bool Settings::*> flags{
			{ "bCacheEditorIDs", &Settings::bCacheEditorIDs },
			{ "bSkipJailOnPayFine", &Settings::bSkipJailOnPayFine },
			{ "bGrabWithoutStealing", &Settings::bGrabWithoutStealing },
			{ "bDontPickupReadBooks", &Settings::bDontPickupReadBooks },
			{ "bDisableSpaceshipDockingIMOD", &Settings::bDisableSpaceshipDockingIMOD },
		};
		return flags.at(key);
	}

	// The settings the plugin will read from the game folder's two files, read with the
	// plugin's own settings code; nothing is written.
	Settings settings_in(const fs::path& plugins)
	{
		const auto bytes_of = [](const fs::path& file) -> std::optional<std::string> {
			std::error_code ec;
			if (!fs::is_regular_file(file, ec)) {
				return std::nullopt;
			}
			return vh::test::read_file(file);
		};
		const auto base = bytes_of(plugins / L"Varnhollow.ini");
		const auto custom = bytes_of(plugins / L"Varnhollow_Custom.ini");
		Settings settings;
		SettingsMerge::merge(settings, base, custom);
		return settings;
	}

	void print_table(const Settings& settings, const Run& yours, const Run& flipped, bool details)
	{
		struct Row
		{
			std::vector<std::string> feature;   // name, INI key, what the player sees
			std::string off, on;
		};
		std::vector<Row> rows;
		for (const auto& feature : demo::features) {
			const bool yours_on = settings.*flag_of(feature.key);
			const Run& on_run = yours_on ? yours : flipped;
			const Run& off_run = yours_on ? flipped : yours;
			const auto cell = [&](const Run& run, bool on) {
				const auto value = value_of(run, feature.report);
				auto seen = demo::seen_by_player(feature.report, value);
				std::string text = seen.empty() ? "?" : seen;
				if (details || seen.empty()) {
					text += " (" + demo::detail_words(feature.report, value) + ")";
				}
				if (on == yours_on) {
					text += " *";
				}
				// The plugin's log says whether it installed the feature: a cell whose start
				// did otherwise does not show what its column says.
				if (run.installed.at(feature.key) != on) {
					text += on ? " (not installed!)" : " (installed anyway!)";
				}
				return text;
			};
			Row row{ { std::string(feature.name), fmt::format("  [{}] {}", feature.section, feature.key),
						 fmt::format("  {}", feature.seen) },
				cell(off_run, false), cell(on_run, true) };
			if (details) {
				row.feature.push_back(fmt::format("  ({})", feature.detail));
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
		// With the game's own terms beside them, the columns say plainly that they are the
		// setting's two values, not answers to the row.
		const std::string off_heading = details ? "setting off" : "off";
		const std::string on_heading = details ? "setting on" : "on";
		off_width = std::max(off_width, off_heading.size());
		on_width = std::max(on_width, on_heading.size());
		const std::string rule = fmt::format("{:-<{}}-+-{:-<{}}-+-{:-<{}}", "", feature_width, "", off_width, "", on_width);
		fmt::print("{:<{}} | {:<{}} | {}\n", "Feature", feature_width, off_heading, off_width, on_heading);
		fmt::print("{}\n", rule);
		for (const auto& row : rows) {
			// The answers stand on the line of the question they answer.
			for (std::size_t i = 0; i < row.feature.size(); ++i) {
				const bool answer = i == 2;
				fmt::print("{:<{}} | {:<{}} |{}\n", row.feature[i], feature_width, answer ? row.off : "", off_width,
					answer ? " " + row.on : "");
			}
			fmt::print("{}\n", rule);
		}
		fmt::print("* = your setting. The other column comes from a second start of the game in a\n"
				   "    scratch folder, with every setting turned the other way.\n");
		if (details) {
			if (const auto exported = yours.report.find("exported_editor_id"); exported != yours.report.end()) {
				fmt::print("GetFormEditorID(0x00021F4A), as another plugin calls it: {}\n", exported->second);
			}
			if (const auto by_name = yours.report.find("exported_form_id"); by_name != yours.report.end()) {
				fmt::print("GetFormIDByEditorID(\"VH_DemoCutter\"), as another plugin calls it: {}\n", by_name->second);
			}
		}
	}

	// The custom INI of the scratch run: every feature the other way round.
	std::string flipped_ini(const Settings& settings)
	{
		std::string fixes = "[Fixes]\r\n";
		std::string tweaks = "[Tweaks]\r\n";
		for (const auto& feature : demo::features) {
			const std::string line = fmt::format("{} = {}\r\n", feature.key, settings.*flag_of(feature.key) ? "false" : "true");
			(feature.section == "Fixes" ? fixes : tweaks) += line;
		}
		return fixes + tweaks;
	}

	// The editing rule and the setting words as a paragraph of lines no wider than 90.
	void print_wrapped(std::string_view text)
	{
		std::string line;
		while (!text.empty()) {
			const auto space = text.find(' ');
			const auto word = text.substr(0, space);
			text = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
			if (!line.empty() && line.size() + 1 + word.size() > 90) {
				fmt::print("{}\n", line);
				line.clear();
			}
			line += line.empty() ? "" : " ";
			line += word;
		}
		if (!line.empty()) {
			fmt::print("{}\n", line);
		}
	}

	int run_demo()
	{
		const auto options = options_from_command_line();
		const fs::path& game_dir = options.game_dir;
		const fs::path plugins = game_dir / L"Data" / L"SFSE" / L"Plugins";
		fmt::print("Varnhollow demo: the stand-in game loads the real Varnhollow.dll as SFSE would.\n");
		fmt::print("Game folder: {}\n\n", display(game_dir));

		// The scratch start first, so that the log in its usual place is your start's.
		const Settings settings = settings_in(plugins);
		const fs::path scratch = game_dir.parent_path() / (game_dir.filename().wstring() + L"-scratch");
		std::error_code ignored;
		fs::remove_all(scratch, ignored);
		vh::test::write_file(scratch / L"Data/SFSE/Plugins/Varnhollow_Custom.ini", flipped_ini(settings));
		const Run flipped = run_session(scratch);
		const fs::path scratch_log = scratch / L"Varnhollow.log";
		::MoveFileExW(vh::test::log_path().c_str(), scratch_log.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED);
		if (failed(flipped, "game with the settings turned the other way")) {
			return 1;
		}

		const Run yours = run_session(game_dir);
		if (failed(yours, "game with your settings")) {
			return 1;
		}

		fmt::print("Plugin log of the start with your settings ({}):\n", display(vh::test::log_path()));
		for (const auto& line : yours.child.log) {
			fmt::print("  {}\n", line);
		}
		fmt::print("\n");

		print_table(settings, yours, flipped, options.details);
		fmt::print("The second start's log is kept apart: {}\n", display(scratch_log));
		if (!options.details) {
			fmt::print("For what each start did in the game's own terms, run the demo with --details.\n");
		}

		fmt::print("\nSettings, read at every start of the game:\n");
		fmt::print("  {}\n", display(plugins / L"Varnhollow_Custom.ini"));
		fmt::print("      your own file: create it with only the keys you change; its values override the other file\n");
		fmt::print("  {}\n", display(plugins / L"Varnhollow.ini"));
		fmt::print("      Varnhollow's own file: it adds any key that is missing there\n");
		print_wrapped(std::string(SettingsMerge::editing_rule) +
			" For example, to have grabbing count as stealing again, put this in Varnhollow_Custom.ini:");
		fmt::print("  [Tweaks]\n"
				   "  bGrabWithoutStealing = false\n");
		print_wrapped(fmt::format("and run the demo again. Each value is one of {}, in any letter case.",
			SettingsMerge::setting_words));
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
