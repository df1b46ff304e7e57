// addrlib-check: reads an Address Library file with the plugin's own decoder and tells
// whether Varnhollow can run with it: the file's format, game version and number of
// entries, then every Address Library ID the plugin uses that the file does not
// resolve, with the feature (INI key) that needs it.
//
// Exit status: 0 every ID resolves; 1 some IDs are missing; 2 the file is refused (the
// message is the one the plugin's fatal report would show); 64 bad command line.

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

#include <fmt/format.h>

#include "Game/Points.h"
#include "REL/IDDBFormat.h"
#include "REL/Version.h"

namespace
{
	namespace fs = std::filesystem;
	namespace iddb = REL::iddb;

	// The game version the plugin declares itself for.
	constexpr REL::Version plugin_game_version{ 1, 15, 216, 0 };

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

	std::vector<Use> plugin_uses()
	{
		std::vector<Use> uses;
		constexpr std::string_view cache = "bCacheEditorIDs";
		constexpr std::string_view jail = "bSkipJailOnPayFine";
		constexpr std::string_view grab = "bGrabWithoutStealing";
		constexpr std::string_view books = "bDontPickupReadBooks";
		constexpr std::string_view docking = "bDisableSpaceshipDockingIMOD";

		for (std::size_t i = 0; i < Game::EditorID::tables.size(); ++i) {
			uses.push_back({ Game::EditorID::tables[i], fmt::format("form-class virtual table {} of {}", i + 1,
				Game::EditorID::tables.size()), cache });
		}
		uses.push_back({ Game::HostString::make, "function: make a game string", cache });
		uses.push_back({ Game::HostString::release, "function: release a game string", cache });

		uses.push_back({ Game::playerTable, "virtual table: fine payment (slot 330)", jail });
		uses.push_back({ Game::PayFine::directCall.function, "call site: fine payment by call", jail });
		uses.push_back({ Game::PayFine::tailJump.function, "jump site: fine payment by tail jump", jail });
		uses.push_back({ Game::PayFine::mayGoToJail, "function: may the payer go to jail", jail });

		uses.push_back({ Game::Grab::stealCheckCall.function, "call site: steal check of the grab routine", grab });

		uses.push_back({ Game::playerTable, "virtual table: pick-up (slot 346)", books });
		uses.push_back({ Game::PickUp::isQuestItem, "function: book exemption query", books });
		uses.push_back({ Game::PickUp::lock, "function: lock an attached record", books });
		uses.push_back({ Game::PickUp::unlock, "function: unlock an attached record", books });
		uses.push_back({ Game::PickUp::valueQuery, "function: reference value query", books });
		uses.push_back({ Game::PickUp::releaseForm, "function: release a form pointer", books });

		uses.push_back({ Game::Docking::modifierCall.function, "call site: docking image-space modifier", docking });
		return uses;
	}

	// Paths are printed as UTF-8 on every platform.
	std::string display(const fs::path& path)
	{
		const auto text = path.u8string();
		return std::string(text.begin(), text.end());
	}

	// The plugin's fatal-report text for a refused file.
	std::string refusal(iddb::Error error, const fs::path& path, std::int32_t format, const REL::Version& actual)
	{
		const auto message = fmt::runtime(iddb::message_format(error));
		switch (error) {
		case iddb::Error::unsupported_format:
			return fmt::format(message, format);
		case iddb::Error::version_mismatch:
			return fmt::format(message, plugin_game_version.string(), actual.string());
		default:
			return fmt::format(message, display(path));
		}
	}

