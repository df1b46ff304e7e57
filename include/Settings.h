#pragma once
// The five switches, read at the post-load message from two INI files in the game's
// plugin folder: the base file, which the plugin gives every key it lacks (with its
// comment) and a value in place of one it cannot read, leaving every other line as the
// user wrote it, and the user's custom file, which is only read and whose keys win.
// Loaded once, on the message thread, before anything installs; what was passed over is
// logged as a warning.

#include <string>

struct Settings
{
	static Settings& get();

	// Base file first (read and rewritten), then the custom file (read only).
	static void Load();

	bool bCacheEditorIDs = true;
	bool bSkipJailOnPayFine = true;
	bool bGrabWithoutStealing = true;
	bool bDontPickupReadBooks = true;
	bool bDisableSpaceshipDockingIMOD = true;

	std::wstring basePath = L"Data/SFSE/Plugins/Varnhollow.ini";
	std::wstring customPath = L"Data/SFSE/Plugins/Varnhollow_Custom.ini";
};
