// addrlib-check: reads an Address Library file with the plugin's own decoder and tells
// whether Varnhollow can run with it: the file's format, game version and number of
// entries, then every Address Library ID the plugin uses that the file does not
// resolve, with the feature (INI key) that needs it.
//
// Exit status: 0 every ID resolves; 1 some IDs are missing; 2 the file is refused (the
// message is the one the plugin's fatal report would show, and the line after it says
// why); 64 bad command line.
//
// With --game, it also reads the game executable as a file, without running it, and runs
// the plugin's own patch checks on it, feature by feature in install order, each place
// taken by the first feature that names it: whether the feature installs, is skipped
// (with the line the plugin would log), or would stop the game (with the plugin's
// message). Exit status then: 0 every feature installs; 1 some are skipped or missing an
// ID; 2 a file is refused.
//
// The file-name rules, the loader table, the reports, the game version and the list of
// places and functions (Game/Patches.h) come from the plugin's own code, so that what the
// checker says is what the plugin does.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "Game/Patches.h"
#include "Game/Points.h"
#include "REL/IDDBFormat.h"
#include "REL/PatchCheck.h"
#include "REL/Version.h"

namespace
{
	namespace fs = std::filesystem;
	namespace iddb = REL::iddb;

	// The game version the plugin declares itself for.
	constexpr REL::Version plugin_game_version{ Game::version[0], Game::version[1], Game::version[2], Game::version[3] };

	constexpr int exit_ok = 0;
	constexpr int exit_missing = 1;
	constexpr int exit_refused = 2;
	constexpr int exit_usage = 64;

	// One use of an ID by one feature.
	struct Use
	{
		Game::ID id;
		std::string what;
		std::string_view feature;   // the INI key that switches the feature on
	};

	// Every ID of the list of places, and the game functions each feature's hooks call,
	// in the order the plugin meets them.
	std::vector<Use> plugin_uses()
	{
		std::vector<Use> uses;
		for (const auto& feature : Game::feature_patches()) {
			for (const auto& unit : feature.units) {
				for (const auto& patch : unit.patches) {
					uses.push_back({ patch.id, patch.what, feature.key });
				}
			}
			for (const auto& function : feature.functions) {
				uses.push_back({ function.id, function.what, feature.key });
			}
		}
		return uses;
	}

	// Paths are printed as UTF-8 on every platform.
	std::string display(const fs::path& path)
	{
		const auto text = path.u8string();
		return std::string(text.begin(), text.end());
	}

	// What to do about each report, in the words of the README's table.
	std::string advice(iddb::Error error, const REL::Version& game)
	{
		switch (error) {
		case iddb::Error::read_failed:
			return "Download and install the Address Library again: the file cannot be read or is cut short "
			       "(an interrupted download).";
		case iddb::Error::invalid_file:
		case iddb::Error::unhandled_type:
			return "Download and install the Address Library again: the file is damaged or is not an Address Library.";
		case iddb::Error::unsupported_format:
			return "Install the Address Library for SFSE Plugins (not a file meant for another game).";
		case iddb::Error::version_mismatch:
			return fmt::format("Install the Address Library file for game version {}.", game.string());
		case iddb::Error::not_loaded:
			return "Download and install the Address Library again: the file holds no entries.";
		default:
			return {};
		}
	}

	// The plugin's fatal report for a refused file, the reason, and what to do.
	void refuse(iddb::Error error, const std::string& reason, const fs::path& path, std::int32_t format,
		const REL::Version& game, const REL::Version& actual)
	{
		const std::string shown = display(path);
		const auto text = iddb::report(error, { .path = shown, .format = format, .expected = game, .actual = actual });
		std::fflush(stdout);
		fmt::print(stderr, "{}\n", text);
		if (!reason.empty()) {
			fmt::print(stderr, "Reason:  {}\n", reason);
		}
		if (const auto what = advice(error, game); !what.empty()) {
			fmt::print(stderr, "{}\n", what);
		}
	}

	std::string_view format_name(std::int32_t format)
	{
		switch (format) {
		case 0:
			return "sorted table";
		case 1:
		case 2:
			return "packed";
		case 5:
			return "direct table";
		default:
			return "unknown";
		}
	}

	struct Options
	{
		fs::path file;
		std::optional<fs::path> game_file;
		const iddb::Loader* loader = iddb::loader_of_folder(std::string_view("SFSE"));
		bool format0 = false;
		REL::Version game = plugin_game_version;
	};

