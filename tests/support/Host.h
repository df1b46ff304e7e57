#pragma once
// The stand-in host: what SFSE does for a plugin, enough to load this one for real.
//
// A host lays out a fresh game folder (<temp>/vh-<n>/Data/<loader>/Plugins/) with a copy
// of the built plugin and an Address Library file written from the stand-in game's own
// registry, and makes that folder the current directory (so the INI paths resolve there).
// It then decides as SFSE does whether to load the plugin at all: it maps the file as an
// image resource without running it, checks that it is for x86-64, finds the export
// "SFSEPlugin_Version" by walking the export table and copies the record. A record with
// a zero first word or an empty name is refused. A version-independent record (address
// bit 0 or 2, structure bit 0 or 3, no reserved breaking word) loads into any game
// version; any other must list the running one. A record that asks for the Address
// Library (address bit 1 or 2) loads only when Data\SFSE\Plugins holds
// versionlib-<game version>.bin. Each refusal is a line of the host's own log.
//
// Then it loads the copy with LoadLibraryW, redirects the plugin's message boxes into a
// record and calls SFSEPlugin_Load with a load interface whose messaging, trampoline,
// menu and task interfaces are each offered at a chosen version or left out. Messages go
// to the listeners the plugin registered; `post_load` sends type 0, then type 1, as SFSE
// does once every plugin has loaded.
//
// More plugins can join the first in the same game folder (`load_other_library`, then
// `start`), as SFSE loads every plugin it finds: the same checks, each plugin under a
// handle of its own, and each one's listeners in the order they registered.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>

#include "AddressLibraryWriter.h"
#include "SFSE/Interfaces.h"

namespace vh::test
{
	// A block the stand-in host's trampoline pool hands out.
	enum class TrampolinePool
	{
		near_game,   // within reach of the game's code (like SFSE's branch pool)
		empty,       // the pool answers null
		far_away,    // beyond +-2 GiB of the game's code
	};

	struct HostOptions
	{
		// File name in the build's bin folder; empty: the host starts without a plugin of
		// its own, and every plugin joins through load_other_library.
		std::wstring plugin = L"Varnhollow.dll";
		// The file copied in as `plugin`; empty: `plugin` from the build's bin folder.
		std::filesystem::path plugin_source;
		// The game folder to lay out and use, kept with whatever it holds (INI files
		// included); empty: a fresh folder under the temporary folder.
		std::filesystem::path game_dir;
		std::wstring loader_folder = L"SFSE";          // Data/<loader_folder>/Plugins
		// Address Library written beside the plugin: format 0, 1, 2 or 5 from the game's
		// registry, or `address_library_bytes` as given; -1 writes none.
		int address_library_format = 2;
		std::optional<std::vector<std::uint8_t>> address_library_bytes;
		// Empty: versionlib-<running game version>.bin, the file SFSE looks for.
		std::wstring address_library_name;
		// False: the host loads the plugin without looking for the Address Library, so a
		// test can reach the plugin's own reports for a missing or misplaced file.
		bool require_address_library = true;

		// Interface versions; -1 leaves the interface out.
		int messaging_version = 1;
		int trampoline_version = 1;
		int menu_version = 2;
		int task_version = 1;
		bool accept_listener = true;
		TrampolinePool trampoline_pool = TrampolinePool::near_game;
		SFSE::PluginHandle plugin_handle = 7;

		// INI files written into Data/SFSE/Plugins before load (raw bytes).
		std::optional<std::string> base_ini;
		std::optional<std::string> custom_ini;
	};

	struct MessageBoxRecord
	{
		bool wide = false;
		std::wstring text;
		std::wstring caption;
		bool has_caption = false;
		unsigned type = 0;
		std::string log_at_box;   // the plugin log's last line when the box was shown
	};

	// Another plugin that the host loaded beside the first.
	struct OtherPlugin
	{
		std::filesystem::path path;   // the copy in the plugin folder
		HMODULE module = nullptr;     // null when the host refused it or it did not load
		SFSE::PluginHandle handle = 0;
		std::optional<std::string> refused;   // the host log's line, when it refused it
		unsigned long load_error = 0;         // LoadLibraryW's error, when it did not load
	};

	class StandInHost
	{
	public:
		explicit StandInHost(HostOptions options = {});
		~StandInHost();

		StandInHost(const StandInHost&) = delete;
		StandInHost& operator=(const StandInHost&) = delete;

		// The host's checks of the version record, then LoadLibraryW on the copy, message
		// boxes redirected. False when the host refused it or it did not load.
		bool load_library();
		// load_library, then SFSEPlugin_Load; returns its answer.
		bool load();
		// Copies `dll` into the plugin folder and loads it as load_library loads the first.
		OtherPlugin load_other_library(const std::filesystem::path& dll);
		// Its SFSEPlugin_Load under its own handle; empty when it exports none.
		std::optional<bool> start(const OtherPlugin& plugin);

