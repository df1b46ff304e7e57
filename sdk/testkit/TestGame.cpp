// Varnhollow test kit: a stand-in Starfield for mod authors. It carries the game's version
// resource (1.15.216.0) and the form classes whose editor-ID slots Varnhollow hooks, and
// it plays SFSE for two plugins: Varnhollow.dll and the author's plugin named on the
// command line. Both are checked and loaded as SFSE loads plugins, each gets its
// SFSEPlugin_Load, then their listeners get the host's messages in the host's order,
// with the game loading its forms in between; what the author's plugin asked of
// Varnhollow, and the answers, are reported.
//
//     VarnhollowTestGame [options] PLUGIN.dll        (--help for the options)
//
// The game runs in a child process of this program, as every start of the game loads each
// plugin once: the parent gives up on a child that does not finish in time and tells a
// crash from a refusal. A failure is one line and a non-zero exit code.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include <windows.h>

#include <shellapi.h>
#include <shlobj.h>

#include "FormList.h"
#include "FormTables.h"
#include "Host.h"
#include "NamedForms.h"
#include "Recorder.h"
#include "Scenario.h"

namespace
{
	namespace fs = std::filesystem;

	// The exit codes, as the read-me lists them.
	enum Exit : int
	{
		// The child sends its code inside the "@verdict" line and `run` returns that same number
		// from the parent. `crashed` and `hung` are the parent's own findings and are in no
		// verdict.
		ran = 0,
		// Also the code for a forms file or a Varnhollow.dll that is not there, which the child
		// finds out.
		usage = 1,
		not_a_plugin = 2,
		did_not_load = 3,
		crashed = 4,
		hung = 5,
		// Covers a Varnhollow.dll that did not load, a C++ exception caught in the scenario, and a
		// child that ended without any verdict.
		game_ended = 6,
	};

	// The default timeout and the exit codes are written out here by hand: keep them in step with
	// `Options::timeout_seconds` and `Exit`.
	constexpr const char* usage_text =
		"Usage: VarnhollowTestGame [OPTIONS] PLUGIN.dll\n"
		"\n"
		"A stand-in Starfield 1.15.216.0 that loads Varnhollow.dll and your SFSE plugin as\n"
		"SFSE does, sends SFSE's messages, loads a few forms with editor IDs and reports what\n"
		"your plugin asked Varnhollow and what it was answered.\n"
		"\n"
		"Options:\n"
		"  --forms FILE          also load the forms of FILE: a FormID and an editor ID a line\n"
		"  --cache-off           start Varnhollow with bCacheEditorIDs = false\n"
		"  --without-varnhollow  run the game without Varnhollow\n"
		"  --varnhollow DLL      the Varnhollow.dll to load (default: the one beside this program)\n"
		"  --timeout SECONDS     give up on a game that has not finished (default 60)\n"
		"  --help                this text\n"
		"\n"
		"Exit codes: 0 the game ran; 1 bad command line or forms file; 2 not an SFSE plugin, or\n"
		"one SFSE would not load; 3 it failed to load, or its SFSEPlugin_Load returned false;\n"
		"4 it crashed; 5 it did not finish in time; 6 the game ended otherwise.\n";

	using vh::test::utf8_text;

	struct Options
	{
		// Empty until a plugin has been named; `parse_options` uses that to notice a missing or a
		// second one.
		fs::path plugin;
		std::optional<fs::path> forms;
		fs::path varnhollow;
		bool cache_off = false;
		bool without_varnhollow = false;
		unsigned timeout_seconds = 60;
		bool help = false;
	};