	// The command line. Each option is one call here, so that more can be added beside them.
	void add_options(CLI::App& app, Options& options)
	{
		app.add_option_function<std::string>(
			   "FILE",
			   [&](const std::string& file) { options.file = fs::path(std::u8string(file.begin(), file.end())); },
			   "the Address Library file to check")
			->required();
		app.add_option_function<std::string>(
			   "--loader",
			   [&](const std::string& name) { options.loader = iddb::loader_named(name); },
			   "the script extender whose naming rules apply: SFSE (the default), F4SE or SKSE, in any case. "
			   "Under F4SE a file named version-*.bin is format 0 (it has no format field); every other file is "
			   "read by its format field (1, 2 or 5).")
			->type_name("NAME")
			->check(CLI::Validator(
				[](const std::string& name) {
					return iddb::loader_named(name) != nullptr ? std::string() :
					                                            "unknown loader " + name + " (SFSE, F4SE or SKSE)";
				},
				"", "loader"));
		app.add_flag_callback(
			"--f4se", [&] { options.loader = iddb::loader_named("F4SE"); }, "the same as --loader F4SE");
		app.add_flag("--format0", options.format0, "read FILE as format 0, whatever its name");
		app.add_option_function<std::string>(
			   "--game",
			   [&](const std::string& file) { options.game_file = fs::path(std::u8string(file.begin(), file.end())); },
			   "the game executable (Starfield.exe) to check the plugin's patches against, read as a file and never "
			   "run: for each feature, whether it installs, is skipped or would stop the game")
			->type_name("EXE");
		app.add_option_function<std::string>(
			   "--game-version",
			   [&](const std::string& text) { options.game = *REL::parse_product_version(std::string_view(text)); },
			   fmt::format("the game version the file must be for (default {})", plugin_game_version.string()))
			->type_name("V")
			->check(CLI::Validator(
				[](const std::string& text) {
					return REL::parse_product_version(std::string_view(text)) ?
					           std::string() :
					           text + " is not a game version (like " + plugin_game_version.string() + ")";
				},
				"", "version"));
	}

	std::optional<std::vector<std::uint8_t>> read_whole(const fs::path& path)
	{
		std::error_code ec;
		if (!fs::is_regular_file(path, ec)) {
			return std::nullopt;
		}
		std::ifstream in(path, std::ios::binary);
		if (!in) {
			return std::nullopt;
		}
		std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		if (in.bad()) {
			return std::nullopt;
		}
		return bytes;
	}

	// The plugin's patch checks on the game executable, feature by feature.
	int check_game(const fs::path& path, const iddb::Database& db, const REL::Version& game)
	{
		fmt::print("Game:    {}\n", display(path));
		const auto bytes = read_whole(path);
		const auto image = bytes ? REL::check::file_image(*bytes) : std::nullopt;
		if (!image) {
			std::fflush(stdout);
			fmt::print(stderr, "{} is not a 64-bit Windows executable that can be read.\n", display(path));
			return exit_refused;
		}

		const auto stop_text = [&](const REL::check::FeatureVerdict& verdict) {
			if (!verdict.missing) {
				return REL::check::not_code_text(verdict.id, verdict.offset);
			}
			if (db.claimed_count == 0) {
				return std::string(iddb::message_format(iddb::Error::not_loaded));
			}
			return iddb::report(iddb::Error::not_found, iddb::ReportFields<char>{ .expected = game, .id = verdict.id });
		};

		using Outcome = REL::check::FeatureVerdict::Outcome;
		bool all_install = true;
		// The features in install order, each place taken by the first that names it.
		REL::check::Claims claims;
		for (const auto& feature : Game::feature_patches()) {
			const auto verdict = REL::check::check_feature(
				*image, feature,
				[&](std::uint64_t id) -> std::optional<std::uint64_t> {
					const auto found = db.offset(id);
					return found ? std::optional(found.value) : std::nullopt;
				},
				claims);
			switch (verdict.outcome) {
			case Outcome::installs:
				fmt::print("  {}: installs\n", feature.key);
				break;
			case Outcome::partly:
				fmt::print("  {}: installs for {} of {} form classes\n", feature.key, verdict.recognised, verdict.units);
				break;
			case Outcome::skipped:
				fmt::print("  {}: skipped\n", feature.key);
				break;
			case Outcome::stops:
				fmt::print("  {}: would stop the game {}, with:\n", feature.key,
					verdict.at_install ? "as it installs" : "at the first call of its hook");
				break;
			}
			for (const auto& line : verdict.lines) {
				fmt::print("    {}\n", line);
			}
			if (verdict.outcome == Outcome::stops) {
				fmt::print("    {}\n", stop_text(verdict));
			}
			all_install = all_install && (verdict.outcome == Outcome::installs);
		}
		return all_install ? exit_ok : exit_missing;
	}

