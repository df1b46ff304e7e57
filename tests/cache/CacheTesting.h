#pragma once
// What the editor-ID cache tests share: a plugin freshly loaded into this process with
// the cache switched on (and the tweaks off, so nothing else is patched), the export it
// answers through, and fresh FormIDs and texts so that tests never meet each other's
// entries in the one string pool of the process.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <windows.h>

#include "Host.h"

namespace vh::test::cache
{
	inline constexpr const char* cache_on_ini =
		"[Fixes]\r\nbCacheEditorIDs = true\r\n[Tweaks]\r\nbGrabWithoutStealing = false\r\nbSkipJailOnPayFine = false\r\n"
		"bDontPickupReadBooks = false\r\nbDisableSpaceshipDockingIMOD = false\r\n";
	inline constexpr const char* cache_off_ini =
		"[Fixes]\r\nbCacheEditorIDs = false\r\n[Tweaks]\r\nbGrabWithoutStealing = false\r\nbSkipJailOnPayFine = false\r\n"
		"bDontPickupReadBooks = false\r\nbDisableSpaceshipDockingIMOD = false\r\n";

	using GetFormEditorIDFunction = const char*(std::uint32_t formID);
	using GetFormIDByEditorIDFunction = std::uint32_t(const char* editorID);

	struct Plugin
	{
		std::unique_ptr<StandInHost> host;
		GetFormEditorIDFunction* editor_id = nullptr;
		GetFormIDByEditorIDFunction* form_id_of = nullptr;
	};

	// Puts the stand-in's own functions back into every form table, then loads a new copy
	// of the plugin (its own, empty cache) and, unless told not to, sends the post-load
	// message that installs the hooks. Earlier copies stay loaded, as in the game.
	Plugin start_plugin(std::string ini = cache_on_ini, bool post_load = true, HostOptions options = {});

	// A FormID and a text that no other test in this process uses.
	std::uint32_t fresh_form_id();
	std::string fresh_text(std::string_view hint);

	using vh::test::inside_module;

	// True when some module of this process (or another process of this Wine prefix) holds
	// the game version's shared Address Library mapping: a new plugin then reads that one.
	bool address_library_shared();
}