	// The options of a command line, or what is wrong with it.
	std::variant<Options, std::string> parse_options(const std::vector<std::wstring>& args)
	{
		// Runs twice for each game, on the same arguments: in the parent before the child is
		// started, and in the child on what `split` gives back.
		Options options;
		options.varnhollow = vh::test::bin_dir() / L"Varnhollow.dll";
		for (std::size_t i = 0; i < args.size(); ++i) {
			const std::wstring& arg = args[i];
			// Takes the argument after the current one and moves `i` on to it, so the loop does
			// not read it again as an option or a plugin. With `--timeout 5 my.dll`, `i` goes from
			// 0 to 1 here and the loop goes on at `my.dll`. An option that comes last has no
			// value.
			const auto value = [&]() -> std::optional<std::wstring> {
				if (i + 1 >= args.size()) {
					return std::nullopt;
				}
				return args[++i];
			};
			if (arg == L"--help" || arg == L"-h" || arg == L"/?") {
				options.help = true;
			} else if (arg == L"--cache-off") {
				options.cache_off = true;
			} else if (arg == L"--without-varnhollow") {
				options.without_varnhollow = true;
			} else if (arg == L"--forms" || arg == L"--varnhollow" || arg == L"--timeout") {
				const auto given = value();
				if (!given) {
					return utf8_text(arg) + " needs a value";
				}
				if (arg == L"--forms") {
					options.forms = fs::absolute(*given);
				} else if (arg == L"--varnhollow") {
					options.varnhollow = fs::absolute(*given);
				} else {
					wchar_t* end = nullptr;
					const unsigned long seconds = std::wcstoul(given->c_str(), &end, 10);
					// `end` stops at the first character that is no digit, so `60s` is refused at
					// the `s`. A number too large for the type comes back as its greatest value
					// and fails the upper limit. Zero is refused as well, as it would leave the
					// game no time at all.
					if (given->empty() || *end != L'\0' || seconds == 0 || seconds > 3600) {
						return "--timeout takes a number of seconds from 1 to 3600, not " + utf8_text(*given);
					}
					options.timeout_seconds = static_cast<unsigned>(seconds);
				}
			} else if (arg.starts_with(L"--")) {
				return "unknown option " + utf8_text(arg);
			} else if (!options.plugin.empty()) {
				return "one plugin at a time: " + utf8_text(options.plugin.filename().wstring()) + " and " + utf8_text(arg);
			} else {
				options.plugin = fs::absolute(arg);
			}
		}
		// `--help` alone needs no plugin, but a wrong option beside it is still reported, since
		// the loop has returned by then.
		if (!options.help && options.plugin.empty()) {
			return "name the plugin DLL to load";
		}
		return options;
	}

	std::vector<std::wstring> command_line_arguments()
	{
		int count = 0;
		// The wide command line is read again because `main` gets its arguments in the narrow code
		// page, which cannot hold every file name. The loop starts at 1 to leave out the program's
		// own name. If the call fails, the list stays empty and the user is asked to name a
		// plugin.
		LPWSTR* args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
		std::vector<std::wstring> out;
		for (int i = 1; args != nullptr && i < count; ++i) {
			out.emplace_back(args[i]);
		}
		if (args != nullptr) {
			::LocalFree(args);
		}
		return out;
	}

	// The child's arguments travel as one, split by tabs: no file name holds a tab.
	std::wstring joined(const std::vector<std::wstring>& args)
	{
		std::wstring out;
		for (const auto& arg : args) {
			out += (out.empty() ? L"" : L"\t") + arg;
		}
		return out;
	}

	std::vector<std::wstring> split(const std::wstring& text)
	{
		std::vector<std::wstring> out;
		std::size_t at = 0;
		// The reverse of `joined`: `a<TAB>b` gives `a`, then `at` is 2 and the rest, `b`, ends the
		// loop. Empty text gives no arguments rather than one empty one. The `<=` matters for text
		// that ends in a tab: `at` then equals the size, and one last empty argument is added.
		while (at <= text.size() && !text.empty()) {
			const auto tab = text.find(L'\t', at);
			out.push_back(text.substr(at, tab == std::wstring::npos ? std::wstring::npos : tab - at));
			if (tab == std::wstring::npos) {
				break;
			}
			at = tab + 1;
		}
		return out;
	}

	// --- The child: the game itself -------------------------------------------------