	// The version a packed or direct file's header carries, for the mismatch report.
	REL::Version header_version(std::span<const std::uint8_t> file)
	{
		iddb::ByteReader reader(file);
		const auto format = iddb::read_format(reader);
		if (!format) {
			return {};
		}
		if (format.value == 5) {
			const auto header = iddb::read_header_v5(reader);
			return iddb::file_version(header.value.version);
		}
		const auto header = iddb::read_header_v2(reader);
		return iddb::file_version(header.value.version);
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

	void usage(std::FILE* out)
	{
		std::fputs(
			"Usage: addrlib-check [options] FILE\n"
			"\n"
			"Checks that the Address Library file FILE resolves every ID that Varnhollow uses.\n"
			"\n"
			"Options:\n"
			"  --loader NAME        the script extender whose naming rules apply: SFSE (the\n"
			"                       default), F4SE or SKSE. Under F4SE a file named version-*.bin\n"
			"                       is format 0 (it has no format field); every other file is\n"
			"                       read by its format field (1, 2 or 5).\n"
			"  --f4se               the same as --loader F4SE\n"
			"  --format0            read FILE as format 0, whatever its name\n"
			"  --game-version V     the game version the file must be for (default 1.15.216.0)\n"
			"  -h, --help           this text\n"
			"\n"
			"Exit status: 0 every ID resolves, 1 IDs are missing, 2 the file is refused,\n"
			"64 bad command line.\n",
			out);
	}

	struct Options
	{
		fs::path file;
		std::string loader = "SFSE";
		bool format0 = false;
		REL::Version game = plugin_game_version;
	};

	std::optional<Options> parse(const std::vector<std::string>& args)
	{
		Options options;
		bool have_file = false;
		for (std::size_t i = 0; i < args.size(); ++i) {
			const std::string& arg = args[i];
			const bool has_value = i + 1 < args.size();
			if (arg == "-h" || arg == "--help") {
				usage(stdout);
				std::exit(exit_ok);
			} else if (arg == "--f4se") {
				options.loader = "F4SE";
			} else if (arg == "--format0") {
				options.format0 = true;
			} else if (arg == "--loader" && has_value) {
				options.loader = args[++i];
				if (options.loader != "SFSE" && options.loader != "F4SE" && options.loader != "SKSE") {
					fmt::print(stderr, "addrlib-check: unknown loader {} (SFSE, F4SE or SKSE)\n", options.loader);
					return std::nullopt;
				}
			} else if (arg == "--game-version" && has_value) {
				const auto version = REL::parse_product_version(std::string_view(args[++i]));
				if (!version) {
					fmt::print(stderr, "addrlib-check: {} is not a game version (like 1.15.216.0)\n", args[i]);
					return std::nullopt;
				}
				options.game = *version;
			} else if (!arg.empty() && arg[0] == '-' && arg != "-") {
				fmt::print(stderr, "addrlib-check: unknown option {}\n", arg);
				return std::nullopt;
			} else if (!have_file) {
				options.file = fs::path(std::u8string(arg.begin(), arg.end()));
				have_file = true;
			} else {
				fmt::print(stderr, "addrlib-check: only one file at a time\n");
				return std::nullopt;
			}
		}
		if (!have_file) {
			return std::nullopt;
		}
		return options;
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

	int run(const Options& options)
	{
		const std::string name = display(options.file.filename());
		// The plugin's own rule: only the F4SE loader's "version" prefix means format 0.
		const bool format0 = options.format0 || (options.loader == "F4SE" && name.starts_with("version-"));
		const REL::Version& game = options.game;

		fmt::print("File:    {}\n", display(options.file));
		const auto bytes = read_whole(options.file);
		if (!bytes) {
			std::fflush(stdout);
			fmt::print(stderr, "{}\n", refusal(iddb::Error::read_failed, options.file, 0, {}));
			return exit_refused;
		}

		const auto decoded = iddb::decode(*bytes, format0, game);
		if (!decoded) {
			std::fflush(stdout);
			fmt::print(stderr, "{}\n",
				refusal(decoded.error, options.file, decoded.value.format, header_version(*bytes)));
			return exit_refused;
		}
		const iddb::Database& db = decoded.value;

		fmt::print("Format:  {} ({})\n", db.format, format_name(db.format));
		if (db.format == 0) {
			fmt::print("Version: none in the file (format 0 carries its version in its name only)\n");
		} else {
			fmt::print("Version: {}\n", db.version.string());
		}
		const std::uint64_t held = db.format == 5 ? db.direct.size() : db.sorted.size();
		fmt::print("Entries: {}\n", db.claimed_count);
		if (held < db.claimed_count) {
			fmt::print("         the header claims {} but the file holds {}; the rest are not there\n",
				db.claimed_count, held);
		}

		const std::string expected = fmt::format("{}-{}.bin", options.loader == "F4SE" ? "version" : "versionlib",
			game.string('-'));
		if (name != expected && !(options.loader == "SKSE" && name == fmt::format("version-{}.bin", game.string('-')))) {
			fmt::print("Note:    the plugin looks for {} beside its DLL; under any other name it is not found\n",
				expected);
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
			return exit_ok;
		}

		if (db.claimed_count == 0) {
			fmt::print("The plugin would stop with:\n{}\n", iddb::message_format(iddb::Error::not_loaded));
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
			fmt::format(fmt::runtime(iddb::message_format(iddb::Error::not_found)), missing.front().id,
				game.string()));
		fmt::print("Switch them off in Varnhollow_Custom.ini, or install the Address Library for game version {}.\n",
			game.string());
		return exit_missing;
	}

	int main_with(const std::vector<std::string>& args)
	{
		const auto options = parse(args);
		if (!options) {
			usage(stderr);
			return exit_usage;
		}
		return run(*options);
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