	int run(const Options& options)
	{
		const std::string name = display(options.file.filename());
		const REL::Version& game = options.game;
		const auto wanted = iddb::candidates(*options.loader, game);
		const auto named = std::find_if(wanted.begin(), wanted.end(), [&](const auto& c) { return c.name == name; });
		const bool format0 = options.format0 || (named != wanted.end() && named->format0);

		fmt::print("File:    {}\n", display(options.file));
		const auto bytes = read_whole(options.file);
		if (!bytes) {
			std::error_code ec;
			refuse(iddb::Error::read_failed,
				fs::is_directory(options.file, ec) ? "a folder, not a file" :
				fs::exists(options.file, ec)       ? "the file cannot be read" :
				                                     "there is no file at this path",
				options.file, 0, game, {});
			return exit_refused;
		}

		const auto decoded = iddb::decode(*bytes, format0, game);
		if (!decoded) {
			refuse(decoded.error, decoded.reason, options.file, decoded.value.format, game, decoded.value.version);
			return exit_refused;
		}
		const iddb::Database& db = decoded.value;

		fmt::print("Format:  {} ({})\n", db.format, format_name(db.format));
		if (db.format == 0) {
			fmt::print("Version: none in the file (format 0 carries its version in its name only)\n");
		} else {
			fmt::print("Version: {}\n", db.version.string());
		}
		fmt::print("Entries: {}\n", db.claimed_count);

		if (named == wanted.end()) {
			std::string names;
			for (const auto& c : wanted) {
				names += names.empty() ? c.name : ", then " + c.name;
			}
			fmt::print("Note:    the plugin looks for {} beside its DLL; under any other name it is not found and "
					   "the plugin stops with:\n{}\n",
				names, iddb::report(iddb::Error::no_file, iddb::ReportFields<char>{ .loader = options.loader->name }));
		}

		// Gather the uses of each missing ID, in the order the plugin meets them.
		struct Missing
		{
			Game::ID id;
			std::vector<const Use*> uses;
		};
		std::vector<Missing> missing;
		const auto uses = plugin_uses();
		std::vector<Game::ID> checked;
		for (const Use& use : uses) {
			if (db.offset(use.id)) {
				if (std::find(checked.begin(), checked.end(), use.id) == checked.end()) {
					checked.push_back(use.id);
				}
				continue;
			}
			auto it = std::find_if(missing.begin(), missing.end(), [&](const Missing& m) { return m.id == use.id; });
			if (it == missing.end()) {
				missing.push_back({ use.id, {} });
				it = std::prev(missing.end());
			}
			it->uses.push_back(&use);
		}

		const std::size_t distinct = checked.size() + missing.size();
		if (missing.empty()) {
			fmt::print("OK:      all {} IDs that Varnhollow uses resolve\n", distinct);
			return options.game_file ? check_game(*options.game_file, db, game) : exit_ok;
		}

		if (db.claimed_count == 0) {
			// Every lookup finds the table empty, whichever feature asks.
			fmt::print("Missing: {} of the {} IDs that Varnhollow uses: the file holds no entries\n", missing.size(),
				distinct);
			fmt::print("The plugin would stop with:\n{}\n{}\n", iddb::message_format(iddb::Error::not_loaded),
				advice(iddb::Error::not_loaded, game));
			return options.game_file ? std::max(exit_missing, check_game(*options.game_file, db, game)) : exit_missing;
		}
		fmt::print("Missing: {} of the {} IDs that Varnhollow uses\n", missing.size(), distinct);
		for (const Missing& m : missing) {
			std::string features;
			for (const Use* use : m.uses) {
				if (features.find(use->feature) == std::string::npos) {
					features += features.empty() ? "" : ", ";
					features += use->feature;
				}
			}
			fmt::print("  ID {} ({}), needed by {}\n", m.id, m.uses.front()->what, features);
		}
		fmt::print("With those features on, the plugin would stop with:\n{}\n",
			iddb::report(iddb::Error::not_found, iddb::ReportFields<char>{ .expected = game, .id = missing.front().id }));
		fmt::print("Switch them off in Varnhollow_Custom.ini, or install the Address Library for game version {}.\n",
			game.string());
		return options.game_file ? std::max(exit_missing, check_game(*options.game_file, db, game)) : exit_missing;
	}

	int main_with(const std::vector<std::string>& args)
	{
		CLI::App app("Checks that the Address Library file FILE resolves every ID that Varnhollow uses.",
			"addrlib-check");
		app.footer("Exit status: 0 every ID resolves (and, with --game, every feature installs), 1 IDs are missing\n"
				   "(or features would be skipped), 2 a file is refused, 64 bad command line.");
		Options options;
		add_options(app, options);
		// CLI11 takes the arguments last to first.
		std::vector<std::string> reversed(args.rbegin(), args.rend());
		try {
			app.parse(reversed);
		} catch (const CLI::CallForHelp&) {
			fmt::print("{}", app.help());
			return exit_ok;
		} catch (const CLI::ParseError& error) {
			fmt::print(stderr, "addrlib-check: {}\n\n{}", error.what(), app.help());
			return exit_usage;
		}
		return run(options);
	}
}

#ifdef _WIN32
// Wide arguments so that any file name reaches the checker; UTF-8 from here on.
#	include <cwchar>
#	include <windows.h>

int wmain(int argc, wchar_t** argv)
{
	::SetConsoleOutputCP(CP_UTF8);
	std::vector<std::string> args;
	for (int i = 1; i < argc; ++i) {
		const int size = ::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
		std::string arg(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
		if (size > 1) {
			::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, arg.data(), size, nullptr, nullptr);
		}
		args.push_back(std::move(arg));
	}
	return main_with(args);
}
#else
int main(int argc, char** argv)
{
	return main_with(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