	// Lines for the parent: "@step ...", "@crash ...", "@verdict <code>\t<line>".
	void tell(std::string_view kind, std::string_view text)
	{
		// The lengths are passed along because a string_view need not end in a zero.
		std::fprintf(
			stdout, "@%.*s %.*s\n", static_cast<int>(kind.size()), kind.data(), static_cast<int>(text.size()), text.data());
		// Each line is flushed at once: `TerminateProcess` in the crash handler, or the parent
		// giving up, would lose whatever was still in the buffer, and with it the last step
		// reached.
		std::fflush(stdout);
	}

	void step(const std::string& text)
	{
		// One call sets both views of the step: the recorder's, which marks the notes, and the
		// parent's, which names the place of a crash or a hang. Call this before the work it
		// describes, never after.
		testkit::set_step(text);
		tell("step", text);
	}

	void verdict(Exit code, const std::string& line)
	{
		// The tab parts code and text; `run` cuts at the first one. Sending a verdict does not end
		// the game, so `play` returns right after each failure.
		tell("verdict", fmt::format("{}\t{}", static_cast<int>(code), line));
	}

	void say(const std::string& line)
	{
		std::fprintf(stdout, "%s\n", line.c_str());
		std::fflush(stdout);
	}

	// A crash anywhere in the game names the exception and the module it came from, then
	// ends the process: left to Wine or Windows, it could start a debugger and wait.
	LONG WINAPI report_crash(EXCEPTION_POINTERS* exception)
	{
		const auto& record = *exception->ExceptionRecord;
		HMODULE module = nullptr;
		// Stays as it is when the address lies in no loaded module, as after a call through a null
		// function pointer.
		std::string where = "no module";
		if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
				static_cast<LPCWSTR>(record.ExceptionAddress), &module)) {
			wchar_t path[MAX_PATH];
			const DWORD length = ::GetModuleFileNameW(module, path, MAX_PATH);
			where = utf8_text(fs::path(std::wstring(path, length)).filename().wstring());
		}
		tell("crash", fmt::format("{:08X}\t{}", static_cast<unsigned long>(record.ExceptionCode), where));
		::TerminateProcess(::GetCurrentProcess(), 0xC0DE);
		// Not reached, as the process has ended itself; the signature needs a value.
		return EXCEPTION_EXECUTE_HANDLER;
	}

	std::string plugin_identity(const SFSE::PluginVersionData& record)
	{
		// Both texts are read up to 256 characters at most, so one without a closing zero cannot
		// run on past that.
		const auto version = SFSE::unpack_version(record.pluginVersion);
		std::string text = fmt::format("{} {}.{}.{}.{}", std::string(record.pluginName, strnlen(record.pluginName, 256)),
			version.major, version.minor, version.patch, version.build);
		const std::string author(record.author, strnlen(record.author, 256));
		return author.empty() ? text : text + " by " + author;
	}

	// Varnhollow's log goes to the game folder's own Documents, not the user's, whose
	// Varnhollow.log belongs to the real game.
	fs::path& kit_documents()
	{
		// Shared by `play`, which sets it before Varnhollow's imports are redirected, and
		// `documents_in_game_folder`, which is handed over as a plain function pointer and so
		// cannot capture the folder.
		static fs::path folder;
		return folder;
	}

	// Takes the place of `SHGetKnownFolderPath` in Varnhollow.dll's imports alone; the call below,
	// for any other folder, is made through this program's own import and reaches the real
	// function.
	HRESULT WINAPI documents_in_game_folder(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, PWSTR* path)
	{
		if (!IsEqualGUID(id, FOLDERID_Documents)) {
			return ::SHGetKnownFolderPath(id, flags, token, path);
		}
		const std::wstring& folder = kit_documents().native();
		// The size counts the closing zero: a path of 10 characters takes 22 bytes. The memory
		// comes from `CoTaskMemAlloc` because callers of the real function free its result with
		// `CoTaskMemFree`.
		const auto bytes = (folder.size() + 1) * sizeof(wchar_t);
		*path = static_cast<PWSTR>(::CoTaskMemAlloc(bytes));
		if (*path == nullptr) {
			return E_OUTOFMEMORY;
		}
		std::memcpy(*path, folder.c_str(), bytes);
		return S_OK;
	}

	// Not an x86-64 DLL at all, or one without the host's record?
	std::string why_not_a_plugin(const fs::path& dll)
	{
		const std::string bytes = vh::test::read_file(dll).substr(0, 4096);
		// Reads a little-endian number of up to four bytes. A place outside the bytes read gives
		// 0, so a short or damaged file fails the comparisons below instead of being read past its
		// end.
		const auto at = [&bytes](std::size_t offset, std::size_t size) -> std::uint32_t {
			std::uint32_t value = 0;
			if (offset + size <= bytes.size()) {
				std::memcpy(&value, bytes.data() + offset, size);
			}
			return value;
		};
		const std::uint32_t header = at(0x3C, 4);
		const bool image = bytes.size() >= 0x40 && bytes.compare(0, 2, "MZ") == 0 && at(header, 4) == 0x00004550;
		// The machine type lies 4 bytes after the start of the header and the characteristics 22
		// bytes after it. The DLL flag is tested too, so a 64-bit program renamed to .dll gets
		// this answer.
		if (!image || at(header + 4, 2) != IMAGE_FILE_MACHINE_AMD64 || (at(header + 22, 2) & IMAGE_FILE_DLL) == 0) {
			return "it is not a Windows x86-64 DLL";
		}
		return "it exports no SFSEPlugin_Version";
	}

	std::string error_text(unsigned long error)
	{
		wchar_t* text = nullptr;
		::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
			error, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
		std::string out = text != nullptr ? utf8_text(text) : "";
		::LocalFree(text);
		// System messages end in a full stop and a line break, which would split the one-line
		// verdict. Error 126 becomes "error 126: The specified module could not be found". An
		// error the system has no text for is shown by its number alone.
		while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
			out.pop_back();
		}
		return out.empty() ? fmt::format("error {}", error) : fmt::format("error {}: {}", error, out);
	}

	// Indexed by the message's type, 0 to 3: a further message needs its name here before it is
	// sent.
	constexpr const char* message_names[] = { "post-load", "post-post-load", "post-data-load", "post-post-data-load" };

	void play(const Options& options)
	{
		::SetUnhandledExceptionFilter(&report_crash);
		const std::string plugin_name = utf8_text(options.plugin.filename().wstring());

		// Everything the parent could not check without running the game.
		std::vector<testkit::ListedForm> listed;
		if (options.forms) {
			// With an error code the check answers false for a path that cannot be examined, where
			// the other overload would throw and the run would end as `game_ended`.
			std::error_code ec;
			if (!fs::is_regular_file(*options.forms, ec)) {
				return verdict(usage, fmt::format("{}: no such forms file", utf8_text(options.forms->wstring())));
			}
			auto parsed = testkit::parse_forms(vh::test::read_file(*options.forms));
			if (const auto* problem = std::get_if<std::string>(&parsed)) {
				return verdict(usage, fmt::format("{}: {}", utf8_text(options.forms->filename().wstring()), *problem));
			}
			listed = std::get<std::vector<testkit::ListedForm>>(std::move(parsed));
		}
		std::error_code ec;
		if (!fs::is_regular_file(options.plugin, ec)) {
			return verdict(not_a_plugin, fmt::format("{}: no such file", utf8_text(options.plugin.wstring())));
		}
		if (!options.without_varnhollow && !fs::is_regular_file(options.varnhollow, ec)) {
			return verdict(usage,
				fmt::format("{}: no such file (name Varnhollow.dll with --varnhollow, or run --without-varnhollow)",
					utf8_text(options.varnhollow.wstring())));
		}

		vh::test::HostOptions host_options;
		host_options.game_dir = vh::test::fresh_dir(L"vh-testkit");
		if (options.without_varnhollow) {
			host_options.plugin.clear();   // no Varnhollow.dll in the game folder at all
		} else {
			host_options.plugin_source = options.varnhollow;
		}
		if (options.cache_off) {
			host_options.custom_ini = "[Fixes]\r\nbCacheEditorIDs = false\r\n";
		}
		vh::test::StandInHost host(host_options);
		kit_documents() = host.game_dir() / L"Documents";
		fs::create_directories(kit_documents());
		say(fmt::format("Varnhollow test kit: a stand-in Starfield 1.15.216.0, with SFSE's part played for {}{}.",
			options.without_varnhollow ? "" : "Varnhollow.dll and ", plugin_name));
		say(fmt::format("Game folder: {}", utf8_text(host.game_dir().wstring())));

		HMODULE varnhollow = nullptr;
		std::map<SFSE::PluginHandle, std::string> names;
		if (!options.without_varnhollow) {
			step("loading Varnhollow.dll");
			if (!host.load_library()) {
				// The host's own reason comes first; the system's last error is used only when the
				// host has logged nothing.
				const std::string why = host.host_log.empty() ? error_text(::GetLastError()) : host.host_log.back();
				return verdict(game_ended, "Varnhollow.dll did not load: " + why);
			}
			varnhollow = host.module();
			// The module must be loaded before its imports can be changed, and the change must
			// come before its SFSEPlugin_Load, so that a look-up of Documents made from there on
			// gets the kit's folder.
			vh::test::redirect_import(
				varnhollow, "shell32.dll", "SHGetKnownFolderPath", reinterpret_cast<void*>(&documents_in_game_folder));
			step("Varnhollow.dll's SFSEPlugin_Load");
			const bool started = host.load();
			say(fmt::format("Varnhollow.dll: {}, SFSEPlugin_Load returned {}", plugin_identity(*host.file_record), started));
			names[host.options().plugin_handle] = "Varnhollow.dll";
		}

		// The author's plugin: the host's checks, its DllMain, then its SFSEPlugin_Load.
		step(fmt::format("loading {} (its DllMain)", plugin_name));
		const auto other = host.load_other_library(options.plugin);
		// Read from the file, so there can be a record even when the plugin was refused: that
		// tells a file that is no SFSE plugin from a plugin that SFSE turns down.
		const auto record = vh::test::read_version_record(other.path);
		if (other.refused) {
			if (!record) {
				return verdict(
					not_a_plugin, fmt::format("{} is not an SFSE plugin: {}", plugin_name, why_not_a_plugin(other.path)));
			}
			// The host's line begins with the file's name.
			const std::string why =
				other.refused->starts_with(plugin_name + ": ") ? other.refused->substr(plugin_name.size() + 2) : *other.refused;
			return verdict(not_a_plugin, fmt::format("SFSE would not load {}: {}", plugin_name, why));
		}
		if (other.module == nullptr) {
			return verdict(
				did_not_load, fmt::format("{} failed to load: LoadLibrary {}", plugin_name, error_text(other.load_error)));
		}
		names[other.handle] = plugin_name;
		// Placed between loading and SFSEPlugin_Load: the imports exist only once the module is
		// loaded, and the questions asked in SFSEPlugin_Load are to be noted. Look-ups the plugin
		// made in its DllMain have passed by then and are not in the notes.
		testkit::record_calls(other.module, varnhollow);
		step(fmt::format("{}'s SFSEPlugin_Load", plugin_name));
		const auto started = host.start(other);
		// Two different failures: an empty result means there is no such export, while a result
		// holding false means the function ran and declined.
		if (!started) {
			return verdict(not_a_plugin, fmt::format("{} is not an SFSE plugin: it exports no SFSEPlugin_Load", plugin_name));
		}
		say(fmt::format("{}: {}, SFSEPlugin_Load returned {}", plugin_name, plugin_identity(*record), *started));
		if (!*started) {
			return verdict(did_not_load, fmt::format("{}'s SFSEPlugin_Load returned false: SFSE unloads it", plugin_name));
		}

		std::vector<std::string> reached;
		// Runs ahead of each listener, so that notes, a crash or a hang inside it are put down to
		// that plugin and message and not to the step before.
		host.before_listener = [&](SFSE::PluginHandle handle, std::uint32_t type) {
			const auto name = names.count(handle) != 0 ? names.at(handle) : fmt::format("plugin {}", handle);
			reached.push_back(name);
			step(fmt::format("{}'s listener for message {} ({})", name, type, message_names[type]));
		};
		const auto send = [&](std::uint32_t type) {
			reached.clear();
			host.send(type);
			say(fmt::format("Message {} ({}) sent to: {}", type, message_names[type],
				reached.empty() ? std::string("no listener") : fmt::format("{}", fmt::join(reached, ", "))));
		};
		// The first two messages go out before any form exists, the last two after all forms are
		// loaded. A plugin that asks for an editor ID during messages 0 or 1 therefore asks before
		// the game has set any.
		send(0);
		send(1);

		// The game loads its data files: each form gets its editor ID through the set slot
		// of its class, hooked by Varnhollow when its cache is on.
		step("the game loading its forms");
		std::vector<std::unique_ptr<vh::test::StandInForm>> forms;
		std::vector<std::string> shown;
		const auto load_form = [&](std::uint32_t id, const char* editor_id, std::string_view from) {
			// The form is kept until `play` returns, at an address that does not change as the
			// list grows, because the hooked function is given a pointer to it.
			forms.push_back(std::make_unique<vh::test::StandInForm>(id));
			// Deals the forms out over the tables in turn. The form is already in the list, so the
			// first one uses table 1 and the turn later comes round to table 0.
			vh::test::form_tables::call_set(forms.size() % vh::test::form_table_count, forms.back().get(), editor_id);
			shown.push_back(fmt::format("  {:08X} {} ({})", id, editor_id, from));
		};
		for (const auto& form : vh::test::demo_forms) {
			load_form(form.formID, form.editorID, "the demo's");
		}
		const std::string forms_name = options.forms ? utf8_text(options.forms->filename().wstring()) : "";
		for (const auto& form : listed) {
			load_form(form.formID, form.editorID.c_str(), forms_name);
		}
		say(fmt::format("The game loaded {} form{} with editor IDs:", forms.size(), forms.size() == 1 ? "" : "s"));
		for (const auto& line : shown) {
			say(line);
		}
		send(2);
		send(3);

		const auto notes = testkit::notes();
		say(fmt::format("What {} asked Varnhollow, and the answers ({}):", plugin_name, notes.size()));
		for (std::size_t i = 0; i < notes.size(); ++i) {
			// A heading is printed where the step changes, not once for each step: notes from
			// steps A, A, B, A get three headings, which keeps the order of the questions.
			if (i == 0 || notes[i].step != notes[i - 1].step) {
				say(fmt::format("  in {}:", notes[i].step));
			}
			say("    " + notes[i].text);
		}
		if (notes.empty()) {
			say("  nothing");
		}
		if (varnhollow != nullptr) {
			const auto log = kit_documents() / L"My Games" / L"Starfield" / L"SFSE" / L"Logs" / L"Varnhollow.log";
			say(fmt::format("Varnhollow's log ({}):", utf8_text(log.wstring())));
			for (const auto& line : vh::test::text_lines(vh::test::read_file(log))) {
				say("  " + line);
			}
		}
		// Set before the verdict so that a crash while `play`'s objects are being destroyed, the
		// host among them, is reported under this step.
		step("the game shutting down");
		verdict(ran,
			fmt::format("{} ran through the game's start and asked {} question{}.", plugin_name, notes.size(),
				notes.size() == 1 ? "" : "s"));
	}

	// --- The parent: runs the game and says how it went -----------------------------

	std::string exception_name(unsigned long code)
	{
		switch (code) {
		case 0xC0000005:
			return "access violation";
		case 0xC00000FD:
			return "stack overflow";
		case 0xC0000094:
			return "integer division by zero";
		case 0xC000001D:
			return "illegal instruction";
		case 0x80000003:
			return "breakpoint";
		case 0xC0000409:
			return "stack buffer overrun";
		case 0xE06D7363:
			return "C++ exception";
		default:
			return "exception";
		}
	}

	int run(const Options& options, const std::vector<std::wstring>& args)
	{
		const std::string plugin_name = utf8_text(options.plugin.filename().wstring());
		wchar_t self[MAX_PATH * 4];
		const DWORD length = ::GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
		// The child gets the raw arguments, not the parsed options. The scenario's name must match
		// the one given to `VH_SCENARIO` below. At the limit of 3600 seconds the product is
		// 3,600,000 ms, well within range.
		const auto child = vh::test::run_scenario_as(
			fs::path(std::wstring(self, length)), "testkit", joined(args), options.timeout_seconds * 1000ul);

		std::vector<std::string> report;
		std::string last_step = "the game's start";
		std::optional<std::string> crash;
		std::optional<std::pair<int, std::string>> final_line;
		// Sorts the output by its marks; a later line of the same kind replaces an earlier one,
		// and unmarked lines make up the report.
		for (const auto& line : vh::test::text_lines(child.output)) {
			if (line.starts_with("@step ")) {
				last_step = line.substr(6);
			} else if (line.starts_with("@crash ")) {
				crash = line.substr(7);
			} else if (line.starts_with("@verdict ")) {
				const auto tab = line.find('\t');
				// The mark is 9 characters long: in `@verdict 3<TAB>text` the tab is at 10, so one
				// character, the 3, is the code.
				final_line = { std::atoi(line.substr(9, tab - 9).c_str()), line.substr(tab + 1) };
			} else {
				report.push_back(line);
			}
		}

		// The order of these checks counts. A game can send its verdict and then hang or crash
		// while shutting down, so the timeout and the crash are looked at before the verdict.
		if (child.timed_out) {
			std::printf("%s did not finish: the game was still in %s after %u s\n", plugin_name.c_str(), last_step.c_str(),
				options.timeout_seconds);
			return hung;
		}
		if (crash) {
			const auto tab = crash->find('\t');
			const unsigned long code = std::strtoul(crash->substr(0, tab).c_str(), nullptr, 16);
			std::printf("%s crashed in %s: exception 0x%08lX (%s) in %s\n", plugin_name.c_str(), last_step.c_str(), code,
				exception_name(code).c_str(), crash->substr(tab + 1).c_str());
			return crashed;
		}
		// Neither a crash nor a verdict: the process ended on its own, as when something in it
		// calls `exit`. The text of message boxes is added as the likeliest clue, with line breaks
		// turned into spaces to keep it on one line.
		if (!final_line) {
			std::string line = fmt::format("The game ended with exit code {} in {}", child.exit_code, last_step);
			for (const auto& box : child.boxes) {
				auto text = utf8_text(box.text);
				for (auto& c : text) {
					c = c == '\n' || c == '\r' ? ' ' : c;
				}
				line += fmt::format("; a message box said \"{}\"", text);
			}
			std::printf("%s\n", line.c_str());
			return game_ended;
		}
		// On failure the report is dropped and the verdict's line stands alone.
		if (final_line->first != ran) {
			std::printf("%s\n", final_line->second.c_str());
			return final_line->first;
		}
		for (const auto& line : report) {
			std::printf("%s\n", line.c_str());
		}
		std::printf("%s\n", final_line->second.c_str());
		return ran;
	}
}