		// Sends a message of this type to every listener registered for "SFSE", in the
		// order they registered; `before_listener`, when set, learns whose listener is next.
		void send(std::uint32_t type);
		std::function<void(SFSE::PluginHandle, std::uint32_t type)> before_listener;
		// What SFSE sends once all plugins are loaded: post-load (0), then post-post-load (1).
		void post_load()
		{
			send(0);
			send(1);
		}

		HMODULE module() const { return _module; }
		const SFSE::PluginVersionData* version_record() const;
		template <class F>
		F* exported(const char* name) const
		{
			return reinterpret_cast<F*>(reinterpret_cast<void*>(::GetProcAddress(_module, name)));
		}

		const std::filesystem::path& game_dir() const { return _game_dir; }
		const std::filesystem::path& plugin_dir() const { return _plugin_dir; }
		std::filesystem::path plugin_path() const { return _plugin_dir / _options.plugin; }
		std::filesystem::path base_ini_path() const { return _game_dir / L"Data/SFSE/Plugins/Varnhollow.ini"; }
		std::filesystem::path custom_ini_path() const { return _game_dir / L"Data/SFSE/Plugins/Varnhollow_Custom.ini"; }
		const HostOptions& options() const { return _options; }

		// The host's own log: why it refused the plugin, if it did.
		std::vector<std::string> host_log;
		// The record as the host read it from the file, if it could.
		std::optional<SFSE::PluginVersionData> file_record;

		// What the plugin asked of the host.
		std::vector<std::uint32_t> queried_ids;
		std::vector<std::string> listener_senders;
		std::vector<std::uint64_t> trampoline_requests;
		void* trampoline_block = nullptr;   // what the pool handed out, if anything

		SFSE::LoadInterface load_interface{};
		SFSE::MessagingInterface messaging{};
		SFSE::TrampolineInterface trampoline{};
		SFSE::MenuInterface menu{};
		SFSE::TaskInterface task{};

	private:
		HostOptions _options;
		std::filesystem::path _game_dir;
		std::filesystem::path _plugin_dir;
		HMODULE _module = nullptr;
		SFSE::PluginHandle _loading_handle = 0;   // what getPluginHandle answers
		std::size_t _others = 0;
		struct Listener
		{
			SFSE::PluginHandle handle;
			std::string sender;
			SFSE::MessagingInterface::EventCallback function;
		};
		std::vector<Listener> _listeners;

		// The host's checks of a plugin file: empty when SFSE would load it, else the
		// line of the host's log that says why not.
		std::optional<std::string> refusal(
			const std::filesystem::path& dll, std::optional<SFSE::PluginVersionData>& record) const;

		static void* query(std::uint32_t id);
		static SFSE::PluginHandle handle();
		static bool register_listener(SFSE::PluginHandle, const char* sender, SFSE::MessagingInterface::EventCallback);
		static void* allocate_from_pool(SFSE::PluginHandle, std::uint64_t size);
	};

	// The folder of the test programs and the built plugin.
	std::filesystem::path bin_dir();

	// A path that the file functions take at any length: "\\?\" before a path of
	// MAX_PATH characters or more.
	std::filesystem::path long_path(const std::filesystem::path& path);

	// The running game's version, from this program's ProductVersion.
	FileVersion running_game_version();

	// The version record a DLL exports, read as SFSE reads it: from the file mapped as an
	// image resource, never run. Empty when the file is not an x86-64 image or has no
	// such export.
	std::optional<SFSE::PluginVersionData> read_version_record(const std::filesystem::path& dll);

	// SFSE's rule: does a plugin with this record load into this game version?
	bool version_independent(const SFSE::PluginVersionData& record);
	bool compatible(const SFSE::PluginVersionData& record, FileVersion game);

	// A new, empty folder under the temporary folder.
	std::filesystem::path fresh_dir(std::wstring_view hint = L"vh");

	// The message boxes the plugins loaded by any host in this process have shown. In a
	// child scenario each is also appended to the file named by VH_BOX_FILE, since the
	// process ends right after a fatal box.
	const std::vector<MessageBoxRecord>& message_boxes();

	// Points a loaded module's imports of MessageBoxA/W at the recorder.
	void redirect_message_boxes(HMODULE module);

	// Points a loaded module's import of `function` from `dll` at `replacement` and
	// returns what it pointed at (null when the module does not import it).
	void* redirect_import(HMODULE module, const char* dll, const char* function, void* replacement);

	// True when the address lies inside the loaded image of `module`.
	bool inside_module(HMODULE module, std::uintptr_t address);

	// Writes bytes to a file, creating folders on the way.
	void write_file(const std::filesystem::path& path, std::string_view bytes);
	std::string read_file(const std::filesystem::path& path);

	// A text's lines, without their line ends (LF or CR LF).
	std::vector<std::string> text_lines(std::string_view text);

	// A wide text in UTF-8, as a console or a log shows it.
	std::string utf8_text(const std::wstring& text);
}
