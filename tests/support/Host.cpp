/*
 * Plays the script extender's part for a plugin DLL under test. The constructor lays out a game
 * folder and fills the interface tables. The load functions then check the DLL's version record
 * before mapping its code, and load or start calls its entry point. The plugin calls back through
 * static functions that carry no context, so they find their host in current_host, which must be
 * set before plugin code runs. What the plugin asks for is recorded on the host, and its message
 * boxes land in one process-wide list. send later delivers messages to the listeners registered on
 * the way.
 */
#include "Host.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <psapi.h>
#include <winver.h>

#include "GameIds.h"
#include "Log.h"

namespace vh::test
{
	namespace
	{
		// The host that the static callbacks serve. Loading or starting a plugin sets it first, so
		// with several hosts alive the one that loaded or started last gets the calls. The
		// callbacks dereference it without a check.
		StandInHost* current_host = nullptr;

		// One list for the whole process, built on first use and never emptied here, so a second
		// host sees the boxes recorded under the first.
		std::vector<MessageBoxRecord>& boxes()
		{
			static std::vector<MessageBoxRecord> records;
			return records;
		}

		// Four hex digits per UTF-16 unit, so a tab or line break in a box's text cannot split the
		// tab-separated record: "A", tab, "B" becomes 004100090042.
		std::string hex_of(std::wstring_view text)
		{
			std::string out;
			char digits[8];
			for (const wchar_t c : text) {
				std::snprintf(digits, sizeof(digits), "%04X", static_cast<unsigned>(c));
				out += digits;
			}
			return out;
		}

		// In a child scenario the process may end right after the box, so each one is
		// also appended to the file the parent named.
		void record_box(MessageBoxRecord record)
		{
			// The last log line is taken at this moment, which ties the box to what had been
			// logged before it.
			if (const auto lines = log_lines(); !lines.empty()) {
				record.log_at_box = lines.back();
			}
			wchar_t file[MAX_PATH];
			// Zero means the variable is not set: the box is then kept in memory only.
			if (::GetEnvironmentVariableW(L"VH_BOX_FILE", file, MAX_PATH) > 0) {
				// Fields in order: A or W, caption flag, caption, text, type in decimal, log line.
				// An ANSI box with a null caption, the text "Hi" and type 0x10 starts as A, 0, an
				// empty field, 00480069, 16. The flag is what tells a null caption from an empty
				// one.
				const std::string line = std::string(record.wide ? "W" : "A") + "\t" + (record.has_caption ? "1" : "0") + "\t" +
					hex_of(record.caption) + "\t" + hex_of(record.text) + "\t" + std::to_string(record.type) + "\t" +
					hex_of(std::wstring(record.log_at_box.begin(), record.log_at_box.end())) + "\n";
				// Opened and closed for each box, so the line has left the stdio buffer before the
				// caller goes on.
				if (FILE* out = _wfopen(file, L"ab")) {
					std::fwrite(line.data(), 1, line.size(), out);
					std::fclose(out);
				}
			}
			boxes().push_back(std::move(record));
		}