// The child's side: `main` gets here through `run_scenario_from_command_line`, with the tab-joined
// arguments in `argument`.
VH_SCENARIO(testkit)
{
	auto parsed = parse_options(split(argument));
	if (const auto* problem = std::get_if<std::string>(&parsed)) {
		return verdict(usage, *problem);
	}
	try {
		play(std::get<Options>(parsed));
	} catch (const std::exception& e) {
		// The recorder still holds the step that was under way when the exception was thrown.
		verdict(game_ended, fmt::format("The test kit failed in {}: {}", testkit::step(), e.what()));
	}
}

int main(int argc, char** argv)
{
	(void)argv;
	// This program is both parent and child. The child returns 0 however the game went, since its
	// result travels in the verdict line.
	if (vh::test::run_scenario_from_command_line(argc, nullptr)) {
		std::fflush(stdout);
		return 0;
	}
	const auto args = command_line_arguments();
	auto parsed = parse_options(args);
	if (const auto* problem = std::get_if<std::string>(&parsed)) {
		std::printf("%s (see --help)\n", problem->c_str());
		return usage;
	}
	const auto& options = std::get<Options>(parsed);
	if (options.help) {
		std::printf("%s", usage_text);
		return ran;
	}
	std::fflush(stdout);
	return run(options, args);
}
