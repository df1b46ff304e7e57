// addrlib-check: reads an Address Library file with the plugin's own decoder and tells
// whether Varnhollow can run with it: the file's format, game version and number of
// entries, then every Address Library ID the plugin uses that the file does not
// resolve, with the feature (INI key) that needs it.
//
// Exit status: 0 every ID resolves; 1 some IDs are missing; 2 the file is refused (the
// message is the one the plugin's fatal report would show, and the line after it says
// why), or the host would not load the plugin with it; 64 bad command line.
//
// The verdict follows the host's rules: SFSE loads the plugin only when its plugin folder
// holds the Address Library file named for the running game version, so a file for
// another version (or under another name) means the game runs without Varnhollow, while
// a file under the right name that the plugin cannot use stops the game as it loads.
// Without FILE, the file the game needs is looked for in the game's Data/SFSE/Plugins
// and in the folder the check runs from. Without --game, the game's version is unknown:
// the file is judged for a game of its own version, and the verdict says so.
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
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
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
#include <fmt/ranges.h>

#include "Game/Patches.h"
#include "Game/Points.h"
#include "REL/GameFile.h"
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
	// Where the game version the checks use comes from.
	enum class GameVersionFrom
	{
		plugin,         // nothing said: the version Varnhollow is made for
		command_line,   // --game-version
		executable,     // --game: the executable's version resource
	};

	// The one line for an Address Library file made for another game version: it names
	// only a file for the game's own version, never one for another.
	std::string mismatch_line(const REL::Version& file, const REL::Version& game, GameVersionFrom from,
		const iddb::Loader& loader)
	{
		if (from == GameVersionFrom::plugin) {
			return fmt::format("The file is for game version {}; Varnhollow is made for game version {}. To check it "
							   "against your game, give --game with your Starfield.exe.",
				file.string(), game.string());
		}
		return fmt::format("The file is for game version {}, the game is version {}: install {}.", file.string(),
			game.string(), iddb::candidates(loader, game).front().name);
	}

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
		const REL::Version& game, const REL::Version& actual, const std::string& instead_of_advice = {})
	{
		const std::string shown = display(path);
		const auto text = iddb::report(error, { .path = shown, .format = format, .expected = game, .actual = actual });
		std::fflush(stdout);
		fmt::print(stderr, "{}\n", text);
		if (!reason.empty()) {
			fmt::print(stderr, "Reason:  {}\n", reason);
		}
		if (!instead_of_advice.empty()) {
			fmt::print(stderr, "{}\n", instead_of_advice);
		} else if (const auto what = advice(error, game); !what.empty()) {
			fmt::print(stderr, "{}\n", what);
		}
	}

	// The last line of every run.
	void verdict(const std::string& text)
	{
		std::fflush(stderr);
		fmt::print("Verdict: {}\n", text);
		std::fflush(stdout);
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
		std::optional<fs::path> file;
		std::optional<fs::path> game_file;
		const iddb::Loader* loader = iddb::loader_of_folder(std::string_view("SFSE"));
		bool format0 = false;
		bool verbose = false;
		REL::Version game = plugin_game_version;
		GameVersionFrom game_from = GameVersionFrom::plugin;
	};

	// A game version on the command line: exactly four decimal parts of 0 to 65535.
	std::optional<REL::Version> four_part_version(std::string_view text)
	{
		REL::Version version;
		std::size_t part = 0;
		std::size_t at = 0;
		for (; part < 4; ++part) {
			std::uint32_t value = 0;
			std::size_t digits = 0;
			for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
				value = value * 10 + static_cast<std::uint32_t>(text[at] - '0');
				if (value > 0xFFFF) {
					return std::nullopt;
				}
			}
			if (digits == 0) {
				return std::nullopt;
			}
			version[part] = static_cast<REL::Version::value_type>(value);
			if (part < 3) {
				if (at >= text.size() || text[at] != '.') {
					return std::nullopt;
				}
				++at;
			}
		}
		return at == text.size() ? std::optional(version) : std::nullopt;
	}

	// Options for other script extenders, file formats and game versions: for developers,
	// and shown apart from the player's own.
	constexpr const char* developer_group = "Developer options (other games, file formats and versions; players need none)";

	// The command line. Each option is one call here, so that more can be added beside them.
	// The player's options come first.
	void add_options(CLI::App& app, Options& options)
	{
		app.add_option_function<std::string>(
			"FILE", [&](const std::string& file) { options.file = fs::path(std::u8string(file.begin(), file.end())); },
			"the Address Library file to check; without it, the file your game needs is looked for in the game's "
			"Data/SFSE/Plugins folder (with --game) and in the folder the check runs from");
		app.add_option_function<std::string>(
			   "--game",
			   [&](const std::string& file) { options.game_file = fs::path(std::u8string(file.begin(), file.end())); },
			   "your game's Starfield.exe, read as a file and never run: its version decides which Address Library "
			   "file the game needs, and for each feature the check tells whether it installs, is skipped or would "
			   "stop the game. Run from the game's folder, Starfield.exe there is used when neither FILE nor --game is given")
			->type_name("EXE");
		app.add_flag("-v,--verbose", options.verbose,
			"with --game, every skipped form class on a line of its own, with its Address Library ID, as the plugin logs it");

		app.add_option_function<std::string>(
			   "--game-version",
			   [&](const std::string& text) {
				   options.game = *four_part_version(text);
				   options.game_from = GameVersionFrom::command_line;
			   },
			   fmt::format("the game version the file must be for, instead of --game's (default: the file's own; "
						   "Varnhollow is made for {})",
				   plugin_game_version.string()))
			->type_name("V")
			->group(developer_group)
			->check(CLI::Validator(
				[](const std::string& text) {
					return four_part_version(text) ?
					           std::string() :
					           "--game-version " + text + " is not a game version: give four numbers of 0 to 65535 "
					                                      "joined by dots, like " + plugin_game_version.string();
				},
				"", "version"));
		app.add_option_function<std::string>(
			   "--loader",
			   [&](const std::string& name) { options.loader = iddb::loader_named(name); },
			   "the script extender whose naming rules apply: SFSE (the default), F4SE or SKSE, in any case. "
			   "Under F4SE a file named version-*.bin is format 0 (it has no format field); every other file is "
			   "read by its format field (1, 2 or 5).")
			->type_name("NAME")
			->group(developer_group)
			->check(CLI::Validator(
				[](const std::string& name) {
					return iddb::loader_named(name) != nullptr ? std::string() :
					                                            "unknown loader " + name + " (SFSE, F4SE or SKSE)";
				},
				"", "loader"));
		app.add_flag_callback(
			   "--f4se", [&] { options.loader = iddb::loader_named("F4SE"); }, "the same as --loader F4SE")
			->group(developer_group);
		app.add_flag("--format0", options.format0, "read FILE as format 0, whatever its name")->group(developer_group);
	}

	// The usage line for both ways of running the check.
	class Usage final : public CLI::Formatter
	{
	public:
		std::string make_usage(const CLI::App*, std::string name) const override
		{
			return fmt::format("Usage: {0} [OPTIONS] FILE\n       {0} --game Starfield.exe [OPTIONS]\n", name);
		}
	};

	std::string errno_text(int error)
	{
		return error != 0 ? fmt::format(" ({})", std::strerror(error)) : std::string();
	}

	// Whether the last failed open was refused because another program holds the file
	// open and shares no reading (Windows only; elsewhere files are not locked so).
	bool held_by_another_program();

	// A file read a piece at a time, never whole.
	class InputFile
	{
	public:
		// Empty, with `cause` said, when the file cannot be opened.
		static std::shared_ptr<InputFile> open(const fs::path& path, std::string& cause, bool* held = nullptr)
		{
			std::error_code ec;
			const auto status = fs::status(path, ec);
			if (!fs::exists(status)) {
				cause = "there is no file at this path";
				return nullptr;
			}
			if (fs::is_directory(status)) {
				cause = "a folder, not a file";
				return nullptr;
			}
			if (!fs::is_regular_file(status)) {
				cause = "not a regular file";
				return nullptr;
			}
			auto file = std::make_shared<InputFile>();
			errno = 0;
			file->_in.open(path, std::ios::binary);
			if (!file->_in) {
				if (held_by_another_program()) {
					cause = "another program holds the file open and lets nothing else read it (a download still being "
					        "written, an archive tool, or the game itself)";
					if (held != nullptr) {
						*held = true;
					}
				} else {
					cause = "the file cannot be opened" + errno_text(errno);
				}
				return nullptr;
			}
			file->size = fs::file_size(path, ec);
			if (ec) {
				cause = "the file's size cannot be read (" + ec.message() + ")";
				return nullptr;
			}
			return file;
		}

		std::uint64_t size = 0;
		std::string error;   // why the last failed read failed

		bool read(std::uint64_t offset, std::span<std::uint8_t> out)
		{
			errno = 0;
			_in.clear();
			// The stream turns a failed read of the file into its bad state, never into an
			// exception (none is switched on): a read error is a result here.
			_in.seekg(static_cast<std::streamoff>(offset));
			_in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
			if (_in && static_cast<std::size_t>(_in.gcount()) == out.size()) {
				return true;
			}
			error = fmt::format("reading {} bytes at offset {} failed{}", out.size(), offset, errno_text(errno));
			return false;
		}

	private:
		std::ifstream _in;
	};

	// A file's bytes from `start` on, for the plugin's own reader: it reads on only as far
	// as the format needs.
	class FileChunks final : public iddb::ChunkSource
	{
	public:
		FileChunks(InputFile& file, std::uint64_t start) : _file(file), _at(start) {}

		std::optional<std::size_t> read_some(void* buffer, std::size_t count) override
		{
			const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, _file.size > _at ? _file.size - _at : 0));
			if (n == 0) {
				return 0;
			}
			if (!_file.read(_at, std::span(static_cast<std::uint8_t*>(buffer), n))) {
				return std::nullopt;
			}
			_at += n;
			return n;
		}

	private:
		InputFile& _file;
		std::uint64_t _at;
	};

	// The file decoded as the plugin's database reads it, through its reader: the header
	// first, then only the table it describes. A packed count that no Address Library
	// comes near is checked against the file before memory is set aside for it, so a
	// damaged header is refused as such, in the memory of one buffer.
	iddb::Result<iddb::Database> decode_file(InputFile& input, bool format0, const REL::Version& game)
	{
		FileChunks chunks(input, 0);
		iddb::Reader reader(chunks);
		auto layout = iddb::read_layout(reader, input.size, format0, game);
		iddb::Result<iddb::Database> result{ .error = layout.error, .reason = std::move(layout.reason) };
		iddb::Database& db = result.value;
		db.format = layout.value.format;
		db.version = layout.value.version;
		if (!result) {
			if (reader.failed()) {
				result.reason = "the file cannot be read: " + input.error;
			}
			return result;
		}
		db.claimed_count = layout.value.count;
		const auto count = static_cast<std::size_t>(db.claimed_count);
		const auto failed_read = [&] {
			result.error = iddb::Error::read_failed;
			result.reason = "the file cannot be read: " + input.error;
			return std::move(result);
		};
		// A table that lies in the file as it is used: its elements, read whole.
		const auto read_table = [&](auto& table) {
			table.resize(count);
			return input.read(layout.value.table_start,
				std::span(reinterpret_cast<std::uint8_t*>(table.data()), count * sizeof(table[0])));
		};
		try {
			switch (db.format) {
			case 0:
				if (!read_table(db.sorted)) {
					return failed_read();
				}
				break;
			case 5:
				if (!read_table(db.direct)) {
					return failed_read();
				}
				break;
			default:
				{
					std::optional<FileChunks> again;
					std::optional<iddb::Reader> entries_reader;
					iddb::Reader* entries = &reader;
					if (db.claimed_count > iddb::implausible_entries) {
						auto checked = iddb::check_entries(reader, layout.value);
						if (!checked) {
							result.error = checked.error;
							result.reason = reader.failed() ? "the file cannot be read: " + input.error : checked.reason;
							return result;
						}
						again.emplace(input, layout.value.table_start);
						entries = &entries_reader.emplace(*again);
					}
					db.sorted.resize(count);
					auto unpacked = iddb::unpack_into(*entries, layout.value, db.sorted);
					result.error = unpacked.error;
					result.reason = entries->failed() ? "the file cannot be read: " + input.error : std::move(unpacked.reason);
				}
				break;
			}
		} catch (const std::bad_alloc&) {
			result.error = iddb::Error::read_failed;
			result.reason = fmt::format("its table of {} entries does not fit in memory", db.claimed_count);
		}
		return result;
	}

	// Why the game file is not checked, and the verdict that says so.
	int refuse_game(const fs::path& path, const std::string& cause)
	{
		std::fflush(stdout);
		fmt::print(stderr, "The game file {} cannot be checked: {}.\n", display(path), cause);
		verdict(fmt::format("not checked: the game file {} is refused", display(path.filename())));
		return exit_refused;
	}

	// A skipped form class as the folded line names it, from the plugin's label of it
	// ("TESForm (ID 414834)", or "414834" where the game gives no type name): the type
	// name alone, with its ID in verbose mode.
	std::string class_name(std::string_view label, bool verbose)
	{
		const auto id_at = label.rfind(" (ID ");
		if (id_at == std::string_view::npos) {
			return fmt::format("form class {}", label);
		}
		return verbose ? std::string(label) : std::string(label.substr(0, id_at));
	}

	struct GameCheck
	{
		int exit = exit_ok;
		std::string verdict;
	};

	// The plugin's patch checks on the game executable, feature by feature.
	GameCheck check_game(const REL::check::GameImage& image, const iddb::Database& db, const REL::Version& game,
		bool verbose)
	{
		const auto stop_text = [&](const REL::check::FeatureVerdict& verdict) {
			if (!verdict.missing) {
				return REL::check::not_code_text(verdict.id, verdict.offset);
			}
			if (db.claimed_count == 0) {
				return std::string(iddb::message_format(iddb::Error::not_loaded));
			}
			return iddb::report(iddb::Error::not_found, iddb::ReportFields<char>{ .expected = game, .id = verdict.id });
		};
		const auto first_line = [](const std::string& text) { return text.substr(0, text.find('\n')); };

		using Outcome = REL::check::FeatureVerdict::Outcome;
		std::vector<std::string> skipped;
		std::optional<std::string> stop;
		// The features in install order, each place taken by the first that names it.
		REL::check::Claims claims;
		for (const auto& feature : Game::feature_patches()) {
			const auto verdict = REL::check::check_feature(
				image, feature,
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

			// The form classes left out fold into one line; -v adds each with the plugin's line.
			const std::string class_prefix = fmt::format("{} skipped form class ", feature.key);
			std::vector<std::string> classes;
			std::vector<std::string> others;
			for (const auto& line : verdict.lines) {
				if (feature.per_form_class && line.starts_with(class_prefix)) {
					const std::string_view rest = std::string_view(line).substr(class_prefix.size());
					classes.push_back(class_name(rest.substr(0, rest.find(": ")), verbose));
					if (!verbose) {
						continue;
					}
				}
				others.push_back(line);
			}
			if (!classes.empty() && classes.size() == verdict.units && !verbose) {
				fmt::print("    {} skips all {} form classes\n", feature.key, classes.size());
			} else if (!classes.empty()) {
				fmt::print("    {} skips {} form class{}: {}\n", feature.key, classes.size(), classes.size() == 1 ? "" : "es",
					fmt::join(classes, ", "));
			}
			for (const auto& line : others) {
				fmt::print("    {}\n", line);
			}
			if (verdict.outcome == Outcome::stops) {
				fmt::print("    {}\n", stop_text(verdict));
				if (!stop) {
					stop = fmt::format("{} {}: {}", feature.key,
						verdict.at_install ? "as it installs" : "at the first call of its hook", first_line(stop_text(verdict)));
				}
			} else if (verdict.outcome == Outcome::skipped) {
				skipped.push_back(std::string(feature.key));
			} else if (verdict.outcome == Outcome::partly) {
				skipped.push_back(fmt::format("{} for {} of {} form classes", feature.key, verdict.units - verdict.recognised,
					verdict.units));
			}
		}
		if (stop) {
			return { exit_missing, "the game would stop: " + *stop };
		}
		if (!skipped.empty()) {
			return { exit_missing, fmt::format("some features are skipped: {}", fmt::join(skipped, ", ")) };
		}
		return { exit_ok, "all features install" };
	}

	// The file the host looks for in Data/SFSE/Plugins before it loads Varnhollow into a
	// game of this version.
	std::string host_file_name(const REL::Version& game)
	{
		return fmt::format("versionlib-{}-{}-{}-0.bin", game[0], game[1], game[2]);
	}

	// "the host will not load Varnhollow: ..." and the like, for a game of a known version,
	// or, when it is not known, for a game of the version the judgement rests on.
	class Verdicts
	{
	public:
		Verdicts(const REL::Version& game, GameVersionFrom from) : _game(game), _from(from) {}

		void say(const std::string& text) const
		{
			if (_from != GameVersionFrom::plugin) {
				verdict(text);
				return;
			}
			verdict(fmt::format("the game's version is unknown (give --game with your Starfield.exe); if it is {}, {}: {}",
				_game.string(), _file_has_version ? "the file's version" : "the version Varnhollow is made for", text));
		}

		int host_refuses() const
		{
			say(fmt::format("the host will not load Varnhollow: the game runs without it until you install {}",
				host_file_name(_game)));
			return exit_refused;
		}

		void file_has_version(bool has) { _file_has_version = has; }

	private:
		REL::Version _game;
		GameVersionFrom _from;
		bool _file_has_version = false;
	};

	// Where the file the game needs is looked for when none is given.
	struct Found
	{
		std::optional<fs::path> path;
		std::vector<fs::path> searched;
	};

	Found find_file(const Options& options, const REL::Version& game)
	{
		Found found;
		if (options.game_file) {
			found.searched.push_back(fs::absolute(*options.game_file).parent_path() / "Data" / "SFSE" / "Plugins");
		}
		std::error_code ec;
		const auto here = fs::current_path(ec);
		if (!ec && std::find(found.searched.begin(), found.searched.end(), here) == found.searched.end()) {
			found.searched.push_back(here);
		}
		std::vector<std::string> names{ host_file_name(game) };
		for (const auto& candidate : iddb::candidates(*options.loader, game)) {
			if (std::find(names.begin(), names.end(), candidate.name) == names.end()) {
				names.push_back(candidate.name);
			}
		}
		for (const auto& folder : found.searched) {
			for (const auto& name : names) {
				if (fs::exists(folder / name, ec)) {
					found.path = folder / name;
					return found;
				}
			}
		}
		return found;
	}

	int run(Options options)
	{
		// The game first: its version is the one the Address Library must be for.
		std::optional<REL::gamefile::Opened> game_file;
		if (options.game_file) {
			const auto& path = *options.game_file;
			std::string cause;
			const auto input = InputFile::open(path, cause);
			if (!input) {
				return refuse_game(path, cause);
			}
			game_file = REL::gamefile::open({ input->size, [input](std::uint64_t offset, std::span<std::uint8_t> out) {
												 return input->read(offset, out);
											 } });
			if (game_file->problem != REL::gamefile::Problem::none) {
				return refuse_game(path, game_file->problem == REL::gamefile::Problem::unreadable ?
				                             fmt::format("the file cannot be read: {}", input->error) :
				                             game_file->cause);
			}
			if (options.game_from == GameVersionFrom::command_line && options.game != game_file->version) {
				fmt::print(stderr,
					"addrlib-check: --game-version {} is not the version of {}: its version resource says {}. Give one "
					"of them.\n",
					options.game.string(), display(path), game_file->version.string());
				return exit_usage;
			}
			options.game = game_file->version;
			options.game_from = GameVersionFrom::executable;
			fmt::print("Game:    {} (version {}, from its version resource)\n", display(path), options.game.string());
		}

		// The host's rules hold for SFSE, the script extender that loads Varnhollow, and its
		// file formats (format 0 is another script extender's).
		const bool sfse = options.loader->code == iddb::loader_sfse && !options.format0;
		if (!options.file) {
			const auto found = find_file(options, options.game);
			if (!found.path) {
				std::vector<std::string> folders;
				for (const auto& folder : found.searched) {
					folders.push_back(display(folder));
				}
				fmt::print("File:    none: no {} in {}\n", host_file_name(options.game), fmt::join(folders, ", nor in "));
				return Verdicts(options.game, options.game_from).host_refuses();
			}
			options.file = *found.path;
			fmt::print("File:    {} (found in {})\n", display(*options.file), display(options.file->parent_path()));
		} else {
			fmt::print("File:    {}\n", display(*options.file));
		}
		const fs::path& file = *options.file;

		const std::string name = display(file.filename());
		const auto named_for = [&](const REL::Version& version) {
			const auto wanted = iddb::candidates(*options.loader, version);
			const auto named = std::find_if(wanted.begin(), wanted.end(), [&](const auto& c) { return c.name == name; });
			return named == wanted.end() ? std::nullopt : std::optional(*named);
		};
		const bool format0 = options.format0 || (named_for(options.game) && named_for(options.game)->format0);

		std::string cause;
		bool held = false;
		const auto input = InputFile::open(file, cause, &held);
		if (!input) {
			// The host finds no file where none is; one that is there but held open it finds,
			// and the plugin then cannot read it.
			Verdicts verdicts(options.game, options.game_from);
			if (sfse && !held) {
				fmt::print(stderr, "The file cannot be used: {}.\n", cause);
				return verdicts.host_refuses();
			}
			const auto error = held ? iddb::Error::held_open : iddb::Error::read_failed;
			refuse(error, cause, file, 0, options.game, {},
				held ? "Close that program, then run the check (and the game) again." : std::string());
			const auto text = iddb::report(error, { .path = display(file) });
			verdicts.say("the game would stop as Varnhollow loads: " + text.substr(0, text.find('\n')));
			return exit_refused;
		}

		auto decoded = decode_file(*input, format0, options.game);
		if (!decoded && decoded.error == iddb::Error::version_mismatch && options.game_from == GameVersionFrom::plugin) {
			// Without the game, the file is judged for a game of its own version.
			options.game = decoded.value.version;
			decoded = decode_file(*input, format0, options.game);
		}
		const REL::Version& game = options.game;
		Verdicts verdicts(game, options.game_from);
		verdicts.file_has_version(iddb::is_supported_format(decoded.value.format) && decoded.value.version == game);
		// The host looks for one name only; under any other it does not load Varnhollow,
		// whatever the file holds.
		const bool host_finds_it = !sfse || name == host_file_name(game);

		if (!decoded) {
			if (decoded.error == iddb::Error::version_mismatch) {
				refuse(decoded.error, {}, file, decoded.value.format, game, decoded.value.version,
					mismatch_line(decoded.value.version, game, options.game_from, *options.loader));
				if (!host_finds_it) {
					return verdicts.host_refuses();
				}
				verdicts.say(fmt::format("the game would stop as Varnhollow loads: the Address Library file is for game "
										 "version {}, the game is {}",
					decoded.value.version.string(), game.string()));
				return exit_refused;
			}
			refuse(decoded.error, decoded.reason, file, decoded.value.format, game, decoded.value.version);
			if (!host_finds_it) {
				return verdicts.host_refuses();
			}
			const auto text = iddb::report(decoded.error,
				{ .path = display(file), .format = decoded.value.format, .expected = game, .actual = decoded.value.version });
			verdicts.say("the game would stop as Varnhollow loads: " + text.substr(0, text.find('\n')));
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

		if (!host_finds_it) {
			fmt::print("Note:    the host looks for {} in the game's Data/SFSE/Plugins folder; under any other name it "
					   "does not load Varnhollow, and the game runs without it\n",
				host_file_name(game));
		} else if (!named_for(game)) {
			std::string names;
			for (const auto& c : iddb::candidates(*options.loader, game)) {
				names += names.empty() ? c.name : ", then " + c.name;
			}
			fmt::print("Note:    the plugin looks for {} beside its DLL; under any other name it is not found and "
					   "the plugin stops with:\n{}\n",
				names, iddb::report(iddb::Error::no_file, iddb::ReportFields<char>{ .loader = options.loader->name }));
		}

		// With the game: its checks, then the verdict; a failed read of the game's bytes
		// makes every answer since then worthless. A file the host does not find leaves
		// the game without Varnhollow, whatever the checks say.
		const auto with_game = [&](int status, const std::string& without_game) {
			if (!game_file) {
				if (!host_finds_it) {
					return verdicts.host_refuses();
				}
				verdicts.say(without_game);
				return status;
			}
			const auto checked = check_game(*game_file->image, db, game, options.verbose);
			if (*game_file->read_failed) {
				return refuse_game(*options.game_file, "the file cannot be read (a read failed during the checks)");
			}
			if (!host_finds_it) {
				return verdicts.host_refuses();
			}
			verdicts.say(checked.verdict);
			return std::max(status, checked.exit);
		};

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
			return with_game(exit_ok, "all features install, as far as the Address Library tells (--game checks the "
			                          "game's code as well)");
		}

		if (db.claimed_count == 0) {
			// Every lookup finds the table empty, whichever feature asks.
			fmt::print("Missing: {} of the {} IDs that Varnhollow uses: the file holds no entries\n", missing.size(),
				distinct);
			fmt::print("The plugin would stop with:\n{}\n{}\n", iddb::message_format(iddb::Error::not_loaded),
				advice(iddb::Error::not_loaded, game));
			return with_game(exit_missing, "the game would stop: the Address Library file holds no entries");
		}
		fmt::print("Missing: {} of the {} IDs that Varnhollow uses\n", missing.size(), distinct);
		std::vector<std::string> needing;
		for (const Missing& m : missing) {
			std::string features;
			for (const Use* use : m.uses) {
				if (features.find(use->feature) == std::string::npos) {
					features += features.empty() ? "" : ", ";
					features += use->feature;
				}
				if (std::find(needing.begin(), needing.end(), use->feature) == needing.end()) {
					needing.push_back(std::string(use->feature));
				}
			}
			fmt::print("  ID {} ({}), needed by {}\n", m.id, m.uses.front()->what, features);
		}
		fmt::print("With those features on, the plugin would stop with:\n{}\n",
			iddb::report(iddb::Error::not_found, iddb::ReportFields<char>{ .expected = game, .id = missing.front().id }));
		fmt::print("Switch them off in Varnhollow_Custom.ini, or install the Address Library for game version {}.\n",
			game.string());
		return with_game(exit_missing,
			fmt::format("the game would stop: ID {} is missing, with {} on", missing.front().id, fmt::join(needing, ", ")));
	}

	int main_with(const std::vector<std::string>& args)
	{
		CLI::App app("Checks that the Address Library file FILE resolves every ID that Varnhollow uses.",
			"addrlib-check");
		app.formatter(std::make_shared<Usage>());
		app.footer("Exit status: 0 every ID resolves (and, with --game, every feature installs), 1 IDs are missing\n"
				   "(or features would be skipped), 2 a file is refused (or the host would not load Varnhollow\n"
				   "with it), 64 bad command line.");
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
		// Run from the game's folder with nothing said: the game there is the one to check.
		if (!options.file && !options.game_file) {
			std::error_code ec;
			if (!fs::is_regular_file("Starfield.exe", ec)) {
				fmt::print(stderr, "addrlib-check: give the Address Library FILE to check, or --game with your "
								   "Starfield.exe to find the file your game needs\n\n{}",
					app.help());
				return exit_usage;
			}
			options.game_file = fs::path("Starfield.exe");
		}
		try {
			return run(options);
		} catch (const std::exception& error) {
			std::fflush(stdout);
			fmt::print(stderr, "addrlib-check: the check stopped: {}\n", error.what());
		} catch (...) {
			std::fflush(stdout);
			fmt::print(stderr, "addrlib-check: the check stopped on an unknown error\n");
		}
		verdict("not checked: the check stopped on an error");
		return exit_refused;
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

namespace
{
	bool held_by_another_program()
	{
		const DWORD error = ::GetLastError();
		return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
	}
}
#else
namespace
{
	bool held_by_another_program()
	{
		return false;
	}
}

int main(int argc, char** argv)
{
	return main_with(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