		// Null gives an empty string. With a length of -1 the count includes the terminator: "Hi"
		// gives size 3, a string of 2, and the second call's terminator falls on the string's own.
		// Empty text gives size 1 and needs no second call.
		std::wstring widen(const char* text)
		{
			if (text == nullptr) {
				return {};
			}
			const int size = ::MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
			std::wstring wide(static_cast<std::size_t>(size > 0 ? size - 1 : 0), L'\0');
			if (size > 1) {
				::MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), size);
			}
			return wide;
		}

		// Answers OK at once, so nothing waits for a click. Whether a caption was passed is read
		// from the pointer, since widen turns null into an empty string.
		int WINAPI recorded_box_a(HWND, LPCSTR text, LPCSTR caption, UINT type)
		{
			record_box({ false, widen(text), widen(caption), caption != nullptr, type });
			return IDOK;
		}

		// The wide twin of recorded_box_a. Null text or caption becomes empty before a string is
		// built from it.
		int WINAPI recorded_box_w(HWND, LPCWSTR text, LPCWSTR caption, UINT type)
		{
			record_box({ true, text ? text : L"", caption ? caption : L"", caption != nullptr, type });
			return IDOK;
		}

		// A block of `size` bytes near (or, for the far pool, beyond reach of) the game's
		// code, like the host's branch pool.
		void* reserve_block(std::size_t size, bool far_away)
		{
			const auto base = reinterpret_cast<std::uintptr_t>(::GetModuleHandleW(nullptr));
			SYSTEM_INFO info;
			::GetSystemInfo(&info);
			const std::uintptr_t granularity = info.dwAllocationGranularity;
			// 0x400000000 is 16 GiB, past the 2 GiB a 32-bit relative jump can span; 0x1000000 is
			// 16 MiB, well within it.
			std::uintptr_t address = far_away ? base + 0x400000000ull : base + 0x1000000;
			// VirtualAlloc returns null where the address is taken, so the search moves up one
			// step at a time. With 64 KiB granularity, 4096 steps cover 256 MiB, which keeps the
			// near block within jump range.
			for (int attempt = 0; attempt < 4096; ++attempt, address += granularity) {
				// Rounds up, because VirtualAlloc would round a reservation address down: with
				// granularity 0x10000, 0x140012345 becomes 0x140020000. An aligned address stays
				// as it is.
				address = (address + granularity - 1) / granularity * granularity;
				if (void* block = ::VirtualAlloc(reinterpret_cast<void*>(address), size, MEM_RESERVE | MEM_COMMIT,
						PAGE_EXECUTE_READWRITE)) {
					return block;
				}
			}
			return nullptr;
		}
	}

	// MAX_PATH counts the terminator, so a path of 259 characters is the longest passed through
	// unchanged. One that already has the prefix is also left alone.
	std::filesystem::path long_path(const std::filesystem::path& path)
	{
		const auto& text = path.native();
		if (text.size() < MAX_PATH || text.starts_with(L"\\\\?\\")) {
			return path;
		}
		// No "/", "." or ".." may follow the prefix.
		auto full = std::filesystem::absolute(path).lexically_normal();
		full.make_preferred();
		return std::filesystem::path(L"\\\\?\\" + full.native());
	}

	// Reads the ProductVersion string of the running program itself. All zeros stand for "no
	// version", which refusal tests for.
	FileVersion running_game_version()
	{
		wchar_t path[MAX_PATH * 4];
		const DWORD length = ::GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
		const std::wstring file(path, length);
		DWORD ignored = 0;
		// The size is 0 when the program has no version resource, and the empty block then ends
		// the function before any query.
		std::vector<std::uint8_t> block(::GetFileVersionInfoSizeW(file.c_str(), &ignored));
		wchar_t* text = nullptr;
		UINT size = 0;
		FileVersion version{};
		if (block.empty() || !::GetFileVersionInfoW(file.c_str(), 0, static_cast<DWORD>(block.size()), block.data()) ||
			!::VerQueryValueW(block.data(), L"\\StringFileInfo\\040904B0\\ProductVersion", reinterpret_cast<void**>(&text), &size)) {
			return version;
		}
		std::wistringstream pieces{ std::wstring(text) };
		std::wstring piece;
		for (std::size_t i = 0; i < version.size() && std::getline(pieces, piece, L'.'); ++i) {
			version[i] = std::stoi(piece);
		}
		return version;
	}

	namespace
	{
		// The record in an image mapped at `base`: x86-64, and an export of that name.
		std::optional<SFSE::PluginVersionData> record_in_image(const std::uint8_t* base)
		{
			const auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
			const auto nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
			const auto& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
			// The file header sits at the same place in 32-bit and 64-bit images, but the data
			// directories do not, so the machine is tested before the directory's contents count.
			if (nt->FileHeader.Machine != IMAGE_FILE_MACHINE_AMD64 || directory.VirtualAddress == 0) {
				return std::nullopt;
			}
			// These are offsets from the image base. Adding them to `base` works only because the
			// sections are mapped at their virtual addresses, not laid out as in the file.
			const auto exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + directory.VirtualAddress);
			const auto names = reinterpret_cast<const std::uint32_t*>(base + exports->AddressOfNames);
			const auto ordinals = reinterpret_cast<const std::uint16_t*>(base + exports->AddressOfNameOrdinals);
			const auto functions = reinterpret_cast<const std::uint32_t*>(base + exports->AddressOfFunctions);
			for (std::uint32_t i = 0; i < exports->NumberOfNames; ++i) {
				if (std::strcmp(reinterpret_cast<const char*>(base + names[i]), "SFSEPlugin_Version") == 0) {
					SFSE::PluginVersionData record;
					// A name's position is not its function's position: if names[2] matches and
					// ordinals[2] is 5, the record is at functions[5]. It is copied out because
					// the callers unmap the image afterwards.
					std::memcpy(&record, base + functions[ordinals[i]], sizeof(record));
					return record;
				}
			}
			return std::nullopt;
		}

		// What LOAD_LIBRARY_AS_IMAGE_RESOURCE does, for paths Wine's loader will not take:
		// the file mapped as an image, never run.
		std::optional<SFSE::PluginVersionData> record_through_image_section(const std::filesystem::path& dll)
		{
			const HANDLE file = ::CreateFileW(long_path(dll).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
			if (file == INVALID_HANDLE_VALUE) {
				return std::nullopt;
			}
			std::optional<SFSE::PluginVersionData> record;
			// SEC_IMAGE makes the system place the sections at their virtual addresses, as
			// record_in_image needs; a plain mapping would keep the file's layout.
			if (const HANDLE section = ::CreateFileMappingW(file, nullptr, PAGE_READONLY | SEC_IMAGE, 0, 0, nullptr)) {
				if (const void* view = ::MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0)) {
					record = record_in_image(static_cast<const std::uint8_t*>(view));
					::UnmapViewOfFile(view);
				}
				::CloseHandle(section);
			}
			::CloseHandle(file);
			return record;
		}
	}

	// Reads the record without running any of the DLL's code, so a plugin can be refused before it
	// is loaded for real. Empty when the file cannot be mapped, is not x86-64 or lacks the export.
	std::optional<SFSE::PluginVersionData> read_version_record(const std::filesystem::path& dll)
	{
		const HMODULE mapped = ::LoadLibraryExW(dll.c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE);
		if (mapped == nullptr) {
			return record_through_image_section(dll);
		}
		// The low bits of the handle mark a resource mapping; the image starts below them.
		auto record = record_in_image(
			reinterpret_cast<const std::uint8_t*>(reinterpret_cast<std::uintptr_t>(mapped) & ~std::uintptr_t{ 3 }));
		::FreeLibrary(mapped);
		return record;
	}

	// All three conditions must hold. Address bits 0 or 2 and structure bits 0 or 3 count: 4 and 8
	// with reservedBreaking 0 pass, while an address value of 2 fails whatever the rest says.
	bool version_independent(const SFSE::PluginVersionData& record)
	{
		return (record.addressIndependence & (1u << 0 | 1u << 2)) != 0 &&
			(record.structureIndependence & (1u << 0 | 1u << 3)) != 0 && record.reservedBreaking == 0;
	}

	// A version-independent record fits any game; otherwise the game's version must be listed
	// exactly.
	bool compatible(const SFSE::PluginVersionData& record, FileVersion game)
	{
		if (version_independent(record)) {
			return true;
		}
		const std::uint32_t packed = static_cast<std::uint32_t>(game[0]) << 24 | static_cast<std::uint32_t>(game[1]) << 16 |
			static_cast<std::uint32_t>(game[2]) << 4 | static_cast<std::uint32_t>(game[3]);
		// A zero ends the list, so later entries are not read, and a game without a version, which
		// packs to 0, matches nothing.
		for (const auto version : record.compatibleVersions) {
			if (version == 0) {
				break;
			}
			if (version == packed) {
				return true;
			}
		}
		return false;
	}

	std::filesystem::path bin_dir()
	{
		wchar_t path[MAX_PATH * 4];
		const DWORD length = ::GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
		return std::filesystem::path(std::wstring(path, length)).parent_path();
	}

	// create_directories returns true only when it made the folder, so one left by an earlier run
	// is passed over for the next number. The process ID keeps parallel processes apart, the
	// atomic counter threads within one.
	std::filesystem::path fresh_dir(std::wstring_view hint)
	{
		static std::atomic<int> counter{ 0 };
		wchar_t temp[MAX_PATH];
		::GetTempPathW(MAX_PATH, temp);
		for (;;) {
			const auto name = std::wstring(hint) + L"-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
				std::to_wstring(counter++);
			const auto dir = std::filesystem::path(temp) / name;
			std::error_code ec;
			if (std::filesystem::create_directories(dir, ec)) {
				return dir;
			}
		}
	}

	// Binary mode keeps line ends and library bytes exactly as given; an existing file is replaced
	// whole.
	void write_file(const std::filesystem::path& path, std::string_view bytes)
	{
		std::filesystem::create_directories(path.parent_path());
		std::ofstream out(path, std::ios::binary | std::ios::trunc);
		out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
	}

	// A file that cannot be opened reads as an empty string.
	std::string read_file(const std::filesystem::path& path)
	{
		std::ifstream in(path, std::ios::binary);
		std::ostringstream text;
		text << in.rdbuf();
		return text.str();
	}

	// Accepts both line endings and adds no empty line after a final break: "a\r\n\r\nb\n" gives
	// "a", "" and "b".
	std::vector<std::string> text_lines(std::string_view text)
	{
		std::vector<std::string> lines;
		while (!text.empty()) {
			const auto end = text.find('\n');
			auto line = text.substr(0, end);
			text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
			if (!line.empty() && line.back() == '\r') {
				line.remove_suffix(1);
			}
			lines.emplace_back(line);
		}
		return lines;
	}

	// Sized like widen, with the terminator counted and then dropped. The text is passed as a C
	// string, so it ends at the first null character.
	std::string utf8_text(const std::wstring& text)
	{
		const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
		std::string out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
		if (size > 1) {
			::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), size, nullptr, nullptr);
		}
		return out;
	}

	// The end is exclusive: the address just past the image is outside. A module that cannot be
	// queried contains nothing.
	bool inside_module(HMODULE module, std::uintptr_t address)
	{
		MODULEINFO info{};
		if (!::GetModuleInformation(::GetCurrentProcess(), module, &info, sizeof(info))) {
			return false;
		}
		const auto base = reinterpret_cast<std::uintptr_t>(info.lpBaseOfDll);
		return address >= base && address < base + info.SizeOfImage;
	}

	// This is the live list, not a snapshot: a further box may move its elements, so don't hold a
	// reference to one record across plugin calls.
	const std::vector<MessageBoxRecord>& message_boxes()
	{
		return boxes();
	}

	// Replaces one function in one module's import table and returns the pointer it held, or null
	// if the module does not import it by name. Other modules, and addresses fetched with
	// GetProcAddress, are unaffected.
	void* redirect_import(HMODULE module, const char* dll, const char* function, void* replacement)
	{
		const auto base = reinterpret_cast<std::uint8_t*>(module);
		const auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
		const auto nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
		const auto& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
		if (directory.VirtualAddress == 0) {
			return nullptr;
		}
		// A descriptor with no name ends the table. The search goes on past a matching DLL that
		// lacks the function, as the same DLL may have another descriptor.
		for (auto import = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress); import->Name != 0;
			 ++import) {
			if (_stricmp(reinterpret_cast<const char*>(base + import->Name), dll) != 0) {
				continue;
			}
			// Two parallel arrays: the loader overwrites the slots with addresses, so the names
			// must be read from the original thunks.
			auto names = reinterpret_cast<const IMAGE_THUNK_DATA64*>(base + import->OriginalFirstThunk);
			auto slots = reinterpret_cast<IMAGE_THUNK_DATA64*>(base + import->FirstThunk);
			for (; names->u1.AddressOfData != 0; ++names, ++slots) {
				// An import by ordinal carries no name to compare; reading one would follow a
				// number as if it were an offset.
				if (IMAGE_SNAP_BY_ORDINAL64(names->u1.Ordinal)) {
					continue;
				}
				const auto name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData)->Name;
				if (std::strcmp(name, function) != 0) {
					continue;
				}
				void* previous = reinterpret_cast<void*>(slots->u1.Function);
				// The import table may be read-only once the module is loaded, so the page is
				// opened for the write and then given back its former protection.
				DWORD old = 0;
				::VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), PAGE_READWRITE, &old);
				slots->u1.Function = reinterpret_cast<std::uintptr_t>(replacement);
				::VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), old, &old);
				return previous;
			}
		}
		return nullptr;
	}

	// Call it after LoadLibraryW, which fills the import slots. A module that imports only one of
	// the two, or neither, is fine.
	void redirect_message_boxes(HMODULE module)
	{
		redirect_import(module, "user32.dll", "MessageBoxA", reinterpret_cast<void*>(&recorded_box_a));
		redirect_import(module, "user32.dll", "MessageBoxW", reinterpret_cast<void*>(&recorded_box_w));
	}

	StandInHost::StandInHost(HostOptions options) : _options(std::move(options)), _loading_handle(_options.plugin_handle)
	{
		const auto version = running_game_version();
		if (_options.address_library_name.empty()) {
			_options.address_library_name = L"versionlib-" + std::to_wstring(version[0]) + L"-" + std::to_wstring(version[1]) +
				L"-" + std::to_wstring(version[2]) + L"-0.bin";
		}
		_game_dir = _options.game_dir.empty() ? fresh_dir(L"vh-game") : _options.game_dir;
		_plugin_dir = _game_dir / L"Data" / _options.loader_folder / L"Plugins";
		std::filesystem::create_directories(_plugin_dir);

		// A hard link keeps a test's game folder small; copy where the file system has none.
		// A kept game folder may hold a link to an earlier build: replace it, never write through it.
		// No plugin name: the host starts with none of its own (plugins join through load_other_library).
		if (!_options.plugin.empty()) {
			const auto source = _options.plugin_source.empty() ? bin_dir() / _options.plugin : _options.plugin_source;
			std::error_code ignored;
			std::filesystem::remove(plugin_path(), ignored);
			if (!::CreateHardLinkW(plugin_path().c_str(), source.c_str(), nullptr)) {
				std::filesystem::copy_file(source, plugin_path(), std::filesystem::copy_options::overwrite_existing);
			}
		}

		// Bytes given by the test win over a format. With neither, that is a negative format and
		// no bytes, no library is written, which lets a test run without one.
		if (_options.address_library_bytes) {
			const auto& bytes = *_options.address_library_bytes;
			write_file(_plugin_dir / _options.address_library_name,
				std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
		} else if (_options.address_library_format >= 0) {
			const auto entries = game_entries();
			std::vector<std::uint8_t> bytes;
			switch (_options.address_library_format) {
			case 0:
				bytes = write_v0(entries);
				break;
			case 5:
				bytes = write_v5(entries, version);
				break;
			default:
				bytes = write_v2(entries, version, _options.address_library_format);
				break;
			}
			write_file(_plugin_dir / _options.address_library_name,
				std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
		}

		// The settings always go under SFSE, even when loader_folder puts the plugin and the
		// library elsewhere.
		const auto ini_dir = _game_dir / L"Data" / L"SFSE" / L"Plugins";
		if (_options.base_ini) {
			write_file(ini_dir / L"Varnhollow.ini", *_options.base_ini);
		}
		if (_options.custom_ini) {
			write_file(ini_dir / L"Varnhollow_Custom.ini", *_options.custom_ini);
		}
		::SetCurrentDirectoryW(_game_dir.c_str());

		load_interface.queryInterface = &StandInHost::query;
		load_interface.getPluginHandle = &StandInHost::handle;
		// A negative version means the interface is withheld: query returns null for it, so the
		// plugin is not handed the cast number.
		messaging.interfaceVersion = static_cast<std::uint32_t>(_options.messaging_version);
		messaging.registerListener = &StandInHost::register_listener;
		trampoline.interfaceVersion = static_cast<std::uint32_t>(_options.trampoline_version);
		trampoline.allocateFromBranchPool = &StandInHost::allocate_from_pool;
		menu.interfaceVersion = static_cast<std::uint32_t>(_options.menu_version);
		task.interfaceVersion = static_cast<std::uint32_t>(_options.task_version);
	}

	// Clears the pointer only if it is still this host's, since a later host may have taken it
	// over.
	StandInHost::~StandInHost()
	{
		if (current_host == this) {
			current_host = nullptr;
		}
	}

	// Returns the reason for refusing the DLL, or nothing if it may load. The order matters:
	// `record` is filled first, and the later checks read it. It stays empty when the DLL has no
	// readable record.
	std::optional<std::string> StandInHost::refusal(
		const std::filesystem::path& dll, std::optional<SFSE::PluginVersionData>& record) const
	{
		const auto name = dll.filename().string();
		record = read_version_record(dll);
		if (!record) {
			return name + ": couldn't load plugin version data";
		}
		if (record->dataVersion == 0 || record->pluginName[0] == '\0') {
			return name + ": disabled, bad version data";
		}
		const auto game = running_game_version();
		if (!compatible(*record, game)) {
			return name + ": disabled, incompatible with the running game version";
		}
		// A game without a version (a stand-in made to show the plugin's report for it)
		// gives no file name to look for; the plugin is loaded to tell.
		const bool has_version = game != FileVersion{};
		// Only a record with address bit 1 or 2 set needs the library file; for others its absence
		// is no reason to refuse.
		if ((record->addressIndependence & (1u << 1 | 1u << 2)) != 0 && _options.require_address_library && has_version) {
			const auto library = _game_dir / L"Data" / L"SFSE" / L"Plugins" /
				(L"versionlib-" + std::to_wstring(game[0]) + L"-" + std::to_wstring(game[1]) + L"-" + std::to_wstring(game[2]) +
					L"-0.bin");
			std::error_code ec;
			if (!std::filesystem::is_regular_file(long_path(library), ec)) {
				return name + ": disabled, address library needs to be updated";
			}
		}
		return std::nullopt;
	}

	// On false, a new line in host_log means the DLL was refused; without one, LoadLibraryW
	// failed.
	bool StandInHost::load_library()
	{
		if (auto refused = refusal(plugin_path(), file_record)) {
			host_log.push_back(std::move(*refused));
			return false;
		}
		// Set before the load, because the DLL's own start-up code runs inside LoadLibraryW.
		current_host = this;
		_module = ::LoadLibraryW(plugin_path().c_str());
		if (_module == nullptr) {
			return false;
		}
		redirect_message_boxes(_module);
		return true;
	}

	// Loads the library first if load_library has not done so. The result is the plugin's own
	// answer, or false when it was not loaded or has no entry point.
	bool StandInHost::load()
	{
		if (_module == nullptr && !load_library()) {
			return false;
		}
		using load_function = bool(const SFSE::LoadInterface*);
		const auto entry = exported<load_function>("SFSEPlugin_Load");
		if (entry == nullptr) {
			return false;
		}
		current_host = this;
		// start may have left another plugin's handle here, and the entry point may ask for its
		// own.
		_loading_handle = _options.plugin_handle;
		return entry(&load_interface);
	}

	OtherPlugin StandInHost::load_other_library(const std::filesystem::path& dll)
	{
		OtherPlugin plugin;
		plugin.path = _plugin_dir / dll.filename();
		// Handles count up from the host's own plugin: with plugin_handle 1 the others get 2, 3
		// and so on. A refused plugin uses up its number too.
		plugin.handle = _options.plugin_handle + static_cast<SFSE::PluginHandle>(++_others);
		// A file already there may be a link to another: replace it, never write through it.
		if (std::filesystem::absolute(dll).lexically_normal() != plugin.path.lexically_normal()) {
			// Skipped when the DLL already lies in the plugin folder: removing the target would
			// then delete the source.
			std::error_code ignored;
			std::filesystem::remove(plugin.path, ignored);
			std::filesystem::copy_file(dll, plugin.path);
		}
		std::optional<SFSE::PluginVersionData> record;
		if (auto refused = refusal(plugin.path, record)) {
			host_log.push_back(*refused);
			plugin.refused = std::move(refused);
			return plugin;
		}
		current_host = this;
		plugin.module = ::LoadLibraryW(plugin.path.c_str());
		if (plugin.module == nullptr) {
			// Read straight after the failure, before another call can change it.
			plugin.load_error = ::GetLastError();
			return plugin;
		}
		redirect_message_boxes(plugin.module);
		return plugin;
	}

	// Needs a plugin that load_other_library loaded. No value means it has no entry point, as
	// distinct from false, the plugin's own refusal.
	std::optional<bool> StandInHost::start(const OtherPlugin& plugin)
	{
		using load_function = bool(const SFSE::LoadInterface*);
		const auto entry =
			reinterpret_cast<load_function*>(reinterpret_cast<void*>(::GetProcAddress(plugin.module, "SFSEPlugin_Load")));
		if (entry == nullptr) {
			return std::nullopt;
		}
		current_host = this;
		_loading_handle = plugin.handle;
		return entry(&load_interface);
	}

	// Reaches only listeners registered for the sender "SFSE". The message lives on this stack
	// frame, so a listener must not keep the pointer.
	void StandInHost::send(std::uint32_t type)
	{
		SFSE::MessagingInterface::Message message{ "SFSE", type, 0, nullptr };
		// A listener may register another: walk by index over what is there now.
		const std::size_t count = _listeners.size();
		// The count was fixed beforehand, so a listener registered during this message first hears
		// the next one. Each entry is copied, as a registration may move the vector under the
		// running call.
		for (std::size_t i = 0; i < count; ++i) {
			const Listener listener = _listeners[i];
			if (listener.sender == "SFSE") {
				if (before_listener) {
					before_listener(listener.handle, type);
				}
				listener.function(&message);
			}
		}
	}

	// Points into the loaded module, unlike file_record, which is a copy read from the file before
	// loading.
	const SFSE::PluginVersionData* StandInHost::version_record() const
	{
		return reinterpret_cast<const SFSE::PluginVersionData*>(::GetProcAddress(_module, "SFSEPlugin_Version"));
	}

	// Each ID is recorded, including unknown and withheld ones. The pointers lead to the host's
	// own members, so the host must outlive the plugin's use of them.
	void* StandInHost::query(std::uint32_t id)
	{
		auto& host = *current_host;
		host.queried_ids.push_back(id);
		const auto& o = host._options;
		switch (id) {
		case 1:
			return o.messaging_version < 0 ? nullptr : &host.messaging;
		case 2:
			return o.trampoline_version < 0 ? nullptr : &host.trampoline;
		case 3:
			return o.menu_version < 0 ? nullptr : &host.menu;
		case 4:
			return o.task_version < 0 ? nullptr : &host.task;
		default:
			return nullptr;
		}
	}

	SFSE::PluginHandle StandInHost::handle()
	{
		return current_host->_loading_handle;
	}

	// The sender is noted even when the registration is then refused. A null sender is stored as
	// empty, which send never matches.
	bool StandInHost::register_listener(
		SFSE::PluginHandle plugin, const char* sender, SFSE::MessagingInterface::EventCallback listener)
	{
		auto& host = *current_host;
		host.listener_senders.emplace_back(sender ? sender : "");
		if (!host._options.accept_listener) {
			return false;
		}
		host._listeners.push_back({ plugin, sender ? sender : "", listener });
		return true;
	}

	// The size is recorded before the pool is chosen, so requests to an empty pool show too.
	// trampoline_block keeps the latest block, and is null if no free address was found.
	void* StandInHost::allocate_from_pool(SFSE::PluginHandle, std::uint64_t size)
	{
		auto& host = *current_host;
		host.trampoline_requests.push_back(size);
		switch (host._options.trampoline_pool) {
		case TrampolinePool::empty:
			return nullptr;
		case TrampolinePool::far_away:
			host.trampoline_block = reserve_block(static_cast<std::size_t>(size), true);
			break;
		case TrampolinePool::near_game:
			host.trampoline_block = reserve_block(static_cast<std::size_t>(size), false);
			break;
		}
		return host.trampoline_block;
	}
}
